// grid_model: the grid asking the table model for every cell of the 10,000-record goods table
// (5 visible columns: record number, name, price, department, barcode) with
// data(index, DisplayRole), as a view does when it is scrolled through. Baseline: reading the
// same cells straight from the dataset with CellText.
#include "benchgoods.h"
#include "benchreport.h"

#include "models/datasetmodel.h"

#include <QCoreApplication>

#include <stdexcept>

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

} // namespace
} // namespace kelmo::bench

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    kelmo::bench::keepFreedMemory();
    kelmo::bench::runBenchmark("grid_model", kelmo::bench::gridModel);
    return kelmo::bench::exitCode();
}
