// The 1C exchange's own work, without the line.
//
// catalogue_1c: makeGoodsCSV of a 1C goods catalogue of 9,090 goods, a tenth of them with two
//   characteristics (9,999 goods rows, codes 1..9999 each once), names cut to the register's 40
//   characters. Baseline: pugixml's parse of the same file, with the options the program reads
//   every XML file with.
// sales_report_1c: a sales report document of 50 reports of 200 sale lines each, built with
//   newSalesReports + addSalesReport from loaded totals and sales datasets and saved to a file as
//   the export job saves it. Baseline: pugixml's save of that same document to a file.
#include "benchreport.h"

#include "iowith1c.h"
#include "viotable.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace kelmo::bench {
namespace {

constexpr int kRepetitions = 7;
constexpr int kGoods = 9090; // and 909 of them with two characteristics: 9,999 rows
constexpr int kReports = 50;
constexpr int kLinesPerReport = 200;
constexpr int kGoodsNameSize = 40; // characters of the register's goods name field

const char* const kNames[] = {"Молоко «Простоквашино» 2,5%", "Кефир «Домик в деревне» 1%", "Хлеб «Бородинский»",
                              "Сыр «Российский» весовой",    "Кофе «Jacobs Monarch» 95 г", "Чай «Lipton» 25 пак.",
                              "Футболка мужская хлопок",     "Носки детские; набор 3 пары"};
const char* const kCharacteristics[] = {"размер 48, синий", "размер 50, серый", "объём 0,5 л", "объём 1 л"};
const int kTaxes[] = {18, 18, 10, 18, 0, 18, 10};

// Escapes text for an XML attribute value.
std::string xmlAttr(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c; break;
        }
    }
    return out;
}

// A catalogue as 1C writes it: indented, with attributes the conversion does not use. Each leaf
// has a code of its own, 1, 2, 3...
void writeCatalogue(const std::string& fileName)
{
    std::ofstream out(fileName, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Catalog xmlns=\"http://www.1c.ru/EquipmentService/1.0.0.6\" FormatVersion=\"1006\">\n"
           "  <Goods>\n";
    int leaf = 0;
    auto nextCode = [&] { return ++leaf; };
    auto price = [](int n) { return std::to_string(20 + n % 3000) + "." + std::to_string(10 + n % 90); };
    for (int g = 1; g <= kGoods; ++g) {
        const std::string name = xmlAttr(kNames[g % std::size(kNames)]);
        const int tax = kTaxes[g % std::size(kTaxes)];
        if (g % 10 == 0) {
            out << "    <RecordGood Code=\"" << g << "\" Name=\"" << name << "\" Article=\"A-" << g
                << "\" MeasureUnit=\"шт\" Tax=\"" << tax
                << "\" HavingCharacteristic=\"true\" HavingPacking=\"false\">\n"
                   "      <Characteristic>\n";
            for (int c = 0; c < 2; ++c) {
                const int code = nextCode();
                out << "        <RecordCharacteristic Code=\"" << code << "\" Name=\""
                    << kCharacteristics[(g / 10 + c) % std::size(kCharacteristics)] << "\" BarCode=\"46"
                    << 10000000000LL + code * 37 << "\" Price=\"" << price(code)
                    << "\" HavingCharacteristic=\"false\" HavingPacking=\"false\"/>\n";
            }
            out << "      </Characteristic>\n"
                   "    </RecordGood>\n";
        } else {
            const int code = nextCode();
            out << "    <RecordGood Code=\"" << code << "\" Name=\"" << name << "\" Article=\"A-" << g
                << "\" MeasureUnit=\"шт\" BarCode=\"46" << 10000000000LL + code * 37;
            if (g % 25 == 0)
                out << " 46" << 20000000000LL + code; // a second barcode, which the register does not take
            out << "\" Price=\"" << price(code) << "\" Tax=\"" << tax
                << "\" HavingCharacteristic=\"false\" HavingPacking=\"false\"/>\n";
        }
    }
    out << "  </Goods>\n</Catalog>\n";
    if (!out.flush())
        throw std::runtime_error("cannot write " + fileName);
}

void catalogue1C()
{
    TTempFolder folder;
    const std::string file = folder.file("goods.xml");
    writeCatalogue(file);

    std::string text;
    const TTimedPair t =
        alternateMedians(kRepetitions, {[&] { text = TioWith1C::makeGoodsCSV(file, kGoodsNameSize).Text; }, nullptr},
                         {[&] {
                              pugi::xml_document doc;
                              if (!doc.load_file(file.c_str(), kCatalogueParseOptions, pugi::encoding_auto))
                                  throw std::runtime_error("pugixml cannot read the catalogue");
                              keep(doc);
                          },
                          nullptr});
    if (TDBIO4CSV::splitLines(text).size() != size_t(kGoods + kGoods / 10) + 1) // 9999 rows and the header
        throw std::runtime_error("the goods text does not hold a row per leaf record");
    noteFastest("catalogue_1c", t);
    reportRatio("catalogue_1c", t.measured, t.baseline, 2.0);
}

// A dataset of a register table as loadTablesStructure defines it: number fields of the given
// byte widths; RecordID and dbStatus when the table holds more than one record.
void defineLog(TMemDataset& ds, int table, std::initializer_list<int> sizes, bool manyRecords)
{
    ds.Close();
    ds.ClearFields();
    ds.Tag = table;
    if (manyRecords) {
        ds.AddField(TVioTable::recordIdFieldName(table), TFieldType::Integer, 0).DisplayLabel = "Номер записи";
        TField& status = ds.AddField(TVioTable::dbStatusFieldName(table), TFieldType::Integer, 0);
        status.Visible = false;
    }
    int f = 1;
    for (int size : sizes) {
        TField& field = ds.AddField(TVioTable::makeFieldsName(table, f), TFieldType::Integer, size);
        field.Tag = f++;
    }
    ds.Open();
}

struct TReportLogs {
    TMemDataset totals; // table 12: one record
    TMemDataset sales;  // table 13: one record per sale line
};

std::vector<std::unique_ptr<TReportLogs>> makeReports()
{
    std::vector<std::unique_ptr<TReportLogs>> reports;
    int64_t opened = 1700000000;
    for (int r = 0; r < kReports; ++r, opened += 86400) {
        auto logs = std::make_unique<TReportLogs>();
        defineLog(logs->sales, 13, {1, 2, 4, 4, 4}, true);
        int64_t cash = 0;
        for (int i = 1; i <= kLinesPerReport; ++i) {
            const int32_t price = 1990 + (r * 31 + i * 17) % 50000;
            const int32_t quantity = i % 9 == 0 ? 1520 : 1000;
            const int32_t amount = int32_t(int64_t(price) * quantity / 1000);
            const int32_t values[] = {i, 1, i % 20 == 0 ? 1 : 0, 1 + (r * 200 + i) % 10000, price, quantity, amount};
            logs->sales.Append();
            for (int f = 0; f < 7; ++f)
                logs->sales.Field(f).SetAsInteger(values[f]);
            logs->sales.Post();
            cash += values[2] ? -amount : amount;
        }
        defineLog(logs->totals, 12, {2, 4, 4, 2, 4, 4}, false);
        const int32_t totals[] = {300 + r, int32_t(opened),       int32_t(opened + 43000),
                                  120,     int32_t(cash * 2 / 3), int32_t(cash - cash * 2 / 3)};
        logs->totals.Append();
        for (int f = 0; f < 6; ++f)
            logs->totals.Field(f).SetAsInteger(totals[f]);
        logs->totals.Post();
        reports.push_back(std::move(logs));
    }
    return reports;
}

void salesReport1C()
{
    TTempFolder folder;
    const std::string file = folder.file("sales.xml");
    const auto reports = makeReports();

    // The baseline saves a document of the same size: one built the same way beforehand.
    const VioDocument sample = TioWith1C::newSalesReports();
    for (const auto& logs : reports)
        TioWith1C::addSalesReport(sample, logs->sales, logs->totals);
    const std::string copy = folder.file("sales-pugixml.xml");

    VioDocument doc;
    const TTimedPair t =
        alternateMedians(kRepetitions,
                         {[&] {
                              doc = TioWith1C::newSalesReports();
                              for (const auto& logs : reports)
                                  TioWith1C::addSalesReport(doc, logs->sales, logs->totals);
                              // As the export job saves it: the document's text, then the file.
                              const std::string text = documentText(doc);
                              std::ofstream out(file, std::ios::binary | std::ios::trunc);
                              out.write(text.data(), std::streamsize(text.size()));
                              if (!out.flush())
                                  throw std::runtime_error("cannot write " + file);
                          },
                          [&] { doc.reset(); }},
                         {[&] {
                              if (!sample->save_file(copy.c_str(), "", kXmlSaveOptions, pugi::encoding_utf8))
                                  throw std::runtime_error("pugixml cannot write " + copy);
                          },
                          nullptr});
    size_t goods = 0;
    for (VioParamNode report : docRoot(doc).children("Report")) {
        auto lines = report.child("Goods").children("RecordGood");
        goods += size_t(std::distance(lines.begin(), lines.end()));
    }
    if (goods != size_t(kReports * kLinesPerReport))
        throw std::runtime_error("the document does not hold every sale line");
    if (std::filesystem::file_size(file) != std::filesystem::file_size(copy))
        throw std::runtime_error("the saved report and the baseline's file differ in size");
    noteFastest("sales_report_1c", t);
    reportRatio("sales_report_1c", t.measured, t.baseline, 2.0);
}

} // namespace
} // namespace kelmo::bench

int main()
{
    using namespace kelmo::bench;
    keepFreedMemory();
    runBenchmark("catalogue_1c", catalogue1C);
    runBenchmark("sales_report_1c", salesReport1C);
    return exitCode();
}
