// The goods table (device table 4) as the program holds it after a load, built in memory: the
// columns loadTablesStructure defines for it (RecordID, dbStatus hidden, name string of 40
// characters, price 4-byte number, department 1-byte number, barcode string of 20 characters)
// and deterministic, realistic values.
#pragma once

#include "goodsdataset.h"
#include "memdataset.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kelmo::bench {

using test::defineGoodsDataset;
using test::fillGoodsPlaceholders;
using test::kGoodsTableNo;
inline constexpr int kGoodsRecordCount = 10000;

// One goods record as plain values.
struct TGoodsRow {
    int32_t recordId = 0;
    int32_t status = 1;
    std::string name;  // at most 40 characters; some hold ';' or '"', as shop names do
    int32_t price = 0; // hundredths
    int32_t department = 1;
    std::string barcode; // EAN-13, empty for goods sold by weight
};

// Deterministic values of records 1..count.
std::vector<TGoodsRow> goodsRows(int count);

// Defines the columns and fills the dataset with the rows, as a full load leaves it.
void fillGoodsDataset(TMemDataset& dataset, const std::vector<TGoodsRow>& rows);

} // namespace kelmo::bench
