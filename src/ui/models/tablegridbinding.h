// TableGridBinding: a table tab's grid bound to what its table session shows. The grid (a
// QTableView), its model (DatasetModel "dsMain") and its cell editors (FieldDelegate
// "gdMainEditors") belong to the tab; the binding decides which dataset they show and how a cell
// maps to the register's field and record:
//   - nothing (while a job works on the session's datasets);
//   - what the operator edits: the session's gridDataset(), mdUser (a row per record, its record
//     number fixed) or, for a table of one record, mdView (a row per field, the number and name
//     fixed; row r's value is field r of mdUser's record, whose type and limits govern it);
//   - a dataset shown read-only (the device information).
// Cells the register does not hold yet are marked (the session's fieldPending) and tell in their
// tooltip what the register held, a refused value names its record, and the grid's place
// (current cell, scroll position) is kept across a job. The records' grid sorts by a column when
// its header is clicked (ascending, descending, record order), the header showing which.
//
// GUI thread only; the datasets must outlive the binding to them (Unbind() before a job).
#pragma once

#include "memdataset.h"

#include <QModelIndex>
#include <QString>

class QTableView;

namespace kelmo {

class DatasetModel;
class FieldDelegate;
class TableSession;

class TableGridBinding {
public:
    TableGridBinding(QTableView* grid, DatasetModel* model, FieldDelegate* editors, TableSession& session);
    TableGridBinding(const TableGridBinding&) = delete;
    TableGridBinding& operator=(const TableGridBinding&) = delete;

    // A read-only grid takes no edits at all (the device information); set before binding.
    void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
    bool ReadOnly() const { return readOnly_; }

    // The grid shows `dataset` (nullptr: nothing) with its first fixedColumns columns not
    // editable. tableNo names the records' number column ("tbl%.2dRecordID").
    void Bind(TMemDataset* dataset, int fixedColumns, int tableNo);
    // The grid on what the operator edits: the session's gridDataset() (mdView or mdUser).
    void BindEdited(int tableNo);
    void Unbind() { Bind(nullptr, 0, 0); }
    TMemDataset* Dataset() const;

    // The field that governs a cell: in the one-row-per-field view the row's own field of
    // mdUser, else the field of its column. nullptr for none.
    const TField* FieldOf(const QModelIndex& index) const;
    // What the status bar says of a cell's field: its type and size or limits, the record number
    // column as such. Empty for none.
    QString FieldHint(const QModelIndex& index, int tableNo) const;

    // Whether the grid shows mdUser's records (sortable, one row per record).
    bool ShowsRecords() const;
    // A click on a column's header: the next direction of that column (another column starts
    // ascending). Nothing on a grid that is not sortable.
    void HeaderClicked(int column);

    // The grid's current cell and scroll position before a job, and back after one that shows
    // the same records again.
    // RestorePlace also keeps the rows' order of a sorted grid for the binding after the job (the
    // same records back: a save, a failed job) instead of sorting them again.
    void RememberPlace();
    void RestorePlace();
    void KeepOrder();

private:
    // The header's sort mark from the model's sort.
    void ShowSortMark();

    QTableView* grid_;
    DatasetModel* model_;
    FieldDelegate* editors_;
    TableSession& session_;
    bool readOnly_ = false;
    struct Place {
        int Row = -1;
        int Column = -1;
        int VerticalScroll = 0;
        int HorizontalScroll = 0;
    };
    Place place_; // where the grid was when the last job started
};

} // namespace kelmo
