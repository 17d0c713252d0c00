#include "memdataset.h"

#include "errors.h"
#include "strutil.h"
#include "textcodec.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>
#include <utility>

namespace kelmo {

namespace {

// One value of a record. Integer columns use `integer`, string columns `text`; a null value has
// `null` set and its other members are meaningless.
struct Cell {
    std::string text;
    int32_t integer = 0;
    bool null = true;

    void clear()
    {
        null = true;
        integer = 0;
        text.clear(); // keeps the capacity for the next value
    }

    // Takes the other's value, keeping this cell's text capacity. Integer cells hold no text:
    // copying a record of them costs no string work.
    void copyFrom(const Cell& other)
    {
        integer = other.integer;
        null = other.null;
        if (other.text.empty())
            text.clear();
        else
            text.assign(other.text);
    }

    // Exchanges the values, texts included with their capacities.
    void swap(Cell& other) noexcept
    {
        std::swap(integer, other.integer);
        std::swap(null, other.null);
        if (!text.empty() || !other.text.empty())
            text.swap(other.text);
    }
};

// Room for the decimal text of any int32 ("-2147483648").
using IntText = char[12];

std::string_view integerText(int32_t value, IntText& buffer)
{
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string_view(buffer, size_t(result.ptr - buffer));
}

// The common case of a decimal integer, a sign and at most 18 digits (which cannot overflow
// int64), read without tryStrToInt's overflow test of every digit: whole files of numbers come
// through here. False for anything else, which tryStrToInt then judges.
bool shortDecimal(std::string_view text, int64_t& value)
{
    const char* p = text.data();
    const char* const end = p + text.size();
    const bool negative = p != end && *p == '-';
    if (p != end && (*p == '-' || *p == '+'))
        ++p;
    if (p == end || end - p > 18)
        return false;
    uint64_t magnitude = 0;
    for (; p != end; ++p) {
        const unsigned digit = unsigned(static_cast<unsigned char>(*p)) - '0';
        if (digit > 9)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    value = negative ? -int64_t(magnitude) : int64_t(magnitude);
    return true;
}

// Whether text is the plain decimal form of an int32, as integerText writes it: a minus for a
// negative number, no leading zero, 0 without a sign. Its value goes to value.
bool plainDecimal(std::string_view text, int32_t& value)
{
    const bool negative = !text.empty() && text[0] == '-';
    const std::string_view digits = text.substr(negative ? 1 : 0);
    if (digits.empty() || digits.size() > 10 || (digits[0] == '0' && (digits.size() > 1 || negative)))
        return false;
    int64_t magnitude = 0;
    for (char c : digits) {
        const unsigned digit = unsigned(static_cast<unsigned char>(c)) - '0';
        if (digit > 9)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    const int64_t number = negative ? -magnitude : magnitude;
    if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max())
        return false;
    value = int32_t(number);
    return true;
}

// The text form of a cell: decimal for integers, the text for strings, "" for null. The view
// points into the cell or into `buffer`.
std::string_view cellText(const Cell& cell, TFieldType type, IntText& buffer)
{
    if (cell.null)
        return {};
    if (type == TFieldType::Integer)
        return integerText(cell.integer, buffer);
    return cell.text;
}

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The rows holding one value, ascending. The first row is kept inline: a key column (one record
// per value) then needs no list of its own.
struct RowList {
    int first = -1;
    std::vector<int> more;

    bool empty() const { return first < 0; }

    void add(int row)
    {
        if (first < 0) {
            first = row;
            return;
        }
        if (row < first)
            std::swap(row, first);
        if (more.empty() || more.back() < row)
            more.push_back(row);
        else
            more.insert(std::lower_bound(more.begin(), more.end(), row), row);
    }

    void remove(int row)
    {
        if (row == first) {
            if (more.empty()) {
                first = -1;
            } else {
                first = more.front();
                more.erase(more.begin());
            }
            return;
        }
        auto pos = std::lower_bound(more.begin(), more.end(), row);
        if (pos != more.end() && *pos == row)
            more.erase(pos);
    }
};

// The rows of each integer value, in one table with open addressing (linear probing): indexing a
// column of thousands of record numbers allocates nothing per record. A slot whose list is empty
// is free; a value whose last row goes frees its slot and moves later slots of the same probe run
// back, so that no search ever needs a marker of a removed value.
class IntegerRows {
public:
    // Room for count values without growing.
    void reserve(size_t count)
    {
        if (count > limit())
            rehash(count);
    }

    const RowList* find(int32_t value) const
    {
        if (slots_.empty())
            return nullptr;
        for (size_t i = home(value);; i = (i + 1) & mask()) {
            const Slot& slot = slots_[i];
            if (slot.rows.empty())
                return nullptr;
            if (slot.value == value)
                return &slot.rows;
        }
    }

    // The list of the value, a new empty one when it has none.
    RowList& at(int32_t value)
    {
        if (used_ + 1 > limit())
            rehash(used_ + 1);
        size_t i = home(value);
        for (; !slots_[i].rows.empty(); i = (i + 1) & mask())
            if (slots_[i].value == value)
                return slots_[i].rows;
        ++used_;
        slots_[i].value = value;
        return slots_[i].rows; // empty until the caller adds a row
    }

    // Takes the row off the value's list; a value left without rows gives up its slot.
    void remove(int32_t value, int row)
    {
        if (slots_.empty())
            return;
        size_t i = home(value);
        while (!slots_[i].rows.empty() && slots_[i].value != value)
            i = (i + 1) & mask();
        if (slots_[i].rows.empty())
            return; // the value has no rows
        slots_[i].rows.remove(row);
        if (!slots_[i].rows.empty())
            return;
        --used_;
        // The slot i is free now: later slots of the same run whose home is not in the cyclic range
        // (i, j] would no longer be found past it, so they move into it, leaving their own free.
        for (size_t j = (i + 1) & mask(); !slots_[j].rows.empty(); j = (j + 1) & mask()) {
            const size_t want = home(slots_[j].value);
            const bool stays = i <= j ? (want > i && want <= j) : (want > i || want <= j);
            if (!stays) {
                slots_[i] = std::move(slots_[j]);
                slots_[j].rows = RowList();
                i = j;
            }
        }
    }

private:
    struct Slot {
        int32_t value = 0;
        RowList rows;
    };

    size_t mask() const { return slots_.size() - 1; }
    // At most three quarters of the slots are used: probe runs stay short.
    size_t limit() const { return slots_.size() / 4 * 3; }
    size_t home(int32_t value) const
    {
        // The low bits of a value pick its slot, so that record numbers, which run 1, 2, 3 and are
        // looked up in that order, sit side by side; the higher bits are folded in, so that values
        // apart by a multiple of the table's size spread too.
        const uint64_t v = uint32_t(value);
        return size_t(v ^ (v >> bits_) ^ (v >> (2 * bits_))) & mask();
    }

    void rehash(size_t count)
    {
        size_t size = 16;
        int bits = 4;
        while (size / 4 * 3 < count) {
            size *= 2;
            ++bits;
        }
        std::vector<Slot> old(size);
        old.swap(slots_);
        bits_ = bits;
        for (Slot& slot : old) {
            if (slot.rows.empty())
                continue;
            size_t i = home(slot.value);
            while (!slots_[i].rows.empty())
                i = (i + 1) & mask();
            slots_[i] = std::move(slot);
        }
    }

    std::vector<Slot> slots_; // a power of two in size, or none
    size_t used_ = 0;
    int bits_ = 0; // slots_.size() is 1 << bits_
};

// Locate's index of one column. String columns are keyed by their text (null reads as ""),
// integer columns by their value, with the null records apart.
class FieldIndex {
public:
    explicit FieldIndex(TFieldType type) : type_(type) {}

    void add(const Cell& cell, int row)
    {
        if (type_ == TFieldType::String) {
            std::string_view text = cell.null ? std::string_view() : std::string_view(cell.text);
            auto it = texts_.find(text);
            if (it == texts_.end())
                it = texts_.emplace(std::string(text), RowList()).first;
            it->second.add(row);
        } else if (cell.null) {
            nulls_.add(row);
        } else {
            numbers_.at(cell.integer).add(row);
        }
    }

    void remove(const Cell& cell, int row)
    {
        if (type_ == TFieldType::String) {
            auto it = texts_.find(cell.null ? std::string_view() : std::string_view(cell.text));
            if (it != texts_.end()) {
                it->second.remove(row);
                if (it->second.empty())
                    texts_.erase(it);
            }
        } else if (cell.null) {
            nulls_.remove(row);
        } else {
            numbers_.remove(cell.integer, row);
        }
    }

    // Whether two values of the column fall under the same key.
    bool sameKey(const Cell& a, const Cell& b) const
    {
        if (type_ == TFieldType::String)
            return (a.null ? std::string_view() : std::string_view(a.text)) ==
                   (b.null ? std::string_view() : std::string_view(b.text));
        return a.null == b.null && (a.null || a.integer == b.integer);
    }

    // The first row whose text form equals text exactly; -1 when none.
    int find(std::string_view text) const
    {
        if (type_ == TFieldType::String) {
            auto it = texts_.find(text);
            return it == texts_.end() ? -1 : it->second.first;
        }
        if (text.empty())
            return nulls_.first;
        // Only the plain decimal form of a number is the text of an integer value ("03" is not).
        int32_t value = 0;
        if (!plainDecimal(text, value))
            return -1;
        const RowList* rows = numbers_.find(value);
        return rows == nullptr ? -1 : rows->first;
    }

    void reserve(size_t count)
    {
        if (type_ == TFieldType::String)
            texts_.reserve(count);
        else
            numbers_.reserve(count);
    }

private:
    TFieldType type_;
    std::unordered_map<std::string, RowList, TextHash, std::equal_to<>> texts_;
    IntegerRows numbers_;
    RowList nulls_;
};

bool digitsOnly(std::string_view text)
{
    size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (i >= text.size())
        return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

} // namespace

struct TMemDataset::Impl {
    explicit Impl(TMemDataset& owner) : self(owner) {}

    TMemDataset& self;
    State state = State::Inactive;

    // Records, row after row, FieldCount() cells each.
    std::vector<Cell> cells;
    int rows = 0;
    // The record being appended or edited.
    std::vector<Cell> buffer;

    // Cursor: the current row (-1 when there is none) and the Bof/Eof flags.
    int cur = -1;
    bool bof = true;
    bool eof = true;

    // Locate's indexes, built on first use per column (null until then).
    std::vector<std::unique_ptr<FieldIndex>> indexes;

    // Listeners. A listener may add or remove listeners while it runs: entries live on the heap
    // (stable while the list grows), and removed ones are only marked until no notification runs.
    struct Listener {
        int id;
        ChangeListener fn;
        bool removed = false;
    };
    std::vector<std::unique_ptr<Listener>> listeners;
    int nextListenerId = 1;
    int notifying = 0;       // depth of notifications running now
    bool anyRemoved = false; // marked entries wait for the end of the running notification
    int disableCount = 0;
    bool dataChangedWhileDisabled = false;
    bool cursorMovedWhileDisabled = false;

    int fieldCount() const { return int(self.fields_.size()); }
    bool editing() const { return state == State::Edit || state == State::Insert; }
    bool hasCurrent() const { return state != State::Inactive && cur >= 0 && !eof; }

    std::string title() const
    {
        return self.Name.empty() ? std::string("Набор данных") : strFormat("Набор данных «%s»", self.Name.c_str());
    }

    void requireActive() const
    {
        if (state == State::Inactive)
            throw EKelmoError(title() + " не открыт");
    }

    void requireClosed() const
    {
        if (state != State::Inactive)
            throw EKelmoError(title() + " открыт: его структуру изменить нельзя");
    }

    const Cell* readCell(int field) const
    {
        if (editing())
            return &buffer[size_t(field)];
        if (hasCurrent())
            return &cells[size_t(cur) * size_t(fieldCount()) + size_t(field)];
        return nullptr;
    }

    Cell& writeCell(const TField& field)
    {
        if (!editing())
            throwNotEditing(field);
        return buffer[size_t(field.Index())];
    }

    // Out of line, so that the setters every value goes through stay small.
    [[noreturn]] static void throwNotEditing(const TField& field)
    {
        throw EKelmoError(strFormat("Поле «%s» нельзя изменить: набор данных не в режиме редактирования",
                                    field.DisplayName().c_str()));
    }

    void notify(Change change, int row)
    {
        if (disableCount > 0) {
            if (change == Change::Cursor)
                cursorMovedWhileDisabled = true;
            else
                dataChangedWhileDisabled = true;
            return;
        }
        struct Depth {
            Impl& d;
            explicit Depth(Impl& owner) : d(owner) { ++d.notifying; }
            ~Depth()
            {
                if (--d.notifying == 0 && d.anyRemoved)
                    d.dropRemovedListeners();
            }
        } depth(*this);
        for (size_t i = 0; i < listeners.size(); ++i) {
            Listener* entry = listeners[i].get();
            if (!entry->removed)
                entry->fn(change, row);
        }
    }

    void dropRemovedListeners()
    {
        std::erase_if(listeners, [](const auto& entry) { return entry->removed; });
        anyRemoved = false;
    }

    void moveCursor(int row)
    {
        if (row != cur) {
            cur = row;
            notify(Change::Cursor, cur);
        }
    }

    // Navigation while a record is being edited stores that record first.
    void finishEdit()
    {
        if (editing())
            self.Post();
    }

    void dropIndexes() { indexes.clear(); }

    FieldIndex& index(int field)
    {
        if (indexes.size() < size_t(fieldCount()))
            indexes.resize(size_t(fieldCount()));
        std::unique_ptr<FieldIndex>& slot = indexes[size_t(field)];
        if (!slot) {
            auto built = std::make_unique<FieldIndex>(self.fields_[size_t(field)]->DataType());
            built->reserve(size_t(rows));
            for (int row = 0; row < rows; ++row)
                built->add(cellAt(row, field), row);
            slot = std::move(built);
        }
        return *slot;
    }

    const Cell& cellAt(int row, int field) const { return cells[size_t(row) * size_t(fieldCount()) + size_t(field)]; }

    // The register's number of the record being edited, for messages.
    int recordNumber() const;
    // Raises EConvertError when the register could not store `text` in the string field.
    void checkText(const TField& field, std::string_view text) const;
};

// ---------------------------------------------------------------------------------------------
// TField

TField::TField(TMemDataset* owner, std::string name, TFieldType type, int size, int index)
    : owner_(owner), name_(std::move(name)), type_(type), size_(size), index_(index)
{}

bool TField::IsNull() const
{
    const Cell* cell = owner_->impl_->readCell(index_);
    return cell == nullptr || cell->null;
}

std::string_view TField::AsText(TextBuffer& buffer) const
{
    const Cell* cell = owner_->impl_->readCell(index_);
    return cell == nullptr ? std::string_view() : cellText(*cell, type_, buffer);
}

std::string TField::AsString() const
{
    const Cell* cell = owner_->impl_->readCell(index_);
    if (cell == nullptr)
        return std::string();
    IntText buf;
    return std::string(cellText(*cell, type_, buf));
}

namespace {

// A value as a message shows it: a long one (a whole file's line may be one value) only by its
// first characters.
std::string shownValue(std::string_view text)
{
    constexpr size_t kShown = 64;
    const std::string_view head = utf8Prefix(text, kShown);
    return head.size() < text.size() ? std::string(head) + "…" : std::string(text);
}

[[noreturn]] void throwNotInteger(const TField& field, std::string_view text)
{
    throw EConvertError(strFormat("Значение «%s» поля «%s» не является целым числом", shownValue(text).c_str(),
                                  field.DisplayName().c_str()));
}

[[noreturn]] void throwOutOfRange(const TField& field, std::string_view text, int64_t low, int64_t high)
{
    throw EConvertError(strFormat("Значение %s поля «%s» вне допустимого диапазона %lld - %lld",
                                  shownValue(text).c_str(), field.DisplayName().c_str(), (long long)low,
                                  (long long)high));
}

[[noreturn]] void throwOutOfRange(const TField& field, int32_t value, int64_t low, int64_t high)
{
    throwOutOfRange(field, std::to_string(value), low, high);
}

// parseInteger beyond the common case, out of line.
[[gnu::noinline]] int32_t parseLongInteger(const TField& field, std::string_view text, int64_t low, int64_t high)
{
    int64_t value = 0;
    if (!tryStrToInt(text, value)) {
        // Only digits, yet no int64: a number, but far out of any range.
        if (digitsOnly(text))
            throwOutOfRange(field, text, low, high);
        throwNotInteger(field, text);
    }
    if (value < low || value > high)
        throwOutOfRange(field, text, low, high);
    return int32_t(value);
}

// Parses a decimal integer for `field` within [low, high]; raises the field's conversion errors.
int32_t parseInteger(const TField& field, std::string_view text, int64_t low, int64_t high)
{
    int64_t value = 0;
    if (!shortDecimal(text, value) || value < low || value > high)
        return parseLongInteger(field, text, low, high);
    return int32_t(value);
}

} // namespace

int TMemDataset::Impl::recordNumber() const
{
    // Device tables of several records number them in a column named "tbl..RecordID"; a
    // single-record table has none, and its one record is record 1.
    constexpr std::string_view kRecordId = "RecordID";
    for (const auto& field : self.fields_) {
        const std::string& name = field->FieldName();
        if (field->DataType() == TFieldType::Integer && name.size() >= kRecordId.size() &&
            sameTextAscii(std::string_view(name).substr(name.size() - kRecordId.size()), kRecordId)) {
            if (const Cell* cell = readCell(field->Index()); cell != nullptr && !cell->null)
                return cell->integer;
            break;
        }
    }
    return state == State::Insert ? rows + 1 : cur + 1;
}

void TMemDataset::Impl::checkText(const TField& field, std::string_view text) const
{
    uint32_t codePoint = 0;
    if (findNonCp1251(text, codePoint) != std::string_view::npos) {
        // A printable character is shown as well as its number; a control character only by number.
        std::string shown;
        if (codePoint >= 0x20 && codePoint != 0x7F && codePoint != kReplacementCharacter) {
            shown = "«";
            appendUtf8(shown, codePoint);
            shown += "» ";
        }
        throw EConvertError(strFormat("Значение «%s» поля «%s» записи %d содержит символ %s(U+%04X), который касса "
                                      "не может сохранить: его нет в кодировке Windows-1251",
                                      shownValue(text).c_str(), field.DisplayName().c_str(), recordNumber(),
                                      shown.c_str(), unsigned(codePoint)));
    }
    // The register counts a text in Windows-1251 bytes, one per character; a column's size is four
    // times that count.
    const size_t limit = size_t(std::max(field.Size(), 0)) / 4;
    // A text of no more bytes than the limit has no more characters either.
    if (field.Size() > 0 && text.size() > limit) {
        const size_t length = utf8Length(text);
        if (length > limit)
            throw EConvertError(strFormat("Значение «%s» поля «%s» записи %d длиннее допустимого: длина %zu, "
                                          "не более %zu",
                                          shownValue(text).c_str(), field.DisplayName().c_str(), recordNumber(), length,
                                          limit));
    }
}

int32_t TField::AsInteger() const
{
    const Cell* cell = owner_->impl_->readCell(index_);
    if (cell == nullptr || cell->null)
        return 0;
    if (type_ == TFieldType::Integer)
        return cell->integer;
    return parseInteger(*this, cell->text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

int32_t TField::CheckString(std::string_view text) const
{
    if (text.empty())
        return 0;
    if (type_ == TFieldType::Integer) {
        int64_t low, high;
        IntegerRange(low, high);
        return parseInteger(*this, text, low, high);
    }
    owner_->impl_->checkText(*this, text);
    return 0;
}

// The allowed range of an integer column: what its byte width reads back from the register (one
// and two bytes unsigned, four bytes signed), narrowed by its limits (none when both are 0), never
// wider than int32.
void TField::IntegerRange(int64_t& low, int64_t& high) const
{
    low = std::numeric_limits<int32_t>::min();
    high = std::numeric_limits<int32_t>::max();
    if (Size() >= 1 && Size() <= 3) {
        low = 0;
        high = (int64_t(1) << (8 * Size())) - 1;
    }
    if (MinValue != 0 || MaxValue != 0) {
        low = std::max(low, MinValue);
        high = std::min(high, MaxValue);
    }
}

void TField::SetAsString(std::string_view text)
{
    Cell& cell = owner_->impl_->writeCell(*this);
    if (text.empty()) {
        cell.clear();
        return;
    }
    const int32_t integer = CheckString(text);
    if (type_ == TFieldType::Integer)
        cell.integer = integer;
    else
        cell.text.assign(text);
    cell.null = false;
}

void TField::SetAsInteger(int32_t value)
{
    if (type_ != TFieldType::Integer) {
        IntText buf;
        SetAsString(integerText(value, buf)); // a string field holds the decimal text
        return;
    }
    Cell& cell = owner_->impl_->writeCell(*this);
    int64_t low, high;
    IntegerRange(low, high);
    if (value < low || value > high)
        throwOutOfRange(*this, value, low, high);
    cell.integer = value;
    cell.null = false;
}

void TField::SetAsStoredString(std::string_view text)
{
    Cell& cell = owner_->impl_->writeCell(*this);
    if (text.empty()) {
        cell.clear();
        return;
    }
    if (type_ == TFieldType::Integer)
        cell.integer =
            parseInteger(*this, text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    else
        cell.text.assign(text);
    cell.null = false;
}

void TField::Clear()
{
    owner_->impl_->writeCell(*this).clear();
}

void TField::Assign(const TField& source)
{
    if (source.type_ != type_) {
        SetAsString(source.AsString());
        return;
    }
    Cell& cell = owner_->impl_->writeCell(*this);
    const Cell* from = source.owner_->impl_->readCell(source.index_);
    if (from == nullptr || from->null) {
        cell.clear();
        return;
    }
    // A plain copy: the value is taken as the source holds it, without the checks.
    if (type_ == TFieldType::Integer)
        cell.integer = from->integer;
    else
        cell.text = from->text;
    cell.null = false;
}

// ---------------------------------------------------------------------------------------------
// TMemDataset: structure

TMemDataset::TMemDataset() : impl_(std::make_unique<Impl>(*this))
{}

TMemDataset::~TMemDataset() = default;

void TMemDataset::ClearFields()
{
    impl_->requireClosed();
    fields_.clear();
    impl_->dropIndexes();
    impl_->notify(Change::Reset, -1);
}

TField& TMemDataset::AddField(const std::string& name, TFieldType type, int size)
{
    impl_->requireClosed();
    if (FindField(name) != nullptr)
        throw EKelmoError(strFormat("Поле «%s» уже есть в наборе данных", name.c_str()));
    // The constructor is private to the dataset, so make_unique cannot reach it.
    fields_.push_back(std::unique_ptr<TField>(new TField(this, name, type, size, int(fields_.size()))));
    impl_->dropIndexes();
    impl_->notify(Change::Reset, -1);
    return *fields_.back();
}

void TMemDataset::CopyStructure(const TMemDataset& source)
{
    if (&source == this)
        return;
    Close();
    ClearFields();
    for (const auto& from : source.fields_) {
        TField& field = AddField(from->FieldName(), from->DataType(), from->Size());
        field.DisplayLabel = from->DisplayLabel;
        field.Visible = from->Visible;
        field.Tag = from->Tag;
        field.MinValue = from->MinValue;
        field.MaxValue = from->MaxValue;
    }
}

int TMemDataset::FieldCount() const
{
    return int(fields_.size());
}

TField& TMemDataset::Field(int index)
{
    return const_cast<TField&>(std::as_const(*this).Field(index));
}

const TField& TMemDataset::Field(int index) const
{
    if (index < 0 || size_t(index) >= fields_.size())
        throw EKelmoError(strFormat("Поле с номером %d не найдено", index));
    return *fields_[size_t(index)];
}

TField* TMemDataset::FindField(std::string_view name)
{
    // Field names are compared without regard to the case of Latin letters; the exact name, by
    // far the most common, is looked for first.
    for (const auto& field : fields_)
        if (field->FieldName() == name)
            return field.get();
    for (const auto& field : fields_)
        if (sameTextAscii(field->FieldName(), name))
            return field.get();
    return nullptr;
}

TField& TMemDataset::FieldByName(std::string_view name)
{
    TField* field = FindField(name);
    if (field == nullptr)
        throw EKelmoError(strFormat("Поле «%s» не найдено", std::string(name).c_str()));
    return *field;
}

// ---------------------------------------------------------------------------------------------
// Open / close

void TMemDataset::Open()
{
    Impl& d = *impl_;
    if (d.state != State::Inactive)
        return;
    d.state = State::Browse;
    d.buffer.assign(fields_.size(), Cell());
    d.cur = d.rows > 0 ? 0 : -1;
    d.bof = true;
    d.eof = d.rows == 0;
    d.notify(Change::Reset, -1);
    if (AfterOpen)
        AfterOpen(*this);
}

void TMemDataset::Close()
{
    Impl& d = *impl_;
    if (d.state == State::Inactive)
        return;
    d.state = State::Inactive;
    d.cells.clear();
    d.cells.shrink_to_fit();
    d.rows = 0;
    d.cur = -1;
    d.bof = d.eof = true;
    d.dropIndexes();
    d.notify(Change::Reset, -1);
}

bool TMemDataset::Active() const
{
    return impl_->state != State::Inactive;
}

TMemDataset::State TMemDataset::GetState() const
{
    return impl_->state;
}

// ---------------------------------------------------------------------------------------------
// Records and cursor

int TMemDataset::RecordCount() const
{
    return impl_->rows;
}

int TMemDataset::RecNo() const
{
    return impl_->cur + 1;
}

void TMemDataset::SetRecNo(int recNo)
{
    Impl& d = *impl_;
    if (d.state == State::Inactive)
        return;
    d.finishEdit();
    if (d.rows == 0)
        return;
    d.bof = d.eof = false;
    d.moveCursor(std::clamp(recNo, 1, d.rows) - 1);
}

void TMemDataset::First()
{
    Impl& d = *impl_;
    if (d.state == State::Inactive)
        return;
    d.finishEdit();
    d.bof = true;
    d.eof = d.rows == 0;
    if (d.rows > 0)
        d.moveCursor(0);
}

void TMemDataset::Next()
{
    Impl& d = *impl_;
    if (d.state == State::Inactive)
        return;
    d.finishEdit();
    d.bof = false;
    if (d.cur + 1 < d.rows)
        d.moveCursor(d.cur + 1);
    else
        d.eof = true;
}

void TMemDataset::Prior()
{
    Impl& d = *impl_;
    if (d.state == State::Inactive)
        return;
    d.finishEdit();
    d.eof = d.rows == 0;
    if (d.cur > 0)
        d.moveCursor(d.cur - 1);
    else
        d.bof = true;
}

void TMemDataset::Last()
{
    Impl& d = *impl_;
    if (d.state == State::Inactive)
        return;
    d.finishEdit();
    if (d.rows == 0)
        return;
    d.bof = false;
    d.eof = false; // Eof means past the last record; Last stands on it
    d.moveCursor(d.rows - 1);
}

bool TMemDataset::Eof() const
{
    const Impl& d = *impl_;
    return d.state == State::Inactive || d.rows == 0 || d.eof;
}

bool TMemDataset::Bof() const
{
    const Impl& d = *impl_;
    return d.state == State::Inactive || d.rows == 0 || d.bof;
}

bool TMemDataset::Locate(std::string_view fieldName, std::string_view value)
{
    Impl& d = *impl_;
    TField& field = FieldByName(fieldName);
    d.requireActive();
    d.finishEdit();
    const int row = d.index(field.Index()).find(value);
    if (row < 0)
        return false;
    d.bof = d.eof = false;
    d.moveCursor(row);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The edit bracket

void TMemDataset::Append()
{
    Impl& d = *impl_;
    d.requireActive();
    d.finishEdit(); // a record still being edited is stored first
    for (Cell& cell : d.buffer)
        cell.clear();
    d.state = State::Insert;
}

void TMemDataset::Edit()
{
    Impl& d = *impl_;
    d.requireActive();
    if (d.editing())
        return; // already editing: the edit goes on
    if (!d.hasCurrent())
        throw EKelmoError(d.title() + ": нет текущей записи для изменения");
    const size_t nf = fields_.size();
    const Cell* record = &d.cells[size_t(d.cur) * nf];
    Cell* buffer = d.buffer.data();
    for (size_t f = 0; f < nf; ++f)
        buffer[f].copyFrom(record[f]);
    d.state = State::Edit;
}

void TMemDataset::Post()
{
    Impl& d = *impl_;
    d.requireActive();
    if (!d.editing())
        throw EKelmoError(d.title() + " не в режиме редактирования");
    const size_t nf = fields_.size();
    Change change;
    int row;
    if (d.state == State::Insert) {
        row = d.rows;
        for (size_t f = 0; f < d.indexes.size(); ++f)
            if (d.indexes[f])
                d.indexes[f]->add(d.buffer[f], row);
        for (size_t f = 0; f < nf; ++f)
            d.cells.push_back(std::move(d.buffer[f]));
        ++d.rows;
        change = Change::RowInserted;
    } else {
        row = d.cur;
        Cell* record = &d.cells[size_t(row) * nf];
        Cell* buffer = d.buffer.data();
        for (size_t f = 0; f < d.indexes.size(); ++f) {
            if (!d.indexes[f])
                continue;
            FieldIndex& index = *d.indexes[f];
            if (!index.sameKey(record[f], buffer[f])) {
                index.remove(record[f], row);
                index.add(buffer[f], row);
            }
        }
        // Swapping keeps the buffer's string capacity for the next edit.
        for (size_t f = 0; f < nf; ++f)
            record[f].swap(buffer[f]);
        change = Change::RowChanged;
    }
    d.state = State::Browse;
    d.bof = d.eof = false;
    const bool moved = d.cur != row;
    d.cur = row;

    // The displays hear of the stored record also when AfterPost fails.
    auto tell = [&] {
        d.notify(change, row);
        if (moved)
            d.notify(Change::Cursor, row);
    };
    if (AfterPost) {
        try {
            AfterPost(*this);
        } catch (...) {
            tell();
            throw;
        }
    }
    tell();
}

void TMemDataset::Cancel()
{
    Impl& d = *impl_;
    if (d.editing())
        d.state = State::Browse;
}

void TMemDataset::Reserve(int records)
{
    if (records > 0)
        impl_->cells.reserve(size_t(records) * fields_.size());
}

void TMemDataset::EmptyDataset()
{
    Impl& d = *impl_;
    d.requireActive();
    Cancel();
    d.cells.clear();
    d.rows = 0;
    d.cur = -1;
    d.bof = d.eof = true;
    d.dropIndexes();
    d.notify(Change::Reset, -1);
}

void TMemDataset::Delete()
{
    Impl& d = *impl_;
    d.requireActive();
    if (d.state == State::Insert) {
        Cancel(); // the appended record was never stored
        return;
    }
    Cancel();
    if (!d.hasCurrent())
        throw EKelmoError(d.title() + ": нет записи для удаления");
    const size_t nf = fields_.size();
    const int row = d.cur;
    auto first = d.cells.begin() + std::ptrdiff_t(size_t(row) * nf);
    d.cells.erase(first, first + std::ptrdiff_t(nf));
    --d.rows;
    // The rows after the removed one shift down: the indexes are rebuilt on the next Locate.
    d.dropIndexes();
    if (d.rows == 0) {
        d.cur = -1;
        d.bof = d.eof = true;
    } else {
        d.cur = std::min(row, d.rows - 1);
        d.bof = d.eof = false;
    }
    d.notify(Change::RowRemoved, row);
    if (d.cur >= 0)
        d.notify(Change::Cursor, d.cur);
}

// ---------------------------------------------------------------------------------------------
// Displays

void TMemDataset::DisableControls()
{
    Impl& d = *impl_;
    if (d.disableCount++ == 0)
        d.dataChangedWhileDisabled = d.cursorMovedWhileDisabled = false;
}

void TMemDataset::EnableControls()
{
    Impl& d = *impl_;
    if (d.disableCount == 0 || --d.disableCount > 0)
        return;
    // Any change of the records or structure: one Reset; only the cursor moved: where it stands now.
    if (d.dataChangedWhileDisabled)
        d.notify(Change::Reset, -1);
    else if (d.cursorMovedWhileDisabled)
        d.notify(Change::Cursor, d.cur);
    d.dataChangedWhileDisabled = d.cursorMovedWhileDisabled = false;
}

bool TMemDataset::ControlsDisabled() const
{
    return impl_->disableCount > 0;
}

int TMemDataset::AddListener(ChangeListener listener)
{
    Impl& d = *impl_;
    const int id = d.nextListenerId++;
    d.listeners.push_back(std::make_unique<Impl::Listener>(Impl::Listener{id, std::move(listener)}));
    return id;
}

void TMemDataset::RemoveListener(int id)
{
    Impl& d = *impl_;
    for (auto& entry : d.listeners) {
        if (entry->id == id) {
            entry->removed = true; // a notification running right now skips it from here on
            d.anyRemoved = true;
        }
    }
    if (d.notifying == 0)
        d.dropRemovedListeners();
}

std::string TMemDataset::CellText(int row, int field) const
{
    const Impl& d = *impl_;
    if (row < 0 || row >= d.rows || field < 0 || size_t(field) >= fields_.size())
        return std::string();
    IntText buf;
    return std::string(cellText(d.cellAt(row, field), fields_[size_t(field)]->DataType(), buf));
}

bool TMemDataset::CellIsNull(int row, int field) const
{
    const Impl& d = *impl_;
    if (row < 0 || row >= d.rows || field < 0 || size_t(field) >= fields_.size())
        return true;
    return d.cellAt(row, field).null;
}

} // namespace kelmo
