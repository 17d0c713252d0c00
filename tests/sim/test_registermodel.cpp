// The default register's contents, checked on the model itself (no line).
#include "cp1251.h"
#include "registermodel.h"

#include <gtest/gtest.h>

#include <set>

namespace kelmo::sim {
namespace {

// The expected layout of one field: kind 0 is a number, kind 1 a string, and size is in bytes.
struct Shape {
    const char* name;
    uint8_t kind;
    uint8_t size;
};

void expectFields(const SimTable& t, const std::vector<Shape>& shapes)
{
    // The counts must match before the loop indexes both lists. A failed ASSERT returns from this
    // helper only, so the calling test carries on.
    ASSERT_EQ(t.fields.size(), shapes.size()) << t.name;
    for (size_t i = 0; i < shapes.size(); ++i) {
        SCOPED_TRACE(t.name + " field " + std::to_string(i + 1));
        EXPECT_EQ(t.fields[i].name, shapes[i].name);
        EXPECT_EQ(t.fields[i].kind, shapes[i].kind);
        EXPECT_EQ(t.fields[i].size, shapes[i].size);
    }
}

// Every value of every table is of its field's kind and fits it: within the limits of a number
// field (when it has limits) and its byte size, within the characters of a string field.
TEST(RegisterModel, EveryValueFitsItsField)
{
    RegisterModel m;
    ASSERT_EQ(m.tableCount(), 14);
    // Tables are numbered from 1, as on the line, while the fields and records inside them are
    // vectors counted from 0.
    for (int n = 1; n <= m.tableCount(); ++n) {
        const SimTable& t = m.table(n);
        SCOPED_TRACE(t.name);
        EXPECT_FALSE(t.name.empty());
        // Measured after conversion, because a Cyrillic letter takes two bytes in UTF-8 but one in
        // Windows-1251, and a name has 40 bytes in a description reply.
        EXPECT_LE(toCp1251(t.name).size(), 40u);
        for (const SimField& f : t.fields) {
            EXPECT_LE(toCp1251(f.name).size(), 40u) << f.name;
            EXPECT_TRUE(f.kind == 1 || f.size == 1 || f.size == 2 || f.size == 4) << f.name;
        }
        for (size_t r = 0; r < t.records.size(); ++r) {
            // A record holds one value per field in the same order, so the inner loop may use one
            // index for both.
            ASSERT_EQ(t.records[r].size(), t.fields.size()) << "record " << r + 1;
            for (size_t i = 0; i < t.fields.size(); ++i) {
                const SimField& f = t.fields[i];
                const SimValue& v = t.records[r][i];
                if (f.kind == 0) {
                    ASSERT_TRUE(std::holds_alternative<int64_t>(v)) << f.name;
                    const int64_t x = std::get<int64_t>(v);
                    // Both limits at zero mean that the field has none.
                    if (f.min != 0 || f.max != 0) {
                        EXPECT_TRUE(x >= f.min && x <= f.max) << f.name << " = " << x << " record " << r + 1;
                    }
                    // Fields of one or two bytes are unsigned, so two bytes hold 0 to 65535.
                    // Four-byte fields are left out because they may be negative, as the time
                    // correction with its minimum of -3600 is.
                    if (f.size < 4) {
                        EXPECT_TRUE(x >= 0 && x < (int64_t(1) << (8 * f.size))) << f.name;
                    }
                } else {
                    ASSERT_TRUE(std::holds_alternative<std::string>(v)) << f.name;
                    EXPECT_LE(toCp1251(std::get<std::string>(v)).size(), f.size) << f.name << " record " << r + 1;
                }
            }
        }
    }
}

TEST(RegisterModel, DepartmentsAndGoodsHaveTheLayoutTheGoodsImportWrites)
{
    RegisterModel m;
    expectFields(m.table(3), {{"Имя отдела", 1, 20},
                              {"Ставка", 0, 1},
                              {"Разрядность", 0, 1},
                              {"СНО", 0, 1},
                              {"Признак агента", 0, 1},
                              {"Печатать в чеке", 0, 1}});
    EXPECT_EQ(m.table(3).records.size(), 16u);
    EXPECT_EQ(m.table(3).fields[1].max, 5);
    expectFields(m.table(4),
                 {{"Название товара", 1, 40}, {"Цена товара", 0, 4}, {"Номер отдела", 0, 1}, {"Штрих-код", 1, 20}});
    EXPECT_EQ(m.table(4).records.size(), 10000u);
    EXPECT_EQ(m.table(4).fields[1].max, 99999999);
    EXPECT_EQ(m.table(4).fields[2].min, 1);
    // Matches the 16 records of table 3, so a goods record's department number always has a
    // department to point at.
    EXPECT_EQ(m.table(4).fields[2].max, 16);

    // Deterministic, mostly filled, with some unused records.
    RegisterModel again;
    // Two models built apart must agree, so the generated goods cannot depend on a random seed or
    // the clock.
    EXPECT_EQ(again.table(4).records, m.table(4).records);
    size_t named = 0;
    // Adds 1 for each record with a name; an empty name marks an unused record.
    for (const auto& r : m.table(4).records)
        named += !std::get<std::string>(r[0]).empty();
    EXPECT_GT(named, 9000u);
    EXPECT_LT(named, 10000u);

    RegisterConfig small;
    small.goodsCount = 25;
    EXPECT_EQ(RegisterModel(small).table(4).records.size(), 25u);
}

TEST(RegisterModel, StoredReportsAndTheSelector)
{
    RegisterModel m;
    // Must hold before the code below indexes reports up to 4.
    ASSERT_EQ(m.reports.size(), 5u);
    std::set<int> numbers;
    size_t emptyReports = 0;
    bool sawReturn = false, sawFraction = false;
    for (const SimReport& r : m.reports) {
        numbers.insert(r.number);
        emptyReports += r.sales.empty();
        ASSERT_EQ(r.totals.size(), 6u);
        int64_t net = 0;
        for (const auto& line : r.sales) {
            ASSERT_EQ(line.size(), 5u);
            // A sale line holds the sign (nonzero for a return), the goods code, the price, the
            // quantity in thousandths and the amount.
            const int64_t sign = std::get<int64_t>(line[0]), qty = std::get<int64_t>(line[3]);
            const int64_t amount = std::get<int64_t>(line[4]);
            sawReturn |= sign != 0;
            sawFraction |= qty % 1000 != 0;
            // Price times quantity is rounded half up to a whole unit: 9999 * 1500 + 500 =
            // 14999000, which gives 14999 for an exact 14998.5.
            EXPECT_EQ(amount, (std::get<int64_t>(line[2]) * qty + 500) / 1000);
            net += sign ? -amount : amount;
        }
        // The two payment amounts add up to the shift's sales less its returns.
        EXPECT_EQ(std::get<int64_t>(r.totals[4]) + std::get<int64_t>(r.totals[5]), net) << "report " << r.number;
        EXPECT_LT(std::get<int64_t>(r.totals[1]), std::get<int64_t>(r.totals[2]));
    }
    // Together with the count of five, the set proves that the numbers run from 1 to 5 without a
    // duplicate.
    EXPECT_EQ(numbers, (std::set<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(emptyReports, 1u);
    EXPECT_TRUE(sawReturn);
    EXPECT_TRUE(sawFraction);

    // The selector's limits are the stored reports; the last one is selected at first.
    const SimField& selector = m.table(1).fields[21];
    EXPECT_EQ(selector.name, "Номер отчёта");
    EXPECT_EQ(selector.kind, 0);
    EXPECT_EQ(selector.min, 1);
    EXPECT_EQ(selector.max, 5);
    EXPECT_EQ(m.selectedReport, 5);
    // Index 21 here is field 22 in setValue() and on the line. The selector's stored value has to
    // agree with selectedReport.
    EXPECT_EQ(m.table(1).records.at(0).at(21), SimValue{int64_t(5)});
    EXPECT_EQ(m.table(13).records, m.reports[4].sales);

    // Writing the selector switches what tables 12 and 13 show: report 2 is reports[1], its totals
    // being the single record of table 12 and its sales the records of table 13.
    m.setValue(1, 1, 22, int64_t(2));
    EXPECT_EQ(m.selectedReport, 2);
    EXPECT_EQ(m.table(12).records, std::vector<std::vector<SimValue>>{m.reports[1].totals});
    EXPECT_EQ(m.table(13).records, m.reports[1].sales);

    // Writing a sale line reaches the stored report.
    m.setValue(13, 1, 4, int64_t(7000));
    EXPECT_EQ(m.reports[1].sales[0][3], SimValue{int64_t(7000)});

    // Clearing reaches every stored report, not just the selected one, and leaves the totals, so
    // table 12 keeps its record.
    m.clearSales();
    for (const SimReport& r : m.reports)
        EXPECT_TRUE(r.sales.empty());
    EXPECT_TRUE(m.table(13).records.empty());
    EXPECT_EQ(m.table(12).records.size(), 1u);
}

TEST(RegisterModel, TablesOfTheirOwnUnderTwelveAndThirteenAreKept)
{
    // Tables 12 and 13 normally show the selected report. When they are given records of their
    // own, those must come back: two records here, where a report's totals would be one.
    RegisterModel m;
    m.tables.assign(13, SimTable{"T", {SimField{"Поле", 0, 1, 0, 0}}, {{int64_t(7)}, {int64_t(8)}}});
    EXPECT_EQ(m.table(12).records.size(), 2u);
    EXPECT_EQ(m.table(13).records[1][0], SimValue{int64_t(8)});
}

// A dump is not a run of one byte, and the two memories differ.
TEST(RegisterModel, DumpBytesVaryAndDifferByKind)
{
    // dumpByte() depends only on the memory kind (4 or 8) and the offset, so a test can compute
    // any expected byte without a model. The limits below leave room for chance repeats: over 150
    // distinct values of 256, over 400 differences in 512.
    int differ = 0;
    std::set<uint8_t> seen;
    for (uint64_t i = 0; i < 512; ++i) {
        seen.insert(RegisterModel::dumpByte(4, i));
        differ += RegisterModel::dumpByte(4, i) != RegisterModel::dumpByte(8, i);
    }
    EXPECT_GT(seen.size(), 150u);
    EXPECT_GT(differ, 400);
}

} // namespace
} // namespace kelmo::sim
