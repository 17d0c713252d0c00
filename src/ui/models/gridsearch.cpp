/*
 * Searches what a grid displays for a text by treating the searched columns as one ring of
 * numbered cells. The starting index is turned into a cell number, and the loop walks forward or
 * back from it for at most one full circle. Each cell's text is read through the model, so a hit
 * is an index the view can use directly.
 */
#include "models/gridsearch.h"

#include "models/datasetmodel.h"

#include <algorithm>

namespace kelmo {

GridSearch::Match GridSearch::find(const DatasetModel& model, const QString& text, int column, const QModelIndex& from,
                                   bool forward)
{
    const int rows = model.rowCount();
    const int columns = model.columnCount();
    if (text.isEmpty() || rows == 0 || columns == 0 || column >= columns)
        return {};
    const int firstColumn = column < 0 ? 0 : column;
    const int lastColumn = column < 0 ? columns - 1 : column;
    const int width = lastColumn - firstColumn + 1;
    const long long cells = static_cast<long long>(rows) * width;
    // Cells numbered in reading order over the searched columns.
    long long start;
    if (from.isValid() && from.row() < rows) {
        const int c = std::clamp(from.column(), firstColumn, lastColumn);
        // With column 2 searched from row 3, column 5, start is 3; going forward it drops to 2, so
        // that the first step tests row 3 itself.
        start = static_cast<long long>(from.row()) * width + (c - firstColumn);
        // A start cell in another column than the searched one: the search begins at its row.
        if (c != from.column() && forward)
            --start;
        if (c != from.column() && !forward)
            ++start;
    } else {
        start = forward ? -1 : cells;
    }
    // The last step lands on the start cell again. No step goes further than one circle, so a
    // single correction by cells brings n back into range.
    for (long long step = 1; step <= cells; ++step) {
        long long n = forward ? start + step : start - step;
        bool wrapped = false;
        if (n >= cells) {
            n -= cells;
            wrapped = true;
        } else if (n < 0) {
            n += cells;
            wrapped = true;
        }
        const QModelIndex cell = model.index(int(n / width), firstColumn + int(n % width));
        if (model.data(cell, Qt::DisplayRole).toString().contains(text, Qt::CaseInsensitive))
            return {cell, wrapped && from.isValid()};
    }
    return {};
}

} // namespace kelmo
