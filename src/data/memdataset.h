// TMemDataset: the in-memory dataset in which the program holds, shows, edits, exports and
// compares a register table. Typed columns (32-bit integer, string), records, a cursor, and
// the edit bracket: append or edit, set values, post; on any error cancel, then raise again.
//
// A dataset is used by one thread at a time; the program unbinds it from the grid before a
// worker thread touches it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelmo {

class TMemDataset;

enum class TFieldType {
    Integer,
    String
};

// One column of a dataset and access to its value in the current record (or in the record
// being edited).
class TField {
public:
    const std::string& FieldName() const { return name_; }
    TFieldType DataType() const { return type_; }
    // Integer: the device byte width (1, 2, 4); string: 4 × the device's character count.
    int Size() const { return size_; }
    int Index() const { return index_; }

    std::string DisplayLabel;
    bool Visible = true;
    int Tag = 0;
    // Integer limits; both 0 means no limit.
    int64_t MinValue = 0;
    int64_t MaxValue = 0;

    // The label, or the name where the label is empty.
    const std::string& DisplayName() const { return DisplayLabel.empty() ? name_ : DisplayLabel; }

    bool IsNull() const;
    // Text form: integers in plain decimal, strings as stored, "" for null.
    std::string AsString() const;
    // The same text without a copy: a view into the record's value, or into `buffer` for an
    // integer; valid until the dataset or the buffer changes.
    using TextBuffer = char[12];
    std::string_view AsText(TextBuffer& buffer) const;
    // Integer value; 0 for null. For a string field: the text parsed as an integer (EConvertError otherwise).
    int32_t AsInteger() const;

    // Text assignment, the way every new value enters a dataset (the grid, the single-record view,
    // CSV and 1C imports), so that nothing is kept that the register would store differently.
    // Empty text makes the field null. An integer field takes a decimal integer within its range:
    // MinValue..MaxValue intersected with what its byte width reads back from the register (1 and 2
    // bytes unsigned, 4 bytes signed 32-bit; a width of 0 only limits to 32 bits); no MinValue and
    // MaxValue (both 0) leaves the width alone. A string field takes text of at most Size() / 4
    // characters (no limit for size 0) that Windows-1251 can hold. A value outside these raises
    // EConvertError naming the field (and the record, the limit or the character) and keeps the
    // field as it was.
    void SetAsString(std::string_view text);
    // The checks of SetAsString alone, for the current record (the one its messages name), outside
    // the edit bracket as well: raises the same EConvertError for a value the field refuses and
    // changes nothing. Answers the integer an integer field would hold (0 for empty text and for a
    // string field, which holds the text itself). Lets a caller check many values before it writes any.
    int32_t CheckString(std::string_view text) const;
    // The values an integer field takes, as SetAsString checks them (the range above).
    void IntegerRange(int64_t& low, int64_t& high) const;
    void SetAsInteger(int32_t value); // checks like SetAsString
    void Clear();                     // null
    // A value the register reported, taken as it is: an integer field needs a decimal 32-bit
    // integer but neither its limits nor its width are checked, and a string field takes any text.
    // What the register holds is shown as it is, even a value the program would refuse to send.
    void SetAsStoredString(std::string_view text);
    // The same value as another field of the same type, without going through text and without
    // the checks (a copy keeps what the source holds); other types go through SetAsString.
    void Assign(const TField& source);

private:
    friend class TMemDataset;
    TField(TMemDataset* owner, std::string name, TFieldType type, int size, int index);

    TMemDataset* owner_;
    std::string name_;
    TFieldType type_;
    int size_;
    int index_;
};

class TMemDataset {
public:
    enum class State {
        Inactive,
        Browse,
        Edit,
        Insert
    };
    // What a display following the dataset has to refresh.
    enum class Change {
        Reset,       // structure, open/close, many records: everything
        RowChanged,  // one record's values (row = its 0-based index)
        RowInserted, // a record appended at row
        RowRemoved,  // a record removed from row
        Cursor,      // the current record moved to row
    };
    using ChangeListener = std::function<void(Change change, int row)>;

    TMemDataset();
    ~TMemDataset();
    TMemDataset(const TMemDataset&) = delete;
    TMemDataset& operator=(const TMemDataset&) = delete;

    int Tag = 0;
    std::string Name;

    // Structure (only while closed).
    void ClearFields();
    TField& AddField(const std::string& name, TFieldType type, int size);
    // The source's columns (names, types, sizes, labels, visibility, tags, limits), no records.
    // Closes this dataset and drops its records.
    void CopyStructure(const TMemDataset& source);
    int FieldCount() const;
    TField& Field(int index);
    const TField& Field(int index) const;
    TField* FindField(std::string_view name);   // nullptr when absent
    TField& FieldByName(std::string_view name); // EKelmoError "Поле «%s» не найдено" otherwise

    // Open / close. Opening keeps the records; closing drops them.
    void Open();
    void Close();
    bool Active() const;
    State GetState() const;

    // Records and cursor. RecNo is 1-based; 0 when there are no records. Moving the cursor while a
    // record is being appended or edited posts that record first; on a closed dataset the moves
    // do nothing.
    int RecordCount() const;
    int RecNo() const;
    void SetRecNo(int recNo); // clamps to 1..RecordCount
    void First();
    void Next();
    void Prior();
    void Last();
    bool Eof() const; // past the last record (also when empty)
    bool Bof() const;
    // Moves to the first record whose field text equals value exactly; false (cursor unchanged)
    // when none. A lookup costs O(1) on average: an index per field is kept as records change
    // (Delete drops them; the next Locate rebuilds). EKelmoError on a closed dataset or an
    // unknown field.
    bool Locate(std::string_view fieldName, std::string_view value);

    // The edit bracket. Append starts a new record (added at the end on Post); Edit puts the
    // current record into edit mode; Post stores it and calls AfterPost; Cancel drops the edit.
    // Append while editing posts the pending record first; Edit while editing goes on with the
    // same edit. Append, Edit and Post raise EKelmoError on a closed dataset, Edit also without a
    // current record (empty, or past the end) and Post outside an edit; Cancel outside an edit
    // does nothing. Field values are written only inside the bracket (EKelmoError otherwise).
    void Append();
    void Edit();
    void Post();
    void Cancel();
    // Room for this many records, so that appending them does not move the stored ones.
    void Reserve(int records);
    // Removes every record (the dataset stays open).
    void EmptyDataset();
    // Removes the current record.
    void Delete();

    // Called after every successful Post.
    std::function<void(TMemDataset&)> AfterPost;
    // Called after Open.
    std::function<void(TMemDataset&)> AfterOpen;

    // Attached displays: while disabled (counted), no change notification is sent; enabling the
    // last time sends one Reset when records or structure changed meanwhile, or one Cursor when
    // only the cursor moved.
    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const;
    // Returns an id for RemoveListener.
    int AddListener(ChangeListener listener);
    void RemoveListener(int id);

    // Direct read access for displays: the text of field `field` in record `row` (0-based),
    // without moving the cursor. O(1).
    std::string CellText(int row, int field) const;
    bool CellIsNull(int row, int field) const;

private:
    friend class TField;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<std::unique_ptr<TField>> fields_;
};

// Keeps a dataset's displays detached for a scope (re-attached also after an error).
class TControlsDisabler {
public:
    explicit TControlsDisabler(TMemDataset& ds) : ds_(ds) { ds_.DisableControls(); }
    ~TControlsDisabler() { ds_.EnableControls(); }
    TControlsDisabler(const TControlsDisabler&) = delete;
    TControlsDisabler& operator=(const TControlsDisabler&) = delete;

private:
    TMemDataset& ds_;
};

// Gives a dataset another AfterPost for a scope and puts the one it had back at the end (also
// after an error): a hook that counts what a load posts, or none, so that a rebuild of the
// dataset's own records is not taken for an edit.
class AfterPostScope {
public:
    explicit AfterPostScope(TMemDataset& ds, std::function<void(TMemDataset&)> hook = nullptr)
        : ds_(ds), saved_(std::move(ds.AfterPost))
    {
        ds_.AfterPost = std::move(hook);
    }
    ~AfterPostScope() { ds_.AfterPost = std::move(saved_); }
    AfterPostScope(const AfterPostScope&) = delete;
    AfterPostScope& operator=(const AfterPostScope&) = delete;

private:
    TMemDataset& ds_;
    std::function<void(TMemDataset&)> saved_;
};

// The edit bracket of one record as a scope: append or edit on entry (or take over the append
// or edit the dataset is already in), post() stores the record, and leaving the scope without
// a successful post (an error) cancels it, so the error passes on with no record left half set.
class DatasetEdit {
public:
    enum class Start {
        Current, // the dataset is already appending or editing
        Append,
        Edit
    };
    explicit DatasetEdit(TMemDataset& ds, Start start = Start::Current) : ds_(ds)
    {
        if (start == Start::Append)
            ds_.Append();
        else if (start == Start::Edit)
            ds_.Edit();
    }
    ~DatasetEdit()
    {
        if (!posted_)
            ds_.Cancel();
    }
    DatasetEdit(const DatasetEdit&) = delete;
    DatasetEdit& operator=(const DatasetEdit&) = delete;

    void post()
    {
        ds_.Post();
        posted_ = true;
    }

private:
    TMemDataset& ds_;
    bool posted_ = false;
};

} // namespace kelmo
