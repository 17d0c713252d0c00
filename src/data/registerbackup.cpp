#include "registerbackup.h"

#include "strutil.h"

#include <optional>

namespace kelmo {

const BackupTable* RegisterBackup::findTable(int number) const
{
    // The pointer leads into tables and holds only until that vector changes; nullptr says the
    // table is not there.
    for (const BackupTable& t : tables)
        if (t.number == number)
            return &t;
    return nullptr;
}

RegisterBackup readRegisterBackup(const std::string& port, const std::string& programVersion,
                                  const TransferProgressEvent& progress, const RegisterIdentity* identified)
{
    RegisterBackup backup;
    backup.created = nowDateTimeText();
    backup.programVersion = programVersion;
    reportStage(progress, TransferProgress::Stage::Identify);
    backup.identity = identified ? *identified : RegisterIdentity::read(port);

    // Tables are numbered from 1 without gaps; the first the register does not have ends them.
    for (int n = 1; n <= 255; ++n) {
        TableSession session(port, uint8_t(n));
        if (!loadWholeTable(session, progress))
            break;
        BackupTable table;
        table.number = n;
        table.name = session.tableName();
        table.fields = backupFields(session);
        std::vector<int> columns;
        for (const BackupField& f : table.fields)
            columns.push_back(backupFieldColumn(session, f.number));
        const TMemDataset& data = session.mdData;
        table.records.reserve(size_t(data.RecordCount()));
        for (int row = 0; row < data.RecordCount(); ++row) {
            std::vector<std::string> values;
            values.reserve(columns.size());
            for (int k : columns)
                values.push_back(data.CellText(row, k));
            table.records.push_back(std::move(values));
        }
        backup.tables.push_back(std::move(table));
    }
    return backup;
}

bool loadWholeTable(TableSession& session, const TransferProgressEvent& progress, bool structureOnly)
{
    const int table = session.table();
    int done = 0;
    std::optional<StageClock> records;
    TVioProgressEvent step;
    if (progress)
        step = [&](const std::string&) {
            if (!session.loaded() || structureOnly) {
                reportStage(progress, TransferProgress::Stage::Structure, table, session.tableName());
                return;
            }
            if (!records)
                records.emplace(progress, TransferProgress::Stage::Records, table, session.tableName());
            records->report(done, session.recordsCount());
        };
    if (structureOnly)
        return session.loadStructureIfPresent(step);
    AfterPostScope counter(session.mdData, [&done](TMemDataset&) { ++done; });
    if (!session.loadIfPresent(kAllRecords, step))
        return false;
    if (records)
        records->report(done, session.recordsCount()); // the last record is in
    return true;
}

int backupFieldColumn(TableSession& session, int field)
{
    return session.mdData.FieldByName(TVioTable::makeFieldsName(session.table(), field)).Index();
}

std::vector<BackupField> backupFields(TableSession& session)
{
    std::vector<BackupField> fields;
    for (int k = 0; k < session.mdData.FieldCount(); ++k) {
        const TField& column = session.mdData.Field(k);
        if (column.Tag <= 0)
            continue;
        BackupField f;
        f.number = column.Tag;
        f.name = column.DisplayLabel;
        f.isString = column.DataType() == TFieldType::String;
        f.size = f.isString ? column.Size() / 4 : column.Size();
        f.min = f.isString ? 0 : column.MinValue;
        f.max = f.isString ? 0 : column.MaxValue;
        fields.push_back(std::move(f));
    }
    return fields;
}

} // namespace kelmo
