/*
 * Loading fills mdData from the register and copies it to mdUser; importing changes mdUser alone,
 * so the difference between the two is what gets counted and saved. A load has to come first,
 * because the choice of CSV layout rests on the number of records in mdData. A table with one
 * record takes a detour through mdView, which is rebuilt from mdUser each time it is needed.
 */
#include "clitable.h"

#include "strutil.h"

#include <algorithm>

namespace kelmo {
namespace {

// Captions of the one-row-per-field layout of a single-record table, as the editor shows it.
constexpr const char* kViewIdLabel = "Номер записи";
constexpr const char* kViewNameLabel = "Название";
constexpr const char* kViewValueLabel = "Значение";
// Wide enough for any caption or value of a register field (at most 255 characters of 4 bytes).
constexpr int kViewTextSize = 4 * 255;

} // namespace

TCliTable::TCliTable(std::string port, uint8_t table, TVioProgressEvent progress)
    : port_(std::move(port)), table_(table), progress_(std::move(progress))
{}

void TCliTable::loadStructure()
{
    TVioResponse info = TVioTable::loadTablesStructure(port_, table_, progress_, mdData);
    if (!info)
        throw EKelmoError(strFormat("Таблица %d отсутствует в устройстве", table_));
    tableName_ = info.value("TablesName");
}

void TCliTable::load(const TRecordRange& range)
{
    loadStructure();
    TVioTable::loadTablesData(port_, table_, progress_, range, mdData);
    // Loaded records only, as the editor shows them after a load.
    TVioFPCdb::copyDataset(mdData, mdUser, [](TMemDataset& source, TMemDataset&) {
        // A record whose status is 0 is dropped; a dataset without the status field keeps all its
        // records.
        TField* status = source.FindField(TVioTable::dbStatusFieldName(source.Tag));
        return status == nullptr || status->AsInteger() != 0;
    });
    mdUser.Open();
}

void TCliTable::loadPlaceholders()
{
    loadStructure();
    TVioTable::loadTablesData(port_, table_, progress_, kNoRecords, mdData);
    TVioFPCdb::copyDataset(mdData, mdUser);
    mdUser.Open();
}

void TCliTable::buildRecordView()
{
    // The old columns go first, since exports and imports may build the view repeatedly on one
    // object.
    mdView.Close();
    mdView.ClearFields();
    mdView.AddField("ID", TFieldType::Integer, 4).DisplayLabel = kViewIdLabel;
    mdView.AddField("Name", TFieldType::String, kViewTextSize).DisplayLabel = kViewNameLabel;
    mdView.AddField("Value", TFieldType::String, kViewTextSize).DisplayLabel = kViewValueLabel;
    mdView.Open();
    TVioFPCdb::recordToRows(mdUser, mdView);
}

void TCliTable::applyRecordView()
{
    mdUser.First();
    for (mdView.First(); !mdView.Eof(); mdView.Next()) {
        // Position alone picks the column, not the number in "ID": RecNo counts from 1, so row 5
        // sets Field(4). Rows past the last column are ignored.
        int k = mdView.RecNo() - 1;
        if (k < 0 || k >= mdUser.FieldCount())
            continue;
        mdUser.Edit();
        try {
            mdUser.Field(k).SetAsString(mdView.Field(2).AsString());
            mdUser.Post();
        } catch (...) {
            // Ends the edit of the failing field; values posted from earlier rows stay in mdUser.
            mdUser.Cancel();
            throw;
        }
    }
}

TStringLines TCliTable::exportLines()
{
    TStringLines lines;
    // mdUser is checked too: a range without the only record leaves it empty, with nothing to turn
    // into rows.
    if (singleRecord() && mdUser.RecordCount() == 1) {
        buildRecordView();
        TDBIO4CSV::exportToLines(lines, mdView, ';');
    } else {
        TDBIO4CSV::exportToLines(lines, mdUser, ';');
    }
    return lines;
}

void TCliTable::importLines(const TStringLines& lines)
{
    if (singleRecord()) {
        buildRecordView();
        TDBIO4CSV::importFromLines(lines, mdView, TDBIO4CSV::kNoSeparator);
        applyRecordView();
    } else {
        TDBIO4CSV::importFromLines(lines, mdUser, TDBIO4CSV::kNoSeparator);
    }
}

TCliTable::TChanges TCliTable::pendingChanges() const
{
    // mdUser is an unfiltered copy of mdData here, so records and columns line up by position,
    // which is how saveTablesData pairs them.
    TChanges changes;
    // Holds after loadPlaceholders; load() may drop records and shift the rows. Two records
    // differing in 3 and 1 cells give records = 2, fields = 4.
    int records = std::min(mdUser.RecordCount(), mdData.RecordCount());
    int fields = std::min(mdUser.FieldCount(), mdData.FieldCount());
    for (int row = 0; row < records; ++row) {
        int changed = 0;
        for (int k = 0; k < fields; ++k)
            if (mdUser.CellText(row, k) != mdData.CellText(row, k))
                ++changed;
        if (changed) {
            ++changes.records;
            changes.fields += changed;
        }
    }
    return changes;
}

void TCliTable::save()
{
    // Needs the same row pairing as pendingChanges, so mdUser must not be a filtered copy.
    TVioTable::saveTablesData(port_, table_, progress_, mdUser, mdData);
}

} // namespace kelmo
