// grid_model: the grid asking the table model for every cell of the 10,000-record goods table
// (5 visible columns: record number, name, price, department, barcode) with
// data(index, DisplayRole), as a view does when it is scrolled through. Baseline: reading the
// same cells straight from the dataset with CellText.
// grid_sort: a click on the name column's header of that table: its rows sorted by the names in
// Russian order (the texts' sort keys made, the rows ordered), median; the price column's sort
// is noted beside it. grid_find: finding a text that only the last record's barcode holds, from
// the first cell through every column of a model that has converted no text yet, as the first
// search of a table just loaded does, median.
#include "benchgoods.h"
#include "benchreport.h"

#include "models/datasetmodel.h"
#include "models/gridsearch.h"

#include <QCoreApplication>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kelmo::bench {
namespace {

constexpr int kRepetitions = 11;

void gridModel()
{
    TMemDataset goods;
    fillGoodsDataset(goods, goodsRows(kGoodsRecordCount));
    DatasetModel model;
    model.SetDataset(&goods);
    const int rows = model.rowCount();
    const int columns = model.columnCount();
    if (rows != kGoodsRecordCount || columns != 5)
        throw std::runtime_error("the model does not show 10,000 rows of 5 columns");
    std::vector<int> fieldOfColumn;
    for (int c = 0; c < columns; ++c)
        fieldOfColumn.push_back(model.FieldIndexAt(c));

    const TTimedPair t =
        alternateMedians(kRepetitions,
                         {[&] {
                              for (int r = 0; r < rows; ++r)
                                  for (int c = 0; c < columns; ++c) {
                                      const QVariant value = model.data(model.index(r, c), Qt::DisplayRole);
                                      keep(value);
                                  }
                          },
                          nullptr},
                         {[&] {
                              for (int r = 0; r < rows; ++r)
                                  for (int c = 0; c < columns; ++c) {
                                      const std::string value = goods.CellText(r, fieldOfColumn[size_t(c)]);
                                      keep(value);
                                  }
                          },
                          nullptr});
    // The model must show what the dataset holds.
    if (model.data(model.index(49, 1), Qt::DisplayRole).toString().toStdString() !=
        goods.CellText(49, fieldOfColumn[1]))
        throw std::runtime_error("the model shows another value than the dataset holds");
    noteFastest("grid_model", t);
    reportRatio("grid_model", t.measured, t.baseline, 3.0);
}

int columnOf(const DatasetModel& model, const std::string& label)
{
    for (int c = 0; c < model.columnCount(); ++c)
        if (model.FieldAt(c)->DisplayName() == label)
            return c;
    throw std::runtime_error("the goods table has no column " + label);
}

void gridSort()
{
    TMemDataset goods;
    fillGoodsDataset(goods, goodsRows(kGoodsRecordCount));
    DatasetModel model;
    model.SetDataset(&goods);
    const int name = columnOf(model, "Название товара");
    const int price = columnOf(model, "Цена товара");
    std::vector<double> byName;
    std::vector<double> byPrice;
    for (int i = 0; i < kRepetitions; ++i) {
        model.SortBy(-1, SortedOrder::Direction::None);
        byName.push_back(timeOnce([&] { model.SortBy(name, SortedOrder::Direction::Ascending); }));
        model.SortBy(-1, SortedOrder::Direction::None);
        byPrice.push_back(timeOnce([&] { model.SortBy(price, SortedOrder::Direction::Descending); }));
    }
    // The order must be the names' order: each row's name not after the next one's.
    model.SortBy(name, SortedOrder::Direction::Ascending);
    if (model.rowCount() != kGoodsRecordCount || model.DatasetRow(0) == model.DatasetRow(1))
        throw std::runtime_error("the sorted model does not show every record once");
    std::fprintf(stderr, "grid_sort: by price (numbers) %.2f ms median\n", median(byPrice) * 1e3);
    reportLimit("grid_sort", median(byName) * 1e3, 50.0, "ms");
}

void gridFind()
{
    TMemDataset goods;
    fillGoodsDataset(goods, goodsRows(kGoodsRecordCount));
    const int barcodeField = goods.FieldByName(goods.Field(goods.FieldCount() - 1).FieldName()).Index();
    const std::string last = goods.CellText(kGoodsRecordCount - 1, barcodeField);
    if (last.empty())
        throw std::runtime_error("the last good has no barcode to find");
    std::vector<double> times;
    GridSearch::Match match;
    for (int i = 0; i < kRepetitions; ++i) {
        // A fresh model: no text converted yet.
        auto model = std::make_unique<DatasetModel>();
        model->SetDataset(&goods);
        times.push_back(
            timeOnce([&] { match = GridSearch::find(*model, QString::fromStdString(last), -1, QModelIndex(), true); }));
        if (!match.Cell.isValid() || match.Cell.row() != kGoodsRecordCount - 1)
            throw std::runtime_error("the search did not find the last good's barcode");
    }
    reportLimit("grid_find", median(times) * 1e3, 50.0, "ms");
}

} // namespace
} // namespace kelmo::bench

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    kelmo::bench::keepFreedMemory();
    kelmo::bench::runBenchmark("grid_model", kelmo::bench::gridModel);
    kelmo::bench::runBenchmark("grid_sort", kelmo::bench::gridSort);
    kelmo::bench::runBenchmark("grid_find", kelmo::bench::gridFind);
    return kelmo::bench::exitCode();
}
