#include "viotable.h"

#include "dbio4csv.h"
#include "errors.h"
#include "strutil.h"
#include "violink.h"
#include "writeobserver.h"

#include <algorithm>

#include <cstdio>

namespace kelmo {
namespace {

// A request document for a table command: the password and the given parameters.
VioDocument tableRequest(uint16_t code, VioParamNode& request)
{
    // The caller adds its own parameters through request after this returns, so request has to
    // refer to the node inside the returned document.
    VioDocument doc = newVioDocument();
    request = ensureChild(docRoot(doc), TVioLink::reqNodeName(code));
    writeValue(request, "Password", int64_t(TVioPasIO::defaultPassword()));
    return doc;
}

TVioResponse run(const std::string& port, uint8_t code, VioDocument doc)
{
    doc = TVioPasIO::execute(port, code, doc);
    return TVioResponse{doc, needChild(docRoot(doc), TVioLink::rspNodeName(code))};
}

// The records of a save's next batch, from edited row `first`: at most kBatchRecords records or
// about kBatchFields fields, the fields each record's save will write (the same choice the save
// makes: a differing text, or a value a file set), with the slot of each record's first field.
// Reads the rows without moving either dataset. Answers the edited row after the batch.
constexpr int kBatchRecords = 64;
// The limit is tested between records, so a record is never split over two batches: with 500
// fields planned, a record with 40 changes is still added whole and the batch ends at 540.
constexpr size_t kBatchFields = 512;

// Both output vectors are appended to and must come in empty: a field's index in planned is also
// its index in the save's list of states.
int planBatch(const std::string& port, uint8_t table, const std::string& tableName, int first, TMemDataset& edited,
              TMemDataset& reference, const ForcedWrites* forced, const std::function<bool(int32_t)>& recordRead,
              std::vector<FieldWrite>& planned, std::vector<std::pair<int32_t, size_t>>& records)
{
    const int columns = std::min(reference.FieldCount(), edited.FieldCount());
    // The columns the save compares: up to a mismatch of the two datasets, where it stops.
    int compared = 0;
    while (compared < columns && edited.Field(compared).FieldName() == reference.Field(compared).FieldName() &&
           edited.Field(compared).Size() == reference.Field(compared).Size())
        ++compared;
    // The number columns are looked up by the edited dataset's Tag, the status column by the table
    // argument, so the Tag must hold the same table number.
    TField* editedId = edited.FindField(TVioTable::recordIdFieldName(edited.Tag));
    TField* referenceId = reference.FindField(TVioTable::recordIdFieldName(edited.Tag));
    TField* status = reference.FindField(TVioTable::dbStatusFieldName(table));
    const int rows = edited.RecordCount();
    int row = first;
    int referenceRow = reference.RecNo() - 1; // where the save stands
    for (; row < rows && row - first < kBatchRecords && planned.size() < kBatchFields; ++row) {
        if (editedId && referenceId) {
            // The save finds the record in the mirror by its number: row n - 1 when the mirror is
            // whole, else a search.
            const std::string wanted = edited.CellText(row, editedId->Index());
            int32_t n = 0;
            {
                int64_t v = 0;
                // Text that is not a number gives 0, which fails the range test below and leads to
                // the search by text.
                n = tryStrToInt(wanted, v) ? int32_t(v) : 0;
            }
            // Record "7" is expected at row 6. The text there is compared as well, because a
            // mirror with missing or reordered rows would hold another record at that place.
            if (n >= 1 && n <= reference.RecordCount() && reference.CellText(n - 1, referenceId->Index()) == wanted) {
                referenceRow = n - 1;
            } else {
                referenceRow = -1;
                for (int r = 0; r < reference.RecordCount(); ++r)
                    if (reference.CellText(r, referenceId->Index()) == wanted) {
                        referenceRow = r;
                        break;
                    }
                if (referenceRow < 0)
                    break; // the save stops there too
            }
        } else if (row != first) {
            // Without number columns on both sides the two datasets are taken to run in step, one
            // mirror row for each edited row.
            ++referenceRow;
        }
        // This is the row's position in the mirror counted from 1, the same number the save gets
        // from reference.RecNo(). Forced cells and batch records are both looked up by it.
        const int32_t record = int32_t(referenceRow + 1);
        // The callback, when given, overrides the status column. With neither, as in a one-record
        // table that has no status column, the old value counts as unknown.
        const bool read =
            recordRead ? recordRead(record) : status && reference.CellText(referenceRow, status->Index()) == "1";
        // Noted before the record's fields are added: if record 1 plans three fields, they take
        // slots 0 to 2 and record 2 starts at slot 3. A record without changes is listed too and
        // uses no slot.
        records.emplace_back(record, planned.size());
        for (int k = 0; k < compared; ++k) {
            TField& r = reference.Field(k);
            const std::string value = edited.CellText(row, k);
            const std::string before = reference.CellText(referenceRow, k);
            // This test must stay identical to the one in saveTablesData. If one of them skipped a
            // cell the other takes, the record's later slots would shift and outcomes would be
            // reported against the wrong fields.
            if (before == value && !(forced && forced->contains(record, k)))
                continue;
            FieldWrite w;
            w.port = port;
            w.table = table;
            w.tableName = tableName;
            w.record = record;
            w.field = r.Tag;
            w.fieldName = r.DisplayName();
            w.beforeKnown = read;
            // The mirror's text for a record never read is not the register's value, so it is not
            // passed on as the old one.
            if (read)
                w.before = before;
            w.value = value;
            w.secret = TDBIO4CSV::isPasswordFieldName(w.fieldName);
            planned.push_back(std::move(w));
        }
    }
    return row;
}

} // namespace

// An absent parameter and one that is not a number both give def. Callers pass -1 for counts,
// which makes their loops from 1 run zero times.
int64_t TVioResponse::intValue(const char* name, int64_t def) const
{
    int64_t v = 0;
    return tryStrToInt(readValue(Node, name), v) ? v : def;
}

int32_t TVioTable::clearedNumber(const TField& field)
{
    int64_t low = 0;
    int64_t high = 0;
    field.IntegerRange(low, high);
    if (low > 0 || high < 0)
        throw EConvertError(strFormat("пустое значение поля «%s» записывается как 0, а допустимы значения от %lld "
                                      "до %lld",
                                      field.DisplayName().c_str(), (long long)low, (long long)high));
    return 0;
}

std::string TVioTable::makeFieldsName(int table, int field)
{
    // The precision pads with zeros: table 5, field 12 gives "tbl05fld0012". Loading finds its
    // columns again by this exact name.
    return strFormat("tbl%.2dfld%.4d", table, field);
}

std::string TVioTable::recordIdFieldName(int table)
{
    return strFormat("tbl%.2dRecordID", table);
}

std::string TVioTable::dbStatusFieldName(int table)
{
    return strFormat("tbl%.2ddbStatus", table);
}

bool TVioTable::doProgress(const TVioProgressEvent& progress, TVioProgress::Operation operation, int table,
                           const char* format, std::initializer_list<long long> args)
{
    if (!progress)
        return false;
    TVioProgress step;
    step.operation = operation;
    step.table = table;
    // Only a pair of arguments is taken as done and total. With any other number of them the step
    // carries text alone.
    if (args.size() == 2) {
        step.done = *args.begin();
        step.total = *(args.begin() + 1);
    }
    // Without arguments the format is passed on verbatim, so "%%" is not reduced to "%" here.
    if (args.size() == 0) {
        step.text = format;
        progress(step);
        return true;
    }
    // Only integer conversions occur in progress texts: %d and %.Nd.
    std::string text;
    auto arg = args.begin();
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            text += *p;
            continue;
        }
        // The digits after the dot are the minimum number of digits: "%.3d" with 7 gives "007",
        // while a plain "%d" is printed with a precision of 1.
        const char* conv = p + 1;
        int width = 0;
        if (*conv == '.') {
            ++conv;
            while (*conv >= '0' && *conv <= '9')
                width = width * 10 + (*conv++ - '0');
        }
        if (*conv == 'd' && arg != args.end()) {
            text += strFormat("%.*lld", width > 0 ? width : 1, *arg++);
            p = conv;
        } else if (*conv == '%') {
            text += '%';
            p = conv;
        } else {
            // An unknown conversion, or a %d with no argument left, is printed as it stands: p
            // remains on the percent sign and the next turns copy the characters after it.
            text += '%';
        }
    }
    step.text = std::move(text);
    progress(step);
    return true;
}

TVioResponse TVioTable::getTablesInfo(const std::string& port, uint8_t table)
{
    VioParamNode req;
    VioDocument doc = tableRequest(0x2D, req);
    writeValue(req, "TablesID", int64_t(table));
    try {
        return run(port, 0x2D, doc);
    } catch (const EVioLinkError& e) {
        // Only this code means that the table is absent, and it becomes an empty response that
        // tests false. Any other link error goes on to the caller, so a broken connection is not
        // taken for the end of the table list.
        if (e.Code == kNoSuchTable)
            return TVioResponse{};
        throw;
    }
}

TVioResponse TVioTable::getFieldsInfo(const std::string& port, uint8_t table, uint8_t field)
{
    VioParamNode req;
    VioDocument doc = tableRequest(0x2E, req);
    writeValue(req, "TablesID", int64_t(table));
    writeValue(req, "FieldsID", int64_t(field));
    return run(port, 0x2E, doc);
}

int TVioTable::getTablesList(const std::string& port, std::vector<std::string>& list)
{
    list.clear();
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    // Tables are taken to be numbered without gaps: the first absent number ends the list, so
    // list[0] is the name of table 1.
    for (int n = 1; n <= 255; ++n) {
        TVioResponse info = getTablesInfo(port, uint8_t(n));
        if (!info)
            break;
        list.push_back(info.value("TablesName"));
    }
    return int(list.size());
}

TVioResponse TVioTable::loadTablesStructure(const std::string& port, uint8_t table, const TVioProgressEvent& progress,
                                            TMemDataset& dataset)
{
    // The old columns go before the register is asked, so for an absent table the caller gets an
    // empty response and a closed dataset without fields.
    dataset.Close();
    dataset.Tag = table;
    dataset.ClearFields();
    doProgress(progress, TVioProgress::Operation::Other, table, "Загрузка информации о таблице");

    TVioResponse info = getTablesInfo(port, table);
    if (!info)
        return info;
    const int64_t records = info.intValue("RecordsCount", -1);
    const int64_t fields = info.intValue("FieldsCount", -1);

    // A one-record table gets neither service column. The load and the save therefore look both up
    // with FindField and accept a null pointer.
    if (records > 1) {
        TField& id = dataset.AddField(recordIdFieldName(table), TFieldType::Integer, 0);
        id.DisplayLabel = "Номер записи";
        TField& status = dataset.AddField(dbStatusFieldName(table), TFieldType::Integer, 0);
        status.DisplayLabel = "Состояние записи";
        status.Visible = false;
    }
    for (int64_t f = 1; f <= fields; ++f) {
        doProgress(progress, TVioProgress::Operation::Structure, table, "Загрузка структуры таблицы %d / %d",
                   {f, fields});
        TVioResponse fi = getFieldsInfo(port, table, uint8_t(f));
        const int64_t kind = fi.intValue("dbDataKind", -1);
        // Kind 0 is a number and 1 a string. A missing or unreadable kind arrives as -1 and ends
        // the load here as well.
        if (kind != 0 && kind != 1)
            throw EKelmoError("!!!");
        const int64_t size = fi.intValue("dbDataSize", 0);
        const bool isString = kind == 1;
        // A number wider than 4 bytes fits neither the column nor the register's write command.
        if (!isString && size > 4)
            throw EKelmoError(strFormat("Поле %d таблицы %d: недопустимый размер числового поля (%d байт)", int(f),
                                        int(table), int(size)));
        // A string column gets four times the size the register reports, and saveTablesData
        // divides by four again: a reported size of 20 makes a column of 80 and is sent back as
        // DataSize 20. The two factors must change together.
        TField& column =
            dataset.AddField(makeFieldsName(table, int(f)), isString ? TFieldType::String : TFieldType::Integer,
                             int(isString ? size * 4 : size));
        // The save sends this Tag as the field number. The column's position will not do, since in
        // a table of several records the two service columns come first and field 1 stands at
        // index 2.
        column.Tag = int(f);
        column.DisplayLabel = fi.value("FieldsName");
        if (!isString) {
            column.MinValue = strToInt(fi.value("dbMinValue"));
            column.MaxValue = strToInt(fi.value("dbMaxValue"));
        }
    }
    return info;
}

TVioResponse TVioTable::readFieldsValue(const std::string& port, uint8_t table, int32_t record, uint8_t field,
                                        bool secret)
{
    VioParamNode req;
    VioDocument doc = tableRequest(0x1F, req);
    // The mark is an attribute of the request node, not a parameter, and is left out altogether
    // for ordinary fields.
    if (secret)
        setAttrInt(req, "Secret", 1);
    writeValue(req, "TablesID", int64_t(table));
    writeValue(req, "RecordID", int64_t(record));
    writeValue(req, "FieldsID", int64_t(field));
    return run(port, 0x1F, doc);
}

// The value goes out as text under valueName. The caller has to choose valueName and dataSize as a
// pair, since nothing here checks them against each other.
TVioResponse TVioTable::writeFieldsValue(const std::string& port, uint8_t table, int32_t record, uint8_t field,
                                         const std::string& valueName, const std::string& value, int dataSize,
                                         bool secret)
{
    VioParamNode req;
    VioDocument doc = tableRequest(0x1E, req);
    if (secret)
        setAttrInt(req, "Secret", 1);
    writeValue(req, "TablesID", int64_t(table));
    writeValue(req, "RecordID", int64_t(record));
    writeValue(req, "FieldsID", int64_t(field));
    writeValue(req, "DataSize", int64_t(dataSize));
    writeValue(req, valueName, value);
    return run(port, 0x1E, doc);
}

void ForcedWrites::add(int32_t record, int column)
{
    std::vector<bool>& columns = cells_[record];
    // The vector grows just far enough to hold the column: marking column 5 of a new record makes
    // six flags, the first five false.
    if (columns.size() <= size_t(column))
        columns.resize(size_t(column) + 1);
    columns[size_t(column)] = true;
}

bool ForcedWrites::contains(int32_t record, int column) const
{
    // Looked up with find so that asking about a record adds no entry. A column past the end of
    // the vector was never marked.
    auto it = cells_.find(record);
    return it != cells_.end() && size_t(column) < it->second.size() && it->second[size_t(column)];
}

namespace {

// Positions the dataset on device record n.
bool findRecord(TMemDataset& dataset, TField* recordId, int32_t n)
{
    // Records are walked in ascending order: the next record is almost always the one wanted.
    if (!dataset.Eof() && dataset.RecordCount() > 0 && !recordId->IsNull() && recordId->AsInteger() == n - 1) {
        // This step only pays off when the next row really is n. After a gap or at the end the
        // cursor has moved, and the search below has to find the record from there.
        dataset.Next();
        if (!dataset.Eof() && !recordId->IsNull() && recordId->AsInteger() == n)
            return true;
    }
    return dataset.Locate(recordId->FieldName(), std::to_string(n));
}

// Appends device record n, or puts it into edit mode when it exists and is inside the range;
// false when it exists outside the range (left as it is).
bool prepareRecord(TMemDataset& dataset, TField* recordId, const TRecordRange& range, int32_t n)
{
    // With fewer than n rows the record is taken as new without a search, which holds as long as
    // rows are added for 1, 2, 3 and so on without gaps. A table without the number column always
    // gets a new row.
    const bool exists = recordId != nullptr && dataset.RecordCount() >= n && findRecord(dataset, recordId, n);
    if (!exists) {
        dataset.Append();
        return true;
    }
    if (range.contains(n)) {
        dataset.Edit();
        return true;
    }
    return false;
}

// The stored value of a number field: the value parameter of the field's width first, then the
// widest one the response carries; -1 when none is a number.
int64_t numberValue(const TVioResponse& rsp, int size)
{
    // A size of 3 has no parameter of its own and goes straight to the fallback, as does a
    // response that lacks the expected one.
    const char* preferred = size == 1 ? "U08Value" : size == 2 ? "U16Value" : size == 4 ? "U32Value" : nullptr;
    int64_t v = 0;
    if (preferred && tryStrToInt(readValue(rsp.Node, preferred), v))
        return v;
    for (const char* name : {"U32Value", "U16Value", "U08Value"}) {
        v = rsp.intValue(name, -1);
        if (v != -1)
            return v;
    }
    return -1;
}

} // namespace

// Can be called again with another range on the same dataset. Loading 1 to 10 of 20 records also
// appends rows 11 to 20 as placeholders; a later call for 11 to 20 fills those and leaves the
// first ten alone. Returns the number of rows in the dataset, not the number read.
int TVioTable::loadTablesData(const std::string& port, uint8_t table, const TVioProgressEvent& progress,
                              const TRecordRange& range, TMemDataset& dataset)
{
    dataset.Open();
    TVioResponse info = getTablesInfo(port, table);
    if (!info)
        return dataset.RecordCount();

    TField* recordId = dataset.FindField(recordIdFieldName(table));
    TField* dbStatus = dataset.FindField(dbStatusFieldName(table));
    const int64_t records = info.intValue("RecordsCount", -1);
    const int64_t fields = info.intValue("FieldsCount", -1);

    // Columns of the device fields, looked up once.
    std::vector<TField*> columns;
    // The columns must already exist, so loadTablesStructure has to have run on this dataset for
    // the same table.
    for (int64_t f = 1; f <= fields; ++f)
        columns.push_back(&dataset.FieldByName(makeFieldsName(table, int(f))));

    doProgress(progress, TVioProgress::Operation::Load, table, "Загрузка данных таблицы %d / %d", {0, records});
    for (int64_t n = 1; n <= records; ++n) {
        // With several records, progress counts records. A one-record table counts its fields
        // instead, inside the field loop, or the display would stand still.
        if (records != 1)
            doProgress(progress, TVioProgress::Operation::Load, table, "Загрузка данных таблицы %d / %d", {n, records});
        if (!prepareRecord(dataset, recordId, range, int32_t(n)))
            continue;
        // The row is already in append or edit mode from prepareRecord; the guard takes it over
        // from there until post.
        DatasetEdit record(dataset);
        if (recordId)
            recordId->SetAsInteger(int32_t(n));
        // A record outside the range gets here only when it was just appended. It receives its
        // number and status 0 but no field values, which keeps record n at row n.
        const bool inRange = range.contains(int32_t(n));
        if (inRange) {
            for (int64_t f = 1; f <= fields; ++f) {
                if (records == 1)
                    doProgress(progress, TVioProgress::Operation::Load, table, "Загрузка данных таблицы %d / %d",
                               {f, fields});
                // Device fields count from 1 and the vector from 0, so field 1 is columns[0].
                TField& column = *columns[size_t(f - 1)];
                TVioResponse rsp = readFieldsValue(port, table, int32_t(n), uint8_t(f),
                                                   TDBIO4CSV::isPasswordFieldName(column.DisplayName()));
                // A stored value outside the column's limits is kept as the register has it.
                if (column.DataType() == TFieldType::String)
                    column.SetAsStoredString(rsp.value("STRValue"));
                else
                    column.SetAsStoredString(std::to_string(numberValue(rsp, column.Size())));
            }
        }
        if (dbStatus)
            dbStatus->SetAsInteger(inRange ? 1 : 0);
        record.post();
    }
    return dataset.RecordCount();
}

// The two datasets must share one structure, and reference must hold what the register is believed
// to contain. Cells are written one at a time with no rollback: if the fifth write fails, the
// first four stay in the register and the error goes to the caller.
void TVioTable::saveTablesData(const std::string& port, uint8_t table, const TVioProgressEvent& progress,
                               TMemDataset& edited, TMemDataset& reference, ForcedWrites* forced,
                               const std::string& tableName, const std::function<bool(int32_t)>& recordRead)
{
    TControlsDisabler detached(edited);
    const std::string idName = recordIdFieldName(edited.Tag);
    TField* editedId = edited.FindField(idName);
    TField* referenceId = reference.FindField(idName);
    const int count = edited.RecordCount();

    // A journal is told the fields of a batch of records before the first command of the batch is
    // sent, and how each ended once the batch is done or has failed (the fields never reached:
    // not sent). A batch is one transaction of the journal, not one per field or record; the next
    // batch is told ahead, so that the journal records it while this one is on the line.
    WriteObserver* observer = currentWriteObserver();
    std::vector<WriteState> states;                       // of the batch planned, in its order
    std::vector<std::pair<int32_t, size_t>> batchRecords; // each planned record and its first slot
    int batchEnd = 0;                                     // the edited row after the batch
    // The batch after it, told ahead (records found by their numbers only: the plan does not
    // depend on where the save stands then).
    std::vector<FieldWrite> ahead;
    std::vector<std::pair<int32_t, size_t>> aheadRecords;
    int aheadStart = -1, aheadEnd = -1;
    // Clearing the states makes a repeated call harmless: each batch is reported once, whether the
    // next batch, the end of the loop or an error gets here first.
    auto finishBatch = [&] {
        if (observer && !states.empty())
            observer->writesDone(states);
        states.clear();
        batchRecords.clear();
    };

    doProgress(progress, TVioProgress::Operation::Save, table, "Сохранение данных таблицы %d / %d", {0, count});
    edited.First();
    reference.First();
    try {
        while (!edited.Eof()) {
            // When the mirror already stands on the wanted number, as it does when both are walked
            // in order, no search is made. Without a number column in the edited dataset, rows are
            // paired by position alone.
            if (editedId) {
                const std::string wanted = editedId->AsString();
                const std::string current = referenceId && !reference.Eof() ? referenceId->AsString() : std::string();
                if (current != wanted && !(referenceId && reference.Locate(idName, wanted)))
                    throw EKelmoError("Не удаётся найти запись для вставки");
            }
            if (count != 1)
                doProgress(progress, TVioProgress::Operation::Save, table, "Сохранение данных таблицы %d / %d",
                           {edited.RecNo(), count});

            const int row = edited.RecNo() - 1;
            if (observer && row >= batchEnd) {
                finishBatch();
                std::vector<FieldWrite> planned;
                // The plan told ahead is used only if the save arrives exactly at its first row;
                // otherwise the batch is planned afresh. The value -1 means there is no such plan
                // and matches no row.
                if (row == aheadStart) {
                    planned = std::move(ahead);
                    batchRecords = std::move(aheadRecords);
                    batchEnd = aheadEnd;
                } else {
                    batchEnd = planBatch(port, table, tableName, row, edited, reference, forced, recordRead, planned,
                                         batchRecords);
                }
                ahead.clear();
                aheadRecords.clear();
                aheadStart = aheadEnd = -1;
                if (!planned.empty())
                    observer->writesPlanned(planned);
                // Each field starts as not sent, so those a failure keeps the save from reaching
                // are reported correctly without further work.
                states.assign(planned.size(), WriteState::NotSent);
                // If the current batch covers rows 0 to 63, the one from row 64 is planned now,
                // before the first 64 are written. That works because number columns on both sides
                // let planBatch find mirror rows wherever the cursor stands.
                if (editedId && referenceId && batchEnd > row && batchEnd < count) {
                    aheadStart = batchEnd;
                    aheadEnd = planBatch(port, table, tableName, aheadStart, edited, reference, forced, recordRead,
                                         ahead, aheadRecords);
                    if (!ahead.empty())
                        observer->writesAhead(ahead);
                }
            }

            DatasetEdit edit(reference, DatasetEdit::Start::Edit);
            const int32_t record = reference.RecNo();
            // Starting at states.size() puts every slot out of range for a record that was not
            // planned, or when there is no observer, and the bounds checks below then skip the
            // reporting.
            const int columns = reference.FieldCount();
            // The slots of this record's fields in the batch (none when it was not planned).
            size_t next = states.size();
            for (const auto& [planned, first] : batchRecords)
                if (planned == record)
                    next = first;
            for (int k = 0; k < columns; ++k) {
                if (count == 1)
                    doProgress(progress, TVioProgress::Operation::Save, table, "Сохранение данных таблицы %d / %d",
                               {k, columns});
                TField& r = reference.Field(k);
                // Checked column by column, so a mismatch is found only on reaching it, when
                // earlier cells of the record may already have been written. planBatch stops its
                // comparison at the same column.
                if (k >= edited.FieldCount())
                    throw EKelmoError(strFormat("TVioTable.saveTablesData: field name mistmatch (%s - %s)", "",
                                                r.FieldName().c_str()));
                TField& e = edited.Field(k);
                // "mistmatch" is the program's own text.
                if (e.FieldName() != r.FieldName())
                    throw EKelmoError(strFormat("TVioTable.saveTablesData: field name mistmatch (%s - %s)",
                                                e.FieldName().c_str(), r.FieldName().c_str()));
                if (e.Size() != r.Size())
                    throw EKelmoError(
                        strFormat("TVioTable.saveTablesData: field size mistmatch (%d - %d)", e.Size(), r.Size()));
                const std::string value = e.AsString();
                if (r.AsString() == value && !(forced && forced->contains(record, k)))
                    continue;
                // The slot is taken before the checks on size and empty value. A field they reject
                // keeps the state not sent, which is true, as no command went out for it.
                const size_t slot = next++;

                const bool isString = e.DataType() == TFieldType::String;
                const int dataSize = isString ? r.Size() / 4 : r.Size();
                // The parameter's name follows the column's width: a two-byte number goes as
                // U16Value. A width without a name, such as 3, gives null and is refused before
                // anything is sent.
                const char* valueName = isString        ? "STRValue"
                                        : r.Size() == 1 ? "U08Value"
                                        : r.Size() == 2 ? "U16Value"
                                        : r.Size() == 4 ? "U32Value"
                                                        : nullptr;
                if (!valueName)
                    throw EKelmoError(strFormat("Поле «%s»: недопустимый размер числового поля (%d байт)",
                                                r.DisplayName().c_str(), r.Size()));
                // A file's empty number is the cleared number already (clearedNumber); one left empty
                // was emptied by hand, and the register holds no empty number.
                if (!isString && value.empty())
                    throw EConvertError(strFormat("Поле «%s» записи %d: пустое значение не является числом",
                                                  r.DisplayName().c_str(), record));
                try {
                    writeFieldsValue(port, table, record, uint8_t(r.Tag), valueName, value, dataSize,
                                     TDBIO4CSV::isPasswordFieldName(r.DisplayName()));
                } catch (const std::exception& error) {
                    // The exception decides which state is recorded, since a failed command need
                    // not mean that the register left the field unchanged.
                    if (slot < states.size())
                        states[slot] = failedWriteState(error);
                    throw;
                }
                if (slot < states.size())
                    states[slot] = WriteState::Written;
                // The mirror takes the value only once the write has returned, so it does not run
                // ahead of the register.
                r.Assign(e);
            }
            edit.post();
            // Forced marks are dropped only when the whole record has gone through. After a
            // failure they remain, and another save with the same marks sends those cells again
            // even where the texts agree.
            if (forced)
                forced->dropRecord(record);
            edited.Next();
            reference.Next();
        }
    } catch (...) {
        // The observer must hear how the current batch ended, including the fields never reached,
        // before the error leaves this method.
        finishBatch();
        throw;
    }
    finishBatch();
}

} // namespace kelmo
