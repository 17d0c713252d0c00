// SortedOrder: the order in which the grid shows a dataset's records when the operator sorts by
// a column: numbers as numbers, texts in Russian alphabetical order (letter case ignored), equal
// values in record order; descending is the reverse with equal values still in record order.
// The records keep their place in the dataset (and so their record numbers): only the grid's
// rows are put in another order.
#pragma once

#include "memdataset.h"

#include <vector>

namespace kelmo {

class SortedOrder {
public:
    enum class Direction {
        None, // record order
        Ascending,
        Descending
    };
    // What a click on the column's header makes of the direction it has: ascending, then
    // descending, then record order again.
    static Direction next(Direction direction);

    // The dataset rows (0-based) in the order of field `field`'s values; empty for None.
    static std::vector<int> rows(const TMemDataset& dataset, int field, Direction direction);
};

} // namespace kelmo
