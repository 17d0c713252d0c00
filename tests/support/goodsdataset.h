// The goods table (register table 4) as the table editor holds it, built in memory: the columns
// the structure load defines for it (RecordID, dbStatus hidden, name of 40 characters, price a
// 4-byte number, department a 1-byte number 1..16, barcode of 20 characters) with their captions
// and limits. Shared by the test suites, the fuzz targets and the benchmarks.
#pragma once

#include "memdataset.h"
#include "viotable.h"

#include <cstdint>

namespace kelmo::test {

inline constexpr uint8_t kGoodsTableNo = 4;

// Closes the dataset and defines the goods table's columns.
inline void defineGoodsDataset(TMemDataset& ds)
{
    ds.Close();
    ds.ClearFields();
    ds.Tag = kGoodsTableNo;
    ds.AddField(TVioTable::recordIdFieldName(kGoodsTableNo), TFieldType::Integer, 0).DisplayLabel = "Номер записи";
    TField& status = ds.AddField(TVioTable::dbStatusFieldName(kGoodsTableNo), TFieldType::Integer, 0);
    status.DisplayLabel = "Состояние записи";
    status.Visible = false;
    struct TColumn {
        const char* label;
        TFieldType type;
        int size;
        int64_t min, max;
    };
    const TColumn columns[] = {{"Название товара", TFieldType::String, 40 * 4, 0, 0},
                               {"Цена товара", TFieldType::Integer, 4, 0, 99999999},
                               {"Номер отдела", TFieldType::Integer, 1, 1, 16},
                               {"Штрих-код", TFieldType::String, 20 * 4, 0, 0}};
    int f = 1;
    for (const TColumn& c : columns) {
        TField& field = ds.AddField(TVioTable::makeFieldsName(kGoodsTableNo, f), c.type, c.size);
        field.Tag = f++;
        field.DisplayLabel = c.label;
        field.MinValue = c.min;
        field.MaxValue = c.max;
    }
}

// Opens a table dataset whose first two columns are RecordID and dbStatus and appends
// placeholders 1..count (RecordID set, dbStatus 0, fields empty), as a load of no records
// leaves the table before a CSV import; ends on the first.
inline void appendPlaceholders(TMemDataset& ds, int count)
{
    ds.Open();
    for (int n = 1; n <= count; ++n) {
        ds.Append();
        ds.Field(0).SetAsInteger(n);
        ds.Field(1).SetAsInteger(0);
        ds.Post();
    }
    ds.First();
}

// The goods table's columns with placeholders 1..count.
inline void fillGoodsPlaceholders(TMemDataset& ds, int count)
{
    defineGoodsDataset(ds);
    appendPlaceholders(ds, count);
}

} // namespace kelmo::test
