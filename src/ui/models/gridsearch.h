// GridSearch: finding a text in what the grid shows, in the grid's own order (sorted or not):
// the next or the previous cell holding it, from a cell on, going round past the end. Letter case
// is ignored, Cyrillic letters included («молоко» finds «МОЛОКО»).
#pragma once

#include <QModelIndex>
#include <QString>

namespace kelmo {

class DatasetModel;

class GridSearch {
public:
    struct Match {
        QModelIndex Cell;     // invalid: not found
        bool Wrapped = false; // found only after going round past the end (or the start)
    };
    // The cell after `from` (before it, backwards) whose text holds `text`, in column `column` or
    // in every column (-1); from an invalid index the search starts at the first (the last) cell.
    // `from` itself is found only after going round, when no other cell holds the text.
    static Match find(const DatasetModel& model, const QString& text, int column, const QModelIndex& from,
                      bool forward);
};

} // namespace kelmo
