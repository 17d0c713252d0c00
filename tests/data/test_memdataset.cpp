/*
 * Checks the in-memory dataset through its public calls, from opening and editing to lookup and
 * notification. Most tests follow one path: columns are defined while the dataset is closed, Open
 * makes it usable, Append or Edit starts a pending record, and Post stores it or Cancel drops it.
 * Two helpers build a small goods table and add records, so the tests can address its fields by
 * position. Text conversion is driven by a table of cases, and the number lookup is compared with
 * a plain search over thousands of random changes.
 */
#include "memdataset.h"

#include "errors.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kelmo {
namespace {

// A goods-like table: record number, name, price (0..999999), all visible.
void defineGoods(TMemDataset& ds)
{
    // Columns can't be added while a dataset is open, so it is closed and stripped first. That
    // lets the helper take a dataset in either state.
    ds.Close();
    ds.ClearFields();
    TField& id = ds.AddField("tbl04RecordID", TFieldType::Integer, 0);
    id.DisplayLabel = "Номер записи";
    TField& name = ds.AddField("tbl04fld0001", TFieldType::String, 160);
    name.DisplayLabel = "Название товара";
    name.Tag = 1;
    TField& price = ds.AddField("tbl04fld0002", TFieldType::Integer, 4);
    price.DisplayLabel = "Цена товара";
    price.Tag = 2;
    // These limits matter to the tests: 1000000 is refused as one too many. Setting both to 0
    // would lift the column's limits instead of allowing only zero.
    price.MinValue = 0;
    price.MaxValue = 999999;
}

// Fields are addressed by position, so this depends on the column order set up in defineGoods. The
// price goes in as text and passes the same conversion checks as typed input; on a bad price the
// exception leaves before Post and the record is not stored.
void addRecord(TMemDataset& ds, int id, const std::string& name, const std::string& price)
{
    ds.Append();
    ds.Field(0).SetAsInteger(id);
    ds.Field(1).SetAsString(name);
    ds.Field(2).SetAsString(price);
    ds.Post();
}

// GoogleTest builds a new fixture object for each test, so each one starts with an open goods
// table holding no records, and record counts begin at 0.
class MemDatasetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        defineGoods(ds);
        ds.Open();
    }
    TMemDataset ds;
};

TEST_F(MemDatasetTest, AppendPostStoresAtEndAndCancelDropsTheNewRecord)
{
    addRecord(ds, 1, "Хлеб", "4500");
    ds.Append();
    EXPECT_EQ(ds.GetState(), TMemDataset::State::Insert);
    EXPECT_TRUE(ds.Field(1).IsNull()); // a new record starts with every field null
    ds.Field(0).SetAsInteger(2);
    ds.Field(1).SetAsString("Молоко");
    EXPECT_EQ(ds.RecordCount(), 1); // not stored before Post
    ds.Post();
    EXPECT_EQ(ds.GetState(), TMemDataset::State::Browse);
    ASSERT_EQ(ds.RecordCount(), 2);
    EXPECT_EQ(ds.RecNo(), 2); // the posted record is current
    EXPECT_EQ(ds.Field(1).AsString(), "Молоко");
    EXPECT_TRUE(ds.Field(2).IsNull());

    ds.Append();
    ds.Field(0).SetAsInteger(3);
    // Cancel returns to the record that was current before Append, here number 2, and not to the
    // first record.
    ds.Cancel();
    EXPECT_EQ(ds.RecordCount(), 2);
    EXPECT_EQ(ds.RecNo(), 2);
    EXPECT_EQ(ds.Field(0).AsInteger(), 2);
}

TEST_F(MemDatasetTest, EditCancelKeepsOldValuesAndEditPostStoresNewOnes)
{
    addRecord(ds, 1, "Хлеб", "4500");
    addRecord(ds, 2, "Молоко", "8900");
    // Adding a record makes it current, so the cursor stands on record 2 here and has to be moved
    // back before the edit.
    ds.First();
    ds.Edit();
    ds.Field(1).SetAsString("Батон");
    // Clearing is part of the pending edit too: after Cancel the price reads 4500 again, not null.
    ds.Field(2).Clear();
    EXPECT_EQ(ds.Field(1).AsString(), "Батон"); // reads during the edit see the edit
    EXPECT_EQ(ds.CellText(0, 1), "Хлеб");       // the stored record is untouched until Post
    ds.Cancel();
    EXPECT_EQ(ds.Field(1).AsString(), "Хлеб");
    EXPECT_EQ(ds.Field(2).AsInteger(), 4500);

    ds.Edit();
    ds.Field(1).SetAsString("Батон");
    ds.Post();
    // CellText counts rows from 0 while RecNo counts from 1, so row 0 here and RecNo 1 below are
    // the same record.
    EXPECT_EQ(ds.CellText(0, 1), "Батон");
    EXPECT_EQ(ds.CellText(1, 1), "Молоко");
    EXPECT_EQ(ds.RecNo(), 1);
}

TEST_F(MemDatasetTest, EditWhileEditingContinuesAndAppendOrMovingStoresThePendingRecord)
{
    addRecord(ds, 1, "Хлеб", "4500");
    ds.Edit();
    ds.Field(1).SetAsString("Батон");
    ds.Edit(); // already editing: the edit goes on
    EXPECT_EQ(ds.Field(1).AsString(), "Батон");

    ds.Append(); // the pending edit is posted first
    EXPECT_EQ(ds.CellText(0, 1), "Батон");
    ds.Field(0).SetAsInteger(2);
    ds.First(); // moving the cursor posts the appended record
    EXPECT_EQ(ds.GetState(), TMemDataset::State::Browse);
    EXPECT_EQ(ds.RecordCount(), 2);
    // An integer cell is read back as its decimal text. Only the number was set in this record;
    // its name and price were posted as null.
    EXPECT_EQ(ds.CellText(1, 0), "2");
}

// Uses no fixture, because the first half needs a dataset that has columns but is still closed.
TEST(MemDataset, ClosedOrEmptyDatasetRefusesEditsAndReadsNull)
{
    TMemDataset ds;
    // The name is quoted in the error text checked below.
    ds.Name = "mdUser";
    defineGoods(ds);
    try {
        ds.Append();
        FAIL() << "Append on a closed dataset";
    } catch (const EKelmoError& e) {
        EXPECT_STREQ(e.what(), "Набор данных «mdUser» не открыт");
    }
    EXPECT_THROW(ds.Edit(), EKelmoError);
    EXPECT_THROW(ds.Post(), EKelmoError);
    EXPECT_THROW(ds.Field(1).SetAsString("x"), EKelmoError);
    EXPECT_TRUE(ds.Field(1).IsNull());

    ds.Open();
    EXPECT_THROW(ds.AddField("x", TFieldType::Integer, 4), EKelmoError) << "no structure change while open";
    // Open but empty: there is no current record, so Eof holds at once. Reads give null, an empty
    // text or 0 without throwing, while writes and Edit throw.
    EXPECT_TRUE(ds.Eof());
    EXPECT_TRUE(ds.Field(1).IsNull());
    EXPECT_EQ(ds.Field(1).AsString(), "");
    EXPECT_EQ(ds.Field(2).AsInteger(), 0);
    EXPECT_THROW(ds.Field(1).SetAsString("x"), EKelmoError);
    EXPECT_THROW(ds.Edit(), EKelmoError);
    EXPECT_THROW(ds.Post(), EKelmoError) << "Post outside an edit";
    ds.Cancel(); // harmless outside an edit

    addRecord(ds, 1, "Хлеб", "4500");
    EXPECT_THROW(ds.Field(1).SetAsString("x"), EKelmoError) << "writing needs Edit or Append";
    // With a single record, Next steps off it and leaves no current record. Last differs: it stays
    // on the final record, with Eof false.
    ds.Next(); // past the last record: no current record
    EXPECT_TRUE(ds.Eof());
    EXPECT_TRUE(ds.Field(1).IsNull());
    EXPECT_THROW(ds.Edit(), EKelmoError);
}

// One row of the conversion table. The null flag and the stored text count only when the message
// is empty; in failing cases they are not looked at.
struct TextCase {
    const char* title;
    TFieldType type;
    // Wider than the 32-bit values the field holds, so that a case can set limits beyond that
    // range, such as 4294967295.
    int64_t min, max;
    std::string label; // "" -> messages name the field by its name
    std::string text;
    bool null;
    std::string stored;  // AsString() after a successful assignment
    std::string message; // EConvertError text, or "" when the assignment succeeds
};

// Test names show the case's title, not its bytes.
void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << c.title;
}

class TextAssignment : public ::testing::TestWithParam<TextCase> {};

// Runs each case twice against the same field: first through CheckString, which must leave the
// value alone, then through SetAsString. Both must accept the same texts and give the same error
// message.
TEST_P(TextAssignment, FollowsTheFieldRules)
{
    const TextCase& c = GetParam();
    TMemDataset ds;
    // A number of four bytes; a text of 40 characters.
    TField& f = ds.AddField("tbl04fld0003", c.type, c.type == TFieldType::String ? 160 : 4);
    // The reference from AddField is kept and used after Open and Append, so the field object has
    // to stay in place through both.
    f.DisplayLabel = c.label;
    f.MinValue = c.min;
    f.MaxValue = c.max;
    ds.Open();
    ds.Append();
    // The limits of every case must admit 7. A new case with a range of 10 to 20, say, would throw
    // here, before its own text is tried.
    f.SetAsString("7"); // an earlier value, to see that an empty text clears it and an error keeps it
    // The checks alone judge the text the same way and change nothing.
    if (c.message.empty()) {
        const int32_t integer = f.CheckString(c.text);
        // Null and string cases have no number in the table to compare with, so the returned
        // integer is checked only for the others.
        if (c.type == TFieldType::Integer && !c.null) {
            EXPECT_EQ(std::to_string(integer), c.stored);
        }
    } else {
        try {
            f.CheckString(c.text);
            // Unlike FAIL, this does not leave the test, so the assignment below is still tried.
            ADD_FAILURE() << "the checks take " << c.text;
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_EQ(f.AsString(), "7");
    if (c.message.empty()) {
        f.SetAsString(c.text);
        EXPECT_EQ(f.IsNull(), c.null);
        EXPECT_EQ(f.AsString(), c.stored);
    } else {
        try {
            f.SetAsString(c.text);
            FAIL() << "no error for " << c.text;
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(f.AsString(), "7");
    }
}

// The range named in messages when the column sets no limits of its own.
const std::string kInt32Range = "-2147483648 - 2147483647";

// The range applied is the overlap of the column's limits and the 32-bit range. Limits 0 and 0
// leave only the latter; limits 0 to 4294967295 shrink to 0 - 2147483647, so 3000000000 is refused
// though the column would allow it. Digits too long even for 64 bits are still reported as out of
// range, with the text as typed, and not as a non-integer. Titles become part of the test names,
// so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextAssignment,
    ::testing::Values(
        TextCase{"EmptyIsNull", TFieldType::Integer, 0, 100, "Цена", "", true, "", ""},
        TextCase{"EmptyStringIsNull", TFieldType::String, 0, 0, "Имя", "", true, "", ""},
        TextCase{"InRange", TFieldType::Integer, 0, 100, "Цена", "100", false, "100", ""},
        TextCase{"PlusSign", TFieldType::Integer, 0, 100, "Цена", "+5", false, "5", ""},
        TextCase{"BelowMin", TFieldType::Integer, 0, 100, "Цена", "-1", false, "",
                 "Значение -1 поля «Цена» вне допустимого диапазона 0 - 100"},
        TextCase{"AboveMax", TFieldType::Integer, 1, 16, "Отдел", "17", false, "",
                 "Значение 17 поля «Отдел» вне допустимого диапазона 1 - 16"},
        TextCase{"ZeroZeroIsNoLimit", TFieldType::Integer, 0, 0, "Сумма", "-2147483648", false, "-2147483648", ""},
        TextCase{"ZeroZeroStillInt32", TFieldType::Integer, 0, 0, "Сумма", "2147483648", false, "",
                 "Значение 2147483648 поля «Сумма» вне допустимого диапазона " + kInt32Range},
        TextCase{"LimitsWiderThanInt32", TFieldType::Integer, 0, 4294967295LL, "Сумма", "3000000000", false, "",
                 "Значение 3000000000 поля «Сумма» вне допустимого диапазона 0 - 2147483647"},
        TextCase{"BeyondInt64", TFieldType::Integer, 0, 0, "Сумма", "99999999999999999999", false, "",
                 "Значение 99999999999999999999 поля «Сумма» вне допустимого диапазона " + kInt32Range},
        TextCase{"EighteenDigits", TFieldType::Integer, 0, 0, "Сумма", "-999999999999999999", false, "",
                 "Значение -999999999999999999 поля «Сумма» вне допустимого диапазона " + kInt32Range},
        TextCase{"NineteenDigitsOfLeadingZeros", TFieldType::Integer, 0, 100, "Цена", "+0000000000000000042", false,
                 "42", ""},
        TextCase{"NegativeZero", TFieldType::Integer, 0, 100, "Цена", "-0", false, "0", ""},
        TextCase{"Letters", TFieldType::Integer, 0, 0, "Цена", "12a", false, "",
                 "Значение «12a» поля «Цена» не является целым числом"},
        TextCase{"Fraction", TFieldType::Integer, 0, 0, "Цена", "1.5", false, "",
                 "Значение «1.5» поля «Цена» не является целым числом"},
        TextCase{"LeadingSpace", TFieldType::Integer, 0, 0, "Цена", " 12", false, "",
                 "Значение « 12» поля «Цена» не является целым числом"},
        TextCase{"SignOnly", TFieldType::Integer, 0, 0, "", "-", false, "",
                 "Значение «-» поля «tbl04fld0003» не является целым числом"},
        TextCase{"StringTakesAnyText", TFieldType::String, 0, 0, "Имя", " \"a;b\"\r\n ", false, " \"a;b\"\r\n ", ""}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.title); });

TEST_F(MemDatasetTest, SetAsIntegerChecksLimitsAndAssignCopiesAsStored)
{
    addRecord(ds, 1, "Хлеб", "4500");
    ds.Edit();
    // The refused value does not end the edit: the next assignment and Post still work.
    EXPECT_THROW(ds.Field(2).SetAsInteger(1000000), EConvertError);
    ds.Field(1).SetAsInteger(42); // a string field takes the number's text
    EXPECT_EQ(ds.Field(1).AsString(), "42");
    ds.Post();

    // A copy keeps a value the register holds outside the column's limits.
    TMemDataset copy;
    // The structure is copied before the limits are lifted below, so the copy keeps 0 to 999999.
    // SetAsInteger(-3) would throw there, and only Assign can carry the value over.
    copy.CopyStructure(ds);
    copy.Open();
    ds.Edit();
    // Limits, unlike the set of columns, may be changed while the dataset is open and being
    // edited.
    ds.Field(2).MinValue = ds.Field(2).MaxValue = 0;
    ds.Field(2).SetAsInteger(-3);
    ds.Post();
    copy.Append();
    for (int i = 0; i < ds.FieldCount(); ++i)
        copy.Field(i).Assign(ds.Field(i));
    copy.Post();
    EXPECT_EQ(copy.Field(2).AsInteger(), -3);
    EXPECT_EQ(copy.Field(1).AsString(), "42");
}

TEST_F(MemDatasetTest, CopyStructureCopiesColumnsWithoutRecords)
{
    // Moves one column away from the visible state, so a copy that merely kept the default would
    // fail the comparison.
    ds.Field(1).Visible = false;
    addRecord(ds, 1, "Хлеб", "4500");
    // The target starts open, with a column and a record of its own. CopyStructure has to close it
    // and replace the old column, not add to it.
    TMemDataset target;
    target.AddField("old", TFieldType::String, 4);
    target.Open();
    target.Append();
    target.Post();

    target.CopyStructure(ds);
    EXPECT_FALSE(target.Active());
    target.Open();
    EXPECT_EQ(target.RecordCount(), 0);
    ASSERT_EQ(target.FieldCount(), 3);
    EXPECT_EQ(target.FindField("old"), nullptr);
    for (int i = 0; i < 3; ++i) {
        const TField& s = ds.Field(i);
        const TField& t = target.Field(i);
        EXPECT_EQ(t.FieldName(), s.FieldName());
        EXPECT_EQ(t.DataType(), s.DataType());
        EXPECT_EQ(t.Size(), s.Size());
        EXPECT_EQ(t.DisplayLabel, s.DisplayLabel);
        EXPECT_EQ(t.Visible, s.Visible);
        EXPECT_EQ(t.Tag, s.Tag);
        EXPECT_EQ(t.MinValue, s.MinValue);
        EXPECT_EQ(t.MaxValue, s.MaxValue);
    }
}

TEST_F(MemDatasetTest, NavigationAndCellAccessLeaveTheCursorWhereExpected)
{
    for (int i = 1; i <= 3; ++i)
        addRecord(ds, i, "n" + std::to_string(i), std::to_string(i * 10));
    std::vector<int> seen;
    // The Next after record 3 is what sets Eof and ends the loop.
    for (ds.First(); !ds.Eof(); ds.Next())
        seen.push_back(ds.Field(0).AsInteger());
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    ds.Last();
    EXPECT_FALSE(ds.Eof());
    EXPECT_EQ(ds.RecNo(), 3);
    // From record 3 the first two calls reach 2 and then 1. The third has nowhere to go: it sets
    // Bof and stays on record 1.
    ds.Prior();
    ds.Prior();
    ds.Prior();
    EXPECT_TRUE(ds.Bof());
    EXPECT_EQ(ds.RecNo(), 1);
    // Out-of-range numbers are clamped to the nearest record: 99 becomes 3 and -5 becomes 1.
    ds.SetRecNo(99);
    EXPECT_EQ(ds.RecNo(), 3);
    ds.SetRecNo(-5);
    EXPECT_EQ(ds.RecNo(), 1);

    EXPECT_EQ(ds.CellText(2, 1), "n3");
    EXPECT_EQ(ds.CellText(2, 2), "30");
    EXPECT_EQ(ds.RecNo(), 1) << "reading cells does not move the cursor";
    // Rows run from 0 to 2 here, so row 3 lies just past the end. It reads as empty and null and
    // does not throw.
    EXPECT_EQ(ds.CellText(3, 0), "");
    EXPECT_TRUE(ds.CellIsNull(3, 0));
}

TEST_F(MemDatasetTest, LocateFollowsPostDeleteAndEmpty)
{
    addRecord(ds, 1, "Хлеб", "100");
    addRecord(ds, 2, "Молоко", "200");
    addRecord(ds, 3, "Хлеб", "300");
    // The cursor stands on record 3, which matches as well, so the search must start from the
    // first record and not from the cursor.
    ASSERT_TRUE(ds.Locate("tbl04fld0001", "Хлеб"));
    EXPECT_EQ(ds.RecNo(), 1) << "the first match in record order";
    ASSERT_TRUE(ds.Locate("tbl04RecordID", "3")); // integer columns match their decimal text
    EXPECT_EQ(ds.RecNo(), 3);
    // Number 3 is stored, but only the exact text "3" finds it; the text is not parsed as a
    // number. The empty text fails because no record number is null yet.
    for (const char* notPlain : {"03", "+3", "3 ", " 3", "-0", "", "3.0"})
        EXPECT_FALSE(ds.Locate("tbl04RecordID", notPlain)) << notPlain;
    EXPECT_FALSE(ds.Locate("tbl04fld0001", "хлеб")) << "exact match only";
    EXPECT_EQ(ds.RecNo(), 3) << "a failed Locate leaves the cursor";

    // Edit the first "Хлеб" away and renumber record 2: the built indexes follow.
    ds.First();
    ds.Edit();
    ds.Field(1).SetAsString("Батон");
    ds.Post();
    ASSERT_TRUE(ds.Locate("tbl04fld0001", "Хлеб"));
    EXPECT_EQ(ds.RecNo(), 3);
    ds.SetRecNo(2);
    ds.Edit();
    ds.Field(0).SetAsInteger(20);
    ds.Post();
    EXPECT_FALSE(ds.Locate("tbl04RecordID", "2"));
    ASSERT_TRUE(ds.Locate("tbl04RecordID", "20"));
    EXPECT_EQ(ds.RecNo(), 2);

    // Appended records are found; a null value is found by the empty text.
    ds.Append();
    ds.Field(0).SetAsInteger(4);
    ds.Post();
    ASSERT_TRUE(ds.Locate("tbl04fld0001", ""));
    EXPECT_EQ(ds.RecNo(), 4);
    // Moves off record 4, so the next Locate has to find it again through the other null column.
    ds.First();
    ASSERT_TRUE(ds.Locate("tbl04fld0002", ""));
    EXPECT_EQ(ds.RecNo(), 4);

    // Deleting shifts the records after it.
    ds.First();
    ds.Delete();
    // Record numbers 20, 3 and 4 remain, so the last one has moved from position 4 to position 3.
    ASSERT_TRUE(ds.Locate("tbl04RecordID", "4"));
    EXPECT_EQ(ds.RecNo(), 3);
    EXPECT_FALSE(ds.Locate("tbl04fld0001", "Батон"));

    // Emptying leaves the dataset open, so a record can be added at once. Close, further down,
    // drops the records too, and they do not return with Open.
    ds.EmptyDataset();
    EXPECT_FALSE(ds.Locate("tbl04RecordID", "4"));
    addRecord(ds, 5, "Соль", "1");
    EXPECT_TRUE(ds.Locate("tbl04RecordID", "5"));
    ds.Close();
    ds.Open();
    EXPECT_FALSE(ds.Locate("tbl04RecordID", "5"));
    // An unknown column throws; false is kept for a value that was not found.
    EXPECT_THROW(ds.Locate("nope", "5"), EKelmoError);
}

TEST(MemDataset, LocateOfNumbersFollowsThousandsOfChanges)
{
    // Record numbers far apart by powers of two crowd the same places of the index; duplicates,
    // renumbering, nulls, appends and deletions change it in every way. After each change Locate
    // finds the first record holding a number, as a search through the records does.
    TMemDataset ds;
    ds.AddField("tbl04RecordID", TFieldType::Integer, 0);
    ds.Open();
    // The fixed seed gives the same run of numbers each time, so a failing step can be repeated.
    std::mt19937 random(20261214);
    // The ranges overlap on purpose-made duplicates: 0, for one, can come from three of the four
    // branches. Each branch returns std::string, which the deduced return type requires.
    auto someNumber = [&] {
        switch (random() % 4) {
        case 0: return std::to_string(int(random() % 64) * 4096); // crowding the same places
        // The cast comes before the minus sign because the generator yields unsigned values, and
        // negating one of those would wrap to a huge number.
        case 1: return std::to_string(-int(random() % 50));
        case 2: return std::string(); // null
        default: return std::to_string(random() % 3000);
        }
    };
    // The plain scan gives the expected answer: a one-based position, or 0 for no match. CellText
    // reads null as an empty text, so the scan covers nulls too. It does not move the cursor, so
    // the position saved after it is the one a failed Locate must keep.
    auto expectLocateAgreesWithASearch = [&](const std::string& number) {
        int first = 0;
        for (int row = 0; row < ds.RecordCount() && first == 0; ++row)
            if (ds.CellText(row, 0) == number)
                first = row + 1;
        const int before = ds.RecNo();
        ASSERT_EQ(ds.Locate("tbl04RecordID", number), first != 0) << number;
        EXPECT_EQ(ds.RecNo(), first != 0 ? first : before) << number;
    };
    // These records keep the count above zero for the random row choices below, where it is the
    // divisor. Steps 999, 1999 and 2999 delete and 999 others append, so the run ends with 200 +
    // 999 - 3 = 1196 records.
    for (int n = 1; n <= 200; ++n) {
        ds.Append();
        ds.Field(0).SetAsInteger(n);
        ds.Post();
    }
    for (int step = 0; step < 3000; ++step) {
        const std::string number = someNumber();
        if (step % 1000 == 999) {
            ds.SetRecNo(int(random() % unsigned(ds.RecordCount())) + 1);
            ds.Delete();            // the indexes are rebuilt on the next Locate
        } else if (step % 3 == 0) { // the index grows
            ds.Append();
            ds.Field(0).SetAsString(number);
            ds.Post();
        } else {
            ds.SetRecNo(int(random() % unsigned(ds.RecordCount())) + 1);
            ds.Edit();
            ds.Field(0).SetAsString(number);
            ds.Post();
        }
        expectLocateAgreesWithASearch(number);
        expectLocateAgreesWithASearch(someNumber());
    }
}

TEST_F(MemDatasetTest, ListenersHearChangesAndDisabledControlsGetOneReset)
{
    std::vector<std::pair<TMemDataset::Change, int>> heard;
    using C = TMemDataset::Change;
    const int id = ds.AddListener([&](C change, int row) { heard.emplace_back(change, row); });

    addRecord(ds, 1, "Хлеб", "100");
    addRecord(ds, 2, "Молоко", "200");
    ds.First();
    ds.Edit();
    ds.Field(2).SetAsInteger(150);
    ds.Post();
    ds.Last();
    ds.Delete();
    // Rows are counted from 0. A posted new record reports its insertion and then the cursor; a
    // posted edit reports only the change, as the cursor stays. Deleting the last row reports row
    // 1 removed and then the cursor falling back to row 0. Append and Edit send nothing before
    // Post.
    EXPECT_EQ(heard, (std::vector<std::pair<C, int>>{{C::RowInserted, 0},
                                                     {C::Cursor, 0},
                                                     {C::RowInserted, 1},
                                                     {C::Cursor, 1},
                                                     {C::Cursor, 0},
                                                     {C::RowChanged, 0},
                                                     {C::Cursor, 1},
                                                     {C::RowRemoved, 1},
                                                     {C::Cursor, 0}}));

    heard.clear();
    // Disabling nests: two calls need two matching EnableControls before anything is sent.
    ds.DisableControls();
    ds.DisableControls();
    addRecord(ds, 3, "Соль", "1");
    ds.First();
    ds.EnableControls();
    EXPECT_TRUE(heard.empty()) << "still disabled once";
    EXPECT_TRUE(ds.ControlsDisabled());
    ds.EnableControls();
    // The insertion and the cursor move are folded into a single Reset with row -1, and no
    // separate Cursor follows.
    EXPECT_EQ(heard, (std::vector<std::pair<C, int>>{{C::Reset, -1}}));
    EXPECT_FALSE(ds.ControlsDisabled());

    // Only the cursor moved: no Reset, the displays are told where it stands.
    heard.clear();
    {
        // Controls are enabled again when this object leaves the scope. Of the three moves only
        // the final position, row 1, is then reported.
        TControlsDisabler detached(ds);
        ds.Last();
        ds.First();
        ds.Next();
    }
    EXPECT_EQ(heard, (std::vector<std::pair<C, int>>{{C::Cursor, 1}}));

    // Nothing at all happened: nothing is sent.
    heard.clear();
    ds.DisableControls();
    ds.EnableControls();
    EXPECT_TRUE(heard.empty());

    ds.RemoveListener(id);
    addRecord(ds, 4, "Мыло", "2");
    EXPECT_TRUE(heard.empty());
}

TEST_F(MemDatasetTest, ListenerMayRemoveItselfWhileBeingNotified)
{
    int first = 0, second = 0;
    int selfId = 0;
    // The lambda reads selfId by reference. The id is assigned when AddListener returns, before
    // the first change is sent, so the listener removes the right entry.
    selfId = ds.AddListener([&](TMemDataset::Change, int) {
        ++first;
        ds.RemoveListener(selfId);
    });
    ds.AddListener([&](TMemDataset::Change, int) { ++second; });
    addRecord(ds, 1, "Хлеб", "100"); // RowInserted + Cursor
    // RowInserted reaches both listeners and Cursor only the second, hence 1 and 2. Removal in the
    // middle of a notification must not make the second listener miss that event.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
}

TEST_F(MemDatasetTest, OpenAndPostCallTheirHandlers)
{
    int opened = 0, posted = 0;
    TMemDataset other;
    other.CopyStructure(ds);
    other.AfterOpen = [&](TMemDataset&) { ++opened; };
    // The handler runs after the record is stored and the state is back to Browse, so it sees a
    // finished Post.
    other.AfterPost = [&](TMemDataset& d) {
        ++posted;
        EXPECT_EQ(d.GetState(), TMemDataset::State::Browse);
    };
    other.Open();
    other.Open(); // already open: nothing happens
    addRecord(other, 1, "Хлеб", "100");
    other.Append();
    // A cancelled record must not count as posted, so the total stays at 1.
    other.Cancel();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(posted, 1);
}

} // namespace
} // namespace kelmo
