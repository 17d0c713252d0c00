// TVioFPCdb: copies between datasets as the table session and the views need them: a whole
// dataset (its structure and the records a filter takes), and a single-record table's record as
// one row per field.
#pragma once

#include "memdataset.h"

#include <functional>

namespace kelmo {

class TVioFPCdb {
public:
    // Answers true to copy the source's current record.
    using Filter = std::function<bool(TMemDataset& source, TMemDataset& target)>;
    // The target gets the source's structure and tag, is opened, and receives every record the
    // filter accepts (all when it is empty); labels, visibility and limits are copied last.
    static void copyDataset(TMemDataset& source, TMemDataset& target, const Filter& filter = nullptr);
    // The one-row-per-field layout of a single-record table: appends to rows (open; an integer
    // column and two text columns) one row per column of source's first record: the column's
    // number from 1, its display name and its value as text; rows ends on its first row.
    static void recordToRows(TMemDataset& source, TMemDataset& rows);
};

} // namespace kelmo
