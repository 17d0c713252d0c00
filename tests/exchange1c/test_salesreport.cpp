// The 1C sales report document built from loaded totals (table 12) and sales (table 13) datasets.
#include "iowith1c.h"

#include "memdataset.h"
#include "viotable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmo {
namespace {

// Checks the XML text that TioWith1C builds from in-memory tables, without a register or files.
// Each test fills a totals dataset and a sales dataset through makeTotals and makeSales, passes
// them to addSalesReport on a document from newSalesReports, and then compares either the whole
// text or single attributes. The document is the state carried between calls: each successful call
// with sales appends one Report under the same root, while the datasets are made anew for each
// report. The constant below is the text of a document with no reports, so it also shows that a
// call added nothing.
const std::string kEmptyDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<SalesReports FormatVersion=\"1006\" xmlns=\"http://www.1c.ru/EquipmentService/1.0.0.6\"/>";

// One totals record, filled by position. The times are seconds since 1970 and the two sums are in
// hundredths, so a cash value of 4710 is written as 47.10.
struct Totals {
    int session, opened, closed, receipts, cash, card;
};

// One sale line. A sign of 0 is a sale and any other value a return; price and amount are in
// hundredths, quantity in thousandths, so 1500 is written as 1.500.
struct Sale {
    int sign, code, price, quantity, amount;
};

// The totals dataset as the table load leaves it: one record per totals record, the cursor on
// the last one.
void makeTotals(TMemDataset& ds, const std::vector<Totals>& records)
{
    ds.Tag = 12;
    // The field number goes into both the column's name and its Tag, and the loop that fills the
    // records finds the columns by the same generated names.
    for (int f = 1; f <= 6; ++f)
        ds.AddField(TVioTable::makeFieldsName(12, f), TFieldType::Integer, 4).Tag = f;
    ds.Open();
    for (const Totals& t : records) {
        ds.Append();
        // The order here must follow field numbers 1 to 6, since field f takes values[f - 1];
        // swapping two entries would put a value in the wrong column without any error.
        int values[] = {t.session, t.opened, t.closed, t.receipts, t.cash, t.card};
        for (int f = 1; f <= 6; ++f)
            ds.FieldByName(TVioTable::makeFieldsName(12, f)).SetAsInteger(values[f - 1]);
        ds.Post();
    }
}

// The sales dataset of a many-record table: record number and status columns, then the fields.
void makeSales(TMemDataset& ds, const std::vector<Sale>& records)
{
    ds.Tag = 13;
    ds.AddField(TVioTable::recordIdFieldName(13), TFieldType::Integer, 4);
    ds.AddField(TVioTable::dbStatusFieldName(13), TFieldType::Integer, 4).Visible = false;
    for (int f = 1; f <= 5; ++f)
        ds.AddField(TVioTable::makeFieldsName(13, f), TFieldType::Integer, 4).Tag = f;
    ds.Open();
    // Record numbers start at 1 and follow the order of the list.
    int n = 0;
    for (const Sale& s : records) {
        ds.Append();
        ds.FieldByName(TVioTable::recordIdFieldName(13)).SetAsInteger(++n);
        ds.FieldByName(TVioTable::dbStatusFieldName(13)).SetAsInteger(1);
        int values[] = {s.sign, s.code, s.price, s.quantity, s.amount};
        for (int f = 1; f <= 5; ++f)
            ds.FieldByName(TVioTable::makeFieldsName(13, f)).SetAsInteger(values[f - 1]);
        ds.Post();
    }
}

// The document text after adding one report per (totals, sales) pair.
std::string reportText(const std::vector<std::pair<std::vector<Totals>, std::vector<Sale>>>& reports)
{
    VioDocument doc = TioWith1C::newSalesReports();
    for (const auto& [totalsRecords, salesRecords] : reports) {
        TMemDataset totals, sales;
        makeTotals(totals, totalsRecords);
        makeSales(sales, salesRecords);
        // Sales come before totals in this call, the reverse of the pair's order. Both are
        // TMemDataset, so swapped arguments would still compile.
        TioWith1C::addSalesReport(doc, sales, totals);
    }
    return documentText(doc);
}

TEST(SalesReport, NewDocumentIsTheDeclarationAndAnEmptyRoot)
{
    EXPECT_EQ(documentText(TioWith1C::newSalesReports()), kEmptyDocument);
}

TEST(SalesReport, ExactTextOfASmallReport)
{
    // The closing time is 44261 seconds after the opening, that is 12:17:41, which takes 02:40:00
    // to 14:57:41. The payments repeat the sums of the totals record and are not added up from the
    // goods; the receipt count of 2 does not appear in the text.
    std::string text = reportText(
        {{{{215, 1500000000, 1500044261, 2, 4710, 0}}, {{0, 7, 3140, 1500, 4710}, {1, 8, 5000, 1000, 5000}}}});
    EXPECT_EQ(text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                    "<SalesReports FormatVersion=\"1006\" xmlns=\"http://www.1c.ru/EquipmentService/1.0.0.6\">"
                    "<Report SessionNumber=\"215\" DateOpen=\"2017-07-14T02:40:00\" DateClose=\"2017-07-14T14:57:41\">"
                    "<Goods>"
                    "<RecordGood Code=\"7\" Price=\"31.40\" Quantity=\"1.500\" Amount=\"47.10\"/>"
                    "<RecordGood Code=\"8\" Price=\"50.00\" Quantity=\"-1.000\" Amount=\"50.00\"/>"
                    "</Goods>"
                    "<Payments>"
                    "<RecordPayment PaymentType=\"0\" Amount=\"47.10\"/>"
                    "<RecordPayment PaymentType=\"1\" Amount=\"0.00\"/>"
                    "</Payments>"
                    "</Report>"
                    "</SalesReports>");
}

// Reads one attribute of the first RecordGood of a one-line report.
std::string saleAttribute(const Sale& sale, const char* attribute)
{
    VioDocument doc = TioWith1C::newSalesReports();
    TMemDataset totals, sales;
    // One totals record is needed even though only the goods are read, because sales without
    // totals raise an error.
    makeTotals(totals, {{1, 0, 0, 1, 0, 0}});
    makeSales(sales, {sale});
    TioWith1C::addSalesReport(doc, sales, totals);
    // The attribute's text is copied into the returned string, as the document is destroyed on
    // return.
    return docRoot(doc).child("Report").child("Goods").child("RecordGood").attribute(attribute).value();
}

TEST(SalesReport, MoneyAndQuantityForms)
{
    // The cases cover zero padding (5 gives 0.05), a minus that must survive a zero whole part (-5
    // gives -0.05), and both ends of the int range. The smallest int is spelled -2147483647 - 1
    // because 2147483648 does not fit an int, and its magnitude cannot be had by negating it as an
    // int.
    struct Case {
        Sale sale;
        const char* price;
        const char* quantity;
        const char* amount;
    } cases[] = {
        {{0, 1, 3140, 1500, 4710}, "31.40", "1.500", "47.10"},
        {{0, 1, 5, 1, 0}, "0.05", "0.001", "0.00"},
        {{0, 1, 100, 1050, 105}, "1.00", "1.050", "1.05"},
        {{1, 1, 5000, 1000, 5000}, "50.00", "-1.000", "50.00"}, // a return: the amount keeps no sign
        {{1, 1, 5000, 2000, 10000}, "50.00", "-2.000", "100.00"},
        {{7, 1, 1, 5, 1}, "0.01", "-0.005", "0.01"}, // any non-zero sign mark is a return
        {{0, 1, -150, 1000, -150}, "-1.50", "1.000", "-1.50"},
        {{0, 1, -5, -1500, -5}, "-0.05", "-1.500", "-0.05"},
        {{0, 1, 2147483647, 2147483647, 0}, "21474836.47", "2147483.647", "0.00"},
        {{0, 1, -2147483647 - 1, 0, 0}, "-21474836.48", "0.000", "0.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.price);
        EXPECT_EQ(saleAttribute(c.sale, "Price"), c.price);
        EXPECT_EQ(saleAttribute(c.sale, "Quantity"), c.quantity);
        EXPECT_EQ(saleAttribute(c.sale, "Amount"), c.amount);
    }
}

TEST(SalesReport, DatesAreCalendarTimesWithoutZoneShift)
{
    // Includes the epoch itself, a leap day, the last second a signed 32-bit value can hold, and
    // -1, which must step back into 1969.
    struct Case {
        int seconds;
        const char* text;
    } cases[] = {{0, "1970-01-01T00:00:00"},          {1500000000, "2017-07-14T02:40:00"},
                 {951782400, "2000-02-29T00:00:00"},  {1710144012, "2024-03-11T08:00:12"},
                 {2147483647, "2038-01-19T03:14:07"}, {-1, "1969-12-31T23:59:59"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        VioDocument doc = TioWith1C::newSalesReports();
        TMemDataset totals, sales;
        makeTotals(totals, {{1, c.seconds, c.seconds, 0, 0, 0}});
        // One sale is enough to get a report; with an empty sales log there would be no Report
        // node to read.
        makeSales(sales, {{0, 1, 1, 1, 1}});
        TioWith1C::addSalesReport(doc, sales, totals);
        VioParamNode report = docRoot(doc).child("Report");
        EXPECT_STREQ(report.attribute("DateOpen").value(), c.text);
        EXPECT_STREQ(report.attribute("DateClose").value(), c.text);
    }
}

TEST(SalesReport, EmptySalesLogGivesNoReportWhateverTheTotals)
{
    // The single pair has one totals record with non-zero sums and an empty sales list.
    EXPECT_EQ(reportText({{{{9, 1500000000, 1500000100, 3, 10000, 2000}}, {}}}), kEmptyDocument);
}

TEST(SalesReport, TotalsComeFromTheLastTotalsRecord)
{
    VioDocument doc = TioWith1C::newSalesReports();
    TMemDataset totals, sales;
    makeTotals(totals, {{1, 100, 200, 1, 111, 222}, {2, 300, 400, 1, 333, 444}, {3, 0, 60, 1, 555, 666}});
    // makeTotals leaves the cursor on the last record, so without this move the test would also
    // pass if the report simply read the current one.
    totals.First(); // whatever record the cursor stands on
    makeSales(sales, {{0, 1, 1, 1, 1}});
    TioWith1C::addSalesReport(doc, sales, totals);
    VioParamNode report = docRoot(doc).child("Report");
    EXPECT_STREQ(report.attribute("SessionNumber").value(), "3");
    // The last record closes at second 60, hence one minute past midnight; the first two records
    // would give 00:03:20 and 00:06:40.
    EXPECT_STREQ(report.attribute("DateClose").value(), "1970-01-01T00:01:00");
    VioParamNode cash = report.child("Payments").child("RecordPayment");
    EXPECT_STREQ(cash.attribute("Amount").value(), "5.55");
    EXPECT_STREQ(cash.next_sibling().attribute("Amount").value(), "6.66");
}

TEST(SalesReport, BothPaymentsInEveryReportTypeZeroFirst)
{
    VioDocument doc = TioWith1C::newSalesReports();
    // Both reports go into one document, and the session number marks which call made which, so
    // the loop below can check that they stand in the order added.
    for (int session = 1; session <= 2; ++session) {
        TMemDataset totals, sales;
        makeTotals(totals, {{session, 0, 0, 0, 0, 0}});
        makeSales(sales, {{0, session, 100, 1000, 100}});
        TioWith1C::addSalesReport(doc, sales, totals);
    }
    int reports = 0;
    for (VioParamNode report : docRoot(doc).children()) {
        ++reports;
        EXPECT_STREQ(report.name(), "Report");
        EXPECT_STREQ(report.attribute("SessionNumber").value(), std::to_string(reports).c_str());
        std::vector<std::string> children;
        for (VioParamNode child : report.children())
            children.push_back(child.name());
        EXPECT_EQ(children, (std::vector<std::string>{"Goods", "Payments"}));
        std::vector<std::string> payments;
        for (VioParamNode payment : report.child("Payments").children())
            payments.push_back(std::string(payment.name()) + " " + payment.attribute("PaymentType").value() + " " +
                               payment.attribute("Amount").value());
        // Zero sums are still written out as 0.00, so neither payment may be dropped for being
        // empty.
        EXPECT_EQ(payments, (std::vector<std::string>{"RecordPayment 0 0.00", "RecordPayment 1 0.00"}));
    }
    // Without this count the checks above would pass on a root with no children, as the loop body
    // would never run.
    EXPECT_EQ(reports, 2);
}

TEST(SalesReport, SalesWithoutTotalsAreRefused)
{
    VioDocument doc = TioWith1C::newSalesReports();
    TMemDataset totals, sales;
    // An empty list gives an open dataset with its columns but no records.
    makeTotals(totals, {});
    makeSales(sales, {{0, 1, 1, 1, 1}});
    EXPECT_THROW(TioWith1C::addSalesReport(doc, sales, totals), EioWith1C);
    // The refusal must also leave the document as it was, with no half-built Report under the
    // root.
    EXPECT_EQ(documentText(doc), kEmptyDocument);
}

} // namespace
} // namespace kelmo
