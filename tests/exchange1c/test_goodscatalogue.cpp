// The 1C goods catalogue turned into the department and goods table texts.
#include "iowith1c.h"
#include "scratchdir.h"

#include "dbio4csv.h"
#include "memdataset.h"
#include "viotable.h"

#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

namespace kelmo {
namespace {

using test::TScratchDir;

const char* const kGoodsHeader = "Номер записи;Название товара;Цена товара;Номер отдела;Штрих-код";

// The helpers build on each other: errorOf calls goodsLines, which wraps the records in a root and
// a Goods element and calls convert, which writes the XML to disk and runs the converter on that
// file. All of them use the name goods.xml, and errorOf relies on it when it strips the file's
// name from a message.
class GoodsCatalogue : public ::testing::Test {
protected:
    // The goods lines of a catalogue whose Goods element holds `goods`.
    TStringLines goodsLines(const std::string& goods)
    {
        // The text ends with CR LF, but splitting gives no empty last line for it: a text of the
        // header alone comes back as one line.
        return TDBIO4CSV::splitLines(convert("<Catalogue><Goods>" + goods + "</Goods></Catalogue>"));
    }

    // Takes a whole document, so a test can vary the root and the place of Goods. Names are not
    // limited here, so they come out at full length; tests of cutting call makeGoodsCSV themselves
    // to pass a limit and read the counts.
    std::string convert(const std::string& catalogue)
    {
        return TioWith1C::makeGoodsCSV(dir.write("goods.xml", catalogue), TioWith1C::kNoNameLimit).Text;
    }

    // The message of the error converting a catalogue with `goods`, or "" when none. Every such
    // message ends with the file's name, which is checked here and left off what is returned.
    std::string errorOf(const std::string& goods)
    {
        // Only EioWith1C is turned into a message. An exception of an unrelated type passes
        // through and fails the test instead of looking like a refused good.
        try {
            goodsLines(goods);
        } catch (const EioWith1C& e) {
            std::string message = e.what();
            const std::string file = ", файл " + dir.file("goods.xml");
            // EXPECT rather than ASSERT, because an ASSERT returns without a value and so does not
            // compile in a function that returns a string. As the test goes on after a failure,
            // the condition is checked again before the resize: with a message shorter than the
            // suffix the unsigned subtraction would wrap round.
            EXPECT_TRUE(message.ends_with(file)) << message;
            if (message.ends_with(file))
                message.resize(message.size() - file.size());
            return message;
        }
        // Lets a table of cases write "" for accepted input and compare both outcomes with the
        // same EXPECT_EQ.
        return "";
    }

    // GoogleTest builds a new fixture object for each test, so the directory object is not shared
    // between tests, only between the cases of a loop within one.
    TScratchDir dir;
};

TEST_F(GoodsCatalogue, DepartmentsAreTheSixFixedRows)
{
    // The first column is what the fourth column of a goods row points to: tax 0 gives department
    // 1, tax 10 department 5 and tax 18 department 6 in the tests below. Renumbering these rows
    // would therefore send goods to other departments. The third column here is the row's number
    // less one.
    EXPECT_EQ(TioWith1C::makeDepartmentsCSV(),
              "Номер записи;Имя отдела;Ставка;Разрядность;СНО;Признак агента;Печатать в чеке\r\n"
              "1;1С: НЕ ОБЛАГ.;0;;;;0\r\n"
              "2;1С: НДС 0%;1;;;;0\r\n"
              "3;1С: НДС 10%;2;;;;0\r\n"
              "4;1С: НДС 18%;3;;;;0\r\n"
              "5;1С: НДС 10/110%;4;;;;0\r\n"
              "6;1С: НДС 18/118%;5;;;;0\r\n");
}

TEST_F(GoodsCatalogue, PlainGoodsGiveOneRowEachWithCrLfAfterEveryLine)
{
    std::string text = convert("<Any><Goods>"
                               "<RecordGood Name='Хлеб' Code='12' Price='45.9' Tax='10' BarCode='4601'/>\n"
                               "<Other Name='ignored' Code='13' Tax='0'/>"
                               "<RecordGood Name='Соль' Code='3' Price='12' Tax='0'/>"
                               "</Goods></Any>");
    // The root may have any name, since Goods stands directly under it. «Other» gives no row
    // although its code and tax are valid, and the line break between records is passed over.
    // Prices are whole hundredths: 45.9 becomes 4590 and 12 becomes 1200. A good without a barcode
    // keeps its last semicolon, so each row has five columns.
    EXPECT_EQ(text, std::string(kGoodsHeader) + "\r\n12;Хлеб;4590;5;4601\r\n3;Соль;1200;1;\r\n");
}

TEST_F(GoodsCatalogue, MissingOrEmptyGoodsGiveTheHeaderAlone)
{
    // No goods is a valid result, not an error. In the third catalogue Goods is two levels below
    // the root, and its record gives no row: the list is looked for only among the root's own
    // children.
    for (const char* catalogue :
         {"<Catalogue/>", "<Catalogue><Goods/></Catalogue>",
          "<Catalogue><Other><Goods><RecordGood Code='1' Tax='0'/></Goods></Other></Catalogue>"}) {
        SCOPED_TRACE(catalogue);
        EXPECT_EQ(convert(catalogue), std::string(kGoodsHeader) + "\r\n");
    }
}

TEST_F(GoodsCatalogue, CharacteristicsAndPackingsNestWithNamesJoinedAlongThePath)
{
    // A record whose flag is set is a group: its own code 100 and price 1 appear in no row, only
    // its name and tax pass down. Thus code 103 gets «Футболка» + «синяя» + «10 шт» joined by
    // spaces, and department 6 from the good's tax 18. Rows keep the order of the document.
    TStringLines lines =
        goodsLines("<RecordGood Name='Футболка' Code='100' Price='1' Tax='18' HavingCharacteristic='true'>"
                   "<Characteristic>"
                   "<RecordCharacteristic Name='красная' Code='101' Price='500.5' BarCode='111'/>"
                   "<RecordCharacteristic Name='синяя' HavingPacking='true'>"
                   "<Packing>"
                   "<RecordPacking Name='1 шт' Code='102' Price='510' BarCode='222'/>"
                   "<RecordPacking Name='10 шт' Code='103' Price='5000' BarCode='333'/>"
                   "</Packing>"
                   "</RecordCharacteristic>"
                   "</Characteristic>"
                   "</RecordGood>"
                   "<RecordGood Name='Носки' Code='104' Price='99.99' Tax='0'/>");
    EXPECT_EQ(lines,
              (TStringLines{kGoodsHeader, "101;Футболка красная;50050;6;111", "102;Футболка синяя 1 шт;51000;6;222",
                            "103;Футболка синяя 10 шт;500000;6;333", "104;Носки;9999;1;"}));
}

TEST_F(GoodsCatalogue, BothFlagsSetPackingsReplaceCharacteristics)
{
    // With both flags set the characteristic list is not walked at all: code 1 gives no row, and
    // «яблочный» is missing from the packing's name.
    TStringLines lines = goodsLines("<RecordGood Name='Сок' Tax='10' HavingCharacteristic='true' HavingPacking='true'>"
                                    "<Characteristic><RecordCharacteristic Name='яблочный' Code='1'/></Characteristic>"
                                    "<Packing><RecordPacking Name='1 л' Code='2' Price='90'/></Packing>"
                                    "</RecordGood>");
    EXPECT_EQ(lines, (TStringLines{kGoodsHeader, "2;Сок 1 л;9000;5;"}));
}

TEST_F(GoodsCatalogue, TrueFlagWithoutItsListGivesNoRowAtAll)
{
    // An empty sub-record list still makes the record a group: no row, and its own bad code is
    // not read.
    EXPECT_EQ(goodsLines("<RecordGood Name='Группа' Code='0' Tax='99' HavingCharacteristic='true'/>"),
              (TStringLines{kGoodsHeader}));
}

TEST_F(GoodsCatalogue, FlagSpellings)
{
    // The value must be the whole word "true" in any mix of case, or exactly "1"; a prefix, a
    // longer word or a trailing space counts as false. There is one row either way, and its code
    // tells which path was taken: 6 is the characteristic, 5 the good itself.
    struct Case {
        const char* flag;
        bool subRecords;
    } cases[] = {{"true", true},   {"TRUE", true}, {"True", true}, {"tRuE", true},  {"1", true},
                 {"false", false}, {"0", false},   {"yes", false}, {"", false},     {"tru", false},
                 {"truer", false}, {"t", false},   {"10", false},  {"trUE ", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        TStringLines lines =
            goodsLines(std::string("<RecordGood Name='Чай' Code='5' Tax='0' HavingCharacteristic='") + c.flag +
                       "'><Characteristic><RecordCharacteristic Name='зелёный' Code='6'/>"
                       "</Characteristic></RecordGood>");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], c.subRecords ? "6;Чай зелёный;0;1;" : "5;Чай;0;1;");
    }
}

TEST_F(GoodsCatalogue, OnlyAttributesOfExactlyTheseNamesCountAndTheFirstOfTwo)
{
    // Each real attribute is surrounded by names that are a little shorter or longer, so matching
    // by prefix would pick a wrong value. A flag wrongly recognised would turn the good into a
    // group without a list and its row would vanish. Of the doubled attributes the first counts:
    // «+5» is read as 5 and the later 6 is ignored.
    EXPECT_EQ(goodsLines("<RecordGood Nam='x' Names='y' Name='Чай' Name='второе' Cod='7' Code='+5' Code='6' "
                         "Taxes='10' Tax='0' Price='2' Prices='9' HavingCharacteristics='true' "
                         "Havingpacking='true' HavingCharacteristi='true' Having='true' H='true' "
                         "BarCodes='1' BarCode='46' BarCode='47'/>"),
              (TStringLines{kGoodsHeader, "5;Чай;200;1;46"}));
}

TEST_F(GoodsCatalogue, TaxIsInheritedFromTheFirstRecordThatHasOne)
{
    // The outermost tax wins and is handed down unchanged. The fourth column shows which was used:
    // 6 for 18, 5 for 10, 1 for 0. Packing 4 has its own 18 but lands in department 1, because the
    // characteristic above it has 0.
    TStringLines lines = goodsLines(
        // The good's 18 wins over the characteristic's own 10.
        "<RecordGood Name='А' Tax='18' HavingCharacteristic='true'><Characteristic>"
        "<RecordCharacteristic Name='1' Code='1' Tax='10'/></Characteristic></RecordGood>"
        // No tax on the good: the characteristic's own tax decides...
        "<RecordGood Name='Б' HavingCharacteristic='true'><Characteristic>"
        "<RecordCharacteristic Name='2' Code='2' Tax='10'/>"
        // ...and a characteristic's tax passes on to its packings.
        "<RecordCharacteristic Name='3' Tax='0' HavingPacking='true'><Packing>"
        "<RecordPacking Name='4' Code='4' Tax='18'/></Packing></RecordCharacteristic>"
        "</Characteristic></RecordGood>"
        // An inherited tax is used without reading the record's own, even a malformed one.
        "<RecordGood Name='В' Tax='0' HavingCharacteristic='true'><Characteristic>"
        "<RecordCharacteristic Name='5' Code='5' Tax='нет'/></Characteristic></RecordGood>");
    EXPECT_EQ(lines, (TStringLines{kGoodsHeader, "1;А 1;0;6;", "2;Б 2;0;5;", "4;Б 3 4;0;1;", "5;В 5;0;1;"}));
}

TEST_F(GoodsCatalogue, OnlyTheFirstBarcodeIsTaken)
{
    // The barcode is the text before the first space, and nothing is trimmed beforehand: a value
    // that starts with a space therefore gives an empty barcode, the same as an empty or absent
    // attribute.
    struct Case {
        const char* attribute;
        const char* barcode;
    } cases[] = {{"BarCode='4601234567890 4609876543210'", "4601234567890"},
                 {"BarCode='4601234567890'", "4601234567890"},
                 {"BarCode=' 4601234567890'", ""},
                 {"BarCode=''", ""},
                 {"", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        TStringLines lines = goodsLines(std::string("<RecordGood Name='Сыр' Code='7' Tax='0' ") + c.attribute + "/>");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], std::string("7;Сыр;0;1;") + c.barcode);
    }
}

TEST_F(GoodsCatalogue, CodeAndTaxLimitsCheckedTaxFirst)
{
    // Absent attributes are refused by the same checks as bad values: no code is read as 0, below
    // the range, and no tax as -1, which is not a known rate. The last case breaks both rules and
    // reports only the tax, which fixes the order of the checks.
    struct Case {
        const char* attributes;
        const char* error; // "" when accepted
    } cases[] = {
        {"Code='10000' Tax='18'", ""},
        {"Code='1' Tax='0'", ""},
        {"Code='10001' Tax='18'",
         "Недопустимый код товара: 10001 (допустимый диапазон: 1 - 10000) (RecordGood «Х», код 10001)"},
        {"Code='0' Tax='18'", "Недопустимый код товара: 0 (допустимый диапазон: 1 - 10000) (RecordGood «Х», код 0)"},
        {"Code='-5' Tax='18'", "Недопустимый код товара: -5 (допустимый диапазон: 1 - 10000) (RecordGood «Х», код -5)"},
        {"Tax='18'", "Недопустимый код товара: 0 (допустимый диапазон: 1 - 10000) (RecordGood «Х», без кода)"},
        {"Code='5' Tax='19'", "Неизвестное значение ставки налога: 19 (RecordGood «Х», код 5)"},
        {"Code='5'", "Неизвестное значение ставки налога: -1 (RecordGood «Х», код 5)"},
        {"Code='0' Tax='19'", "Неизвестное значение ставки налога: 19 (RecordGood «Х», код 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        EXPECT_EQ(errorOf(std::string("<RecordGood Name='Х' ") + c.attributes + "/>"), c.error);
    }
}

TEST_F(GoodsCatalogue, CodesPastTheGoodsTableAreRefusedNamingTheGood)
{
    // The register's goods table holds 30 records: code 31 has no record to go to.
    const std::string file = dir.write("goods.xml", "<Catalog><Goods>"
                                                    "<RecordGood Name='Хлеб' Code='30' Tax='0'/>"
                                                    "<RecordGood Name='Чай' Code='31' Tax='0'/>"
                                                    "</Goods></Catalog>");
    // The third argument lowers the upper limit from the 10000 that applies without it, and the
    // range in the message follows it. Code 30 is still taken, being the limit itself, but the bad
    // second record stops the whole conversion, so no partial text is returned.
    try {
        TioWith1C::makeGoodsCSV(file, TioWith1C::kNoNameLimit, 30);
        // ADD_FAILURE does not leave the test, so the call with limit 31 below is checked even
        // when this one goes wrong.
        ADD_FAILURE() << "code 31 taken";
    } catch (const EioWith1C& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Недопустимый код товара: 31 (допустимый диапазон: 1 - 30) (RecordGood «Чай», код 31), файл " + file);
    }
    // The same file passes once the limit is 31: the header and two rows make three lines.
    EXPECT_EQ(TDBIO4CSV::splitLines(TioWith1C::makeGoodsCSV(file, TioWith1C::kNoNameLimit, 31).Text).size(), 3u);
}

TEST_F(GoodsCatalogue, OnlyACatalogueIsTakenAndAnotherFileIsRefusedByItsRoot)
{
    // A root named Catalog or Catalogue is enough by itself, even without goods; a root of another
    // name is taken only when Goods is its direct child. That is why «Any» passes and «Other»,
    // with Goods one level deeper, does not.
    struct Case {
        const char* xml;
        const char* root; // nullptr: taken
    } cases[] = {
        {"<Catalog/>", nullptr},
        {"<Catalogue><Groups/></Catalogue>", nullptr},
        {"<Any><Goods><RecordGood Name='Х' Code='1' Tax='0'/></Goods></Any>", nullptr},
        {"<KelmoBackup format='1'><table number='1'/></KelmoBackup>", "KelmoBackup"},
        {"<SalesReports FormatVersion='1006'><Report/></SalesReports>", "SalesReports"},
        {"<Other><Groups><Goods/></Groups></Other>", "Other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        const std::string file = dir.write("goods.xml", c.xml);
        if (!c.root) {
            EXPECT_NO_THROW(TioWith1C::makeGoodsCSV(file, TioWith1C::kNoNameLimit));
            continue;
        }
        try {
            TioWith1C::makeGoodsCSV(file, TioWith1C::kNoNameLimit);
            ADD_FAILURE() << "taken";
        } catch (const EioWith1C& e) {
            // The file's name stands at the start of this message instead of the end, so errorOf,
            // which expects it as a suffix, cannot be used here.
            EXPECT_EQ(std::string(e.what()), "Файл " + file + " не является каталогом товаров 1С: корневой элемент <" +
                                                 c.root + ">, а ожидается <Catalog> со списком товаров <Goods>");
            EXPECT_EQ(e.Kind, ErrorKind::Input);
        }
    }
}

TEST_F(GoodsCatalogue, StandardRateOfEveryPeriodGoesToTheStandardRateDepartment)
{
    // 18 % until 2018, 20 % from 2019, 22 % from 2026: department 6 for each.
    struct Case {
        const char* tax;
        const char* department;
    } cases[] = {{"0", "1"}, {"10", "5"}, {"18", "6"}, {"20", "6"}, {"22", "6"}};
    // The rate itself is not written to the row, only the department, so 18, 20 and 22 must give
    // identical text. The missing price comes out as 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tax);
        TStringLines lines = goodsLines(std::string("<RecordGood Name='Х' Code='1' Tax='") + c.tax + "'/>");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], std::string("1;Х;0;") + c.department + ";");
    }
}

TEST_F(GoodsCatalogue, ErrorsNameTheGoodByItsRowNameAndCode)
{
    // A characteristic is named as its row would be: the good's name and its own.
    EXPECT_EQ(errorOf("<RecordGood Name='Футболка' HavingCharacteristic='true'><Characteristic>"
                      "<RecordCharacteristic Name='красная' Code='101' Tax='0'/>"
                      "<RecordCharacteristic Name='синяя' Code='102' Tax='12'/>"
                      "</Characteristic></RecordGood>"),
              "Неизвестное значение ставки налога: 12 (RecordCharacteristic «Футболка синяя», код 102)");
}

TEST_F(GoodsCatalogue, NamesLongerThanTheNameFieldAreCutAtACharacterAndCounted)
{
    // Rows' names as the path gives them: 5, 6 and 7 characters (Cyrillic: two bytes each).
    const std::string catalogue = "<C><Goods>"
                                  "<RecordGood Name='Сыр 1' Code='1' Tax='0'/>"
                                  "<RecordGood Name='Хлебец' Code='2' Tax='0'/>"
                                  "<RecordGood Name='Чай' Tax='0' HavingPacking='true'><Packing>"
                                  "<RecordPacking Name='1 к' Code='3'/></Packing></RecordGood>"
                                  "</Goods></C>";
    const std::string file = dir.write("long.xml", catalogue);
    // The limit counts characters, not bytes: «Хлебец» is 6 characters in 12 bytes and loses one
    // letter, while a cut at 5 bytes would split a letter in half. «Сыр 1» fits exactly and is not
    // counted. For the packing the limit applies to the joined name, «Чай 1 к», of which «Чай 1»
    // is left, so NamesCut is 2.
    const TGoodsCSV cut = TioWith1C::makeGoodsCSV(file, 5);
    EXPECT_EQ(cut.Text, std::string(kGoodsHeader) + "\r\n1;Сыр 1;0;1;\r\n2;Хлебе;0;1;\r\n3;Чай 1;0;1;\r\n");
    EXPECT_EQ(cut.NamesCut, 2);

    // Converting the same file without a limit shows that the lost characters came from the limit
    // and not from the reading.
    const TGoodsCSV whole = TioWith1C::makeGoodsCSV(file, TioWith1C::kNoNameLimit);
    EXPECT_EQ(whole.NamesCut, 0);
    EXPECT_NE(whole.Text.find("3;Чай 1 к;"), std::string::npos);
}

TEST_F(GoodsCatalogue, PriceIsRoundedToTheNearestHundredth)
{
    // 4.35 times 100 in a double falls just short of 435, so plain truncation would give 434. A
    // half goes up (0.125 gives 13), but rounding is done once: 0.1249 gives 12, where rounding
    // first to 0.125 would give 13. The last value is the largest that a signed 32-bit integer
    // holds, and «-0» loses its sign.
    struct Case {
        const char* price;
        const char* hundredths;
    } cases[] = {{"19.99", "1999"}, {"0.07", "7"},    {"4.35", "435"},  {"1.5", "150"},
                 {"12", "1200"},    {"0.125", "13"},  {"0.1249", "12"}, {".5", "50"},
                 {"7.", "700"},     {"+3.10", "310"}, {"-0", "0"},      {"21474836.47", "2147483647"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.price);
        TStringLines lines = goodsLines(std::string("<RecordGood Name='Х' Code='1' Tax='0' Price='") + c.price + "'/>");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], std::string("1;Х;") + c.hundredths + ";1;");
    }
}

TEST_F(GoodsCatalogue, MalformedNumbersNameTheAttributeAndValue)
{
    // An empty code differs from an absent one: it is reported as not a number, while an absent
    // one is read as 0 and fails the range check. The code in brackets is the attribute's text as
    // written, hence «код 12a». The last price is one hundredth over the largest accepted,
    // 2147483648 against 2147483647, and is refused rather than wrapped round.
    struct Case {
        const char* attributes;
        const char* error;
    } cases[] = {
        {"Code='12a' Tax='0'", "Значение атрибута «Code» не является числом: «12a» (RecordGood «Х», код 12a)"},
        {"Code='' Tax='0'", "Значение атрибута «Code» не является числом: «» (RecordGood «Х», без кода)"},
        {"Code='1' Tax='18%'", "Значение атрибута «Tax» не является числом: «18%» (RecordGood «Х», код 1)"},
        {"Code='1' Tax='0' Price='1,50'",
         "Значение атрибута «Price» не является числом: «1,50» (RecordGood «Х», код 1)"},
        {"Code='1' Tax='0' Price='abc'", "Значение атрибута «Price» не является числом: «abc» (RecordGood «Х», код 1)"},
        {"Code='1' Tax='0' Price='.'", "Значение атрибута «Price» не является числом: «.» (RecordGood «Х», код 1)"},
        {"Code='1' Tax='0' Price='-1.50'", "Отрицательное значение атрибута «Price»: «-1.50» (RecordGood «Х», код 1)"},
        {"Code='1' Tax='0' Price='21474836.48'",
         "Значение атрибута «Price» слишком велико: «21474836.48» (RecordGood «Х», код 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        EXPECT_EQ(errorOf(std::string("<RecordGood Name='Х' ") + c.attributes + "/>"), c.error);
    }
}

TEST_F(GoodsCatalogue, UnreadableFileRaisesTheXmlReadersErrorInRussianWithItsLineAndColumn)
{
    // A file that cannot be opened and a file that is not well-formed raise different types, and
    // neither is checked through errorOf, which handles only the converter's own error.
    EXPECT_THROW(TioWith1C::makeGoodsCSV(dir.file("absent.xml"), TioWith1C::kNoNameLimit), EFileError);
    try {
        convert("<Catalogue>\n  <Goods>\n  <RecordGood Code=\"1\" Name=\"Чай\" Tax=\"0\"/>\n</Catalogue>\n");
        FAIL() << "taken";
    } catch (const EXmlError& e) {
        EXPECT_EQ(std::string(e.what()), "Ошибка XML в строке 4, столбец 3: закрывающий тег не совпадает с открывающим "
                                         "(файл обрезан?), файл " +
                                             dir.file("goods.xml"));
    }
}

// A dataset shaped like the register's goods table (table 4) with placeholder records 1..count.
void makeGoodsDataset(TMemDataset& ds, int count)
{
    // The table number appears again in each field name built below, and the tests look fields up
    // by the same calls, so the 4 must agree everywhere.
    ds.Tag = 4;
    ds.AddField(TVioTable::recordIdFieldName(4), TFieldType::Integer, 4).DisplayLabel = "Номер записи";
    ds.AddField(TVioTable::dbStatusFieldName(4), TFieldType::Integer, 4).Visible = false;
    struct Column {
        TFieldType type;
        int size;
        const char* label;
    } columns[] = {{TFieldType::String, 160, "Название товара"},
                   {TFieldType::Integer, 4, "Цена товара"},
                   {TFieldType::Integer, 1, "Номер отдела"},
                   {TFieldType::String, 80, "Штрих-код"}};
    // One counter gives both the field's number in its name and its Tag. The name is built before
    // the increment, so the two agree: the name is field 1, the price 2, the department 3 and the
    // barcode 4.
    int f = 1;
    for (const Column& c : columns) {
        TField& field = ds.AddField(TVioTable::makeFieldsName(4, f), c.type, c.size);
        field.DisplayLabel = c.label;
        field.Tag = f++;
    }
    ds.Open();
    // Only the record number and the status are set; the four goods fields stay null. Tests use
    // this to tell records the import filled from those it did not touch.
    for (int n = 1; n <= count; ++n) {
        ds.Append();
        ds.FieldByName(TVioTable::recordIdFieldName(4)).SetAsInteger(n);
        ds.FieldByName(TVioTable::dbStatusFieldName(4)).SetAsInteger(0);
        ds.Post();
    }
}

TEST_F(GoodsCatalogue, NamesWithSeparatorsAndQuotesReachTheGoodsTableUnchanged)
{
    // A separator inside a name, quotation marks without a separator, and both together: the three
    // ways a name can disturb the splitting of a CSV line.
    const std::string names[] = {"Вода; газированная", "Аква Меню \"Универсал\" 30г\"", "\"Квас\";\"Хлебный\""};
    // Written as the catalogue's attribute values (quotation marks escaped for XML).
    std::string goods;
    int code = 1;
    for (const std::string& name : names) {
        std::string attr;
        // Going byte by byte is enough even for Cyrillic: no byte of a multi-byte UTF-8 character
        // equals the ASCII quotation mark. Both branches build a std::string because the
        // conditional operator needs a common type.
        for (char c : name)
            attr += c == '"' ? std::string("&quot;") : std::string(1, c);
        goods += "<RecordGood Name=\"" + attr + "\" Code=\"" + std::to_string(code++) + "\" Price=\"1.25\" Tax=\"0\"/>";
    }
    TStringLines lines = goodsLines(goods);
    ASSERT_EQ(lines.size(), 4u);
    // Only the first name is compared as raw text: it is quoted because it holds the separator.
    // The other two are checked by the round trip through the import below.
    EXPECT_EQ(lines[1], "1;\"Вода; газированная\";125;1;");

    TMemDataset ds;
    makeGoodsDataset(ds, 5);
    // The import is given no separator, yet the columns must still come apart at the semicolons
    // and not at the one inside the quotes.
    TDBIO4CSV::importFromLines(lines, ds, TDBIO4CSV::kNoSeparator);
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        // Codes were given out from 1 in the order of the names, so record n must hold names[n -
        // 1].
        ASSERT_TRUE(ds.Locate(TVioTable::recordIdFieldName(4), std::to_string(n)));
        EXPECT_EQ(ds.FieldByName(TVioTable::makeFieldsName(4, 1)).AsString(), names[n - 1]);
        EXPECT_EQ(ds.FieldByName(TVioTable::makeFieldsName(4, 2)).AsInteger(), 125);
        EXPECT_EQ(ds.FieldByName(TVioTable::makeFieldsName(4, 3)).AsInteger(), 1);
        // The empty last column arrives as null, not as an empty string.
        EXPECT_TRUE(ds.FieldByName(TVioTable::makeFieldsName(4, 4)).IsNull());
    }
    // The catalogue has no code 4: the import leaves that placeholder as it was instead of
    // clearing or deleting it.
    ASSERT_TRUE(ds.Locate(TVioTable::recordIdFieldName(4), "4"));
    EXPECT_TRUE(ds.FieldByName(TVioTable::makeFieldsName(4, 1)).IsNull());
}

TEST_F(GoodsCatalogue, ACutNameFitsTheGoodsTableWhereTheWholeOneIsRefused)
{
    const std::string name(41, 'x');
    const std::string file =
        dir.write("goods.xml", "<C><Goods><RecordGood Name='" + name + "' Code='2' Price='1' Tax='0'/></Goods></C>");
    TMemDataset ds;
    makeGoodsDataset(ds, 3);
    // The field's size is in bytes, at four for each character, the most UTF-8 needs: 160 / 4 = 40
    // characters. The name of 41 is thus one too long, although its 41 ASCII bytes would fit in
    // 160.
    const int nameSize = ds.FieldByName(TVioTable::makeFieldsName(4, 1)).Size() / 4;

    try {
        TDBIO4CSV::importFromLines(TDBIO4CSV::splitLines(TioWith1C::makeGoodsCSV(file, TioWith1C::kNoNameLimit).Text),
                                   ds, TDBIO4CSV::kNoSeparator);
        FAIL() << "a name longer than the field was taken";
    } catch (const EConvertError& e) {
        EXPECT_EQ(std::string(e.what()), "строка 2: Значение «" + name +
                                             "» поля «Название товара» записи 2 длиннее допустимого: длина 41, "
                                             "не более 40");
    }

    const TGoodsCSV goods = TioWith1C::makeGoodsCSV(file, nameSize);
    EXPECT_EQ(goods.NamesCut, 1);
    // The same dataset is used again after the refused import, so that failure must leave it able
    // to take another one.
    TDBIO4CSV::importFromLines(TDBIO4CSV::splitLines(goods.Text), ds, TDBIO4CSV::kNoSeparator);
    ASSERT_TRUE(ds.Locate(TVioTable::recordIdFieldName(4), "2"));
    EXPECT_EQ(ds.FieldByName(TVioTable::makeFieldsName(4, 1)).AsString(), name.substr(0, 40));
}

// A variant's part of a cut name stays whole where it fits: the good's own part is cut, so that
// «… 104» and «… 110» stay two names. Names that are the same after all are listed by code.
TEST_F(GoodsCatalogue, ACutVariantKeepsItsOwnPartAndGoodsOfOneCutNameAreListed)
{
    const std::string shirt = "Футболка детская хлопок с длинным рукавом"; // 41 characters
    const std::string file = dir.write(
        "goods.xml", "<C><Goods>"
                     "<RecordGood Name='" +
                         shirt +
                         "' Tax='0' HavingCharacteristic='true'><Characteristic>"
                         "<RecordCharacteristic Name='104' Code='1' Price='1'/>"
                         "<RecordCharacteristic Name='110' Code='2' Price='1'/>"
                         "<RecordCharacteristic Name='" +
                         std::string(40, 'v') +
                         "' Code='3' Price='1'/>"
                         "</Characteristic></RecordGood>"
                         "<RecordGood Name='Носки шерстяные мужские зимние, тёплые 43' Code='4' Tax='0'/>"
                         "<RecordGood Name='Носки шерстяные мужские зимние, тёплые 44' Code='5' Tax='0'/>"
                         "<RecordGood Name='Носки шерстяные мужские зимние, тёплые 4' Code='6' Tax='0'/>"
                         "<RecordGood Name='Мыло' Code='7' Tax='0'/><RecordGood Name='Мыло' Code='8' Tax='0'/>"
                         "</Goods></C>");
    // At a limit of 40, a space and «104» need 4 characters, which leaves 36 for the good's own
    // part.
    const TGoodsCSV goods = TioWith1C::makeGoodsCSV(file, 40);
    const TStringLines lines = TDBIO4CSV::splitLines(goods.Text);
    ASSERT_EQ(lines.size(), 9u);
    // The good's part cut to 36 characters.
    EXPECT_EQ(lines[1], "1;Футболка детская хлопок с длинным ру 104;100;1;");
    EXPECT_EQ(lines[2], "2;Футболка детская хлопок с длинным ру 110;100;1;");
    // A variant's part too long to keep: cut at the end.
    EXPECT_EQ(lines[3], "3;Футболка детская хлопок с длинным рукаво;100;1;");
    // Codes 1 to 5 are cut. Good 6 has exactly 40 characters and stays whole, and the two short
    // names are far below the limit.
    EXPECT_EQ(goods.NamesCut, 5);
    // A plain good is cut at its end: 43 and 44 become one name, and the same as good 6's.
    EXPECT_EQ(lines[4], "4;Носки шерстяные мужские зимние, тёплые 4;0;1;");
    // Each clash is reported against the first good with that name, so 6 is compared with 4 and
    // not with 5. Good 6 was not cut itself but is still listed, because the cut of another name
    // made them equal.
    EXPECT_EQ(goods.SameNames,
              (std::vector<std::string>{
                  "Товар 5: после укорочения название «Носки шерстяные мужские зимние, тёплые 4» совпадает с "
                  "названием товара 4",
                  "Товар 6: после укорочения название «Носки шерстяные мужские зимние, тёплые 4» совпадает с "
                  "названием товара 4"}))
        << "two goods called «Мыло» in the catalogue are not the cut's doing";
    // Without a limit nothing is cut, so the list stays empty even though goods 7 and 8 do share a
    // name.
    EXPECT_TRUE(TioWith1C::makeGoodsCSV(file, TioWith1C::kNoNameLimit).SameNames.empty());
}

TEST_F(GoodsCatalogue, DeepNestingDoesNotExhaustTheStack)
{
    // 10,000 characteristics nested one inside the other, the innermost a leaf. A recursive walk
    // of this depth overflows the stack of a worker thread; the walk here is iterative.
    const int depth = 10000;
    std::string goods = "<RecordGood Name='Т' Tax='18' HavingCharacteristic='true'><Characteristic>";
    // Starting from 1 gives 9999 groups, and the leaf added after the loop makes 10,000
    // characteristics. The closing loop must run the same number of times, or the XML is not
    // well-formed.
    for (int i = 1; i < depth; ++i)
        goods += "<RecordCharacteristic Name='х' HavingCharacteristic='true'><Characteristic>";
    goods += "<RecordCharacteristic Name='лист' Code='77' Price='2'/>";
    for (int i = 1; i < depth; ++i)
        goods += "</Characteristic></RecordCharacteristic>";
    goods += "</Characteristic></RecordGood>";
    // A good after the deep one shows that the walk climbs all the way back: its name must not
    // carry the path before it, and its own tax 0 must be used, not the 18 handed down there.
    goods += "<RecordGood Name='После' Code='78' Tax='0'/>";

    TStringLines lines = goodsLines(goods);
    ASSERT_EQ(lines.size(), 3u);
    // The groups give no rows but each adds its name, so the leaf's name is 1 + 2 × 9999 + 5 =
    // 20004 characters long. Its department 6 shows that the good's tax reached the bottom through
    // every level.
    std::string name = "Т";
    for (int i = 1; i < depth; ++i)
        name += " х";
    name += " лист";
    EXPECT_EQ(lines[1], "77;" + name + ";200;6;");
    EXPECT_EQ(lines[2], "78;После;0;1;");
}

} // namespace
} // namespace kelmo
