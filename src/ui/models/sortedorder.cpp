#include "models/sortedorder.h"

#include <QCollator>
#include <QCollatorSortKey>
#include <QLocale>
#include <QString>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <numeric>
#include <string>

namespace kelmo {

SortedOrder::Direction SortedOrder::next(Direction direction)
{
    switch (direction) {
    case Direction::None: return Direction::Ascending;
    case Direction::Ascending: return Direction::Descending;
    case Direction::Descending: return Direction::None;
    }
    return Direction::None;
}

namespace {

// Sorts rows by key (a strict weak order), equal keys in record order, both directions.
template <class Less>
void sortRows(std::vector<int>& order, SortedOrder::Direction direction, Less less)
{
    if (direction == SortedOrder::Direction::Ascending)
        std::stable_sort(order.begin(), order.end(), less);
    else
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return less(b, a); });
}

} // namespace

std::vector<int> SortedOrder::rows(const TMemDataset& dataset, int field, Direction direction)
{
    std::vector<int> order;
    if (direction == Direction::None || field < 0 || field >= dataset.FieldCount() || !dataset.Active())
        return order;
    const int count = dataset.RecordCount();
    order.resize(size_t(count));
    std::iota(order.begin(), order.end(), 0);
    if (dataset.Field(field).DataType() == TFieldType::Integer) {
        // An empty number comes before every number.
        std::vector<int64_t> numbers(static_cast<size_t>(count));
        for (int r = 0; r < count; ++r) {
            const std::string text = dataset.CellText(r, field);
            int32_t value = 0;
            const bool empty =
                text.empty() || std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc();
            numbers[size_t(r)] = empty ? INT64_MIN : int64_t(value);
        }
        sortRows(order, direction, [&](int a, int b) { return numbers[size_t(a)] < numbers[size_t(b)]; });
        return order;
    }
    QCollator collator(QLocale(QLocale::Russian, QLocale::Russia));
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setNumericMode(true); // "Товар 9" before "Товар 10"
    std::vector<QCollatorSortKey> keys;
    keys.reserve(size_t(count));
    for (int r = 0; r < count; ++r)
        keys.push_back(collator.sortKey(QString::fromStdString(dataset.CellText(r, field))));
    sortRows(order, direction, [&](int a, int b) { return keys[size_t(a)].compare(keys[size_t(b)]) < 0; });
    return order;
}

} // namespace kelmo
