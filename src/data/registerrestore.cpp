#include "registerrestore.h"

#include "errors.h"
#include "strutil.h"

#include <algorithm>
#include <tuple>

namespace kelmo {
namespace {

// The tables a restore cannot take, each on a line of its own; nothing when there are none.
void throwRefusals(const std::vector<std::string>& refusals)
{
    if (refusals.empty())
        return;
    std::string message = "Восстановление невозможно:";
    for (const std::string& r : refusals)
        message += "\n" + r;
    throw EKelmoError(message);
}

// Tables 12 and 13 show the report that field 22 of table 1 selects.
constexpr int kSettingsTable = 1;
constexpr int kReportSelectorField = 22;
constexpr int kTotalsTable = 12;
constexpr int kSalesTable = 13;

std::string quoted(const std::string& text)
{
    return "«" + text + "»";
}

} // namespace

// ---- Differences ----------------------------------------------------------------------------

namespace {

std::string shownValue(const std::string& text, bool isString)
{
    if (!isString)
        return text;
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += strFormat("\\x%.2X", unsigned(c));
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

} // namespace

std::string RestoreDifference::text() const
{
    return strFormat("%.2d.%.4d.%.2d %s: %s -> %s", table, int(record), field, fieldName.c_str(),
                     registerText().c_str(), fileText().c_str());
}

std::string RestoreDifference::registerText() const
{
    return shownValue(onRegister, isString);
}

std::string RestoreDifference::fileText() const
{
    return shownValue(inFile, isString);
}

std::string RestoreSkippedTable::text() const
{
    return strFormat("Таблица %.2d %s не восстанавливается: %s", table, quoted(name).c_str(), reason.c_str());
}

std::string RestoreTableSummary::text() const
{
    return TableSession::Changes{records, fields}.text(table);
}

// ---- Restore --------------------------------------------------------------------------------

struct RegisterRestore::Compared {
    const BackupTable* file = nullptr;
    std::unique_ptr<TableSession> session;
    size_t firstDifference = 0; // its differences in differences_: [first, first + count)
    size_t differenceCount = 0;
};

RegisterRestore::RegisterRestore(std::string port, RegisterBackup backup)
    : port_(std::move(port)), backup_(std::move(backup))
{}

RegisterRestore::RegisterRestore(std::string port, RegisterIdentity expected, std::vector<RestoreTarget> targets)
    : port_(std::move(port)), targets_(std::move(targets))
{
    backup_.identity = std::move(expected);
    // In the order a save writes them: by table, record and field.
    std::sort(targets_.begin(), targets_.end(), [](const RestoreTarget& a, const RestoreTarget& b) {
        return std::tie(a.table, a.record, a.field) < std::tie(b.table, b.record, b.field);
    });
    for (const RestoreTarget& t : targets_)
        if (backup_.tables.empty() || backup_.tables.back().number != t.table)
            backup_.tables.push_back(BackupTable{t.table, std::string(), {}, {}});
}

RegisterRestore::~RegisterRestore() = default;

const RegisterIdentity& RegisterRestore::identify(const TransferProgressEvent& progress)
{
    reportStage(progress, TransferProgress::Stage::Identify);
    register_ = RegisterIdentity::read(port_);
    identified_ = true;
    const RegisterIdentity& file = backup_.identity;
    if (!register_.sameModel(file))
        throw EKelmoError("Модель ККТ " + register_.modelText() + " отличается от модели в файле " + file.modelText() +
                          ": восстановление невозможно");
    return register_;
}

bool RegisterRestore::otherRegister() const
{
    return identified_ && register_.serialNumber != backup_.identity.serialNumber;
}

std::string RegisterRestore::otherRegisterText() const
{
    return strFormat("Серийный номер ККТ (%u) отличается от серийного номера в файле (%u)",
                     unsigned(register_.serialNumber), unsigned(backup_.identity.serialNumber));
}

std::vector<int> RegisterRestore::comparedTables() const
{
    std::vector<int> out;
    for (const auto& c : tables_)
        out.push_back(c->file->number);
    return out;
}

RegisterRestore::Compared& RegisterRestore::compared(int table)
{
    for (auto& c : tables_)
        if (c->file->number == table)
            return *c;
    throw EKelmoError(strFormat("Таблица %.2d не сравнивалась с файлом", table));
}

void RegisterRestore::compare(const std::vector<int>& tables, const TransferProgressEvent& progress)
{
    if (!identified_)
        identify(progress);
    tables_.clear();
    differences_.clear();
    notes_.clear();
    skipped_.clear();
    try {
        if (!targets_.empty())
            compareTargets(progress);
        else
            compareTables(tables, progress);
    } catch (...) {
        // A refusal, a failure or an abort leaves nothing to write.
        tables_.clear();
        differences_.clear();
        notes_.clear();
        skipped_.clear();
        throw;
    }
}

void RegisterRestore::compareTables(const std::vector<int>& tables, const TransferProgressEvent& progress)
{
    std::vector<int> chosen = tables;
    if (chosen.empty())
        for (const BackupTable& t : backup_.tables)
            chosen.push_back(t.number);
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    for (int n : chosen)
        if (!backup_.findTable(n))
            throw EKelmoError(strFormat("Таблица %.2d отсутствует в файле резервной копии", n));

    // The logs of tables 12 and 13 belong to the report table 1 selects: they are compared only
    // while the register has the file's report selected.
    std::string selectorRefusal;
    const BackupTable* fileSettings = backup_.findTable(kSettingsTable);
    const bool logsChosen =
        std::any_of(chosen.begin(), chosen.end(), [](int n) { return n == kTotalsTable || n == kSalesTable; });
    if (logsChosen && fileSettings && fileSettings->fields.size() >= size_t(kReportSelectorField) &&
        fileSettings->records.size() == 1) {
        TableSession settings(port_, uint8_t(kSettingsTable));
        std::string onRegister;
        if (settings.loadIfPresent(kAllRecords)) {
            TField* selector =
                settings.mdData.FindField(TVioTable::makeFieldsName(kSettingsTable, kReportSelectorField));
            if (selector && settings.mdData.RecordCount() == 1)
                onRegister = settings.mdData.CellText(0, selector->Index());
        }
        const std::string& inFile = fileSettings->records[0][kReportSelectorField - 1];
        if (onRegister != inFile)
            selectorRefusal = strFormat("на ККТ выбран отчёт %s, в файле — отчёт %s (таблица 1, поле 22)",
                                        onRegister.c_str(), inFile.c_str());
    }

    // First the structures of every chosen table, so that a register that does not fit is
    // refused before the long part.
    std::vector<std::string> refusals;
    for (int n : chosen) {
        auto c = std::make_unique<Compared>();
        c->file = backup_.findTable(n);
        c->session = std::make_unique<TableSession>(port_, uint8_t(n));
        const BackupTable& file = *c->file;
        const std::string head = strFormat("Таблица %.2d %s: ", n, quoted(file.name).c_str());
        if (!selectorRefusal.empty() && (n == kTotalsTable || n == kSalesTable)) {
            refusals.push_back(head + selectorRefusal);
            continue;
        }
        if (!loadWholeTable(*c->session, progress, true)) {
            refusals.push_back(head + "отсутствует в ККТ");
            continue;
        }
        TableSession& s = *c->session;
        std::vector<std::string> differs;
        if (s.tableName() != file.name)
            differs.push_back("название на ККТ " + quoted(s.tableName()));
        // A log's record count changes with the register's work (the sale log cleared after a day
        // of sales): such a table alone is left out, when nothing else of it differs.
        std::string otherCount;
        if (s.recordsCount() != int(file.records.size()))
            otherCount = strFormat("записей на ККТ %d, в файле %d", s.recordsCount(), int(file.records.size()));
        const std::vector<BackupField> fields = backupFields(s);
        if (fields.size() != file.fields.size())
            differs.push_back(strFormat("полей на ККТ %d, в файле %d", int(fields.size()), int(file.fields.size())));
        for (size_t i = 0; i < std::min(fields.size(), file.fields.size()); ++i) {
            const BackupField& r = fields[i];
            const BackupField& f = file.fields[i];
            const std::string field = strFormat("поле %d %s: ", r.number, quoted(f.name).c_str());
            if (r.name != f.name)
                differs.push_back(field + "название на ККТ " + quoted(r.name));
            if (r.isString != f.isString)
                differs.push_back(field +
                                  (r.isString ? "на ККТ строка, в файле число" : "на ККТ число, в файле строка"));
            else if (r.size != f.size)
                differs.push_back(field + strFormat("размер на ККТ %d, в файле %d", r.size, f.size));
            else if (!r.isString && (r.min != f.min || r.max != f.max))
                notes_.push_back(head + field +
                                 strFormat("пределы на ККТ %lld..%lld, в файле %lld..%lld (значения проверяются по "
                                           "пределам ККТ)",
                                           (long long)r.min, (long long)r.max, (long long)f.min, (long long)f.max));
        }
        if (!differs.empty()) {
            if (!otherCount.empty())
                differs.insert(differs.begin() + (s.tableName() != file.name ? 1 : 0), otherCount);
            std::string line = head + "структура отличается: ";
            for (size_t i = 0; i < differs.size(); ++i)
                line += (i ? "; " : "") + differs[i];
            refusals.push_back(line);
            continue;
        }
        if (!otherCount.empty()) {
            skipped_.push_back(RestoreSkippedTable{n, file.name, otherCount});
            continue;
        }
        tables_.push_back(std::move(c));
    }

    throwRefusals(refusals);

    // Then every record, compared with the file; the file's values go into what the operator
    // would have edited, through the checks every new value passes.
    {
        for (auto& cp : tables_) {
            Compared& c = *cp;
            TableSession& s = *c.session;
            loadWholeTable(s, progress);
            const BackupTable& file = *c.file;
            std::vector<int> columns;
            for (const BackupField& f : file.fields)
                columns.push_back(backupFieldColumn(s, f.number));
            c.firstDifference = differences_.size();
            const bool single = !s.mdData.FindField(TVioTable::recordIdFieldName(file.number));
            for (size_t r = 0; r < file.records.size(); ++r) {
                const int32_t record = int32_t(r + 1); // the file holds records 1, 2, ... in order
                const int row = TableSession::rowOf(record);
                bool editing = false;
                std::unique_ptr<DatasetEdit> edit;
                for (size_t f = 0; f < columns.size(); ++f) {
                    const std::string onRegister = s.mdData.CellText(row, columns[f]);
                    const std::string& inFile = file.records[r][f];
                    if (onRegister == inFile)
                        continue;
                    if (!editing) {
                        // mdUser holds every record, in record-number order, after a whole load.
                        s.mdUser.SetRecNo(single ? 1 : row + 1); // RecNo counts from 1
                        edit = std::make_unique<DatasetEdit>(s.mdUser, DatasetEdit::Start::Edit);
                        editing = true;
                    }
                    try {
                        s.mdUser.Field(columns[f]).SetAsString(inFile);
                    } catch (const EConvertError& e) {
                        throw EConvertError(
                            strFormat("Таблица %.2d, запись %d, поле %d: ", file.number, int(record), int(f + 1)) +
                            e.what());
                    }
                    RestoreDifference d;
                    d.table = file.number;
                    d.record = record;
                    d.field = file.fields[f].number;
                    d.fieldName = file.fields[f].name;
                    d.isString = file.fields[f].isString;
                    d.onRegister = onRegister;
                    d.inFile = inFile;
                    differences_.push_back(std::move(d));
                }
                if (edit)
                    edit->post();
            }
            c.differenceCount = differences_.size() - c.firstDifference;
        }
    }
}

void RegisterRestore::compareTargets(const TransferProgressEvent& progress)
{
    std::vector<std::string> refusals;
    size_t next = 0;
    for (BackupTable& table : backup_.tables) {
        const int n = table.number;
        auto c = std::make_unique<Compared>();
        c->session = std::make_unique<TableSession>(port_, uint8_t(n));
        TableSession& s = *c->session;
        if (!loadWholeTable(s, progress, true)) {
            refusals.push_back(strFormat("Таблица %.2d: отсутствует в ККТ", n));
            while (next < targets_.size() && targets_[next].table == n)
                ++next;
            continue;
        }
        table.name = s.tableName();
        c->file = &table;
        c->firstDifference = differences_.size();
        const bool single = s.singleRecord();
        int32_t loaded = 0;
        for (; next < targets_.size() && targets_[next].table == n; ++next) {
            const RestoreTarget& t = targets_[next];
            const std::string where = strFormat("Таблица %.2d, запись %d, поле %d: ", n, int(t.record), t.field);
            if (t.record < 1 || t.record > s.recordsCount()) {
                refusals.push_back(where + "такой записи в ККТ нет");
                continue;
            }
            TField* field = s.mdData.FindField(TVioTable::makeFieldsName(n, t.field));
            if (!field) {
                refusals.push_back(where + "такого поля в ККТ нет");
                continue;
            }
            if (t.record != loaded) {
                s.load(TRecordRange{t.record, t.record}, [&](const TVioProgress&) {
                    reportStage(progress, TransferProgress::Stage::Records, n, s.tableName());
                });
                loaded = t.record;
            }
            const int column = field->Index();
            const std::string onRegister = s.mdData.CellText(single ? 0 : TableSession::rowOf(t.record), column);
            if (onRegister == t.value)
                continue;
            if (single)
                s.mdUser.SetRecNo(1);
            else if (!s.mdUser.Locate(TVioTable::recordIdFieldName(n), std::to_string(t.record)))
                throw EKelmoError(where + "запись не загружена");
            DatasetEdit edit(s.mdUser, DatasetEdit::Start::Edit);
            try {
                s.mdUser.Field(column).SetAsString(t.value);
            } catch (const EConvertError& e) {
                throw EConvertError(where + e.what());
            }
            edit.post();
            RestoreDifference d;
            d.table = n;
            d.record = t.record;
            d.field = t.field;
            d.fieldName = field->DisplayLabel;
            d.isString = field->DataType() == TFieldType::String;
            d.onRegister = onRegister;
            d.inFile = t.value;
            differences_.push_back(std::move(d));
        }
        c->differenceCount = differences_.size() - c->firstDifference;
        tables_.push_back(std::move(c));
    }
    throwRefusals(refusals);
}

std::vector<RestoreTableSummary> RegisterRestore::summary() const
{
    std::vector<RestoreTableSummary> out;
    for (const auto& c : tables_) {
        RestoreTableSummary s;
        s.table = c->file->number;
        s.name = c->file->name;
        s.fields = int(c->differenceCount);
        int32_t last = 0;
        for (size_t i = 0; i < c->differenceCount; ++i) {
            const RestoreDifference& d = differences_[c->firstDifference + i];
            if (d.record != last)
                ++s.records;
            last = d.record;
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<RestoreTableSummary> RegisterRestore::write(const std::vector<int>& tables,
                                                        const TransferProgressEvent& progress,
                                                        const WrittenEvent& written)
{
    if (otherRegister() && !otherAllowed_)
        throw EKelmoError(otherRegisterText());
    std::vector<int> chosen = tables.empty() ? comparedTables() : tables;
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    std::vector<Compared*> work;
    for (int n : chosen)
        work.push_back(&compared(n)); // refuses a table that was not compared, before anything is written

    lastStop_.reset();
    int fieldsTotal = 0;
    for (Compared* c : work)
        fieldsTotal += c->session->pendingChanges().fields;
    int fieldsWritten = 0;
    std::vector<RestoreTableSummary> done;
    for (size_t i = 0; i < work.size(); ++i) {
        Compared* c = work[i];
        TableSession& s = *c->session;
        const TableSession::Changes pending = s.pendingChanges();
        RestoreTableSummary summary;
        summary.table = c->file->number;
        summary.name = c->file->name;
        summary.records = pending.records;
        summary.fields = pending.fields;

        // The mirror posts each record once its fields are written: that record is done.
        size_t next = c->firstDifference;
        const size_t end = c->firstDifference + c->differenceCount;
        int fieldsDone = 0;
        StageClock clock(progress, TransferProgress::Stage::Writing, summary.table, summary.name);
        AfterPostScope hook(s.mdData, [&](TMemDataset& ds) {
            const int32_t record = ds.FindField(TVioTable::recordIdFieldName(summary.table)) ? ds.RecNo() : 1;
            std::vector<const RestoreDifference*> mine;
            // Skip what an earlier, interrupted write already wrote.
            while (next < end && differences_[next].record < record)
                ++next;
            while (next < end && differences_[next].record == record)
                mine.push_back(&differences_[next++]);
            fieldsDone += int(mine.size());
            if (written && !mine.empty())
                written(mine);
        });
        TVioProgressEvent step;
        if (progress)
            step = [&](const std::string&) { clock.report(fieldsDone, pending.fields); };
        if (!pending.empty()) {
            try {
                s.save(step);
            } catch (...) {
                RestoreStop stop;
                stop.table = summary.table;
                stop.name = summary.name;
                if (s.lastStop())
                    stop.inTable = *s.lastStop();
                stop.fieldsTotal = fieldsTotal;
                stop.fieldsWritten = fieldsWritten + stop.inTable.fieldsWritten;
                for (size_t k = i + 1; k < work.size(); ++k)
                    if (!work[k]->session->pendingChanges().empty())
                        stop.tablesLeft.push_back(work[k]->file->number);
                lastStop_ = std::move(stop);
                throw;
            }
        }
        fieldsWritten += pending.fields;
        done.push_back(std::move(summary));
    }
    return done;
}

std::string RestoreStop::text() const
{
    std::string text = strFormat("Запись остановлена в таблице %.2d «%s»: ", table, name.c_str());
    text += inTable.text();
    if (!tablesLeft.empty()) {
        text += "; не записаны таблицы: ";
        for (size_t i = 0; i < tablesLeft.size(); ++i)
            text += strFormat(i ? ", %.2d" : "%.2d", tablesLeft[i]);
    }
    text += strFormat("; всего записано полей: %d из %d", fieldsWritten, fieldsTotal);
    return text;
}

} // namespace kelmo
