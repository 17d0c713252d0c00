// The register book on both of its databases: its schema, what a save, an import and an
// interrupted save leave in it through the table session against the simulated register, two
// writers at once, a password field, and a book that cannot be written or is damaged.
#include "bookdatabase.h"
#include "booktestplace.h"
#include "errors.h"
#include "journal.h"
#include "registerbook.h"
#include "registersim.h"
#include "scratchdir.h"
#include "tablesession.h"
#include "violink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace kelmo;
using namespace kelmo::test;

namespace {

constexpr int kCashiers = 2; // the default register's table 2: name, password, rights, INN

class BookTest : public ::testing::TestWithParam<BookBackend> {
protected:
    void SetUp() override
    {
        std::string skip;
        location = bookLocation(GetParam(), dir, skip);
        if (!skip.empty())
            GTEST_SKIP() << skip;
        ASSERT_FALSE(location.empty());
        journal = std::make_unique<Journal>(location);
    }
    void TearDown() override
    {
        if (!port.empty() && TVioPasIO::isOpen(port))
            TVioPasIO::closePort(port);
    }
    void startRegister()
    {
        port = sim.start();
        TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
    }
    RegisterBook& book()
    {
        std::string why;
        RegisterBook* b = journal->book(why);
        if (!b)
            throw std::runtime_error(why);
        return *b;
    }
    // Field f of record recNo (columns: the record number, its read mark, then the fields).
    static void setText(TMemDataset& ds, int recNo, int field, const std::string& text)
    {
        ds.SetRecNo(recNo);
        DatasetEdit edit(ds, DatasetEdit::Start::Edit);
        ds.Field(field + 1).SetAsString(text);
        edit.post();
    }
    sim::SimValue cell(int table, int record, int field)
    {
        sim::SimValue v;
        sim.withRegister(
            [&](sim::RegisterModel& m) { v = m.table(table).records[size_t(record - 1)][size_t(field - 1)]; });
        return v;
    }

    // A register of its own for one case of a test, its port open until the case ends.
    struct RegisterOnOwnLine {
        RegisterOnOwnLine() : port(sim.start()) { TVioPasIO::openPort(port, TVioPasIO::kBaudRate); }
        ~RegisterOnOwnLine()
        {
            if (TVioPasIO::isOpen(port))
                TVioPasIO::closePort(port);
        }
        sim::TRegisterSim sim;
        std::string port;
    };

    TScratchDir dir;
    std::string location;
    std::unique_ptr<Journal> journal;
    sim::TRegisterSim sim;
    std::string port;
};

// The schema is made on first use and found current afterwards; what was written stays.
TEST_P(BookTest, SchemaIsMadeOnceAndKept)
{
    {
        std::unique_ptr<RegisterBook> b = RegisterBook::open(location);
        EXPECT_EQ(b->schemaVersion(), RegisterBook::kSchemaVersion);
        const int64_t op = b->beginOperation({BookSource::Save, "/dev/x", "777", "", "op", "pc"});
        FieldWrite w{"/dev/x", 4, "Товары", 5, 3, "Цена", true, "100", "200", false};
        const std::vector<int64_t> ids = b->journalWrites(op, "777", {}, {w});
        b->endOperation(op, "ok", "", {{ids.at(0), WriteState::Written}});
    }
    std::unique_ptr<RegisterBook> again = RegisterBook::open(location);
    EXPECT_EQ(again->schemaVersion(), RegisterBook::kSchemaVersion);
    const std::vector<BookWrite> rows = again->writes({}, 0, 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].fieldName, "Цена");
    EXPECT_EQ(rows[0].before, "100");
    EXPECT_EQ(rows[0].value, "200");
    EXPECT_EQ(rows[0].state, WriteState::Written);
    EXPECT_EQ(rows[0].user, "op");
}

// A book the first version of the program made (its outcomes kept in each write's row) is
// migrated forward on opening and reads as it did; new outcomes go beside the old ones.
TEST_P(BookTest, FirstVersionBookIsMigratedAndKeepsItsOutcomes)
{
    {
        // The first version's schema, as its program made it ("{id}": each database's own key).
        std::string schema = R"(
            CREATE TABLE book_schema (version INTEGER NOT NULL); INSERT INTO book_schema VALUES (1);
            CREATE TABLE registers (id {id}, serial TEXT NOT NULL UNIQUE, model TEXT, name TEXT, firmware TEXT,
                first_seen TEXT NOT NULL, last_seen TEXT NOT NULL, last_port TEXT);
            CREATE TABLE operations (id {id}, kind TEXT NOT NULL, started TEXT NOT NULL, finished TEXT,
                os_user TEXT, computer TEXT, port TEXT, serial TEXT, file TEXT, outcome TEXT NOT NULL, message TEXT);
            CREATE TABLE writes (id {id}, operation_id BIGINT NOT NULL REFERENCES operations(id),
                at TEXT NOT NULL, serial TEXT, port TEXT, table_no INTEGER NOT NULL, table_name TEXT,
                record_no INTEGER NOT NULL, field_no INTEGER NOT NULL, field_name TEXT,
                before_known INTEGER NOT NULL, value_before TEXT, value_written TEXT, secret INTEGER NOT NULL,
                state INTEGER NOT NULL);
            CREATE INDEX writes_by_serial ON writes (serial, id);
            CREATE INDEX writes_by_table ON writes (table_no, id);
            CREATE TABLE backups (id {id}, operation_id BIGINT REFERENCES operations(id), at TEXT NOT NULL,
                serial TEXT, file TEXT, tables_count INTEGER, records_count BIGINT, size BIGINT, sha256 TEXT);
            CREATE INDEX backups_by_serial ON backups (serial, id);
            INSERT INTO operations (kind, started, finished, port, serial, outcome)
                VALUES ('save', '2026-01-10T10:00:00Z', '2026-01-10T10:00:01Z', '/dev/x', '777', 'failed');
            INSERT INTO writes (operation_id, at, serial, port, table_no, record_no, field_no, before_known,
                value_written, secret, state) VALUES
                (1, '2026-01-10T10:00:00Z', '777', '/dev/x', 4, 5, 1, 0, 'Хлеб', 0, 1),
                (1, '2026-01-10T10:00:00Z', '777', '/dev/x', 4, 5, 2, 0, '4500', 0, 3);)";
        const bool sqlite = GetParam() == BookBackend::SQLite;
        for (size_t p; (p = schema.find("{id}")) != std::string::npos;)
            schema.replace(p, 4, sqlite ? "INTEGER PRIMARY KEY" : "BIGSERIAL PRIMARY KEY");
        std::unique_ptr<BookDatabase> db = sqlite ? openSqliteDatabase(location) : openPostgresDatabase(location);
        db->script(schema);
    }
    std::unique_ptr<RegisterBook> b = RegisterBook::open(location);
    EXPECT_EQ(b->schemaVersion(), RegisterBook::kSchemaVersion);
    const int64_t op = b->beginOperation({BookSource::Save, "/dev/x", "777", "", "op", "pc"});
    const FieldWrite w{"/dev/x", 4, "Товары", 5, 3, "Номер отдела", true, "1", "2", false};
    const std::vector<int64_t> ids = b->journalWrites(op, "777", {}, {w, w});
    b->endOperation(op, "failed", "", {{ids.at(0), WriteState::Written}, {ids.at(1), WriteState::Failed}});
    const std::vector<BookWrite> rows = b->writes({}, 0, 10);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3].value, "Хлеб");
    EXPECT_EQ(rows[3].state, WriteState::Written);
    EXPECT_EQ(rows[2].state, WriteState::Uncertain);
    EXPECT_EQ(rows[1].state, WriteState::Written);
    EXPECT_EQ(rows[0].state, WriteState::Failed);
}

// The server drops the book's connection (as a restarted server or a lost network does): the
// operation that meets it goes through with one warning, and the next one is journaled again.
TEST_P(BookTest, ServerGoneAwayStopsNoWorkAndIsReconnected)
{
    if (GetParam() != BookBackend::PostgreSQL)
        GTEST_SKIP() << "a server of the shared book only";
    startRegister();
    TableSession s(port, kCashiers);
    s.open();
    auto saveName = [&](const std::string& name) {
        setText(s.mdUser, 2, 1, name);
        JournalOperation op(journal.get(), BookSource::Save, port);
        s.save();
        op.finish();
        EXPECT_EQ(std::get<std::string>(cell(kCashiers, 2, 1)), name) << "the save went through";
        return op.warning();
    };
    EXPECT_EQ(saveName("Первый"), "");
    {
        std::unique_ptr<BookDatabase> admin = openPostgresDatabase(location);
        admin->run("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
                   "datname = current_database()");
    }
    const std::string warning = saveName("Второй");
    EXPECT_EQ(warning.rfind("Операция не записана в журнал изменений: ", 0), 0u) << warning;
    EXPECT_EQ(saveName("Третий"), "");
    const std::vector<BookWrite> rows = book().writes({}, 0, 10);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].value, "Третий");
    EXPECT_EQ(rows[1].value, "Первый");
}

// A save through the table session: each field with its value as read and as written, the
// register seen, and the book's filters and pages over them.
TEST_P(BookTest, SaveKeepsEachFieldWithItsValueBefore)
{
    startRegister();
    TableSession s(port, kCashiers);
    s.open();
    setText(s.mdUser, 3, 1, "Сидоров Пётр");
    setText(s.mdUser, 3, 4, "770123456789");
    setText(s.mdUser, 5, 3, "2");
    const std::string oldName = std::get<std::string>(cell(kCashiers, 3, 1));
    {
        JournalOperation op(journal.get(), BookSource::Save, port);
        op.setRegister(bookRegisterOf(RegisterIdentity::read(port)));
        s.save();
        op.finish();
        EXPECT_EQ(op.warning(), "");
    }
    RegisterBook& b = book();
    std::vector<BookWrite> rows = b.writes({}, 0, 100);
    ASSERT_EQ(rows.size(), 3u);
    // Newest first: record 5's rights, then record 3's INN and name.
    EXPECT_EQ(rows[2].record, 3);
    EXPECT_EQ(rows[2].field, 1);
    EXPECT_EQ(rows[2].fieldName, "Имя кассира");
    EXPECT_EQ(rows[2].tableName, "Кассиры");
    EXPECT_EQ(rows[2].beforeText(), oldName);
    EXPECT_EQ(rows[2].valueText(), "Сидоров Пётр");
    EXPECT_EQ(rows[0].record, 5);
    EXPECT_EQ(rows[0].value, "2");
    for (const BookWrite& w : rows) {
        EXPECT_EQ(w.state, WriteState::Written);
        EXPECT_EQ(w.serial, "123456");
        EXPECT_EQ(w.source, BookSource::Save);
        EXPECT_EQ(w.port, port);
    }
    const std::vector<BookRegister> regs = b.registers();
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].serial, "123456");
    EXPECT_EQ(regs[0].lastPort, port);
    EXPECT_FALSE(regs[0].firmware.empty());

    struct Case {
        WriteFilter filter;
        size_t count;
    };
    const Case cases[] = {
        {{"123456", {}, "", "", "", ""}, 3},
        {{"999", {}, "", "", "", ""}, 0},
        {{"", kCashiers, "", "", "", ""}, 3},
        {{"", 4, "", "", "", ""}, 0},
        {{"", {}, "", "", BookSource::Save, ""}, 3},
        {{"", {}, "", "", BookSource::Restore, ""}, 0},
        {{"", {}, "", "", "", "Сидоров"}, 1},
        {{"", {}, "", "", "", "ИНН"}, 1},
        {{"", {}, "2000-01-01T00:00:00Z", "2999-01-01T00:00:00Z", "", ""}, 3},
        {{"", {}, "2999-01-01T00:00:00Z", "", "", ""}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(b.writes(c.filter, 0, 100).size(), c.count) << c.filter.text << c.filter.source;
        EXPECT_EQ(b.countWrites(c.filter), int64_t(c.count));
    }
    // Pages: the next one starts below the last id shown.
    const std::vector<BookWrite> first = b.writes({}, 0, 2);
    ASSERT_EQ(first.size(), 2u);
    const std::vector<BookWrite> second = b.writes({}, first.back().id, 2);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].id, rows[2].id);
}

// Records a file set without reading them: their values before are «не прочитано».
TEST_P(BookTest, ImportIntoUnreadRecordsSaysNotRead)
{
    startRegister();
    TableSession s(port, kCashiers);
    s.load(kNoRecords);
    s.importLines({s.exportLines().at(0), "7;Новый кассир;5;1;500100732259"});
    {
        JournalOperation op(journal.get(), BookSource::Import, port, "cashiers.csv");
        s.save();
        op.finish();
    }
    const std::vector<BookWrite> rows = book().writes({}, 0, 10);
    ASSERT_EQ(rows.size(), 4u) << "every field the file set";
    for (const BookWrite& w : rows) {
        EXPECT_FALSE(w.beforeKnown);
        EXPECT_EQ(w.beforeText(), "не прочитано");
        EXPECT_EQ(w.source, BookSource::Import);
        EXPECT_EQ(w.record, 7);
    }
}

// A password field: a mark that it changed, never the password.
TEST_P(BookTest, PasswordIsMarkedNotKept)
{
    startRegister();
    // A password no date, time or number of the book could hold by chance.
    sim.withRegister([](sim::RegisterModel& m) { m.table(kCashiers).records[0][1] = int64_t(73914628); });
    TableSession s(port, kCashiers);
    s.open();
    const int64_t oldPassword = std::get<int64_t>(cell(kCashiers, 1, 2));
    ASSERT_EQ(oldPassword, 73914628);
    setText(s.mdUser, 1, 2, "98765431");
    {
        JournalOperation op(journal.get(), BookSource::Save, port);
        s.save();
        op.finish();
    }
    EXPECT_EQ(std::get<int64_t>(cell(kCashiers, 1, 2)), 98765431);
    const std::vector<BookWrite> rows = book().writes({}, 0, 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].secret);
    EXPECT_EQ(rows[0].value, "");
    EXPECT_EQ(rows[0].before, "");
    EXPECT_EQ(rows[0].valueText(), "пароль изменён");
    EXPECT_EQ(rows[0].state, WriteState::Written);
    if (GetParam() == BookBackend::SQLite) {
        journal.reset(); // the file and its log closed
        for (const char* suffix : {"", "-wal"}) {
            std::ifstream in(location + suffix, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(bytes.find("98765431"), std::string::npos) << suffix;
            EXPECT_EQ(bytes.find(std::to_string(oldPassword)), std::string::npos) << suffix;
        }
    }
}

// A save cut off on its second field: the first is written, the second may or may not be, the
// third was never sent; the register agrees with what the book says was written.
TEST_P(BookTest, InterruptedSaveSaysWhatWasWritten)
{
    struct Case {
        const char* name;
        sim::FaultSpec fault;
        WriteState second;
    };
    const Case cases[] = {
        {"replug", {sim::Fault::Replug, 0x01, 0, 300, 1, 1}, WriteState::Uncertain},
        {"vanish", {sim::Fault::Vanish, 0x01, 0, 0, 1, 1}, WriteState::Uncertain},
        {"status", {sim::Fault::Status, 0x33, 0, 0, 1, 1}, WriteState::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegisterOnOwnLine own;
        TableSession s(own.port, kCashiers);
        s.open();
        setText(s.mdUser, 2, 1, "Первое поле");
        setText(s.mdUser, 2, 3, "3");
        setText(s.mdUser, 2, 4, "500100732259");
        own.sim.setFault(0x1E, c.fault);
        sim::SimValue inn;
        own.sim.withRegister([&](sim::RegisterModel& m) { inn = m.table(kCashiers).records[1][3]; });
        int64_t opId = 0;
        {
            JournalOperation op(journal.get(), BookSource::Save, own.port);
            try {
                s.save();
                ADD_FAILURE() << "the save went through";
                op.finish();
            } catch (const std::exception& e) {
                op.fail(e);
            }
            opId = op.id();
            EXPECT_EQ(op.warning(), "");
        }
        ASSERT_GT(opId, 0);
        std::vector<BookWrite> rows = book().writes({}, 0, 3);
        ASSERT_EQ(rows.size(), 3u);
        for (const BookWrite& w : rows)
            EXPECT_EQ(w.operation, opId);
        EXPECT_EQ(rows[2].field, 1);
        EXPECT_EQ(rows[2].state, WriteState::Written);
        EXPECT_EQ(rows[1].field, 3);
        EXPECT_EQ(rows[1].state, c.second);
        EXPECT_EQ(rows[0].field, 4);
        EXPECT_EQ(rows[0].state, WriteState::NotSent);
        own.sim.withRegister([&](sim::RegisterModel& m) {
            EXPECT_EQ(std::get<std::string>(m.table(kCashiers).records[1][0]), "Первое поле");
            EXPECT_EQ(m.table(kCashiers).records[1][3], inn) << "the field after the failure is as it was";
        });
    }
}

// Records are journaled in batches: a save of three records cut off on the second leaves the
// first written, the second uncertain and the third, planned with them, not sent.
TEST_P(BookTest, InterruptedSaveAcrossRecordsOfOneBatch)
{
    startRegister();
    TableSession s(port, kCashiers);
    s.open();
    for (int r = 2; r <= 4; ++r)
        setText(s.mdUser, r, 1, "Кассир " + std::to_string(r));
    sim.setFault(0x1E, {sim::Fault::Replug, 0x01, 0, 300, 1, 1});
    {
        JournalOperation op(journal.get(), BookSource::Save, port);
        EXPECT_ANY_THROW(s.save());
        op.fail("cut");
    }
    const std::vector<BookWrite> rows = book().writes({}, 0, 10);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].record, 2);
    EXPECT_EQ(rows[2].state, WriteState::Written);
    EXPECT_EQ(rows[1].record, 3);
    EXPECT_EQ(rows[1].state, WriteState::Uncertain);
    EXPECT_EQ(rows[0].record, 4);
    EXPECT_EQ(rows[0].state, WriteState::NotSent);
    EXPECT_EQ(std::get<std::string>(cell(kCashiers, 2, 1)), "Кассир 2");
    EXPECT_NE(std::get<std::string>(cell(kCashiers, 4, 1)), "Кассир 4");
}

// A save of several batches: each batch is recorded before its first command and the one after
// it while it is on the line. Whole, every field is written; cut in the second batch, the first
// is written, the cut field uncertain, the rest of its batch and the batch told ahead not sent,
// and the batch after that, never reached, is not in the book.
TEST_P(BookTest, SaveOfSeveralBatchesSaysWhatWasWritten)
{
    constexpr int kGoods = 4, kRecords = 200, kCut = 101;
    struct Case {
        const char* name;
        bool cut;
        size_t journaled;
    };
    const Case cases[] = {{"whole", false, size_t(kRecords)}, {"cut", true, 192}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegisterOnOwnLine own;
        TableSession s(own.port, kGoods);
        s.load(TRecordRange{1, kRecords});
        for (int r = 1; r <= kRecords; ++r)
            setText(s.mdUser, r, 1, "Товар " + std::to_string(r));
        if (c.cut)
            own.sim.setFault(0x1E, {sim::Fault::Replug, 0x01, 0, 300, kCut - 1, 1});
        int64_t opId = 0;
        {
            JournalOperation op(journal.get(), BookSource::Import, own.port);
            try {
                s.save();
                op.finish();
            } catch (const std::exception& e) {
                op.fail(e);
            }
            EXPECT_EQ(op.warning(), "");
            opId = op.id();
        }
        std::vector<BookWrite> rows = book().writes({"", {}, "", "", "", ""}, 0, 1000);
        rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const BookWrite& w) { return w.operation != opId; }),
                   rows.end());
        ASSERT_EQ(rows.size(), c.journaled);
        for (const BookWrite& w : rows) {
            const WriteState expected = !c.cut || w.record < kCut ? WriteState::Written
                                        : w.record == kCut        ? WriteState::Uncertain
                                                                  : WriteState::NotSent;
            EXPECT_EQ(w.state, expected) << "record " << w.record;
            EXPECT_EQ(w.field, 1);
        }
        own.sim.withRegister([&](sim::RegisterModel& m) {
            const auto& records = m.table(kGoods).records;
            EXPECT_EQ(std::get<std::string>(records[kCut - 2][0]), "Товар " + std::to_string(kCut - 1));
            EXPECT_EQ(std::get<std::string>(records[kRecords - 1][0]) == "Товар " + std::to_string(kRecords), !c.cut);
        });
    }
}

// Two writers at once (as two processes: each with its own connection) lose nothing and fail
// nothing: SQLite waits for the other's transaction, PostgreSQL takes both.
TEST_P(BookTest, TwoWritersAtOnce)
{
    (void)book(); // the schema made first, as the first program on a computer does
    constexpr int kBatches = 150;
    auto writer = [&](int who, std::string& error) {
        try {
            std::unique_ptr<RegisterBook> b = RegisterBook::open(location);
            const int64_t op = b->beginOperation({BookSource::Import, "p" + std::to_string(who), "", "", "", ""});
            std::vector<std::pair<int64_t, WriteState>> marks;
            for (int i = 0; i < kBatches; ++i) {
                std::vector<FieldWrite> planned;
                for (int f = 1; f <= 4; ++f)
                    planned.push_back(FieldWrite{"p", 4, "Товары", i + 1, f, "поле", false, "", "1", false});
                const std::vector<int64_t> ids = b->journalWrites(op, std::to_string(who), marks, planned);
                marks.clear();
                for (int64_t id : ids)
                    marks.emplace_back(id, WriteState::Written);
            }
            b->endOperation(op, "ok", "", marks);
        } catch (const std::exception& e) {
            error = e.what();
        }
    };
    std::string e1, e2;
    std::thread t1(writer, 1, std::ref(e1));
    std::thread t2(writer, 2, std::ref(e2));
    t1.join();
    t2.join();
    EXPECT_EQ(e1, "");
    EXPECT_EQ(e2, "");
    RegisterBook& b = book();
    for (const char* serial : {"1", "2"}) {
        EXPECT_EQ(b.countWrites({serial, {}, "", "", "", ""}), kBatches * 4);
        for (const BookWrite& w : b.writes({serial, {}, "", "", "", ""}, 0, kBatches * 4))
            ASSERT_EQ(w.state, WriteState::Written);
    }
}

// «Вернуть прежние значения» at the core: the values before of chosen writes become a restore of
// those fields alone; a field already back at its value is not listed; a password is left out;
// the restore's writes are journaled as a restore.
TEST_P(BookTest, RevertPutsBackTheValuesBefore)
{
    startRegister();
    const std::string oldName = std::get<std::string>(cell(kCashiers, 3, 1));
    const int64_t oldRights = std::get<int64_t>(cell(kCashiers, 3, 3));
    {
        TableSession s(port, kCashiers);
        s.open();
        setText(s.mdUser, 3, 1, "Сидоров Пётр");
        setText(s.mdUser, 3, 3, oldRights == 1 ? "2" : "1");
        setText(s.mdUser, 4, 2, "4444");
        JournalOperation op(journal.get(), BookSource::Save, port);
        op.setRegister(bookRegisterOf(RegisterIdentity::read(port)));
        s.save();
        op.finish();
    }
    // The rights are put back by hand meanwhile: nothing left to write for them.
    sim.withRegister([&](sim::RegisterModel& m) { m.table(kCashiers).records[2][2] = oldRights; });

    RevertPlan plan = revertPlan(book().writes({}, 0, 10), book());
    ASSERT_EQ(plan.targets.size(), 2u);
    ASSERT_EQ(plan.skipped.size(), 1u);
    EXPECT_NE(plan.skipped[0].find("пароль в журнале не хранится"), std::string::npos) << plan.skipped[0];
    RegisterRestore restore(port, plan.expected, plan.targets);
    {
        JournalOperation op(journal.get(), BookSource::Restore, port);
        restore.identify();
        EXPECT_FALSE(restore.otherRegister());
        restore.compare();
        ASSERT_EQ(restore.differences().size(), 1u);
        EXPECT_EQ(restore.differences()[0].field, 1);
        EXPECT_EQ(restore.differences()[0].inFile, oldName);
        restore.write();
        op.finish();
    }
    EXPECT_EQ(std::get<std::string>(cell(kCashiers, 3, 1)), oldName);
    EXPECT_EQ(std::get<int64_t>(cell(kCashiers, 4, 2)), 4444) << "a password is not put back";
    const std::vector<BookWrite> reverted = book().writes({"", {}, "", "", BookSource::Restore, ""}, 0, 10);
    ASSERT_EQ(reverted.size(), 1u);
    EXPECT_EQ(reverted[0].before, "Сидоров Пётр");
    EXPECT_EQ(reverted[0].value, oldName);

    // Writes of two registers are refused.
    std::vector<BookWrite> mixed = book().writes({}, 0, 2);
    mixed[1].serial = "999";
    EXPECT_THROW(revertPlan(mixed, book()), EKelmoError);
}

INSTANTIATE_TEST_SUITE_P(Backends, BookTest, ::testing::Values(BookBackend::SQLite, BookBackend::PostgreSQL),
                         bookBackendName);

// ---- SQLite alone: the file on the operator's computer ----

// Two programs opening a new book file at the same moment both get it: SQLite answers one of the
// two that make the file WAL "busy" without waiting, now and then (about one time in 150 here),
// and that one tries again. Many new files, to meet that moment.
TEST(BookFileOpening, TwoProgramsOpeningANewFileAtOnceBothGetIt)
{
    TScratchDir dir;
    for (int i = 0; i < 300; ++i) {
        const std::string file = dir.file("new" + std::to_string(i) + ".sqlite");
        std::atomic<bool> go{false};
        std::string errors[2];
        auto open = [&](int k) {
            while (!go.load())
                std::this_thread::yield();
            try {
                RegisterBook::open(file)->beginOperation({BookSource::Import, "/dev/x", "", "", "op", "pc"});
            } catch (const std::exception& e) {
                errors[k] = e.what();
            }
        };
        std::thread a(open, 0), b(open, 1);
        go = true;
        a.join();
        b.join();
        ASSERT_EQ(errors[0] + errors[1], "") << "file " << i;
    }
}

class BookFileTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (!port.empty() && TVioPasIO::isOpen(port))
            TVioPasIO::closePort(port);
    }
    // A save of one field with the journal at `location`; the warning it gave.
    std::string saveWithJournal(Journal& journal)
    {
        if (port.empty()) {
            port = sim.start();
            TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
        }
        TableSession s(port, kCashiers);
        s.open();
        s.mdUser.SetRecNo(4);
        const std::string value = s.mdUser.Field(4).AsString() == "1" ? "2" : "1";
        {
            DatasetEdit edit(s.mdUser, DatasetEdit::Start::Edit);
            s.mdUser.Field(4).SetAsString(value);
            edit.post();
        }
        JournalOperation op(&journal, BookSource::Save, port);
        s.save(); // never stopped by the journal
        op.finish();
        sim::SimValue now;
        sim.withRegister([&](sim::RegisterModel& m) { now = m.table(kCashiers).records[3][2]; });
        EXPECT_EQ(std::to_string(std::get<int64_t>(now)), value) << "the save went through";
        return op.warning() + (op.notice().empty() ? "" : "|" + op.notice());
    }

    TScratchDir dir;
    sim::TRegisterSim sim;
    std::string port;
};

// A book that cannot be opened does not stop the save; the operation says once why.
TEST_F(BookFileTest, BookThatCannotBeWrittenDoesNotStopWork)
{
    dir.write("plain", "a file, not a folder");
    Journal underFile(dir.file("plain/journal.sqlite"));
    const std::string warning = saveWithJournal(underFile);
    EXPECT_EQ(warning.rfind("Операция не записана в журнал изменений: Журнал изменений «", 0), 0u) << warning;
}

// A book another program holds locked past the busy time-out: the save goes through, and the
// operation says the book was busy.
TEST_F(BookFileTest, LockedFileDoesNotStopWork)
{
    const std::string file = dir.file("journal.sqlite");
    RegisterBook::open(file); // made, at the current schema
    std::unique_ptr<BookDatabase> other = openSqliteDatabase(file);
    other->beginWrite(); // held until the end of the test
    Journal locked(file);
    const std::string warning = saveWithJournal(locked);
    EXPECT_EQ(warning.rfind("Операция не записана в журнал изменений: Журнал изменений «", 0), 0u) << warning;
    EXPECT_NE(warning.find("занята другой программой"), std::string::npos) << warning;
    other->rollback();
}

TEST_F(BookFileTest, ReadOnlyFolderDoesNotStopWork)
{
#ifndef _WIN32
    if (::geteuid() == 0)
        GTEST_SKIP() << "a read-only folder does not stop root: that case runs as an ordinary user";
    const std::string folder = dir.file("ro");
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    Journal readOnly(folder + "/journal.sqlite");
    const std::string roWarning = saveWithJournal(readOnly);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    EXPECT_EQ(roWarning.rfind("Операция не записана в журнал изменений: ", 0), 0u) << roWarning;
#endif
}

// A damaged file is moved aside under a name that is said, and a new book is started.
TEST_F(BookFileTest, DamagedFileIsMovedAsideAndANewOneStarted)
{
    const std::string file = dir.write("journal.sqlite", std::string(8192, '\x5A'));
    Journal journal(file);
    const std::string said = saveWithJournal(journal);
    const size_t bar = said.find('|');
    ASSERT_NE(bar, std::string::npos) << said;
    EXPECT_EQ(said.substr(0, bar), "") << "the new book took the operation";
    const std::string notice = said.substr(bar + 1);
    const size_t start = notice.find("переименован в «");
    ASSERT_NE(start, std::string::npos) << notice;
    const size_t nameStart = start + std::string("переименован в «").size();
    const std::string moved = notice.substr(nameStart, notice.find("»", nameStart) - nameStart);
    EXPECT_EQ(moved.rfind(file + ".damaged-", 0), 0u) << moved;
    std::ifstream old(moved, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>()),
              std::string(8192, '\x5A'));
    std::string why;
    ASSERT_NE(journal.book(why), nullptr) << why;
    EXPECT_EQ(journal.book(why)->countWrites({}), 1);
}

// Dates as the operator gives them, and what is refused.
TEST(BookTime, OperatorDates)
{
    EXPECT_EQ(bookTimeOf("2026-12-15").size(), 20u);
    EXPECT_EQ(bookTimeOf("15.12.2026"), bookTimeOf("2026-12-15"));
    EXPECT_EQ(bookTimeOf("15.12.2026 10:30"), bookTimeOf("2026-12-15 10:30:00"));
    EXPECT_LT(bookTimeOf("2026-12-15"), bookTimeOf("2026-12-15", true));
    EXPECT_EQ(bookLocalTime(bookTimeOf("15.12.2026 10:30:05")), "15.12.2026 10:30:05");
    for (const char* bad : {"", "вчера", "2026-13-01", "2026-12-15 25:00", "15.12.2026 10:30 x"})
        EXPECT_THROW(bookTimeOf(bad), EKelmoError) << bad;
}

// A password in a URL is never shown.
TEST(BookLocation, PasswordIsMasked)
{
    EXPECT_EQ(maskedLocation("postgresql://svc:s3cret@db.local:5432/kelmo"),
              "postgresql://svc:***@db.local:5432/kelmo");
    EXPECT_EQ(maskedLocation("postgresql://svc@db/kelmo?password=s3cret&sslmode=require"),
              "postgresql://svc@db/kelmo?password=***&sslmode=require");
    EXPECT_EQ(maskedLocation("/home/op/journal.sqlite"), "/home/op/journal.sqlite");
}

// PostgreSQL: a wrong password is refused with the URL masked; PGPASSFILE gives the password when
// the URL has none.
TEST(BookPostgres, PasswordFromUrlOrPassFileNeverShown)
{
    std::string skip;
    const std::string url = pgTestDatabase(skip, false);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    const auto info = pgClusterInfo();
    const std::string wrong = "postgresql://" + info.at("user") + ":WrongSecret42@/" + url.substr(url.rfind('/') + 1);
    try {
        RegisterBook::open(wrong);
        ADD_FAILURE() << "a wrong password was taken";
    } catch (const EBookError& e) {
        EXPECT_EQ(std::string(e.what()).find("WrongSecret42"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(":***@"), std::string::npos) << e.what();
    }
    TScratchDir dir;
    const std::string passFile = dir.write("pgpass", "*:*:*:" + info.at("user") + ":" + info.at("password") + "\n");
    std::filesystem::permissions(passFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ::setenv("PGPASSFILE", passFile.c_str(), 1);
    std::unique_ptr<RegisterBook> b;
    EXPECT_NO_THROW(b = RegisterBook::open(url));
    ::unsetenv("PGPASSFILE");
    if (b) {
        EXPECT_EQ(b->schemaVersion(), RegisterBook::kSchemaVersion);
    }
}

} // namespace
