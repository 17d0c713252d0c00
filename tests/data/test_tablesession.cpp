// The table session against the register simulator: opening by the 250-record rule, range
// loads, imports that keep what is loaded and write what a file sets, saves that can be
// finished after a failure, and the one-row-per-field view of a single-record table.
#include "errors.h"
#include "registersim.h"
#include "scratchdir.h"
#include "tablesession.h"
#include "violink.h"

#include <gtest/gtest.h>

using namespace kelmo;
using sim::SimField;
using sim::SimTable;
using sim::SimValue;

namespace {

constexpr const char* kGoodsHeader = "Номер записи;Название;Цена;Отдел";

// Table 1: one record (text, number); table 2: 300 goods (name, price, department 1..16);
// table 3: 5 goods of the same shape; table 4: the same fields and no records.
SimTable goods(const std::string& name, int records)
{
    SimTable t;
    t.name = name;
    t.fields = {SimField{"Название", 1, 20, 0, 0}, SimField{"Цена", 0, 4, 0, 0}, SimField{"Отдел", 0, 1, 1, 16}};
    for (int r = 1; r <= records; ++r)
        t.records.push_back({std::string("Товар ") + std::to_string(r), int64_t(r * 100), int64_t(1 + r % 16)});
    return t;
}

class TableSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim.withRegister([](sim::RegisterModel& m) {
            SimTable single;
            single.name = "Настройки";
            single.fields = {SimField{"Адрес", 1, 30, 0, 0}, SimField{"Порт", 0, 2, 0, 0}};
            single.records = {{std::string("k-server.1-ofd.ru"), int64_t(7777)}};
            m.tables = {single, goods("Товары", 300), goods("Отделы", 5), goods("Пустая", 0)};
        });
        port = sim.start();
        TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
    }
    void TearDown() override { TVioPasIO::closePort(port); }

    SimValue cell(int table, int record, int field)
    {
        SimValue v;
        sim.withRegister(
            [&](sim::RegisterModel& m) { v = m.table(table).records[size_t(record - 1)][size_t(field - 1)]; });
        return v;
    }
    void setCell(int table, int record, int field, SimValue v)
    {
        sim.withRegister(
            [&](sim::RegisterModel& m) { m.table(table).records[size_t(record - 1)][size_t(field - 1)] = v; });
    }
    // The record numbers mdUser shows, in order.
    static std::vector<int> shownRecords(const TableSession& s)
    {
        std::vector<int> ids;
        for (int row = 0; row < s.mdUser.RecordCount(); ++row)
            ids.push_back(std::stoi(s.mdUser.CellText(row, 0)));
        return ids;
    }
    static void setText(TMemDataset& ds, int recNo, int column, const std::string& text)
    {
        ds.SetRecNo(recNo);
        DatasetEdit edit(ds, DatasetEdit::Start::Edit);
        ds.Field(column).SetAsString(text);
        edit.post();
    }

    sim::TRegisterSim sim;
    std::string port;
};

TEST_F(TableSessionTest, OpenReadsSmallTablesAndLeavesLargeOnesToRanges)
{
    TableSession small(port, 3);
    small.open();
    EXPECT_EQ(small.tableName(), "Отделы");
    EXPECT_FALSE(small.rangeNeeded());
    EXPECT_EQ(shownRecords(small), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(&small.gridDataset(), &small.mdUser);

    sim.clearLog();
    TableSession large(port, 2);
    large.open();
    EXPECT_TRUE(large.rangeNeeded());
    EXPECT_EQ(large.mdData.RecordCount(), 300);
    EXPECT_EQ(large.mdUser.RecordCount(), 0) << "no wall of placeholders";
    EXPECT_EQ(sim.commandCount(0x1F), 0u);

    TableSession missing(port, 9);
    try {
        missing.open();
        FAIL() << "no error";
    } catch (const EKelmoError& e) {
        EXPECT_STREQ(e.what(), "Таблица 9 отсутствует в устройстве");
    }
    EXPECT_FALSE(missing.loaded());
}

TEST_F(TableSessionTest, RangeLoadKeepsEarlierRecordsAndTheOperatorsValues)
{
    TableSession s(port, 2);
    s.open();
    s.load({1, 100});
    setText(s.mdUser, 50, 2, "Сыр");
    s.load({101, 200});
    ASSERT_EQ(s.mdUser.RecordCount(), 200);
    EXPECT_EQ(s.mdUser.CellText(49, 2), "Сыр") << "an edit outside the new range stays";
    EXPECT_EQ(s.pendingChanges().fields, 1);

    // Re-reading the range takes the register's values again.
    setCell(2, 50, 1, std::string("Товар пятьдесят"));
    s.load({1, 100});
    EXPECT_EQ(s.mdUser.CellText(49, 2), "Товар пятьдесят");
    EXPECT_TRUE(s.pendingChanges().empty());
}

TEST_F(TableSessionTest, ImportKeepsWhatIsLoadedAndShowsWhatTheFileSet)
{
    TableSession s(port, 2);
    s.open();
    s.load({1, 100});
    setText(s.mdUser, 7, 2, "Правка");
    EXPECT_EQ(s.importLines({kGoodsHeader, "150;Чай;500;2", "3;Хлеб;4000;1"}), 2);

    std::vector<int> expected;
    for (int r = 1; r <= 100; ++r)
        expected.push_back(r);
    expected.push_back(150);
    EXPECT_EQ(shownRecords(s), expected);
    EXPECT_EQ(s.mdUser.CellText(6, 2), "Правка") << "the operator's edit stays";
    EXPECT_EQ(s.mdUser.CellText(1, 2), "Товар 2") << "the register's values stay";
    EXPECT_EQ(s.mdUser.CellText(2, 2), "Хлеб");
    EXPECT_EQ(s.mdUser.CellText(100, 2), "Чай");
    EXPECT_EQ(s.mdUser.RecNo(), 3) << "the cursor stands on the last record the file set";

    // The edit (1 field), record 3 (its three values differ) and record 150 (all three fields).
    const TableSession::Changes changes = s.pendingChanges();
    EXPECT_EQ(changes.records, 3);
    EXPECT_EQ(changes.fields, 7);
    s.save();
    EXPECT_EQ(cell(2, 150, 1), SimValue(std::string("Чай")));
    EXPECT_EQ(cell(2, 150, 3), SimValue(int64_t(2)));
    EXPECT_EQ(cell(2, 7, 1), SimValue(std::string("Правка")));
    sim.clearLog();
    s.save();
    EXPECT_EQ(sim.commandCount(0x1E), 0u) << "nothing is left to write";
}

TEST_F(TableSessionTest, EveryValueAFileSetsIsWrittenTheEmptyOnesIncluded)
{
    struct Case {
        const char* title;
        TRecordRange range; // read before the import
    };
    const Case cases[] = {{"into placeholders", kNoRecords}, {"into records read", kAllRecords}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        setCell(3, 2, 1, std::string("Старое имя"));
        setCell(3, 2, 2, int64_t(990));
        TableSession s(port, 3);
        s.load(c.range);
        s.importLines({kGoodsHeader, "2;;;7"});
        s.save();
        EXPECT_EQ(cell(3, 2, 1), SimValue(std::string()));
        EXPECT_EQ(cell(3, 2, 2), SimValue(int64_t(0))) << "an empty number is a cleared one";
        EXPECT_EQ(cell(3, 2, 3), SimValue(int64_t(7)));
        EXPECT_EQ(cell(3, 4, 1), SimValue(std::string("Товар 4"))) << "records the file does not name stay";

        // The session holds what the register holds.
        TableSession fresh(port, 3);
        fresh.open();
        EXPECT_EQ(fresh.mdUser.CellText(1, 2), s.mdUser.CellText(s.mdUser.RecNo() - 1, 2));
        EXPECT_EQ(fresh.mdUser.CellText(1, 3), "0");
        EXPECT_TRUE(s.pendingChanges().empty());
    }
}

TEST_F(TableSessionTest, AFileThatCannotBeTakenWholeChangesNothing)
{
    const std::pair<const char*, const char*> badLines[] = {
        {"17;Лишний;1;1", "строка 3: "}, // no such record
        {"4;Чай;много;1", "строка 3: "}, // not a number
        // An empty department is 0, outside 1..16: the file holds no 0 to look for.
        {"4;Чай;;", "строка 3: пустое значение поля «Отдел» записывается как 0, а допустимы значения от 1 до 16"},
    };
    for (const auto& [bad, message] : badLines) {
        TableSession s(port, 3);
        s.open();
        try {
            s.importLines({kGoodsHeader, "1;Новый;1;1", bad});
            ADD_FAILURE() << "accepted: " << bad;
        } catch (const EKelmoError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
        }
        EXPECT_EQ(s.mdUser.CellText(0, 2), "Товар 1") << bad;
        EXPECT_TRUE(s.pendingChanges().empty()) << bad;
    }
}

TEST_F(TableSessionTest, TableWithoutRecordsTakesOnlyAHeader)
{
    TableSession s(port, 4);
    s.open();
    EXPECT_FALSE(s.singleRecord());
    EXPECT_EQ(s.mdUser.RecordCount(), 0);
    EXPECT_EQ(s.importLines({"Название;Цена;Отдел"}), 0);
    EXPECT_THROW(s.importLines({"Название;Цена;Отдел", "Чай;1;1"}), EKelmoError);
    EXPECT_TRUE(s.pendingChanges().empty());
}

TEST_F(TableSessionTest, FailedOrAbortedSaveLeavesTheRestPendingAndSavingAgainFinishes)
{
    for (bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "aborted" : "failed on the line");
        sim.withRegister([](sim::RegisterModel& m) { m.table(3) = goods("Отделы", 5); });
        TableSession s(port, 3);
        s.open();
        for (int r = 1; r <= 5; ++r) {
            setText(s.mdUser, r, 2, "Новое " + std::to_string(r));
            setText(s.mdUser, r, 3, std::to_string(1000 + r));
        }
        ASSERT_EQ(s.pendingChanges().fields, 10);

        // Half way: the sixth write (record 3's price) fails, or the abort comes at record 4.
        TVioProgressEvent progress;
        if (abort)
            progress = [](const std::string& text) {
                if (text == "Сохранение данных таблицы 4 / 5")
                    throw operatorAbort();
            };
        else
            sim.setFault(0x1E, sim::FaultSpec{sim::Fault::Status, 0x5E, 0, 0, 5, 1});
        EXPECT_THROW(s.save(progress), EVioLinkError);
        const TableSession::Changes left = s.pendingChanges();
        EXPECT_EQ(left.records, abort ? 2 : 3);
        EXPECT_EQ(left.fields, abort ? 4 : 6);
        // What the save wrote and what it left, for the operator's message.
        ASSERT_TRUE(s.lastStop().has_value());
        // The refused price is record 3's second field: its first is on the register, and counted.
        EXPECT_EQ(s.lastStop()->text(),
                  abort ? "Записано 3 из 5 записей (полей: 6 из 10); не записаны записи 4–5"
                        : "Записано 2 из 5 записей (полей: 5 из 10); запись 3 записана частично (поле 1 записано, "
                          "поле 2 не записано); не записаны записи 4–5");

        sim.clearFaults();
        s.save();
        EXPECT_TRUE(s.pendingChanges().empty());
        EXPECT_FALSE(s.lastStop().has_value()) << "a save that wrote everything leaves nothing to tell";
        TableSession fresh(port, 3);
        fresh.open();
        for (int row = 0; row < 5; ++row)
            for (int k = 0; k < fresh.mdUser.FieldCount(); ++k)
                EXPECT_EQ(fresh.mdUser.CellText(row, k), s.mdUser.CellText(row, k)) << row << "/" << k;
    }
}

TEST(RecordRuns, ConsecutiveRecordsAreOneRunAndALongListIsCut)
{
    EXPECT_EQ(recordRunsText({5}), "5");
    EXPECT_EQ(recordRunsText({5, 7, 8, 9, 119, 120, 300}), "5, 7–9, 119–120, 300");
    EXPECT_EQ(recordRunsText({1, 3, 5, 7, 9}, 2), "1, 3 и ещё 3");
}

TEST_F(TableSessionTest, SingleRecordTableIsOneRowPerField)
{
    TableSession s(port, 1);
    s.open();
    ASSERT_TRUE(s.singleRecord());
    EXPECT_EQ(&s.gridDataset(), &s.mdView);
    EXPECT_EQ(s.exportLines(),
              (TStringLines{"Номер записи;Название;Значение", "1;Адрес;k-server.1-ofd.ru", "2;Порт;7777"}));

    // A value posted in the view is the record's value.
    setText(s.mdView, 2, 2, "7790");
    EXPECT_EQ(s.mdUser.CellText(0, 1), "7790");
    EXPECT_EQ(s.pendingChanges().fields, 1);
    s.save();
    EXPECT_EQ(cell(1, 1, 2), SimValue(int64_t(7790)));

    // Into a record not read, a row the file sets is written, empty or not, and only that row.
    TableSession placeholders(port, 1);
    placeholders.load(kNoRecords);
    placeholders.importLines({"Номер записи;Название;Значение", "2;Порт;"});
    EXPECT_EQ(placeholders.mdView.CellText(1, 2), "0");
    sim.clearLog();
    placeholders.save();
    EXPECT_EQ(sim.commandCount(0x1E), 1u);
    EXPECT_EQ(cell(1, 1, 2), SimValue(int64_t(0)));
    EXPECT_EQ(cell(1, 1, 1), SimValue(std::string("k-server.1-ofd.ru")));
}

TEST_F(TableSessionTest, SingleRecordTableRefusesAFileAtTheLineAndFieldOfTheValue)
{
    // The file's rows are the record's fields: a value one of them refuses is named by its line
    // and by that field, not by the file's "Значение" column.
    const std::string tooLong(31, 'x');
    struct Case {
        std::string line;
        std::string field;
    } cases[] = {
        {"2;Порт;70000", "«Порт»"},        // past two bytes
        {"1;Адрес;" + tooLong, "«Адрес»"}, // 31 characters in 30
        {"1;Адрес;Kelmo 😀", "«Адрес»"},    // not in Windows-1251
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TableSession s(port, 1);
        s.open();
        try {
            s.importLines({"Номер записи;Название;Значение", "1;Адрес;ok.ru", c.line});
            FAIL() << "accepted";
        } catch (const EKelmoError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("строка 3: ", 0), 0u) << message;
            EXPECT_NE(message.find("поля " + c.field), std::string::npos) << message;
        }
        EXPECT_EQ(s.mdUser.CellText(0, 0), "k-server.1-ofd.ru");
        EXPECT_TRUE(s.pendingChanges().empty());
    }
}

TEST_F(TableSessionTest, SingleRecordTableLoadedAgainKeepsOneRecord)
{
    TableSession s(port, 1);
    s.load(kNoRecords);
    s.load(kNoRecords);
    s.load(kAllRecords);
    ASSERT_EQ(s.mdData.RecordCount(), 1);
    EXPECT_EQ(s.mdView.RecordCount(), 2);
    EXPECT_EQ(s.mdView.CellText(0, 2), "k-server.1-ofd.ru");
    setCell(1, 1, 2, int64_t(8080));
    s.load(kAllRecords);
    ASSERT_EQ(s.mdData.RecordCount(), 1);
    EXPECT_EQ(s.mdView.CellText(1, 2), "8080");
    EXPECT_TRUE(s.pendingChanges().empty());
}

TEST_F(TableSessionTest, ImportFileReadsTheFileByItsName)
{
    test::TScratchDir dir;
    const std::string file = dir.write("товары.csv", std::string(kGoodsHeader) + "\r\n5;Соль;1200;3\r\n");
    TableSession s(port, 3);
    s.load(kNoRecords);
    EXPECT_EQ(s.importFile(file), 1);
    EXPECT_EQ(shownRecords(s), std::vector<int>{5});
}

} // namespace
