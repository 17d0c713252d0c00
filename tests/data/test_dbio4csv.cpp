/*
 * Checks the way of table data between a TMemDataset and a CSV file in both directions. Going out,
 * records become text lines and the lines become a UTF-8 file; coming back, a file in one of
 * several encodings is split into lines, the separator is worked out from the header if none is
 * given, and records are found by their first value and updated. The refusal tests share one rule:
 * a file with a fault anywhere changes no record, and a failed load leaves the caller's lines as
 * they were. The dataset tests build their own records, numbered from 1 so that record n stands in
 * row n - 1, and the file tests each work in a temporary folder that is removed afterwards.
 */
#include "dbio4csv.h"

#include "errors.h"
#include "goodsdataset.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kelmo {
namespace {

namespace fs = std::filesystem;

// A table dataset as the table loader builds it: record number, a hidden status column, then the
// device fields. Records 1..count are placeholders (every device field null).
void defineTable(TMemDataset& ds, int count, bool withName = true, bool withPrice = true)
{
    // Closing and clearing first lets the same dataset object be defined anew, whatever fields it
    // had before.
    ds.Close();
    ds.ClearFields();
    ds.Tag = 4;
    ds.AddField("tbl04RecordID", TFieldType::Integer, 0).DisplayLabel = "Номер записи";
    // The status column is hidden but still takes a place among the fields. That is why the tests
    // that address cells by index find the record number at 0, the name at 2 and the price at 3,
    // while a CSV line has only three values.
    TField& status = ds.AddField("tbl04dbStatus", TFieldType::Integer, 0);
    status.DisplayLabel = "Состояние записи";
    status.Visible = false;
    if (withName)
        ds.AddField("tbl04fld0001", TFieldType::String, 160).DisplayLabel = "Название товара";
    if (withPrice) {
        TField& price = ds.AddField("tbl04fld0002", TFieldType::Integer, 4);
        price.DisplayLabel = "Цена товара";
        // These limits are what the import is tested against: 999999 is the last price accepted,
        // and the message for a refused one quotes both ends of the range.
        price.MinValue = 0;
        price.MaxValue = 999999;
    }
    test::appendPlaceholders(ds, count);
}

// Fills one existing record and leaves the cursor on it, so a test that cares about the cursor has
// to move it afterwards. A failed ASSERT_TRUE returns from this helper only; the calling test goes
// on, with the failure recorded.
void setRecord(TMemDataset& ds, int n, const std::string& name, const std::string& price)
{
    ASSERT_TRUE(ds.Locate("tbl04RecordID", std::to_string(n)));
    ds.Edit();
    ds.FieldByName("tbl04fld0001").SetAsString(name);
    ds.FieldByName("tbl04fld0002").SetAsString(price);
    ds.Post();
}

// Reads by row and not through the cursor, so checking a value never disturbs the cursor position
// a test is about to check. A null cell reads as an empty string here; where the difference
// matters the tests ask CellIsNull.
std::string fieldText(TMemDataset& ds, int n, const char* field)
{
    return ds.CellText(n - 1, ds.FieldByName(field).Index());
}

// A fresh folder for the file tests, removed with everything in it.
class TempDir {
public:
    // create_directory returns false when the folder already exists, so the loop draws another
    // number until it has made a folder of its own. The file counts in the tests below depend on
    // starting from an empty one.
    TempDir()
    {
        std::random_device random;
        do
            path_ = fs::temp_directory_path() / ("kelmo-csv-" + std::to_string(random()));
        while (!fs::create_directory(path_));
    }
    // The owner's rights are given back before the removal, because a test may leave early with
    // the folder set to read-only and its entries could then not be deleted. Both calls take an
    // error_code so that the destructor does not throw over a failed clean-up.
    ~TempDir()
    {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    // Only forms the path; nothing is created. Tests use it for files that are meant to be absent
    // as well.
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Binary mode keeps CR LF as two bytes on Windows too, which the exact comparisons need. A file
// that cannot be opened reads as an empty string, not as an error.
std::string readBytes(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held, so a loop can reuse one name for all its cases. The stream is
// flushed and closed on return, before the code under test opens the file.
void writeBytes(const std::string& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary);
    out << bytes;
}

// ---------------------------------------------------------------------------------------------
// Export and import

class CsvImport : public ::testing::Test {
protected:
    // Record 12 is the only one with values. It shows whether a refused import has touched
    // existing data, while the placeholders show whether lines before or after the fault were
    // taken.
    void SetUp() override
    {
        defineTable(ds, 20);
        setRecord(ds, 12, "Старое", "500");
        // Filling record 12 moved the cursor there, so it is put back to the first record before
        // each test.
        ds.First();
    }
    // With the default separator the importer has to detect it from the header. A test passes one
    // explicitly when its header or values should not depend on detection.
    void import(const TStringLines& lines, char separator = TDBIO4CSV::kNoSeparator)
    {
        TDBIO4CSV::importFromLines(lines, ds, separator);
    }
    TMemDataset ds;
};

// A file's lines are split at CR LF, LF and CR alike, and a quoted value that goes on in the next
// line is joined with LF: a line break inside a value comes back as LF.
std::string withLfBreaks(std::string text)
{
    // CR LF pairs must lose their CR before lone CRs are converted. In the other order "a\r\nb"
    // would become "a\n\nb", two breaks where the file gives one.
    for (size_t pos; (pos = text.find("\r\n")) != std::string::npos;)
        text.erase(pos, 1);
    for (char& c : text)
        if (c == '\r')
            c = '\n';
    return text;
}

// Sends each awkward value through the whole chain of export, save, load and import, once per
// separator. The separator is not passed to the import, so its detection is part of the chain too.
TEST(CsvExchange, HardValuesSurviveExportFileAndImport)
{
    const std::vector<std::string> names = {
        "Соль; йодированная",
        "Аква Меню \"\"Универсал\"\" 30г\"",
        "\"",
        "\"\"",
        "две\nстроки",
        "две\r\nстроки, CR LF",
        "возврат\rкаретки",
        "в конце перевод\n",
        "\"\nначало",
        "tab\tinside, comma",
        "  пробелы  ",
        "",
        "ёЁ№€",
    };
    for (char separator : {';', ',', '\t'}) {
        TMemDataset source;
        defineTable(source, int(names.size()));
        // Every second price is left empty, so filled and empty last values alternate: record 1
        // has price "0", record 2 none, record 3 "2".
        for (size_t i = 0; i < names.size(); ++i)
            setRecord(source, int(i) + 1, names[i], i % 2 ? "" : std::to_string(i));

        TStringLines lines;
        TDBIO4CSV::exportToLines(lines, source, separator);
        TempDir dir;
        const std::string file = dir.file("goods.csv");
        TDBIO4CSV::saveLinesToFile(lines, file);

        // The loaded list can be longer than the saved one. A name with a line break was one
        // element when exported, and is split into several when the file is read; the import has
        // to join them again.
        TStringLines loaded;
        TDBIO4CSV::loadLinesFromFile(loaded, file);
        TMemDataset target;
        defineTable(target, int(names.size()));
        TDBIO4CSV::importFromLines(loaded, target, TDBIO4CSV::kNoSeparator);

        for (size_t i = 0; i < names.size(); ++i) {
            const int n = int(i) + 1;
            EXPECT_EQ(fieldText(target, n, "tbl04fld0001"), withLfBreaks(names[i])) << "separator " << int(separator);
            EXPECT_EQ(fieldText(target, n, "tbl04fld0002"), i % 2 ? "" : std::to_string(i));
            // Column 2 is the name. An empty value must come back as null, and only an empty one:
            // a name that is a single quotation mark or just spaces stays a value.
            EXPECT_EQ(target.CellIsNull(n - 1, 2), names[i].empty());
        }
    }
}

// Puts the cursor on the last record beforehand, so that finding it on record 1 afterwards is the
// export's doing. The listener counts Reset notifications, which the export must not send.
TEST(CsvExchange, ExportWritesVisibleFieldsAndReturnsToTheFirstRecord)
{
    TMemDataset ds;
    defineTable(ds, 3);
    setRecord(ds, 2, "Хлеб", "4500");
    ds.FieldByName("tbl04fld0002").DisplayLabel = ""; // the header then shows the name
    ds.Last();
    int resets = 0;
    ds.AddListener([&](TMemDataset::Change change, int) { resets += change == TMemDataset::Change::Reset; });

    // The element already in the list has to survive, because the export appends to the lines it
    // is given. Loading a file, by contrast, replaces them.
    TStringLines lines = {"kept"};
    TDBIO4CSV::exportToLines(lines, ds, ';');
    // The header and the records have three values each, since the hidden status column is left
    // out. Null fields become empty values with their separators kept, so record 1 is written as
    // "1;;".
    EXPECT_EQ(lines, (TStringLines{"kept", "Номер записи;Название товара;tbl04fld0002", "1;;", "2;Хлеб;4500", "3;;"}));
    EXPECT_EQ(ds.RecNo(), 1);
    EXPECT_FALSE(ds.ControlsDisabled());
    EXPECT_EQ(resets, 0) << "an export changes no record";
}

TEST(CsvExchange, SingleColumnDatasetWritesAnEmptyValueAsTwoQuotes)
{
    // A single-record table: no record number, its first device field is the key.
    TMemDataset ds;
    // With a single column an empty value would otherwise give an empty line, and the import skips
    // empty lines. The two quotation marks keep the record visible as one value.
    ds.AddField("tbl01fld0001", TFieldType::String, 40).DisplayLabel = "Заголовок";
    ds.Open();
    ds.Append();
    ds.Post();
    TStringLines lines;
    TDBIO4CSV::exportToLines(lines, ds, ';');
    EXPECT_EQ(lines, (TStringLines{"Заголовок", "\"\""}));

    TDBIO4CSV::importFromLines(lines, ds, TDBIO4CSV::kNoSeparator); // the key "" finds the null record
    EXPECT_TRUE(ds.CellIsNull(0, 0));
}

TEST_F(CsvImport, UpdatesRecordsFoundByKeyAndLeavesTheCursorOnTheLastOne)
{
    import({"Номер записи;Название товара;Цена товара", "3;Хлеб;4500", "1;Молоко;8900"});
    EXPECT_EQ(fieldText(ds, 3, "tbl04fld0001"), "Хлеб");
    EXPECT_EQ(fieldText(ds, 3, "tbl04fld0002"), "4500");
    EXPECT_EQ(fieldText(ds, 1, "tbl04fld0001"), "Молоко");
    EXPECT_EQ(fieldText(ds, 12, "tbl04fld0001"), "Старое");
    // The line for record 1 comes after the one for record 3, so the cursor follows the order of
    // the file and not that of the records.
    EXPECT_EQ(ds.RecNo(), 1);
    EXPECT_EQ(ds.RecordCount(), 20) << "records are never inserted";
}

TEST(CsvExchange, KeyWithASeparatorAfterItNullsTheSecondField)
{
    TMemDataset ds;
    // With two visible fields "12;" is a complete line: the key and an empty name. In the
    // three-field table the same text is one value short and is refused.
    defineTable(ds, 20, true, false); // two visible fields: record number and name
    ASSERT_TRUE(ds.Locate("tbl04RecordID", "12"));
    ds.Edit();
    ds.FieldByName("tbl04fld0001").SetAsString("Старое");
    ds.Post();
    TDBIO4CSV::importFromLines({"Номер записи;Название товара", "12;"}, ds, TDBIO4CSV::kNoSeparator);
    EXPECT_TRUE(ds.CellIsNull(11, 2));
    EXPECT_EQ(ds.RecNo(), 12);
}

TEST_F(CsvImport, TabHeaderWithCommasAndSemicolonsIsReadWithTab)
{
    // Each of the three separators would split this header into three values, as it holds two
    // tabs, two commas and two semicolons. The number of values alone cannot decide, so the tab
    // has to be preferred. The labels also differ from the dataset's, and the import still takes
    // the file.
    const TStringLines lines = {"Номер, записи\tНазвание; товара\tЦена, руб; коп", "5\tСоль; йод, мелкая\t1200"};
    EXPECT_EQ(TDBIO4CSV::detectDelimiter(ds, lines), '\t');
    import(lines);
    EXPECT_EQ(fieldText(ds, 5, "tbl04fld0001"), "Соль; йод, мелкая");
    EXPECT_EQ(fieldText(ds, 5, "tbl04fld0002"), "1200");
}

TEST_F(CsvImport, CommaFileIsReadWithoutASetting)
{
    // The comma inside the quotation marks belongs to the name, so the line has three values and
    // not four.
    const TStringLines lines = {"Номер записи,Название товара,Цена товара", "7,\"Сахар, песок\",9900"};
    EXPECT_EQ(TDBIO4CSV::detectDelimiter(ds, lines), ',');
    import(lines);
    EXPECT_EQ(fieldText(ds, 7, "tbl04fld0001"), "Сахар, песок");
    EXPECT_EQ(fieldText(ds, 7, "tbl04fld0002"), "9900");
    // A header that no separator divides gives no answer, and the caller gets kNoSeparator back
    // instead of a guess.
    EXPECT_EQ(TDBIO4CSV::detectDelimiter(ds, {"only one header value"}), TDBIO4CSV::kNoSeparator);
}

TEST_F(CsvImport, HeaderOnlyChangesNothingAndMissingHeaderOrShortHeaderFail)
{
    import({"Номер записи;Название товара;Цена товара"});
    EXPECT_EQ(fieldText(ds, 12, "tbl04fld0001"), "Старое");

    // The separator is passed in, so the import gets past detection and compares the header's two
    // values with the three visible fields.
    try {
        import({"Номер записи;Название товара", "12;Новое"}, ';');
        FAIL() << "short header accepted";
    } catch (const EDBIO4CSV& e) {
        EXPECT_STREQ(e.what(), "строка 1: Не совпадает количество полей в заголовке: ожидается 3, обнаружено 2");
    }
    try {
        import({});
        FAIL() << "no header accepted";
    } catch (const EDBIO4CSV& e) {
        EXPECT_STREQ(e.what(), "Файл не содержит строки заголовка");
    }
    EXPECT_EQ(fieldText(ds, 12, "tbl04fld0001"), "Старое");
    EXPECT_EQ(ds.GetState(), TMemDataset::State::Browse);
}

// A line counts as empty when all its values are: ";" is two empty values and is skipped, not
// refused as short. Surplus values at the end are accepted while they are empty, so "4;D;4;;" with
// its five values still loads record 4.
TEST_F(CsvImport, EmptyLinesAreSkippedAlsoInTheMiddle)
{
    import({"Номер записи;Название товара;Цена товара", "1;A;1", "", ";", "3;C;3", "4;D;4;;"});
    EXPECT_EQ(fieldText(ds, 1, "tbl04fld0001"), "A");
    EXPECT_EQ(fieldText(ds, 2, "tbl04fld0001"), "");
    EXPECT_EQ(fieldText(ds, 3, "tbl04fld0001"), "C");
    EXPECT_EQ(fieldText(ds, 4, "tbl04fld0001"), "D");
    EXPECT_EQ(ds.RecNo(), 4);
}

TEST_F(CsvImport, AShortLineWithValuesIsRefusedAndNothingChanges)
{
    // A line that lost its last values (a spreadsheet that dropped trailing empty cells, a line
    // cut short) would leave its record unchanged under an import that reports success.
    // "12;" is two values: the record number and an empty name, the price missing.
    for (const auto& [last, values] : {std::pair{"2;B", 2}, std::pair{"99", 1}, std::pair{"12;", 2}}) {
        SCOPED_TRACE(last);
        try {
            import({"Номер записи;Название товара;Цена товара", "1;A;1", last});
            FAIL() << "accepted";
        } catch (const EDBIO4CSV& e) {
            EXPECT_EQ(std::string(e.what()), "строка 3: значений " + std::to_string(values) +
                                                 ", а полей в таблице 3: строка не может быть загружена целиком");
        }
        EXPECT_EQ(fieldText(ds, 1, "tbl04fld0001"), "");
        EXPECT_EQ(fieldText(ds, 12, "tbl04fld0001"), "Старое");
    }
}

TEST_F(CsvImport, ALineWithValuesPastTheHeaderIsRefused)
{
    // The values have moved: "89,90" in a comma-separated file is two values, and the price,
    // department and barcode each took their neighbour's. A header of more columns than the table
    // has fields lets the lines have them too.
    struct Case {
        TStringLines lines;
        const char* message;
    } cases[] = {
        {{"Номер записи,Название товара,Цена товара", "1,A,1", "12,Молоко,89,90"},
         "строка 3: значений 4, а в заголовке 3: значение «90» не относится ни к одному столбцу"},
        {{"Номер записи;Название товара;Цена товара", "4;D;4;extra;values"},
         "строка 2: значений 5, а в заголовке 3: значение «extra» не относится ни к одному столбцу"},
        {{"Номер записи;Название товара;Цена товара;Примечание", "12;\"Молоко \"Весёлое\"\";89;к празднику"},
         "строка 2: значений 5, а в заголовке 4: значение «к празднику» не относится ни к одному столбцу"},
    };
    // The message names the first value without a column, so "extra" is reported and not "values".
    // In the last case the inner quotation marks are not doubled: the mark before "Весёлое" closes
    // the value, the text after it becomes a value of its own, and the line has five values
    // against a header of four.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            import(c.lines);
            FAIL() << "accepted";
        } catch (const EDBIO4CSV& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(fieldText(ds, 1, "tbl04fld0001"), "");
        EXPECT_EQ(fieldText(ds, 12, "tbl04fld0002"), "500");
    }
    import({"Номер записи;Название товара;Цена товара;Примечание", "12;Молоко;89;к празднику"});
    // The fourth value now has a header column, so the line is accepted and the extra text is
    // ignored, as the table has no field for it.
    EXPECT_EQ(fieldText(ds, 12, "tbl04fld0002"), "89");
}

TEST_F(CsvImport, MissingKeyRefusesTheWholeFileAndNamesItsLine)
{
    // Any position other than the first would do here: it shows that a refused import puts the
    // cursor neither at the start nor on a record it has looked up.
    ds.SetRecNo(7);
    try {
        import({"Номер записи;Название товара;Цена товара", "1;A;1", "21;X;2", "3;C;3"});
        FAIL() << "unknown record number accepted";
    } catch (const EDBIO4CSV& e) {
        // The table ends at record 20, so 21 is the first number that cannot be found.
        EXPECT_STREQ(e.what(), "строка 3: Не удаётся найти запись для вставки");
    }
    EXPECT_EQ(fieldText(ds, 1, "tbl04fld0001"), "") << "the lines before the fault are not taken either";
    EXPECT_EQ(fieldText(ds, 3, "tbl04fld0001"), "");
    EXPECT_EQ(ds.GetState(), TMemDataset::State::Browse);
    EXPECT_EQ(ds.RecNo(), 7) << "the cursor stays where it was";
}

TEST_F(CsvImport, RejectedValueRefusesTheWholeFile)
{
    struct Case {
        std::string price;
        std::string message;
    };
    // The first price is one above the field's maximum of 999999. The second contains a comma,
    // which stays inside the value because the separator is given as a semicolon, so it reaches
    // the integer check whole.
    const std::vector<Case> cases = {
        {"1000000", "строка 3: Значение 1000000 поля «Цена товара» вне допустимого диапазона 0 - 999999"},
        {"12,50", "строка 3: Значение «12,50» поля «Цена товара» не является целым числом"},
    };
    for (const Case& c : cases) {
        try {
            import({"Номер записи;Название товара;Цена товара", "1;A;1", "12;Новое;" + c.price, "3;C;3"}, ';');
            // A bad value raises EConvertError and not EDBIO4CSV, but the message still starts
            // with the line of the file.
            FAIL() << "accepted " << c.price;
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // Browse state means that no edit was left open on the record whose value was refused.
        EXPECT_EQ(ds.GetState(), TMemDataset::State::Browse);
        EXPECT_EQ(fieldText(ds, 1, "tbl04fld0001"), "");
        EXPECT_EQ(fieldText(ds, 12, "tbl04fld0001"), "Старое") << "the name of the rejected line is not kept";
        EXPECT_EQ(fieldText(ds, 12, "tbl04fld0002"), "500");
        EXPECT_EQ(fieldText(ds, 3, "tbl04fld0001"), "");
    }
}

// Covers both sides of the joining rule: a quoted value that ends in a later line and completes
// the record is accepted, and an opening mark that swallows other records is refused at the line
// where it stands.
TEST_F(CsvImport, QuotedValueGoesOnInTheNextLinesOnlyWhenItClosesThereIntoAWholeRecord)
{
    import({"Номер записи;Название товара;Цена товара", "1;\"первая", "вторая;строка\";100", "2;B;2", "3;\"x", "",
            "y\"\"", "z\";3"});
    EXPECT_EQ(fieldText(ds, 1, "tbl04fld0001"), "первая\nвторая;строка");
    EXPECT_EQ(fieldText(ds, 1, "tbl04fld0002"), "100");
    EXPECT_EQ(fieldText(ds, 2, "tbl04fld0001"), "B");
    // The empty line between the marks is part of the value, so it gives a second LF and is not
    // skipped as it would be between records. The doubled mark after "y" becomes a single one.
    EXPECT_EQ(fieldText(ds, 3, "tbl04fld0001"), "x\n\ny\"\nz");
    EXPECT_EQ(fieldText(ds, 3, "tbl04fld0002"), "3");

    // A quotation mark that is never closed, or that joins lines into a record of another number of
    // values than the header's (here the header's four: the extra one is accepted on one line),
    // refuses the file at the line where it opened.
    struct Case {
        TStringLines lines;
        const char* message;
        char separator = TDBIO4CSV::kNoSeparator;
    } cases[] = {
        {{"Номер записи;Название товара;Цена товара", "5;E;5", "4;Имя;\"1", "6;F;6"},
         "строка 3: кавычка, открытая в этой строке, не закрыта до конца файла"},
        {{"Номер записи;Название товара;Цена товара;Примечание", "5;E;5;", "4;Имя;\"1", "6;F;6", "7;\"G\";7;"},
         "строка 3: кавычка, открытая в этой строке, закрывается только в строке 5, и в записи из этих строк 6 "
         "значений вместо 4"},
        {{"\"Номер записи;Название товара;Цена товара", "5;E;5\""},
         "строка 1: кавычка, открытая в заголовке, закрывается только в строке 2",
         ';'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            import(c.lines, c.separator);
            FAIL() << "accepted";
        } catch (const EDBIO4CSV& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(fieldText(ds, 4, "tbl04fld0001"), "");
        // The line for record 5 is correct and comes before the faulty one, yet it must not be
        // applied either.
        EXPECT_EQ(fieldText(ds, 5, "tbl04fld0001"), "");
    }
}

TEST(CsvExchange, ARecordNamedAgainTakesItsLastLineWhole)
{
    // Texts without a length limit, so that a long file of rebuilt values (doubled quotation marks,
    // a value spanning lines) gives up megabytes of earlier values along the way.
    TMemDataset ds;
    ds.AddField("tbl04RecordID", TFieldType::Integer, 0).DisplayLabel = "Номер записи";
    ds.AddField("tbl04dbStatus", TFieldType::Integer, 0).Visible = false;
    ds.AddField("tbl04fld0001", TFieldType::String, 0).DisplayLabel = "Название";
    ds.AddField("tbl04fld0002", TFieldType::String, 0).DisplayLabel = "Примечание";
    test::appendPlaceholders(ds, 4);
    // Column indexes, with the hidden status column at 1 counted in.
    const int name = 2, note = 3;

    TStringLines lines = {"Номер записи;Название;Примечание", "3;\"на двух", "строках\";\"с \"\"кавычками\"\"\""};
    std::string expected[3];
    // Odd and even lines go to records 1 and 2 in turn, so each record is named 4000 times and
    // only its last line may remain: 7998 for record 1 and 7999 for record 2.
    for (int k = 0; k < 8000; ++k) {
        const int record = k % 2 + 1;
        // Short and long by turns: a longer value cannot take the place of the one before.
        const std::string text = std::string(k % 4 < 2 ? 10 : 400, char('a' + k % 26)) + "\"" + std::to_string(k);
        // The text holds exactly one quotation mark, and the line is put together around it with
        // the mark doubled. For k = 0 the line is 1;"aaaaaaaaaa""0";0 and the value expected back
        // is aaaaaaaaaa"0.
        lines.push_back(std::to_string(record) + ";\"" + text.substr(0, text.find('"')) + "\"\"" +
                        text.substr(text.find('"') + 1) + "\";" + std::to_string(k));
        expected[record] = text;
    }
    lines.push_back("4;;");
    TDBIO4CSV::importFromLines(lines, ds, TDBIO4CSV::kNoSeparator);
    EXPECT_EQ(ds.CellText(0, name), expected[1]);
    EXPECT_EQ(ds.CellText(0, note), "7998");
    EXPECT_EQ(ds.CellText(1, name), expected[2]);
    EXPECT_EQ(ds.CellText(1, note), "7999");
    EXPECT_EQ(ds.CellText(2, name), "на двух\nстроках");
    EXPECT_EQ(ds.CellText(2, note), "с \"кавычками\"");
    EXPECT_TRUE(ds.CellIsNull(3, name));
    // The records are first named in the order 3, 1, 2, 4, so the cursor ends on 4.
    EXPECT_EQ(ds.RecNo(), 4);

    // Named again, a record takes the later line whole. The records are written in the order they
    // were first named: the cursor ends on record 1.
    TDBIO4CSV::importFromLines({"Номер записи;Название;Примечание", "4;Соль;", "1;Чай;", "4;;йод"}, ds,
                               TDBIO4CSV::kNoSeparator);
    // The name from the earlier line must be gone. Taking the last line whole means that its empty
    // value clears the field; the two lines are not merged.
    EXPECT_TRUE(ds.CellIsNull(3, name));
    EXPECT_EQ(ds.CellText(3, note), "йод");
    EXPECT_EQ(ds.CellText(0, name), "Чай");
    EXPECT_EQ(ds.RecNo(), 1);
}

TEST(CsvFiles, SplitLinesAtAnyLineEnd)
{
    // CR LF counts as one break, and a break at the end of the text does not add an empty last
    // line. An empty line in the middle is kept, since it may belong to a quoted value.
    EXPECT_EQ(TDBIO4CSV::splitLines("a\r\nb\nc\rd\r\n"), (TStringLines{"a", "b", "c", "d"}));
    EXPECT_EQ(TDBIO4CSV::splitLines("a\r\n\r\nb"), (TStringLines{"a", "", "b"}));
    EXPECT_EQ(TDBIO4CSV::splitLines(""), TStringLines{});
}

// ---------------------------------------------------------------------------------------------
// Files

TEST(CsvFiles, WrittenFileIsUtf8WithBomAndCrLfAfterEveryLine)
{
    TempDir dir;
    const std::string file = dir.file("table.csv");
    TDBIO4CSV::saveLinesToFile({"Номер записи;Название", "1;Хлеб", ""}, file);
    // The empty last line gets its CR LF as well, so the number of breaks in the file equals the
    // number of lines.
    EXPECT_EQ(readBytes(file), "\xEF\xBB\xBFНомер записи;Название\r\n1;Хлеб\r\n\r\n");
}

TEST(CsvFiles, GoodsTemplateBytesAreExact)
{
    TempDir dir;
    const std::string file = dir.file("template.csv");
    TDBIO4CSV::saveLinesToFile(TDBIO4CSV::goodsTemplateLines(';'), file);
    // The first name contains five quotation marks. Each is doubled and one more pair encloses the
    // value, which makes twelve in the file. The barcode is empty in all three rows, so they end
    // with a separator.
    EXPECT_EQ(readBytes(file), "\xEF\xBB\xBF"
                               "Номер записи;Название товара;Цена товара;Номер отдела;Штрих-код\r\n"
                               "1001;\"Аква Меню \"\"\"\"Универсал\"\"\"\" 30г\"\"\";3140;1;\r\n"
                               "1002;Pampers Pants 6;201900;2;\r\n"
                               "1003;Гель Adidas Adipure;18900;3;\r\n");

    // Read back, the first name is the raw value with its five quotation marks.
    TStringLines lines;
    TDBIO4CSV::loadLinesFromFile(lines, file);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(TDBIO4CSV::newRowList(lines[1], ';').Values,
              (std::vector<std::string>{"1001", "Аква Меню \"\"Универсал\"\" 30г\"", "3140", "1", ""}));
}

// Takes the array by reference to learn its full length. Building a string from a plain pointer
// would stop at the first zero byte, and UTF-16 text has one in every ASCII character. N - 1
// leaves out the terminator that the literal adds.
template <size_t N>
std::string bytesOf(const char (&bytes)[N])
{
    return std::string(bytes, N - 1);
}

// "Ном<TAB>Им", CR LF, "1<TAB>", U+1F600 as a surrogate pair, a lone high surrogate, "x", CR LF.
const char kUtf16Le[] = "\xFF\xFE"
                        "\x1D\x04\x3E\x04\x3C\x04\x09\x00\x18\x04\x3C\x04\x0D\x00\x0A\x00"
                        "1\x00\x09\x00"
                        "\x3D\xD8\x00\xDE"
                        "\x00\xD8"
                        "x\x00\x0D\x00\x0A\x00";
// "Н;", LF, "2".
const char kUtf16Be[] = "\xFE\xFF\x04\x1D\x00;\x00\x0A\x00\x32";

TEST(CsvFiles, ReadsEveryEncodingAndLineEndIntoUtf8Lines)
{
    struct Case {
        const char* title;
        std::string bytes;
        TStringLines lines;
    };
    // A surrogate pair becomes one four-byte UTF-8 character, and a lone surrogate becomes U+FFFD,
    // the bytes EF BF BD. A file with only a byte-order mark has no lines, the same as an empty
    // file.
    const std::vector<Case> cases = {
        {"utf-8 with bom", "\xEF\xBB\xBFНомер;Имя\r\n1;Хлеб\r\n", {"Номер;Имя", "1;Хлеб"}},
        {"utf-8 without bom, no final break", "Номер;Имя\n1;Хлеб", {"Номер;Имя", "1;Хлеб"}},
        {"ascii, mixed breaks, empty line kept", "a\r\nb\nc\rd\r\n\r\ne\r", {"a", "b", "c", "d", "", "e"}},
        {"windows-1251",
         "\xCD\xEE\xEC\xE5\xF0;\xC8\xEC\xFF\r\n1;\xD5\xEB\xE5\xE1 \xB9\xB8\r\n",
         {"Номер;Имя", "1;Хлеб №ё"}},
        {"utf-16 le with tab, a surrogate pair and a lone surrogate",
         bytesOf(kUtf16Le),
         {"Ном\tИм", "1\t\xF0\x9F\x98\x80\xEF\xBF\xBDx"}},
        {"utf-16 be", bytesOf(kUtf16Be), {"Н;", "2"}},
        {"bom only", "\xEF\xBB\xBF", {}},
        {"empty file", "", {}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string file = dir.file("in.csv");
        writeBytes(file, c.bytes);
        // The old element must disappear even when the file has no lines at all.
        TStringLines lines = {"replaced"};
        TDBIO4CSV::loadLinesFromFile(lines, file);
        EXPECT_EQ(lines, c.lines) << c.title;
    }
}

// A file without a byte-order mark that is not UTF-8 throughout is Windows-1251, unless it was
// plainly meant as UTF-8: then its stray byte is refused, naming the line and the text before it.
TEST(CsvFiles, AStrayByteInAUtf8FileIsRefusedAndAWindows1251FileIsTaken)
{
    // Windows-1251 with «», —, №, ё: "О»" (CE BB) and "Пё" (CF B8) happen to be UTF-8 characters,
    // every other letter is a stray byte.
    const std::string cp1251 = "\xCD\xEE\xEC\xE5\xF0;\xC8\xEC\xFF\r\n"
                               "1;\xAB\xCC\xCE\xCB\xCE\xCA\xCE\xBB \x97 \xB9 5, \xCF\xB8\xF2\xF0\r\n";
    const std::string utf8 = "Номер;Имя\r\n1;Молоко «Простоквашино»\r\n2;Кефир 2,5\xB0 жирности\r\n3;Хлеб\r\n";
    struct Case {
        const char* title;
        std::string bytes;
        TStringLines lines;  // taken
        std::string message; // or refused with this message
    };
    // In the third case 0xD0 would begin a two-byte character, but a line feed follows in place of
    // the second byte. With nothing before it on the line, the message speaks of the line's start
    // and quotes no text.
    const std::vector<Case> cases = {
        {"windows-1251", cp1251, {"Номер;Имя", "1;«МОЛОКО» — № 5, Пётр"}, ""},
        {"utf-8 with a stray byte",
         utf8,
         {},
         "Файл «FILE» в кодировке UTF-8 испорчен: строка 3: байт 0xB0 после «2;Кефир 2,5» не является частью символа "
         "UTF-8 (сохраните файл в UTF-8 заново)"},
        {"utf-8 with its mark and a stray byte at a line's start",
         "\xEF\xBB\xBFНомер;Имя\n\xD0\n",
         {},
         "Файл «FILE» в кодировке UTF-8 испорчен: строка 2: байт 0xD0 в начале строки не является частью символа "
         "UTF-8 (сохраните файл в UTF-8 заново)"},
        // Nothing else says UTF-8 here: the one byte is Windows-1251's degree sign.
        {"ascii with one high byte", "a;b\r\n1;40\xB0\r\n", {"a;b", "1;40°"}, ""},
    };
    TempDir dir;
    const std::string file = dir.file("goods.csv");
    for (const Case& c : cases) {
        writeBytes(file, c.bytes);
        TStringLines lines = {"kept"};
        // An empty message marks a case that must load; the others must throw.
        if (c.message.empty()) {
            TDBIO4CSV::loadLinesFromFile(lines, file);
            EXPECT_EQ(lines, c.lines) << c.title;
            continue;
        }
        try {
            TDBIO4CSV::loadLinesFromFile(lines, file);
            ADD_FAILURE() << c.title << ": taken";
        } catch (const EDBIO4CSV& e) {
            std::string expected = c.message;
            // The temporary path is known only at run time, so the expected text carries the word
            // FILE in its place.
            expected.replace(expected.find("FILE"), 4, file);
            EXPECT_EQ(e.what(), expected) << c.title;
        }
        EXPECT_EQ(lines, TStringLines{"kept"}) << c.title;
    }
}

TEST(CsvFiles, TabSeparatedUnicodeTextFromASpreadsheetImports)
{
    // What a spreadsheet saves as "Unicode text": UTF-16 LE with a BOM, TAB between values.
    std::u16string text = u"Номер записи\tНазвание товара\tЦена товара\r\n9\tЧай \"Лист\"\t15000\r\n";
    std::string bytes = "\xFF\xFE";
    // Writes the low byte of each unit first, as the FF FE mark announces.
    for (char16_t c : text) {
        bytes += char(c & 0xFF);
        bytes += char(c >> 8);
    }
    TempDir dir;
    writeBytes(dir.file("unicode.txt"), bytes);
    TStringLines lines;
    TDBIO4CSV::loadLinesFromFile(lines, dir.file("unicode.txt"));
    TMemDataset ds;
    defineTable(ds, 10);
    TDBIO4CSV::importFromLines(lines, ds, TDBIO4CSV::kNoSeparator);
    // The quotation marks stand inside a value that does not begin with one, so they are ordinary
    // characters and stay.
    EXPECT_EQ(fieldText(ds, 9, "tbl04fld0001"), "Чай \"Лист\"");
    EXPECT_EQ(fieldText(ds, 9, "tbl04fld0002"), "15000");
}

TEST(CsvFiles, MissingFileRaisesAFileErrorAndKeepsTheLines)
{
    TempDir dir;
    const std::string file = dir.file("нет такого.csv");
    TStringLines lines = {"kept"};
    try {
        TDBIO4CSV::loadLinesFromFile(lines, file);
        FAIL() << "no error";
    } catch (const EFileError& e) {
        const std::string expected = "Не удаётся открыть файл «" + file + "»: ";
        // Only the beginning is compared, as the rest is the system's own reason and differs
        // between systems and locales.
        EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
        EXPECT_GT(std::string(e.what()).size(), expected.size()) << "the system's reason follows";
    }
    EXPECT_EQ(lines, TStringLines{"kept"});
}

TEST(CsvFiles, SaveReplacesAnExistingFileAndLeavesNoTemporaryFile)
{
    TempDir dir;
    const std::string file = dir.file("table.csv");
    // The old content is longer than the new, so a save that wrote over it without cutting the
    // rest off would leave a tail and fail the comparison.
    writeBytes(file, "old content that is longer than the new one");
    TDBIO4CSV::saveLinesToFile({"new"}, file);
    EXPECT_EQ(readBytes(file), "\xEF\xBB\xBFnew\r\n");
    // One entry in the folder means that the target is there and nothing else was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(CsvFiles, FailedReplaceRemovesTheTemporaryFile)
{
    // The target name is taken by a folder: the complete temporary file cannot replace it.
    TempDir dir;
    const std::string target = dir.file("table.csv");
    fs::create_directory(target);
    writeBytes(dir.file("table.csv/inside"), "x");
    try {
        TDBIO4CSV::saveLinesToFile({"new"}, target);
        FAIL() << "no error";
    } catch (const EFileError& e) {
        const std::string expected = "Не удаётся записать файл «" + target + "»: ";
        EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
    }
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(readBytes(dir.file("table.csv/inside")), "x");
    // The iterator does not go into subfolders, so the folder that holds the target's name counts
    // as the one entry and the file inside it is not counted.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "the temporary file is removed";
}

#ifndef _WIN32
TEST(CsvFiles, FolderNotWritableLeavesTheOldFileIntact)
{
    // Permission bits do not stop root, so the save would succeed and the test would fail for no
    // fault of the code.
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into any folder";
    TempDir dir;
    const std::string file = dir.file("table.csv");
    writeBytes(file, "old");
    // Without the write right no new file can be created in the folder, although the old one could
    // still be opened for writing. The save must fail at its temporary file and not fall back to
    // writing over the target.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(TDBIO4CSV::saveLinesToFile({"new"}, file), EFileError);
    fs::permissions(dir.path(), fs::perms::owner_all);
    EXPECT_EQ(readBytes(file), "old");
}

TEST(CsvFiles, TemporaryFileThatCannotBeCreatedLeavesTheOldFileIntact)
{
    // Works also for root: a target name so long that no longer name fits beside it.
    TempDir dir;
    // The name is 254 bytes long, one below the 255 that common file systems allow, so the target
    // itself can be created while a temporary name with a longer ending cannot.
    const std::string file = dir.file(std::string(250, 'a') + ".csv");
    writeBytes(file, "old");
    EXPECT_THROW(TDBIO4CSV::saveLinesToFile({"new"}, file), EFileError);
    EXPECT_EQ(readBytes(file), "old");
}
#endif

} // namespace
} // namespace kelmo
