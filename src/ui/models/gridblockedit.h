// GridBlockEdit: the grid's blocks of cells and a spreadsheet's clipboard. Copy gives the
// selected rectangle as a spreadsheet takes it (ClipboardBlock); paste writes a block from the
// current cell on, rightwards and downwards in the grid's order, each value checked as if typed,
// the whole block or nothing (GridUndoStack::Apply); clearing writes an empty text into each
// selected cell that takes edits (a number field holds it as 0). What was refused is said in one
// Russian text naming the record, the field, the value and why.
#pragma once

#include <QItemSelection>
#include <QModelIndex>
#include <QString>

#include <functional>

namespace kelmo {

class DatasetModel;
class GridUndoStack;

class GridBlockEdit {
public:
    // The record number shown for a dataset row in messages ("запись 12"); by default row + 1.
    using RecordOf = std::function<int(int datasetRow)>;

    // The cells of the selection's bounding rectangle, as a spreadsheet takes them.
    static QString copyText(const DatasetModel& model, const QItemSelection& selection);
    // Empty when the block was written whole; otherwise why nothing was written.
    static QString paste(DatasetModel& model, GridUndoStack& undo, const QModelIndex& at, const QString& text,
                         const RecordOf& recordOf = nullptr);
    // Empty when every selected cell that takes edits was cleared; otherwise why none was.
    static QString clear(DatasetModel& model, GridUndoStack& undo, const QItemSelection& selection,
                         const RecordOf& recordOf = nullptr);
};

} // namespace kelmo
