#include "tablesession.h"

#include "errors.h"
#include "strutil.h"
#include "viofpcdb.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace kelmo {
namespace {

// The one-row-per-field view of a single-record table: its column names, widths and captions
// (the captions are the header of such a table's CSV files).
void defineRecordView(TMemDataset& rows)
{
    rows.Close();
    if (rows.FieldCount() != 3 || !rows.FindField("mdViewFieldID")) {
        rows.ClearFields();
        rows.AddField("mdViewFieldID", TFieldType::Integer, 4);
        rows.AddField("mdViewFieldUserName", TFieldType::String, 4 * 80);
        rows.AddField("mdViewFieldValue", TFieldType::String, 4 * 160);
    }
    rows.Open();
    rows.Field(0).DisplayLabel = "Номер записи";
    rows.Field(1).DisplayLabel = "Название";
    rows.Field(2).DisplayLabel = "Значение";
}

constexpr int kViewValueColumn = 2;

// The columns a CSV line sets: the visible device fields (not the record number).
std::vector<int> fileColumns(const TMemDataset& ds)
{
    std::vector<int> columns;
    for (int k = 0; k < ds.FieldCount(); ++k)
        if (ds.Field(k).Visible && ds.Field(k).Tag > 0)
            columns.push_back(k);
    return columns;
}

// Whether a file's text for a field is an empty number: the register's cleared number
// (TVioTable::clearedNumber), refused at its line where the field's limits do not take it.
bool isEmptyNumber(const TField& field, std::string_view text)
{
    return field.DataType() == TFieldType::Integer && text.empty();
}

// What an import's lines hold that the operator should look at although the file is taken:
// spreadsheet numbers in texts (their last digits are lost) and empty numbers (written as 0). Each
// is said with its lines, a spreadsheet number with its own value.
class ImportNotes {
public:
    // The values of one line, for the fields they set (the visible ones, in order).
    void look(const std::vector<TField*>& fields, const std::vector<std::string_view>& values, size_t line)
    {
        for (size_t k = 0; k < fields.size() && k < values.size(); ++k) {
            const TField& field = *fields[k];
            if (field.Tag <= 0)
                continue; // the record number
            if (field.DataType() == TFieldType::Integer) {
                if (isEmptyNumber(field, values[k]))
                    emptyNumberAt(field.DisplayName(), line);
            } else if (TDBIO4CSV::isSpreadsheetNumber(values[k])) {
                shortened_.emplace_back(line, std::string(values[k]));
            }
        }
    }

    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        if (!shortened_.empty()) {
            std::string where;
            for (size_t i = 0; i < shortened_.size() && i < kListed; ++i)
                where += strFormat("%s%s %zu: «%s»", i == 0 ? "" : ", ", i == 0 ? "Строка" : "строка",
                                   shortened_[i].first, shortened_[i].second.c_str());
            if (shortened_.size() > kListed)
                where += strFormat(" и ещё %zu", shortened_.size() - kListed);
            out.push_back(where + " — так электронная таблица записывает длинные числа, и их последние цифры "
                                  "потеряны (штрих-код). Значения загружены как текст: проверьте их, а в таблице "
                                  "задайте этим столбцам текстовый формат.");
        }
        if (!empty_.empty()) {
            std::string text = "Пустое число записывается в ККТ как 0:";
            for (size_t f = 0; f < empty_.size(); ++f) {
                const std::vector<size_t>& lines = empty_[f].second;
                text += strFormat("%s поле «%s» в %s ", f == 0 ? "" : ";", empty_[f].first.c_str(),
                                  lines.size() == 1 ? "строке" : "строках");
                for (size_t i = 0; i < lines.size() && i < kListed; ++i)
                    text += strFormat(i == 0 ? "%zu" : ", %zu", lines[i]);
                if (lines.size() > kListed)
                    text += strFormat(" и ещё %zu", lines.size() - kListed);
            }
            out.push_back(text + ".");
        }
        return out;
    }

private:
    static constexpr size_t kListed = 10;

    void emptyNumberAt(const std::string& field, size_t line)
    {
        for (auto& [name, lines] : empty_)
            if (name == field) {
                lines.push_back(line);
                return;
            }
        empty_.emplace_back(field, std::vector<size_t>{line});
    }

    std::vector<std::pair<size_t, std::string>> shortened_;          // line, value
    std::vector<std::pair<std::string, std::vector<size_t>>> empty_; // field, lines
};

// The value a file sets: an empty number as the register's cleared number.
void setFileValue(TField& field, const std::string& text)
{
    if (isEmptyNumber(field, text))
        field.SetAsInteger(TVioTable::clearedNumber(field));
    else
        field.SetAsString(text);
}

// What a save tells the calling thread's write observer (the register book), passed on to it
// unchanged and counted for the save's own account of where it stopped: the fields the register
// acknowledged, and how the fields of the last batch ended.
class SaveAccount final : public WriteObserver {
public:
    explicit SaveAccount(WriteObserver* next) : next_(next) {}

    void writesPlanned(const std::vector<FieldWrite>& writes) noexcept override
    {
        try {
            planned_.clear();
            for (const FieldWrite& w : writes)
                planned_.emplace_back(w.record, w.field);
        } catch (...) {
            planned_.clear(); // out of memory: the account says less, the save goes on
        }
        if (next_)
            next_->writesPlanned(writes);
    }
    void writesDone(const std::vector<WriteState>& states) noexcept override
    {
        for (WriteState s : states)
            written_ += s == WriteState::Written ? 1 : 0;
        try {
            last_.clear();
            for (size_t i = 0; i < planned_.size() && i < states.size(); ++i)
                last_.push_back({planned_[i].first, planned_[i].second, states[i]});
        } catch (...) {
            last_.clear();
        }
        if (next_)
            next_->writesDone(states);
    }
    void writesAhead(const std::vector<FieldWrite>& writes) noexcept override
    {
        if (next_)
            next_->writesAhead(writes);
    }

    int written() const { return written_; }
    // The record the save stopped inside: the one whose command failed, or the one of which
    // some fields but not all were written (an abort between two fields); none else.
    std::optional<TableSession::SaveStop::Partial> partial() const
    {
        std::optional<TableSession::SaveStop::Partial> p;
        for (const Field& f : last_) {
            if (f.state != WriteState::Failed && f.state != WriteState::Uncertain)
                continue;
            p.emplace();
            p->record = f.record;
            p->stoppedField = f.field;
            p->stoppedState = f.state;
        }
        if (!p) {
            for (size_t i = 0; i + 1 < last_.size() && !p; ++i)
                if (last_[i].state == WriteState::Written && last_[i + 1].state == WriteState::NotSent &&
                    last_[i + 1].record == last_[i].record) {
                    p.emplace();
                    p->record = last_[i].record;
                }
        }
        if (!p)
            return p;
        for (const Field& f : last_)
            if (f.record == p->record && f.state == WriteState::Written)
                p->written.push_back(f.field);
        std::sort(p->written.begin(), p->written.end());
        // A record whose first field was refused is plainly not written: it is one of the rest.
        if (p->written.empty() && p->stoppedState != WriteState::Uncertain)
            p.reset();
        return p;
    }

private:
    struct Field {
        int32_t record;
        int field;
        WriteState state;
    };
    WriteObserver* next_;
    std::vector<std::pair<int32_t, int>> planned_; // the current batch's fields
    std::vector<Field> last_;                      // the last batch done
    int written_ = 0;
};

// "записи" after "из 1", "из 21"; "записей" after other numbers.
const char* recordsAfterOf(int n)
{
    return n % 10 == 1 && n % 100 != 11 ? "записи" : "записей";
}

} // namespace

TableSession::TableSession(std::string port, uint8_t table) : port_(std::move(port)), table_(table)
{}

void TableSession::setTable(uint8_t table)
{
    if (table != table_) {
        reset();
        table_ = table;
    }
}

void TableSession::reset()
{
    info_ = TVioResponse{};
    tableName_.clear();
    idColumn_ = statusColumn_ = -1;
    singleRead_ = false;
    fileRecords_.clear();
    forced_.clear();
    mdView.AfterPost = nullptr;
    for (TMemDataset* ds : {&mdData, &mdUser, &mdView}) {
        AfterPostScope quiet(*ds); // the session's own rebuild is not an edit
        ds->Close();
        ds->ClearFields();
    }
}

int TableSession::recordsCount() const
{
    return info_ ? int(info_.intValue("RecordsCount", 0)) : 0;
}

bool TableSession::singleRecord() const
{
    return loaded() && idColumn_ < 0 && mdData.RecordCount() == 1;
}

void TableSession::requireLoaded() const
{
    if (!loaded())
        throw EKelmoError(strFormat("Таблица %d не загружена", int(table_)));
}

int32_t TableSession::recordIdAt(const TMemDataset& ds, int row) const
{
    if (idColumn_ < 0)
        return 1;
    int64_t id = 0;
    return tryStrToInt(ds.CellText(row, idColumn_), id) ? int32_t(id) : 0;
}

int TableSession::mirrorRow(int32_t n) const
{
    // The mirror holds record n at position n (it is filled in record-number order).
    if (idColumn_ < 0)
        return n == 1 && mdData.RecordCount() == 1 ? 0 : -1;
    const int row = rowOf(n);
    if (row < 0 || row >= mdData.RecordCount() || mdData.CellText(row, idColumn_) != std::to_string(n))
        return -1;
    return row;
}

bool TableSession::recordRead(int32_t n) const
{
    if (idColumn_ < 0)
        return singleRead_ && mirrorRow(n) == 0;
    const int row = mirrorRow(n);
    return row >= 0 && statusColumn_ >= 0 && mdData.CellText(row, statusColumn_) == "1";
}

void TableSession::loadStructure(const TVioProgressEvent& progress)
{
    // The register lists every table it has; one it does not have gives no description.
    if (!tryLoadStructure(progress))
        throw EKelmoError(strFormat("Таблица %d отсутствует в устройстве", int(table_)));
}

bool TableSession::tryLoadStructure(const TVioProgressEvent& progress)
{
    reset();
    TVioResponse info = TVioTable::loadTablesStructure(port_, table_, progress, mdData);
    if (!info)
        return false;
    for (int k = 0; k < mdData.FieldCount(); ++k) {
        if (mdData.Field(k).FieldName() == TVioTable::recordIdFieldName(table_))
            idColumn_ = k;
        else if (mdData.Field(k).FieldName() == TVioTable::dbStatusFieldName(table_))
            statusColumn_ = k;
    }
    tableName_ = info.value("TablesName");
    info_ = std::move(info);
    return true;
}

void TableSession::open(const TVioProgressEvent& progress)
{
    loadStructure(progress);
    // Large tables are not read on opening: the operator loads ranges instead.
    load(rangeNeeded() ? kNoRecords : kAllRecords, progress);
}

void TableSession::load(const TRecordRange& range, const TVioProgressEvent& progress)
{
    if (!loaded())
        loadStructure(progress);
    // A table without record numbers cannot find its one record again: a load appends. Its record
    // is read again whole, or, for a range without it, left as it is.
    const bool numberless = idColumn_ < 0 && mdData.Active() && mdData.RecordCount() > 0;
    if (numberless && range.contains(1))
        mdData.EmptyDataset();
    if (!numberless || range.contains(1))
        TVioTable::loadTablesData(port_, table_, progress, range, mdData);
    if (range.contains(1))
        singleRead_ = true;
    // Records read now hold the register's values: what a file set into them before is gone.
    for (auto it = fileRecords_.begin(); it != fileRecords_.end();) {
        if (range.contains(*it)) {
            forced_.dropRecord(*it);
            it = fileRecords_.erase(it);
        } else {
            ++it;
        }
    }
    rebuildEdited(&range, true);
}

bool TableSession::loadIfPresent(const TRecordRange& range, const TVioProgressEvent& progress)
{
    if (!loaded() && !tryLoadStructure(progress))
        return false;
    load(range, progress);
    return true;
}

bool TableSession::loadStructureIfPresent(const TVioProgressEvent& progress)
{
    return tryLoadStructure(progress);
}

void TableSession::rebuildEdited(const TRecordRange* renewed, bool keepValues)
{
    AfterPostScope quiet(mdUser); // the session's own rebuild is not an edit
    if (idColumn_ < 0) {
        const bool keep = keepValues && mdUser.Active() && mdUser.RecordCount() == 1 &&
                          mdUser.FieldCount() == mdData.FieldCount() && !(renewed && renewed->contains(1));
        if (!keep)
            TVioFPCdb::copyDataset(mdData, mdUser);
        if (singleRecord())
            buildRecordView();
        return;
    }

    TMemDataset previous;
    const bool keep =
        keepValues && mdUser.Active() && mdUser.RecordCount() > 0 && mdUser.FieldCount() == mdData.FieldCount();
    if (keep)
        TVioFPCdb::copyDataset(mdUser, previous);
    // The operator sees the records read and those a file set, not the placeholders.
    const int idColumn = idColumn_;
    TVioFPCdb::copyDataset(mdData, mdUser, [this, idColumn](TMemDataset& source, TMemDataset&) {
        const int32_t id = source.Field(idColumn).AsInteger();
        return recordRead(id) || fileRecords_.count(id) > 0;
    });
    if (keep) {
        const std::string idName = mdUser.Field(idColumn_).FieldName();
        for (previous.First(); !previous.Eof(); previous.Next()) {
            const int32_t id = previous.Field(idColumn_).AsInteger();
            if ((renewed && renewed->contains(id)) || !mdUser.Locate(idName, std::to_string(id)))
                continue;
            DatasetEdit edit(mdUser, DatasetEdit::Start::Edit);
            for (int k = 0; k < mdUser.FieldCount(); ++k)
                mdUser.Field(k).Assign(previous.Field(k));
            edit.post();
        }
    }
    mdUser.First();
}

void TableSession::buildRecordView()
{
    mdView.AfterPost = nullptr;
    defineRecordView(mdView);
    if (mdUser.RecordCount() == 1)
        TVioFPCdb::recordToRows(mdUser, mdView);
    // A row posted in the view is the value of that field of mdUser's record.
    mdView.AfterPost = [this](TMemDataset& rows) {
        const int k = rows.RecNo() - 1;
        if (k < 0 || k >= mdUser.FieldCount())
            return;
        mdUser.First();
        DatasetEdit edit(mdUser, DatasetEdit::Start::Edit);
        mdUser.Field(k).SetAsString(rows.Field(kViewValueColumn).AsString());
        edit.post();
    };
}

void TableSession::setRecordValue(int field, const std::string& text)
{
    requireLoaded();
    if (field < 0 || field >= mdUser.FieldCount() || mdUser.RecordCount() != 1)
        throw EKelmoError(strFormat("Поле %d не найдено в записи таблицы %.2d", field + 1, int(table_)));
    mdUser.First();
    {
        DatasetEdit edit(mdUser, DatasetEdit::Start::Edit);
        mdUser.Field(field).SetAsString(text);
        edit.post();
    }
    // The row shows the record's value as it was taken: nothing to hand back to the record.
    AfterPostScope quiet(mdView);
    mdView.SetRecNo(field + 1);
    DatasetEdit row(mdView, DatasetEdit::Start::Edit);
    mdView.Field(kViewValueColumn).SetAsStoredString(mdUser.Field(field).AsString());
    row.post();
}

int TableSession::importFile(const std::string& fileName)
{
    TStringLines lines;
    TDBIO4CSV::loadLinesFromFile(lines, fileName);
    return importLines(lines);
}

std::string TableSession::headerMismatch(const TStringLines& lines)
{
    requireLoaded();
    if (lines.empty())
        return std::string();
    if (!singleRecord())
        return TDBIO4CSV::headerMismatch(lines, mdData);
    TMemDataset rows;
    defineRecordView(rows);
    return TDBIO4CSV::headerMismatch(lines, rows);
}

int TableSession::importLines(const TStringLines& lines)
{
    requireLoaded();
    importNotes_.clear();
    if (singleRecord())
        return importRows(lines);
    if (idColumn_ < 0) {
        // A table without records: the header is checked, and any line names no record.
        TMemDataset none;
        TVioFPCdb::copyDataset(mdData, none);
        TDBIO4CSV::importFromLines(lines, none, TDBIO4CSV::kNoSeparator);
        return 0;
    }
    return importRecords(lines);
}

int TableSession::importRecords(const TStringLines& lines)
{
    // Every record of the table, with the operator's values over the register's, so that a
    // line may name any record, placeholders included; the lines go into this copy, taken whole
    // or not at all by importFromLines, and mdUser is made from it.
    TMemDataset work;
    TVioFPCdb::copyDataset(mdData, work);
    for (mdUser.First(); !mdUser.Eof(); mdUser.Next()) {
        const int32_t id = mdUser.Field(idColumn_).AsInteger();
        if (mirrorRow(id) < 0)
            continue;
        work.SetRecNo(rowOf(id) + 1); // RecNo counts from 1
        DatasetEdit edit(work, DatasetEdit::Start::Edit);
        for (int k = 0; k < work.FieldCount(); ++k)
            work.Field(k).Assign(mdUser.Field(k));
        edit.post();
    }

    std::vector<int32_t> touched;
    TField& workId = work.Field(idColumn_);
    work.AfterPost = [&touched, &workId](TMemDataset&) { touched.push_back(workId.AsInteger()); };
    // Every empty number of a line is written as 0 (below): checked at its line.
    const std::vector<TField*> visible = TDBIO4CSV::getVisibleFields(work);
    ImportNotes notes;
    TDBIO4CSV::importFromLines(
        lines, work, TDBIO4CSV::kNoSeparator,
        [&visible, &notes](TMemDataset&, const std::vector<std::string_view>& values, size_t line) {
            for (size_t k = 0; k < visible.size() && k < values.size(); ++k)
                if (visible[k]->Tag > 0 && isEmptyNumber(*visible[k], values[k]))
                    (void)TVioTable::clearedNumber(*visible[k]);
            notes.look(visible, values, line);
        });
    importNotes_ = notes.texts();
    work.AfterPost = nullptr;
    const int32_t last = touched.empty() ? 0 : touched.back();
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());

    const std::vector<int> columns = fileColumns(work);
    for (int32_t id : touched) {
        work.SetRecNo(rowOf(id) + 1); // RecNo counts from 1
        DatasetEdit edit(work, DatasetEdit::Start::Edit);
        for (int k : columns)
            if (work.Field(k).DataType() == TFieldType::Integer && work.Field(k).IsNull())
                setFileValue(work.Field(k), "");
        edit.post();
    }

    std::unordered_set<int32_t> shown = fileRecords_;
    for (int32_t id : touched)
        if (!recordRead(id))
            shown.insert(id);
    {
        AfterPostScope quiet(mdUser); // the session's own rebuild is not an edit
        TVioFPCdb::copyDataset(work, mdUser, [this, &shown](TMemDataset& source, TMemDataset&) {
            const int32_t id = source.Field(idColumn_).AsInteger();
            return recordRead(id) || shown.count(id) > 0;
        });
    }
    // Placeholders hold no value of the register: everything the file set in them is written.
    for (int32_t id : touched) {
        if (recordRead(id))
            continue;
        for (int k : columns)
            forced_.add(id, k);
    }
    fileRecords_ = std::move(shown);
    // The cursor stands on the last record the file set.
    if (last > 0)
        mdUser.Locate(mdUser.Field(idColumn_).FieldName(), std::to_string(last));
    return int(touched.size());
}

int TableSession::importRows(const TStringLines& lines)
{
    TMemDataset rows;
    defineRecordView(rows);
    TVioFPCdb::recordToRows(mdUser, rows);
    std::vector<int> touched;
    rows.AfterPost = [&touched](TMemDataset& ds) { touched.push_back(ds.RecNo() - 1); };
    // Each line's value is checked by the rules of the field it sets, at its line: the view's
    // value column takes any text.
    ImportNotes notes;
    TDBIO4CSV::importFromLines(
        lines, rows, TDBIO4CSV::kNoSeparator,
        [this, &notes](TMemDataset& view, const std::vector<std::string_view>& values, size_t line) {
            const int k = view.RecNo() - 1;
            if (k < 0 || k >= mdUser.FieldCount() || values.size() <= kViewValueColumn)
                return;
            TField& field = mdUser.Field(k);
            const std::string_view text = values[kViewValueColumn];
            if (isEmptyNumber(field, text))
                (void)TVioTable::clearedNumber(field);
            else
                (void)field.CheckString(text);
            notes.look({&field}, {text}, line);
        });
    importNotes_ = notes.texts();
    rows.AfterPost = nullptr;
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());

    // The lines were taken whole or not at all (importFromLines), each value checked by its
    // field: they go into the record.
    {
        AfterPostScope quiet(mdUser); // the session's own rebuild is not an edit
        mdUser.First();
        DatasetEdit edit(mdUser, DatasetEdit::Start::Edit);
        for (int k : touched)
            if (k >= 0 && k < mdUser.FieldCount())
                setFileValue(mdUser.Field(k), rows.CellText(k, kViewValueColumn));
        edit.post();
    }
    if (!recordRead(1)) {
        for (int k : touched)
            forced_.add(1, k);
        if (!touched.empty())
            fileRecords_.insert(1);
    }
    buildRecordView();
    return touched.empty() ? 0 : 1;
}

TStringLines TableSession::exportLines()
{
    requireLoaded();
    TStringLines lines;
    TDBIO4CSV::exportToLines(lines, gridDataset(), ';');
    return lines;
}

std::string TableSession::Changes::text(int table) const
{
    return strFormat("Таблица %.2d: изменено записей: %d, записано полей: %d", table, records, fields);
}

std::vector<std::pair<int32_t, int>> TableSession::pendingRecords() const
{
    std::vector<std::pair<int32_t, int>> records;
    if (!loaded() || !mdUser.Active())
        return records;
    const int columns = std::min(mdUser.FieldCount(), mdData.FieldCount());
    for (int row = 0; row < mdUser.RecordCount(); ++row) {
        const int32_t id = recordIdAt(mdUser, row);
        const int mirror = mirrorRow(id);
        if (mirror < 0)
            continue;
        int changed = 0;
        for (int k = 0; k < columns; ++k)
            if (forced_.contains(id, k) || mdUser.CellText(row, k) != mdData.CellText(mirror, k))
                ++changed;
        if (changed)
            records.emplace_back(id, changed);
    }
    return records;
}

bool TableSession::fieldPending(int row, int field) const
{
    if (!loaded() || !mdUser.Active() || row < 0 || row >= mdUser.RecordCount() || field < 0 ||
        field >= std::min(mdUser.FieldCount(), mdData.FieldCount()))
        return false;
    const int32_t id = recordIdAt(mdUser, row);
    const int mirror = mirrorRow(id);
    return mirror >= 0 &&
           (forced_.contains(id, field) || mdUser.CellText(row, field) != mdData.CellText(mirror, field));
}

TableSession::Changes TableSession::pendingChanges() const
{
    Changes changes;
    for (const auto& [id, fields] : pendingRecords()) {
        ++changes.records;
        changes.fields += fields;
    }
    return changes;
}

std::string recordRunsText(const std::vector<int32_t>& records, size_t runs)
{
    std::string text;
    size_t shown = 0;
    size_t i = 0;
    while (i < records.size()) {
        size_t j = i;
        while (j + 1 < records.size() && records[j + 1] == records[j] + 1)
            ++j;
        if (shown == runs) {
            text += strFormat(" и ещё %d", int(records.size() - i));
            break;
        }
        if (!text.empty())
            text += ", ";
        text += j == i ? std::to_string(records[i]) : strFormat("%d–%d", records[i], records[j]);
        ++shown;
        i = j + 1;
    }
    return text;
}

std::string TableSession::SaveStop::text() const
{
    std::string text = strFormat("Записано %d из %d %s (полей: %d из %d)", recordsWritten, recordsTotal,
                                 recordsAfterOf(recordsTotal), fieldsWritten, fieldsTotal);
    if (partial) {
        const Partial& p = *partial;
        std::vector<std::string> said;
        if (!p.written.empty())
            said.push_back((p.written.size() == 1 ? "поле " : "поля ") + recordRunsText(p.written) +
                           (p.written.size() == 1 ? " записано" : " записаны"));
        if (p.stoppedField > 0)
            said.push_back(strFormat("поле %d", p.stoppedField) +
                           (p.stoppedState == WriteState::Uncertain ? " — неизвестно" : " не записано"));
        std::string list;
        for (const std::string& part : said)
            list += (list.empty() ? "" : ", ") + part;
        if (p.written.empty())
            text += strFormat("; запись %d: ", int(p.record)) + list;
        else
            text += strFormat("; запись %d записана частично (", int(p.record)) + list + ")";
    }
    if (!unwritten.empty())
        text += (unwritten.size() == 1 ? "; не записана запись " : "; не записаны записи ") + recordRunsText(unwritten);
    return text;
}

void TableSession::save(const TVioProgressEvent& progress)
{
    requireLoaded();
    // The operator stays on the record being worked on, also after a failure.
    struct KeepPosition {
        TMemDataset& ds;
        int position;
        ~KeepPosition()
        {
            if (position > 0 && ds.Active())
                ds.SetRecNo(position);
        }
    } keep{mdUser, mdUser.RecNo()};
    lastStop_.reset();
    const std::vector<std::pair<int32_t, int>> before = pendingRecords();
    SaveAccount account(currentWriteObserver());
    try {
        WriteObserverScope counted(&account);
        TVioTable::saveTablesData(port_, table_, progress, mdUser, mdData, &forced_, tableName_,
                                  [this](int32_t record) { return recordRead(record); });
    } catch (...) {
        // What was written and what is left, for the message of whoever reports the error.
        SaveStop stop;
        const std::vector<std::pair<int32_t, int>> after = pendingRecords();
        stop.recordsTotal = int(before.size());
        stop.recordsWritten = int(before.size() - std::min(before.size(), after.size()));
        for (const auto& [id, fields] : before)
            stop.fieldsTotal += fields;
        stop.fieldsWritten = account.written();
        stop.partial = account.partial();
        for (const auto& [id, fields] : after)
            if (!stop.partial || id != stop.partial->record)
                stop.unwritten.push_back(id);
        lastStop_ = std::move(stop);
        throw;
    }
}

void TableSession::discardChanges()
{
    requireLoaded();
    forced_.clear();
    fileRecords_.clear();
    rebuildEdited(nullptr, false);
}

} // namespace kelmo
