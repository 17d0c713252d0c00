// Bad input files, as the operator may hand them to the program: CSV files imported into the
// goods table and 1C goods catalogues. Each gives its clear error or the program's defined
// result, changes nothing beyond what the import rules allow, and stays within a sane amount of
// memory (the peak resident size of the process is measured around each case).
#include "faultsupport.h"
#include "goodsdataset.h"

#include "dbio4csv.h"
#include "errors.h"
#include "iowith1c.h"
#include "memdataset.h"
#include "strutil.h"
#include "textcodec.h"
#include "viotable.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELMO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELMO_SANITIZED 1
#endif
#endif

namespace kelmo::faults {
namespace {

constexpr int kGoods = 1000;
constexpr const char* kHeader = "Номер записи;Название товара;Цена товара;Номер отдела;Штрих-код\r\n";

using TRows = std::vector<std::vector<std::string>>;

TRows snapshot(const TMemDataset& ds)
{
    TRows rows(size_t(ds.RecordCount()));
    for (int r = 0; r < ds.RecordCount(); ++r)
        for (int f = 0; f < ds.FieldCount(); ++f)
            rows[size_t(r)].push_back(ds.CellText(r, f));
    return rows;
}

// A placeholder record with the given name, price, department and barcode, as it reads after a
// successful import of that line.
std::vector<std::string> goods(int record, const std::string& name, const std::string& price,
                               const std::string& department, const std::string& barcode = "")
{
    return {std::to_string(record), "0", name, price, department, barcode};
}

// Writes content in pieces so that a large file never has to be held in memory whole.
using TWriter = std::function<void(std::ofstream& out)>;
using TChanges = std::map<int, std::vector<std::string>>;
constexpr size_t kTenMegabytes = 10 * 1024 * 1024;

TWriter text(std::string content)
{
    return [content = std::move(content)](std::ofstream& out) { out << content; };
}

// Writes a case's file into the folder; returns its full name.
std::string writeCaseFile(const TScratchDir& dir, const char* name, const TWriter& write)
{
    const std::string file = dir.file(name);
    std::ofstream out(file, std::ios::binary);
    write(out);
    EXPECT_TRUE(out.good()) << file;
    return file;
}

// What a case's operation ended with: the message of the error it raised (empty when none)
// and how much the process's peak resident size grew meanwhile.
struct TMeasured {
    std::string error;
    long grownMb = 0;
};

TMeasured runMeasured(const char* caseName, const std::function<void()>& operation)
{
    TMeasured m;
    const long before = peakMemoryKb();
    try {
        operation();
    } catch (const EKelmoError& e) {
        m.error = e.what();
    }
    m.grownMb = (peakMemoryKb() - before) / 1024;
    std::cout << "[ memory ] " << caseName << ": peak grew by " << m.grownMb << " MB\n";
    return m;
}

// The expected error (a part of its message), or none when expected is nullptr.
void expectError(const char* expected, const std::string& error)
{
    if (expected)
        EXPECT_NE(error.find(expected), std::string::npos) << "error: «" << error << "»";
    else
        EXPECT_EQ(error, "");
}

struct CsvCase {
    const char* name;
    TWriter write;
    const char* error; // part of the error message; nullptr: no error
    // The records the import changes, as they read after it (made when the case runs: some are large).
    std::function<TChanges()> changed;
    long memoryBoundMb = 256; // growth of the peak resident size
};

std::function<TChanges()> changes(TChanges c)
{
    return [c] { return c; };
}

std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes)
        c = char(random() & 0xFF);
    return bytes;
}

// 1,000,000 lines cycling through the records: the last line of each record wins, the one
// with i = 999000 + record - 1.
TChanges millionLinesResult()
{
    TChanges changed;
    for (int record = 1; record <= kGoods; ++record) {
        const int i = 999000 + record - 1;
        changed[record] =
            goods(record, "Товар " + std::to_string(i), std::to_string(i % 99999), std::to_string(i % 16 + 1));
    }
    return changed;
}

const std::vector<CsvCase>& csvCases()
{
    static const std::vector<CsvCase> cases = {
        {"EmptyFile", text(""), "Файл не содержит строки заголовка", {}},
        {"HeaderOnly", text(std::string("\xEF\xBB\xBF") + kHeader), nullptr, {}},
        {"ByteOrderMarkOnly", text("\xEF\xBB\xBF"), "Файл не содержит строки заголовка", {}},
        // Random bytes: the first line has no five values under any separator.
        {"BinaryGarbage",
         text(randomBytes(64 * 1024, 20261214)),
         "Не совпадает количество полей в заголовке: ожидается 5",
         {}},
        // Windows-1251 throughout, as a spreadsheet of a Russian Windows saves it: read so.
        {"Windows1251", text(utf8ToCp1251(std::string(kHeader) + "7;Молоко «Домик» №1 — ёмкость 1 л;4990;2;\r\n")),
         nullptr, changes({{7, goods(7, "Молоко «Домик» №1 — ёмкость 1 л", "4990", "2")}})},
        // UTF-8 but for one byte: meant as UTF-8, and refused at the byte rather than read as
        // Windows-1251 with every name garbled.
        {"Utf8WithAStrayByte",
         text(std::string(kHeader) + "7;Молоко 3,2\xB0;4990;2;\r\n8;Кефир;5990;2;\r\n"),
         "строка 2: байт 0xB0 после «7;Молоко 3,2» не является частью символа UTF-8",
         {}},
        // A quotation mark that no later line closes would swallow every line after it: the file
        // is refused at the line where it opened.
        {"UnterminatedQuote",
         text(std::string(kHeader) + "5;\"Молоко;4990;2;\r\n6;Хлеб;3500;4;4600000000001\r\n"),
         "строка 2: кавычка, открытая в этой строке, не закрыта до конца файла",
         {}},
        // A stray quotation mark that a later line happens to close: the lines joined between them
        // do not make one record of the header's five values, so nothing is taken.
        {"StrayQuoteClosedLater",
         text(std::string(kHeader) +
              "4;Чай;100;1;\r\n5;Товар 5;\"4600\r\n6;Товар 6;100;1;\r\n7;\"Товар 7\";200;1;\r\n"),
         "строка 3: кавычка, открытая в этой строке, закрывается только в строке 5, и в записи из этих строк 7 "
         "значений вместо 5",
         {}},
        // A quoted value may still span lines when the joined record is whole.
        {"QuotedValueSpanningLines",
         text(std::string(kHeader) + "5;\"Молоко\r\nпастеризованное\";4990;2;4600\r\n6;Хлеб;3500;4;\r\n"), nullptr,
         changes({{5, goods(5, "Молоко\nпастеризованное", "4990", "2", "4600")}, {6, goods(6, "Хлеб", "3500", "4")}})},
        // A value longer than its field is refused, not cut later on the register's side.
        {"LineOfTenMegabytes",
         [](std::ofstream& out) { out << kHeader << "8;" << std::string(kTenMegabytes, 'W') << ";100;1;\r\n"; },
         "строка 2: Значение «WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW…» поля «Название "
         "товара» записи 8 длиннее допустимого: длина 10485760, не более 40",
         {}},
        {"NameLongerThanTheField",
         text(std::string(kHeader) + "2;Чай;100;1;\r\n3;" + std::string(41, 'x') + ";1;1;\r\n"),
         "строка 3: Значение «xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx» поля «Название товара» записи 3 длиннее "
         "допустимого: длина 41, не более 40",
         {}},
        {"CharacterTheRegisterCannotHold",
         text(std::string(kHeader) + "2;Чай;100;1;\r\n3;Кофе ☕;200;1;\r\n"),
         "строка 3: Значение «Кофе ☕» поля «Название товара» записи 3 содержит символ «☕» (U+2615), который касса не "
         "может сохранить: его нет в кодировке Windows-1251",
         {}},
        {"MillionLines",
         [](std::ofstream& out) {
             out << kHeader;
             std::string chunk;
             for (int i = 0; i < 1000000; ++i) {
                 const int record = i % kGoods + 1;
                 chunk += std::to_string(record) + ";Товар " + std::to_string(i) + ";" + std::to_string(i % 99999) +
                          ";" + std::to_string(i % 16 + 1) + ";\r\n";
                 if (chunk.size() > (1 << 20)) {
                     out << chunk;
                     chunk.clear();
                 }
             }
             out << chunk;
         },
         nullptr, millionLinesResult},
        {"TooFewColumnsInHeader",
         text("Номер записи;Название товара;Цена товара\r\n1;Чай;2\r\n"),
         // No separator gives five values: the count is the one under the separator closest to it.
         "строка 1: Не совпадает количество полей в заголовке: ожидается 5, обнаружено 3",
         {}},
        // A line with too few values cannot be taken whole: skipped, its record would stay as it
        // was under an import that reports success. Empty lines are skipped.
        {"TooFewColumnsInALine",
         text(std::string(kHeader) + "3;Сыр;100\r\n4;Масло;200;3;\r\n"),
         "строка 2: значений 3, а полей в таблице 5: строка не может быть загружена целиком",
         {}},
        {"EmptyLinesInTheMiddle", text(std::string(kHeader) + "3;Сыр;100;2;\r\n\r\n;\r\n4;Масло;200;3;\r\n"), nullptr,
         changes({{3, goods(3, "Сыр", "100", "2")}, {4, goods(4, "Масло", "200", "3")}})},
        // A file that cannot be taken whole changes nothing, not even the lines before the fault.
        {"KeyThatDoesNotExist",
         text(std::string(kHeader) + "2;Чай;100;1;\r\n1001;Кофе;200;1;\r\n3;Сок;300;1;\r\n"),
         "строка 3: Не удаётся найти запись для вставки",
         {}},
        {"KeyThatIsNotANumber",
         text(std::string(kHeader) + "2;Чай;100;1;\r\nдва;Кофе;200;1;\r\n"),
         "строка 3: Не удаётся найти запись для вставки",
         {}},
        {"DepartmentOutOfRange",
         text(std::string(kHeader) + "2;Чай;100;1;\r\n3;Кофе;200;17;\r\n"),
         "строка 3: Значение 17 поля «Номер отдела» вне допустимого диапазона 1 - 16",
         {}},
        {"NegativePrice",
         text(std::string(kHeader) + "2;Чай;100;1;\r\n3;Кофе;-5;1;\r\n"),
         "строка 3: Значение -5 поля «Цена товара» вне допустимого диапазона 0 - 99999999",
         {}},
        {"PriceBeyondAnyInteger",
         text(std::string(kHeader) + "3;Кофе;99999999999999999999999;1;\r\n"),
         "Значение 99999999999999999999999 поля «Цена товара» вне допустимого диапазона",
         {}},
        {"PriceNotANumber",
         text(std::string(kHeader) + "2;Чай;100;1;\r\n3;Кофе;12,50;1;\r\n"),
         "строка 3: Значение «12,50» поля «Цена товара» не является целым числом",
         {}},
        {"DepartmentNotANumber",
         text(std::string(kHeader) + "3;Кофе;1250; 1;\r\n"),
         "Значение « 1» поля «Номер отдела» не является целым числом",
         {}},
    };
    return cases;
}

// Cases are shown by name in test listings and failures.
void PrintTo(const CsvCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadCsv : public ::testing::TestWithParam<CsvCase> {};

TEST_P(BadCsv, ClearErrorOrDefinedResultAndNothingElseChanges)
{
    const CsvCase& c = GetParam();
    TScratchDir dir;
    const std::string file = writeCaseFile(dir, "goods.csv", c.write);
    TMemDataset goodsTable;
    test::fillGoodsPlaceholders(goodsTable, kGoods);
    TRows expected = snapshot(goodsTable);
    if (c.changed)
        for (const auto& [record, values] : c.changed())
            expected[size_t(record - 1)] = values;

    const TMeasured m = runMeasured(c.name, [&] {
        TStringLines lines;
        TDBIO4CSV::loadLinesFromFile(lines, file);
        TDBIO4CSV::importFromLines(lines, goodsTable, TDBIO4CSV::kNoSeparator);
    });

    expectError(c.error, m.error);
    EXPECT_EQ(goodsTable.GetState(), TMemDataset::State::Browse); // no record left in edit
    const TRows after = snapshot(goodsTable);
    ASSERT_EQ(after.size(), expected.size()); // records are never inserted or deleted
    for (size_t r = 0; r < after.size(); ++r)
        EXPECT_EQ(after[r], expected[r]) << "record " << r + 1;
#ifndef KELMO_SANITIZED
    EXPECT_LT(m.grownMb, c.memoryBoundMb);
#endif
}

INSTANTIATE_TEST_SUITE_P(Files, BadCsv, ::testing::ValuesIn(csvCases()),
                         [](const ::testing::TestParamInfo<CsvCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// 1C goods catalogues

std::string record(const std::string& attributes)
{
    return "<RecordGood " + attributes + "/>";
}

std::string catalogue(const std::string& goods)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Catalog><Goods>" + goods + "</Goods></Catalog>";
}

const std::string kGoodsHeader = "Номер записи;Название товара;Цена товара;Номер отдела;Штрих-код\r\n";

struct CatalogueCase {
    const char* name;
    TWriter write;
    const char* error;  // part of the error message; nullptr: no error
    std::string result; // the goods text when there is no error (empty: not compared)
    long memoryBoundMb = 256;
};

// Characteristics nested `depth` deep under one good; the innermost one is the only leaf.
void nestedCharacteristics(std::ofstream& out, int depth)
{
    out << "<Catalog><Goods><RecordGood Name=\"n\" Tax=\"18\" HavingCharacteristic=\"true\">";
    for (int i = 1; i < depth; ++i)
        out << "<Characteristic><RecordCharacteristic Name=\"n\" HavingCharacteristic=\"true\">";
    out << "<Characteristic><RecordCharacteristic Name=\"leaf\" Code=\"77\" Price=\"1.5\"/></Characteristic>";
    for (int i = 1; i < depth; ++i)
        out << "</RecordCharacteristic></Characteristic>";
    out << "</RecordGood></Goods></Catalog>";
}

std::string nestedName(int depth)
{
    std::string name;
    for (int i = 0; i < depth; ++i)
        name += "n ";
    return name + "leaf";
}

// About `bytes` of valid goods, codes 1..10000 each once: a good's first barcode is followed by
// as many others as make up the size (the register takes the first alone).
void validGoods(std::ofstream& out, long bytes)
{
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Catalog><Goods>";
    std::string others;
    while (long(others.size()) < bytes / 10000)
        others += " 4700000000000";
    for (int i = 0; i < 10000; ++i)
        out << "<RecordGood Code=\"" << i + 1 << "\" Name=\"Товар номер " << i << "\" Price=\"" << i % 5000
            << ".99\" Tax=\"18\" BarCode=\"46" << 1000000 + i << others << "\"/>\n";
    out << "</Goods></Catalog>";
}

// Past the bound of an input file (64 MiB): refused before it is read; just below it: read whole.
void hundredMegabytes(std::ofstream& out)
{
    validGoods(out, 100L * 1024 * 1024);
}
void sixtyMegabytes(std::ofstream& out)
{
    validGoods(out, 60L * 1024 * 1024);
}

const std::vector<CatalogueCase>& catalogueCases()
{
    static const std::vector<CatalogueCase> cases = {
        {"NotXml", text("Номер записи;Название товара\r\n1;Чай\r\n"), "Ошибка XML", ""},
        {"Empty", text(""), "Ошибка XML", ""},
        {"Truncated", text(catalogue(record("Code=\"1\" Name=\"Чай\" Tax=\"0\"")).substr(0, 80)), "Ошибка XML", ""},
        {"BinaryGarbage", text(randomBytes(64 * 1024, 7)), "Ошибка XML", ""},
        {"NoGoods", text("<Catalog><Groups/></Catalog>"), nullptr, kGoodsHeader},
        {"NotACatalogue", text("<KelmoBackup format=\"1\"><table number=\"1\"/></KelmoBackup>"),
         "не является каталогом товаров 1С: корневой элемент <KelmoBackup>", ""},
        {"NestedTenThousandDeep", [](std::ofstream& out) { nestedCharacteristics(out, 10000); }, nullptr,
         kGoodsHeader + "77;" + nestedName(10000) + ";150;6;\r\n"},
        {"CodeNotANumber", text(catalogue(record("Code=\"12a\" Name=\"Чай\" Tax=\"0\""))), "«Code» не является числом",
         ""},
        {"CodeBeyondAnyInteger", text(catalogue(record("Code=\"99999999999999999999\" Name=\"Чай\" Tax=\"0\""))),
         "«Code» не является числом", ""},
        {"TaxNotANumber", text(catalogue(record("Code=\"1\" Name=\"Чай\" Tax=\"НДС\""))), "«Tax» не является числом",
         ""},
        {"PriceWithComma", text(catalogue(record("Code=\"1\" Name=\"Чай\" Tax=\"0\" Price=\"1,50\""))),
         "«Price» не является числом", ""},
        {"PriceTooLarge", text(catalogue(record("Code=\"1\" Name=\"Чай\" Tax=\"0\" Price=\"99999999999.00\""))),
         "«Price» слишком велико", ""},
        {"CodeAboveRange", text(catalogue(record("Code=\"10001\" Name=\"Чай\" Tax=\"0\""))),
         "Недопустимый код товара: 10001 (допустимый диапазон: 1 - 10000)", ""},
        {"CodeZero", text(catalogue(record("Code=\"0\" Name=\"Чай\" Tax=\"0\""))),
         "Недопустимый код товара: 0 (допустимый диапазон: 1 - 10000)", ""},
        {"CodeNegative", text(catalogue(record("Code=\"-3\" Name=\"Чай\" Tax=\"0\""))),
         "Недопустимый код товара: -3 (допустимый диапазон: 1 - 10000)", ""},
        {"TaxOutOfTheTable", text(catalogue(record("Code=\"1\" Name=\"Чай\" Tax=\"19\""))),
         "Неизвестное значение ставки налога: 19 (RecordGood «Чай», код 1)", ""},
        {"TaxMissing", text(catalogue(record("Code=\"1\" Name=\"Чай\""))), "Неизвестное значение ставки налога: -1",
         ""},
        {"TaxBeyondInt32", text(catalogue(record("Code=\"1\" Name=\"Чай\" Tax=\"4294967314\""))),
         "Неизвестное значение ставки налога: 4294967314", ""},
        {"HundredMegabytes", hundredMegabytes, "слишком большой: 10", ""},
        // Taken strictly: no markup or entity of the file's own, no character XML does not allow, the
        // bytes of the encoding the file names, one good per code; each refusal names its place.
        {"DoctypeWithAnEntity",
         text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE Catalog [<!ENTITY b \"Б\">]>\n"
              "<Catalog><Goods>" +
              record("Code=\"1\" Name=\"&b;\" Tax=\"0\"") + "</Goods></Catalog>"),
         "Ошибка XML в строке 2, столбец 1: объявление DOCTYPE не допускается", ""},
        {"UndeclaredEntity", text(catalogue("\n  " + record("Code=\"1\" Name=\"Чай &b;\" Tax=\"0\""))),
         "Ошибка XML в строке 2, столбец 34: ссылка на сущность «&b;»", ""},
        {"ReferenceToACharacterXmlDoesNotAllow", text(catalogue(record("Code=\"1\" Name=\"Чай&#1;\" Tax=\"0\""))),
         "ссылка «&#1;» на символ, который XML не допускает", ""},
        {"ControlCharacter", text(catalogue(record("Code=\"1\" Name=\"Чай\x02\" Tax=\"0\""))),
         "символ U+0002 не допускается в XML", ""},
        {"StrayByteInUtf8", text(catalogue("\n" + record("Code=\"1\" Name=\"Ча\xB0й\" Tax=\"0\""))),
         "Ошибка XML в строке 2, столбец 30: байт 0xB0 не является частью символа UTF-8, а файл в кодировке UTF-8", ""},
        {"EncodingTheReaderDoesNotKnow", text("<?xml version=\"1.0\" encoding=\"KOI8-R\"?><Catalog><Goods/></Catalog>"),
         "кодировка «koi8-r» не поддерживается", ""},
        {"Windows1251AsDeclared",
         text("<?xml version=\"1.0\" encoding=\"windows-1251\"?><Catalog><Goods>"
              "<RecordGood Code=\"3\" Name=\"\xD7\xE0\xE9 \xAB\xC1\xE5\xF1\xE5\xE4\xE0\xBB \xB9\xB8\" Tax=\"0\"/>"
              "</Goods></Catalog>"),
         nullptr, kGoodsHeader + "3;Чай «Беседа» №ё;0;1;\r\n"},
        {"TwoGoodsOfOneCode",
         text(catalogue(record("Code=\"5\" Name=\"Чай\" Tax=\"0\"") + record("Code=\"6\" Name=\"Сахар\" Tax=\"0\"") +
                        record("Code=\"5\" Name=\"Кофе; молотый\" Tax=\"18\""))),
         "Код товара 5 повторяется: у товаров «Чай» и «Кофе; молотый»", ""},
        {"TruncatedAtALine", text(catalogue("\n" + record("Code=\"1\" Name=\"Чай\" Tax=\"0\"")).substr(0, 95)),
         "Ошибка XML в строке 2, столбец", ""},
    };
    return cases;
}

void PrintTo(const CatalogueCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadCatalogue : public ::testing::TestWithParam<CatalogueCase> {};

TEST_P(BadCatalogue, ClearErrorOrDefinedResult)
{
    const CatalogueCase& c = GetParam();
    TScratchDir dir;
    const std::string file = writeCaseFile(dir, "goods.xml", c.write);
    std::string result;
    const TMeasured m =
        runMeasured(c.name, [&] { result = TioWith1C::makeGoodsCSV(file, TioWith1C::kNoNameLimit).Text; });

    expectError(c.error, m.error);
    if (c.error) {
        EXPECT_EQ(result, "");
    } else if (!c.result.empty()) {
        EXPECT_EQ(result, c.result);
    }
#ifndef KELMO_SANITIZED
    EXPECT_LT(m.grownMb, c.memoryBoundMb);
#endif
}

INSTANTIATE_TEST_SUITE_P(Files, BadCatalogue, ::testing::ValuesIn(catalogueCases()),
                         [](const ::testing::TestParamInfo<CatalogueCase>& info) {
                             return std::string(info.param.name);
                         });

// A 60 MB catalogue (below the bound of an input file) gives one row per good, each the one the
// file describes.
TEST(BadCatalogueSize, SixtyMegabytesGiveEveryRow)
{
    TScratchDir dir;
    const std::string file = writeCaseFile(dir, "goods.xml", sixtyMegabytes);
    const std::string result = TioWith1C::makeGoodsCSV(file, TioWith1C::kNoNameLimit).Text;
    const TStringLines lines = TDBIO4CSV::splitLines(result);
    ASSERT_EQ(lines.size(), 10001u);
    EXPECT_EQ(lines[1], "1;Товар номер 0;99;6;461000000");
    EXPECT_EQ(lines.back(), "10000;Товар номер 9999;499999;6;461009999");
}

} // namespace
} // namespace kelmo::faults
