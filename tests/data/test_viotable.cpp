// Table structure, loading and saving, dataset copy and dumps against the register simulator.
#include "errors.h"
#include "registersim.h"
#include "viodumps.h"
#include "viofpcdb.h"
#include "violink.h"
#include "viotable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace kelmo;
using sim::SimField;
using sim::SimTable;
using sim::SimValue;

namespace {

// Each cell encodes its place: field f of record r holds r * 10 + f, so field 2 of record 200
// holds 2002 and a misplaced value shows up in a comparison. The values stay distinct only while a
// table has fewer than ten fields: field 12 of record 1 would hold 22, the same as field 2 of
// record 2. The limit of 60000 leaves room for the largest value used here, 300 * 10 + 2 = 3002.
SimTable numbersTable(const std::string& name, int records, int fields)
{
    SimTable t;
    t.name = name;
    for (int f = 1; f <= fields; ++f)
        t.fields.push_back(SimField{"Поле " + std::to_string(f), 0, 2, 0, 60000});
    for (int r = 1; r <= records; ++r) {
        std::vector<SimValue> rec;
        for (int f = 1; f <= fields; ++f)
            rec.push_back(int64_t(r * 10 + f));
        t.records.push_back(rec);
    }
    return t;
}

// Table 1: one record, five fields; table 2: 300 records; table 3: mixed kinds.
class TableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim.withRegister([](sim::RegisterModel& m) {
            SimTable mixed;
            mixed.name = "Смешанная";
            mixed.fields = {SimField{"Имя", 1, 20, 0, 0}, SimField{"Цена", 0, 4, 0, 1000},
                            SimField{"Отдел", 0, 1, 1, 16}, SimField{"Код", 0, 2, 0, 0}};
            // The prices -1 and 5000 lie outside the field's limits of 0 to 1000 on purpose, to
            // show that loading keeps what is stored. The code 65535 fills both bytes of a field
            // that has no limits.
            mixed.records = {{std::string("Хлеб"), int64_t(-1), int64_t(3), int64_t(65535)},
                             {std::string("Молоко"), int64_t(5000), int64_t(1), int64_t(7)}};
            // The position in this list gives the table number the tests use: index 0 is table 1,
            // index 2 is table 3. Inserting a table in front would shift the numbers, the column
            // names such as "tbl03fld0001" and the expected request bytes.
            m.tables = {numbersTable("Одна запись", 1, 5), numbersTable("Большая", 300, 2), mixed};
        });
        port = sim.start();
        TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
    }
    void TearDown() override { TVioPasIO::closePort(port); }

    // Loads in the two steps that belong together: the structure defines the columns, then the
    // data fills the records of the given range. Without a progress list the event stays empty, so
    // both calls also run with no callback.
    void load(uint8_t table, const TRecordRange& range, TMemDataset& ds, std::vector<std::string>* progress = nullptr)
    {
        TVioProgressEvent ev;
        if (progress)
            ev = [progress](const std::string& text) { progress->push_back(text); };
        TVioTable::loadTablesStructure(port, table, ev, ds);
        // Drops the messages of the structure step, so a test can compare the whole list with
        // those of the data step alone.
        if (progress)
            progress->clear();
        TVioTable::loadTablesData(port, table, ev, range, ds);
    }

    // Picks the field writes (command 0x1E) out of the simulator's log in the order they arrived,
    // so w[0] is the first field written. The log runs on until clearLog, so a test that saves
    // twice clears it in between.
    std::vector<sim::SimRequest> writes()
    {
        std::vector<sim::SimRequest> out;
        for (auto& r : sim.requests())
            if (r.code == 0x1E)
                out.push_back(r);
        return out;
    }

    sim::TRegisterSim sim;
    std::string port;
};

} // namespace

TEST_F(TableTest, TablesListStopsAtTheFirstMissingTable)
{
    // The entry already in the list must be gone afterwards: the call replaces the contents and
    // does not append to them.
    std::vector<std::string> names{"old"};
    EXPECT_EQ(TVioTable::getTablesList(port, names), 3);
    EXPECT_EQ(names, (std::vector<std::string>{"Одна запись", "Большая", "Смешанная"}));
    // Three requests find tables 1 to 3, and the fourth, for a table that does not exist, ends the
    // search.
    EXPECT_EQ(sim.commandCount(0x2D), 4u);
}

// The table number travels as one byte, so 255 is the highest there is. With every number in use
// no missing table ends the search, and it has to stop by itself: a 256th request would wrap round
// to number 0.
TEST(TablesList, AllTwoHundredFiftyFiveTablesAndNoMore)
{
    sim::TRegisterSim sim;
    sim.withRegister([](sim::RegisterModel& m) {
        m.tables.clear();
        for (int i = 0; i < 255; ++i)
            m.tables.push_back(numbersTable("T" + std::to_string(i + 1), 1, 1));
    });
    std::string port = sim.start();
    TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
    std::vector<std::string> names;
    EXPECT_EQ(TVioTable::getTablesList(port, names), 255);
    EXPECT_EQ(names.back(), "T255");
    EXPECT_EQ(sim.commandCount(0x2D), 255u);
    TVioPasIO::closePort(port);
}

// A table with one record gets only its device fields, so field N is column N - 1. A table with
// several records gets the record number and status columns in front, so field N is column N + 1.
TEST_F(TableTest, StructureOfSingleAndMultiRecordTables)
{
    TMemDataset single;
    TVioTable::loadTablesStructure(port, 1, nullptr, single);
    EXPECT_EQ(single.Tag, 1);
    ASSERT_EQ(single.FieldCount(), 5);
    EXPECT_EQ(single.Field(0).FieldName(), "tbl01fld0001");
    // Loading the structure only defines columns; the dataset is opened later, by loadTablesData.
    EXPECT_FALSE(single.Active());

    TMemDataset mixed;
    TVioResponse info = TVioTable::loadTablesStructure(port, 3, nullptr, mixed);
    EXPECT_EQ(info.value("RecordsCount"), "2");
    ASSERT_EQ(mixed.FieldCount(), 6);
    EXPECT_EQ(mixed.Field(0).FieldName(), "tbl03RecordID");
    EXPECT_EQ(mixed.Field(0).DisplayLabel, "Номер записи");
    EXPECT_TRUE(mixed.Field(0).Visible);
    EXPECT_EQ(mixed.Field(1).FieldName(), "tbl03dbStatus");
    EXPECT_EQ(mixed.Field(1).DisplayLabel, "Состояние записи");
    EXPECT_FALSE(mixed.Field(1).Visible);
    const TField& name = mixed.Field(2);
    EXPECT_EQ(name.DataType(), TFieldType::String);
    // Four times the 20 characters of the device field, since a character can take up to four
    // bytes in UTF-8.
    EXPECT_EQ(name.Size(), 80);
    // The tag carries the device field number, which differs from the column index here: field 1
    // is column 2.
    EXPECT_EQ(name.Tag, 1);
    EXPECT_EQ(name.DisplayLabel, "Имя");
    const TField& dept = mixed.Field(4);
    EXPECT_EQ(dept.DataType(), TFieldType::Integer);
    EXPECT_EQ(dept.Size(), 1);
    EXPECT_EQ(dept.MinValue, 1);
    EXPECT_EQ(dept.MaxValue, 16);

    TMemDataset missing;
    // A table that does not exist is reported through a result that tests false, not through an
    // exception, and leaves no columns behind.
    EXPECT_FALSE(TVioTable::loadTablesStructure(port, 9, nullptr, missing));
    EXPECT_EQ(missing.FieldCount(), 0);
}

TEST_F(TableTest, BadFieldDescriptionsFailClearly)
{
    sim.withRegister([](sim::RegisterModel& m) {
        // Neither 0 (number) nor 1 (text). It sits in the third field of a one-record table, which
        // has no service columns, so exactly two columns exist when the error comes.
        m.tables[0].fields[2].kind = 2;
        m.tables[1].fields[1].size = 8;
    });
    TMemDataset a, b;
    try {
        TVioTable::loadTablesStructure(port, 1, nullptr, a);
        FAIL();
    } catch (const EKelmoError& e) {
        EXPECT_STREQ(e.what(), "!!!");
    }
    EXPECT_EQ(a.FieldCount(), 2); // the columns defined so far
    EXPECT_FALSE(a.Active());
    EXPECT_THROW(TVioTable::loadTablesStructure(port, 2, nullptr, b), EKelmoError);
}

TEST_F(TableTest, AbortOnTheFirstProgressSendsNothing)
{
    TMemDataset ds;
    ds.AddField("old", TFieldType::Integer, 4);
    auto abort = [](const std::string&) { throw operatorAbort(); };
    try {
        TVioTable::loadTablesStructure(port, 3, abort, ds);
        FAIL();
    } catch (const EVioLinkError& e) {
        EXPECT_EQ(e.Code, kAbortCode);
    }
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_EQ(ds.FieldCount(), 0);
    EXPECT_FALSE(ds.Active());
}

TEST_F(TableTest, PlaceholdersThenRangeLoads)
{
    TMemDataset ds;
    // With kNoRecords the record count from the structure is enough to create all 300 rows, with
    // number and status 0 but empty fields. No field is read from the register (command 0x1F).
    load(2, kNoRecords, ds);
    ASSERT_EQ(ds.RecordCount(), 300);
    EXPECT_EQ(sim.commandCount(0x1F), 0u);
    ds.SetRecNo(300);
    EXPECT_EQ(ds.FieldByName("tbl02RecordID").AsInteger(), 300);
    EXPECT_EQ(ds.FieldByName("tbl02dbStatus").AsInteger(), 0);
    EXPECT_TRUE(ds.FieldByName("tbl02fld0001").IsNull());

    // Both ends of a range are included, and the rows are filled in place, not appended, so the
    // count stays at 300.
    TVioTable::loadTablesData(port, 2, nullptr, {1, 100}, ds);
    TVioTable::loadTablesData(port, 2, nullptr, {101, 200}, ds);
    EXPECT_EQ(ds.RecordCount(), 300);
    EXPECT_EQ(sim.commandCount(0x1F), 400u); // two fields of 200 records
    // These are the records on both sides of each range border, where an error of one would show:
    // 200 is loaded and holds 2002, 201 is still an empty placeholder.
    for (int n : {1, 100, 101, 200, 201, 300}) {
        ds.SetRecNo(n);
        EXPECT_EQ(ds.FieldByName("tbl02RecordID").AsInteger(), n);
        const bool loaded = n <= 200;
        EXPECT_EQ(ds.FieldByName("tbl02dbStatus").AsInteger(), loaded ? 1 : 0) << n;
        EXPECT_EQ(ds.FieldByName("tbl02fld0002").AsString(), loaded ? std::to_string(n * 10 + 2) : "") << n;
    }
}

// With a single record, counting records would say nothing about the progress, so after the
// opening "0 / 1" the messages count the five fields.
TEST_F(TableTest, SingleRecordProgressCountsFields)
{
    TMemDataset ds;
    std::vector<std::string> progress;
    load(1, kAllRecords, ds, &progress);
    EXPECT_EQ(ds.RecordCount(), 1);
    EXPECT_EQ(progress, (std::vector<std::string>{"Загрузка данных таблицы 0 / 1", "Загрузка данных таблицы 1 / 5",
                                                  "Загрузка данных таблицы 2 / 5", "Загрузка данных таблицы 3 / 5",
                                                  "Загрузка данных таблицы 4 / 5", "Загрузка данных таблицы 5 / 5"}));
    EXPECT_EQ(ds.FieldByName("tbl01fld0003").AsInteger(), 13);
}

// The width decides the sign: four bytes are read as a signed number, two bytes as an unsigned
// one. Limits apply to values entered by a user, not to those loaded, so 5000 gets past the
// maximum of 1000, which is in force again afterwards.
TEST_F(TableTest, NumberValuesFollowTheFieldWidth)
{
    TMemDataset ds;
    load(3, kAllRecords, ds);
    ds.First();
    EXPECT_EQ(ds.FieldByName("tbl03fld0001").AsString(), "Хлеб");
    EXPECT_EQ(ds.FieldByName("tbl03fld0002").AsInteger(), -1);    // a stored -1 of a four-byte field
    EXPECT_EQ(ds.FieldByName("tbl03fld0004").AsInteger(), 65535); // two bytes FF FF
    ds.Next();
    EXPECT_EQ(ds.FieldByName("tbl03fld0002").AsInteger(), 5000); // outside 0..1000, kept as stored
    EXPECT_EQ(ds.FieldByName("tbl03fld0002").MaxValue, 1000);    // limits restored
}

TEST_F(TableTest, SaveWritesOnlyWhatChanged)
{
    TMemDataset mirror, edited;
    load(3, kAllRecords, mirror);
    // Saving compares two datasets: the mirror stands for what the register holds, the copy takes
    // the edits, and only cells that differ are sent.
    TVioFPCdb::copyDataset(mirror, edited);
    edited.SetRecNo(2);
    edited.Edit();
    edited.FieldByName("tbl03fld0001").SetAsString("Кефир");
    edited.FieldByName("tbl03fld0004").SetAsString("258");
    edited.Post();
    sim.clearLog();

    TVioTable::saveTablesData(port, 3, nullptr, edited, mirror);
    auto w = writes();
    ASSERT_EQ(w.size(), 2u);
    // Password, table 3, record 2, field 1, then DataSize (20) bytes of text.
    std::vector<uint8_t> text = {0xCA, 0xE5, 0xF4, 0xE8, 0xF0};
    // The five Windows-1251 bytes are padded with zeros to the full field width, so a shorter text
    // leaves nothing of a longer one behind.
    text.resize(20, 0);
    std::vector<uint8_t> expected = {30, 0, 0, 0, 3, 2, 0, 1};
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(w[0].params, expected);
    EXPECT_EQ(w[1].params, (std::vector<uint8_t>{30, 0, 0, 0, 3, 2, 0, 4, 0x02, 0x01})); // U16Value
    sim.withRegister([](sim::RegisterModel& m) {
        EXPECT_EQ(std::get<std::string>(m.tables[2].records[1][0]), "Кефир");
        EXPECT_EQ(std::get<int64_t>(m.tables[2].records[1][3]), 258);
    });
    // A save also posts the written values to the mirror. That is why the second save below finds
    // no difference and sends nothing.
    mirror.SetRecNo(2);
    EXPECT_EQ(mirror.FieldByName("tbl03fld0001").AsString(), "Кефир");

    sim.clearLog();
    TVioTable::saveTablesData(port, 3, nullptr, edited, mirror);
    EXPECT_TRUE(writes().empty());
}

TEST_F(TableTest, SaveOfASingleRecordTableCountsColumnsFromZero)
{
    TMemDataset mirror, edited;
    load(1, kAllRecords, mirror);
    TVioFPCdb::copyDataset(mirror, edited);
    edited.Edit();
    edited.FieldByName("tbl01fld0005").SetAsInteger(99);
    edited.Post();
    std::vector<std::string> progress;
    TVioTable::saveTablesData(
        port, 1, [&](const std::string& t) { progress.push_back(t); }, edited, mirror);
    // One message for the record and five for the columns. Saving counts columns from 0 to 4,
    // while loading counts from 1 to 5.
    ASSERT_EQ(progress.size(), 6u);
    EXPECT_EQ(progress[0], "Сохранение данных таблицы 0 / 1");
    EXPECT_EQ(progress[1], "Сохранение данных таблицы 0 / 5");
    EXPECT_EQ(progress[5], "Сохранение данных таблицы 4 / 5");
    // No clearLog is needed before this, as loading sends no writes.
    ASSERT_EQ(writes().size(), 1u);
}

TEST_F(TableTest, SaveErrorsKeepWhatWasWrittenBefore)
{
    TMemDataset mirror, edited;
    load(3, kAllRecords, mirror);
    TVioFPCdb::copyDataset(mirror, edited);
    edited.First();
    edited.Edit();
    edited.FieldByName("tbl03fld0003").SetAsInteger(5);
    edited.Post();
    edited.Next();
    edited.Edit();
    edited.FieldByName("tbl03fld0001").SetAsString("Сметана");
    edited.FieldByName("tbl03fld0002").Clear(); // an emptied number cell
    edited.Post();
    sim.clearLog();
    // Records are saved one after another, field by field. Record 1 goes through, field 1 of
    // record 2 is sent, and then the empty number cannot be converted, which ends the save.
    EXPECT_THROW(TVioTable::saveTablesData(port, 3, nullptr, edited, mirror), EConvertError);
    EXPECT_EQ(writes().size(), 2u); // record 1 field 3, record 2 field 1; nothing for the empty number
    mirror.First();
    EXPECT_EQ(mirror.FieldByName("tbl03fld0003").AsInteger(), 5); // posted before the error
    mirror.Next();
    EXPECT_EQ(mirror.FieldByName("tbl03fld0001").AsString(), "Молоко"); // this record's edit was cancelled

    // An edited record whose number the reference does not have.
    edited.Edit();
    edited.FieldByName("tbl03fld0002").SetAsInteger(7);
    // Records are matched by the number in this column, not by their position. The mirror has only
    // 1 and 2, so 77 finds nothing.
    edited.FieldByName("tbl03RecordID").SetAsInteger(77);
    edited.Post();
    try {
        TVioTable::saveTablesData(port, 3, nullptr, edited, mirror);
        FAIL();
    } catch (const EKelmoError& e) {
        EXPECT_STREQ(e.what(), "Не удаётся найти запись для вставки");
    }
}

TEST_F(TableTest, CopyWithAFilterThatRejectsEverything)
{
    TMemDataset mirror, copy;
    load(3, kAllRecords, mirror);
    // Even with no record accepted the copy must be usable: open, and with the table number,
    // columns, labels, limits and visibility of the source.
    TVioFPCdb::copyDataset(mirror, copy, [](TMemDataset&, TMemDataset&) { return false; });
    EXPECT_TRUE(copy.Active());
    EXPECT_EQ(copy.RecordCount(), 0);
    EXPECT_EQ(copy.Tag, 3);
    ASSERT_EQ(copy.FieldCount(), 6);
    EXPECT_EQ(copy.Field(4).DisplayLabel, "Отдел");
    EXPECT_EQ(copy.Field(4).MaxValue, 16);
    EXPECT_FALSE(copy.Field(1).Visible);
}

namespace {

class DumpTest : public ::testing::Test {
protected:
    // Takes the place of SetUp, since each test needs its own dump size and sets it before the
    // register starts. Every chunk but the last has 248 bytes, so start(3, 10) gives 2 * 248 + 10
    // = 506.
    void start(int chunks, int lastBytes)
    {
        sim.withRegister([&](sim::RegisterModel& m) {
            m.config.dumpChunks4 = chunks;
            m.config.lastChunkBytes = lastBytes;
        });
        port = sim.start();
        TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
        // The process id keeps test programs running at the same time from sharing a file.
        file =
            (std::filesystem::temp_directory_path() / ("kelmo-dump-" + std::to_string(::getpid()) + ".bin")).string();
    }
    void TearDown() override
    {
        TVioPasIO::closePort(port);
        // Removing a file that does not exist is no error here, so this works whether the test
        // left the dump, its .part file or neither.
        std::filesystem::remove(file);
        std::filesystem::remove(part());
    }
    std::string part() const { return file + ".part"; }
    sim::TRegisterSim sim;
    std::string port, file;
};

} // namespace

TEST_F(DumpTest, ChunksAreWrittenInOrder)
{
    start(3, 10);
    std::vector<std::string> progress;
    TVioDumps::readDumpToFile(
        port, 5, [&](const std::string& t) { progress.push_back(t); }, file, kDumpNvram);
    EXPECT_EQ(progress,
              (std::vector<std::string>{"Инициализация процесса чтения дампа...", "Запрос параметров дампа...",
                                        "Чтение дампа: 1 / 3", "Чтение дампа: 2 / 3", "Чтение дампа: 3 / 3"}));
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 506u);
    // Steps of 97 give six offsets from 0 to 485, which fall at different places within the first
    // two chunks; the third is covered by the size check.
    for (size_t i = 0; i < bytes.size(); i += 97)
        EXPECT_EQ(uint8_t(bytes[i]), sim::RegisterModel::dumpByte(4, i)) << i;
    EXPECT_FALSE(std::filesystem::exists(part())) << "renamed once complete";
}

TEST_F(DumpTest, NoChunksGiveAnEmptyFile)
{
    // Without chunks there is nothing to ask for, so no read command (0x02) goes out, yet the file
    // is still made.
    start(0, 0);
    TVioDumps::readDumpToFile(port, 5, nullptr, file, kDumpNvram);
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    EXPECT_EQ(sim.commandCount(0x02), 0u);
}

TEST_F(DumpTest, AbortKeepsTheChunksReadSoFar)
{
    start(10, 248);
    auto abortAtSix = [](const std::string& t) {
        if (t == "Чтение дампа: 6 / 10")
            throw operatorAbort();
    };
    try {
        TVioDumps::readDumpToFile(port, 5, abortAtSix, file, kDumpNvram);
        FAIL() << "no abort";
    } catch (const EVioLinkError& e) {
        EXPECT_EQ(e.Code, kAbortCode);
        EXPECT_EQ(std::string(e.what()), std::string(kAbortMessage) +
                                             ". Дамп не завершён: прочитанные данные сохранены в файле «" + part() +
                                             "» (1240 байт)");
    }
    EXPECT_EQ(std::filesystem::file_size(part()), 5u * 248);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(sim.commandCount(0x02), 5u);
}

TEST_F(DumpTest, RepeatedOrSkippedChunkFailsInsteadOfShiftingTheFile)
{
    struct Case {
        sim::Fault fault;
        const char* message; // the chunk received and the one asked for
        size_t kept;         // whole chunks in the .part file
    };
    const Case cases[] = {
        // The third chunk comes again in answer to the fourth request.
        {sim::Fault::RepeatDumpChunk, "Устройство передало блок дампа 3 вместо блока 4", 3},
        // The third chunk is lost: the fourth comes in answer to the third request.
        {sim::Fault::SkipDumpChunk, "Устройство передало блок дампа 4 вместо блока 3", 2},
    };
    start(10, 248);
    for (const Case& c : cases) {
        sim.setFault(0x02, sim::FaultSpec{c.fault, 0x01, 0, 0, 2, 1});
        // An older dump under the target name shows that a failed read leaves it alone. The
        // temporary stream closes at the end of the statement, so the text is on disk before the
        // dump starts.
        std::ofstream(file, std::ios::binary) << "прежний дамп";
        try {
            TVioDumps::readDumpToFile(port, 5, nullptr, file, kDumpNvram);
            ADD_FAILURE() << c.message;
        } catch (const EVioLinkError& e) {
            const std::string text = e.what();
            // rfind with position 0 tests for a prefix: the message opens with the chunk numbers,
            // and the note about the .part file follows.
            EXPECT_EQ(text.rfind(c.message, 0), 0u) << text;
            EXPECT_NE(text.find("«" + part() + "» (" + std::to_string(c.kept * 248) + " байт)"), std::string::npos)
                << text;
        }
        // Only chunks with the expected number are kept: 3 * 248 = 744 bytes when the third is
        // repeated, 2 * 248 = 496 when it is skipped.
        EXPECT_EQ(std::filesystem::file_size(part()), c.kept * 248) << c.message;
        std::ifstream old(file, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "прежний дамп") << "the file named stays";

        // The register is fine afterwards, and a complete dump replaces both.
        sim.clearFaults();
        TVioDumps::readDumpToFile(port, 5, nullptr, file, kDumpNvram);
        EXPECT_EQ(std::filesystem::file_size(file), 10u * 248);
        EXPECT_FALSE(std::filesystem::exists(part()));
    }
}

TEST_F(DumpTest, WrongPasswordAndUnwritableFile)
{
    start(3, 10);
    // The file is made before the first command (a target that cannot take it is said at once),
    // and goes again when the dump fails before its first block: nothing was read.
    try {
        TVioDumps::readDumpToFile(port, 4, nullptr, file, kDumpNvram);
        ADD_FAILURE() << "a wrong dump password was taken";
    } catch (const EVioLinkError& e) {
        EXPECT_NE(std::string(e.what()).find("Дамп не начат: из ККТ ничего не прочитано, файл не создан"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(part()));
    EXPECT_FALSE(std::filesystem::exists(file));
    // Forgets the requests of the refused dump, so the empty log below speaks for the unwritable
    // path alone.
    sim.clearLog();
    EXPECT_THROW(TVioDumps::readDumpToFile(port, 5, nullptr, "/nonexistent-dir/x.bin", kDumpNvram), EFileError);
    EXPECT_TRUE(sim.requests().empty());
}
