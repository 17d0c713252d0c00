// The register book on both of its databases: its schema, what a save, an import and an
// interrupted save leave in it through the table session against the simulated register, two
// writers at once, a password field, and a book that cannot be written or is damaged.
#include "bookdatabase.h"
#include "bookprocess.h"
#include "booktestplace.h"
#include "dbio4csv.h"
#include "errors.h"
#include "journal.h"
#include "registerbook.h"
#include "registerrestore.h"
#include "registersim.h"
#include "scratchdir.h"
#include "tablesession.h"
#include "violink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#ifndef _WIN32
#include <csignal>
#include <sys/wait.h>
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
        const std::vector<int64_t> ids = b->journalWrites(op, "777", BookBatch{{}, {}, {w}, false});
        b->endOperation(op, "ok", "", BookBatch{{{{ids.at(0), WriteState::Written}}}, {}, {}, false});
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

// A book the first version of the program made (its outcomes kept in each write's row, its
// registers and operations updated in place) is migrated forward on opening and reads as it did:
// its entries are chained at the migration, which verify says, and new ones go on the chain.
TEST_P(BookTest, FirstVersionBookIsMigratedChainedAndKeepsItsOutcomes)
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
            INSERT INTO registers (serial, model, name, firmware, first_seen, last_seen, last_port)
                VALUES ('777', '0.2.192', 'КЕЛЬМО-1Ф', '1.2', '2026-01-01T09:00:00Z', '2026-01-10T10:00:00Z', '/dev/x');
            INSERT INTO operations (kind, started, finished, port, serial, outcome)
                VALUES ('save', '2026-01-10T10:00:00Z', '2026-01-10T10:00:01Z', '/dev/x', '777', 'failed');
            INSERT INTO operations (kind, started, port, serial, outcome)
                VALUES ('import', '2026-01-10T11:00:00Z', '/dev/x', '777', 'running');
            INSERT INTO writes (operation_id, at, serial, port, table_no, record_no, field_no, before_known,
                value_written, secret, state) VALUES
                (1, '2026-01-10T10:00:00Z', '777', '/dev/x', 4, 5, 1, 0, 'Хлеб', 0, 1),
                (1, '2026-01-10T10:00:00Z', '777', '/dev/x', 4, 5, 2, 0, '4500', 0, 3);)";
        const bool sqlite = GetParam() == BookBackend::SQLite;
        for (size_t p; (p = schema.find("{id}")) != std::string::npos;)
            schema.replace(p, 4, sqlite ? "INTEGER PRIMARY KEY" : "BIGSERIAL PRIMARY KEY");
        std::unique_ptr<BookDatabase> db =
            sqlite ? openSqliteDatabase(location) : openPostgresDatabase(parseBookLocation(location));
        db->script(schema);
    }
    std::unique_ptr<RegisterBook> b = RegisterBook::open(location);
    EXPECT_EQ(b->schemaVersion(), RegisterBook::kSchemaVersion);
    const int64_t op = b->beginOperation({BookSource::Save, "/dev/x", "777", "", "op", "pc"});
    const FieldWrite w{"/dev/x", 4, "Товары", 5, 3, "Номер отдела", true, "1", "2", false};
    const std::vector<int64_t> ids = b->journalWrites(op, "777", BookBatch{{}, {}, {w, w}, false});
    b->endOperation(op, "failed", "",
                    BookBatch{{{{ids.at(0), WriteState::Written}, {ids.at(1), WriteState::Failed}}}, {}, {}, false});
    const std::vector<BookWrite> rows = b->writes({}, 0, 10);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3].value, "Хлеб");
    EXPECT_EQ(rows[3].state, WriteState::Written);
    EXPECT_EQ(rows[2].state, WriteState::Uncertain);
    EXPECT_EQ(rows[1].state, WriteState::Written);
    EXPECT_EQ(rows[0].state, WriteState::Failed);
    // Its register from the sightings made of it; the operation it left running ended.
    const std::vector<BookRegister> regs = b->registers();
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].firstSeen, "2026-01-01T09:00:00Z");
    EXPECT_EQ(regs[0].lastPort, "/dev/x");
    EXPECT_EQ(regs[0].firmware, "1.2");
    EXPECT_EQ(b->operation(1)->outcome, BookOutcome::Failed);
    EXPECT_EQ(b->operation(2)->outcome, BookOutcome::Interrupted);
    // Two sightings, two operations, their two ends and two writes were chained at the migration.
    const BookVerification v = b->verify();
    EXPECT_TRUE(v.whole()) << v.lines().at(0);
    EXPECT_EQ(v.chainedAtMigration, 8);
    EXPECT_GT(v.head.seq, 8);
    ASSERT_EQ(v.lines().size(), 2u);
    EXPECT_NE(v.lines()[1].find("Записи 1–8 сделаны прежней версией программы и внесены в цепочку"), std::string::npos)
        << v.lines()[1];
}

// The chain over a book's every kind of entry: verify recomputes it and finds it whole, up to
// its head; a head kept earlier is proved unchanged after more work.
TEST_P(BookTest, ChainProvesTheWholeBook)
{
    startRegister();
    TableSession s(port, kCashiers);
    s.open();
    setText(s.mdUser, 3, 1, "Сидоров Пётр");
    {
        JournalOperation op(journal.get(), BookSource::Save, port);
        op.setRegister(bookRegisterOf(RegisterIdentity::read(port)));
        s.save();
        op.noteBackup(BookBackup{0, "", "", "/tmp/kkt.xml", 14, 10123, 4096, std::string(64, 'a')});
        op.finish();
        EXPECT_EQ(op.warning(), "");
    }
    RegisterBook& b = book();
    const BookHead kept = b.head();
    // the operation, the sighting, the write with its batch's run, its outcome, the backup, the end
    EXPECT_EQ(kept.seq, 7);
    BookVerification v = b.verify();
    EXPECT_TRUE(v.whole());
    EXPECT_EQ(v.checked, 7);
    EXPECT_EQ(v.lines().at(0), "Журнал изменений цел: записи 1–7 не изменены, не удалены и не вставлены; голова " +
                                   kept.text() + " от " + bookLocalTime(kept.at));
    setText(s.mdUser, 4, 1, "Петров Иван");
    {
        JournalOperation op(journal.get(), BookSource::Save, port);
        s.save();
        op.finish();
    }
    v = b.verify(BookHead::parse(kept.text()));
    EXPECT_TRUE(v.whole());
    EXPECT_TRUE(v.againstMatches);
    EXPECT_GT(v.head.seq, kept.seq);
    EXPECT_FALSE(b.verify(BookHead::parse(std::to_string(kept.seq) + ":" + std::string(64, 'b'))).whole());
}

// Whatever is done to the book's tables behind the program's back is found and named by its
// entry: a value changed, a row removed, a row put in with a number already taken, one added
// after the last without the chain, one with no number. Undone, the book is whole again.
TEST_P(BookTest, VerifyFindsWhatWasChangedRemovedOrInserted)
{
    startRegister();
    TableSession s(port, kCashiers);
    s.open();
    for (int r = 1; r <= 5; ++r)
        setText(s.mdUser, r, 1, "Кассир " + std::to_string(r));
    {
        JournalOperation op(journal.get(), BookSource::Save, port);
        s.save();
        op.finish();
    }
    RegisterBook& b = book();
    const BookHead head = b.head();
    // The third write (records in order): its id and sequence number.
    const std::vector<BookWrite> rows = b.writes({}, 0, 10);
    ASSERT_EQ(rows.size(), 5u);
    const std::string id = std::to_string(rows[2].id);
    std::unique_ptr<BookDatabase> raw = GetParam() == BookBackend::SQLite
                                            ? openSqliteDatabase(location)
                                            : openPostgresDatabase(parseBookLocation(location));
    std::string seq;
    raw->run("SELECT seq FROM writes WHERE id = ?", {rows[2].id}, [&](const BookRow& r) { seq = r[0].value_or(""); });
    const std::string others = "operation_id, at, serial, port, table_no, table_name, record_no, field_no, "
                               "field_name, before_known, value_before, value_written, secret, state";
    const std::string copy = "INSERT INTO writes (id, " + others + ", seq, hash) SELECT 1000, " + others;
    struct Case {
        const char* name;
        std::string tamper, undo, said;
    };
    const Case cases[] = {
        {"changed", "UPDATE writes SET value_written = 'Чужой' WHERE id = " + id,
         "UPDATE writes SET value_written = 'Кассир 3' WHERE id = " + id,
         "Запись журнала " + seq + " (запись в ККТ № " + id + ", поле 02.0003.01, операция"},
        {"removed",
         "CREATE TABLE kept AS SELECT * FROM writes WHERE id = " + id + "; DELETE FROM writes WHERE id = " + id,
         "INSERT INTO writes SELECT * FROM kept; DROP TABLE kept", "Запись журнала " + seq + " удалена"},
        {"a number taken", copy + ", seq, hash FROM writes WHERE id = " + id, "DELETE FROM writes WHERE id = 1000",
         "Запись журнала " + seq + " (запись в ККТ № 1000, поле 02.0003.01, операция"},
        {"after the last", copy + ", " + std::to_string(head.seq + 1) + ", hash FROM writes WHERE id = " + id,
         "DELETE FROM writes WHERE id = 1000",
         "После последней записи журнала " + std::to_string(head.seq) + " есть ещё 1: они добавлены мимо программы"},
        {"without a number",
         "INSERT INTO writes (id, " + others + ") SELECT 1000, " + others + " FROM writes WHERE id = " + id,
         "DELETE FROM writes WHERE id = 1000", "запись в ККТ № 1000, поле 02.0003.01, операция"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        raw->script(c.tamper);
        const BookVerification v = b.verify(head);
        EXPECT_FALSE(v.whole());
        std::string all;
        for (const std::string& line : v.lines())
            all += line + "\n";
        EXPECT_EQ(all.rfind("Журнал изменений изменён", 0), 0u) << all;
        EXPECT_NE(all.find(c.said), std::string::npos) << all;
        raw->script(c.undo);
        EXPECT_TRUE(b.verify(head).whole());
    }
    // A change before a head kept elsewhere: that head no longer matches.
    raw->script("UPDATE writes SET value_written = 'Чужой' WHERE id = " + id);
    const BookVerification v = b.verify(head);
    EXPECT_FALSE(v.againstMatches);
    EXPECT_NE(v.lines().back().find("не совпадает"), std::string::npos) << v.lines().back();
}

// The text filter finds «кефир» in «Кефир» and «КЕФИР», «ёлка» in «Ёлка», on both databases; the
// operator's «%» and «_» are characters, not patterns.
TEST_P(BookTest, TextFilterFoldsCyrillicLetters)
{
    RegisterBook& b = book();
    const int64_t op = b.beginOperation({BookSource::Import1C, "/dev/x", "777", "", "op", "pc"});
    std::vector<FieldWrite> planned;
    for (const char* name : {"Кефир 1%", "КЕФИР ДЕТСКИЙ", "Ёлка новогодняя", "Молоко 500 мл", "Скидка_50"})
        planned.push_back(
            FieldWrite{"/dev/x", 4, "Товары", int32_t(planned.size() + 1), 1, "Название", false, "", name, false});
    b.journalWrites(op, "777", BookBatch{{}, {}, planned, false});
    struct Case {
        const char* text;
        int64_t count;
    };
    const Case cases[] = {{"кефир", 2}, {"КеФиР", 2}, {"ёлка", 1}, {"ЁЛКА", 1},   {"1%", 1},
                          {"0%", 0},    {"_5", 1},    {"и_д", 0},  {"товары", 5}, {"МЛ", 1}};
    for (const Case& c : cases) {
        WriteFilter f;
        f.text = c.text;
        EXPECT_EQ(b.countWrites(f), c.count) << c.text;
        EXPECT_EQ(int64_t(b.writes(f, 0, 10).size()), c.count) << c.text;
    }
}

#ifndef _WIN32
// An operation whose process was killed (as by SIGKILL or a power cut) is «прервана» once a later
// process opens the book: on this computer its process is gone; on another computer's shared
// book its session is gone (PostgreSQL; an SQLite file tells nothing of another computer's
// processes). The batch it had written stays «неизвестно», the batch told ahead «запланировано».
// An operation of a process that still runs is left running.
TEST_P(BookTest, KilledProcessOperationIsShownInterrupted)
{
    (void)book();
    const auto killedWhileRunning = [&](const std::string& computer) {
        const pid_t child = ::fork();
        if (child == 0) {
            std::unique_ptr<RegisterBook> b = RegisterBook::open(location);
            const int64_t op = b->beginOperation({BookSource::Import, "/dev/x", "777", "", "op", computer});
            const FieldWrite w{"/dev/x", 4, "Товары", 1, 1, "Название", false, "", "Хлеб", false};
            b->journalWrites(op, "777", BookBatch{{}, {}, {w}, false});
            b->journalWrites(op, "777", BookBatch{{}, {}, {w, w}, true});
            ::raise(SIGKILL);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status));
    };
    killedWhileRunning(bookComputerName());
    killedWhileRunning("another-pc");
    std::unique_ptr<RegisterBook> mine = RegisterBook::open(location);
    const int64_t running = mine->beginOperation({BookSource::Save, "/dev/y", "777", "", "op", bookComputerName()});

    std::unique_ptr<RegisterBook> later = RegisterBook::open(location);
    const bool sharedServer = GetParam() == BookBackend::PostgreSQL;
    EXPECT_EQ(later->operation(1)->outcome, BookOutcome::Interrupted);
    EXPECT_NE(later->operation(1)->message.find("завершился, не закончив операцию"), std::string::npos);
    EXPECT_EQ(later->operation(2)->outcome, sharedServer ? BookOutcome::Interrupted : BookOutcome::Running);
    EXPECT_EQ(later->operation(running)->outcome, BookOutcome::Running);
    WriteFilter first;
    first.operation = 1;
    const std::vector<BookWrite> rows = later->writes(first, 0, 10);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].state, WriteState::Planned);
    EXPECT_EQ(rows[1].state, WriteState::Planned);
    EXPECT_EQ(rows[2].state, WriteState::Pending);
    EXPECT_EQ(writeStateText(rows[0].state), "запланировано");
    EXPECT_EQ(rows[2].operationOutcome, BookOutcome::Interrupted);
    EXPECT_TRUE(later->verify().whole());
}
#endif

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
        std::unique_ptr<BookDatabase> admin = openPostgresDatabase(parseBookLocation(location));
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
    // Nothing on the row reads as if «пароль» were the value it had.
    EXPECT_EQ(rows[0].beforeText(), "не хранится");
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
                const std::vector<int64_t> ids =
                    b->journalWrites(op, std::to_string(who), BookBatch{{marks}, {}, planned, false});
                marks.clear();
                for (int64_t id : ids)
                    marks.emplace_back(id, WriteState::Written);
            }
            b->endOperation(op, "ok", "", BookBatch{{marks}, {}, {}, false});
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

// A file that is no book (a price list, a binary file, a few bytes, another program's SQLite
// database) named as the book is refused with the one warning and left exactly as it is: nothing
// is written to it, renamed or made beside it; the save goes through.
TEST_F(BookFileTest, AFileThatIsNoBookIsLeftAsItIs)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* said;
    };
    const Case cases[] = {
        {"prices.csv", [](const std::string& f) { writeWholeFile(f, "Код;Цена\r\n1;9990\r\n"); },
         "это не журнал изменений и не база данных SQLite"},
        {"binary.bin", [](const std::string& f) { writeWholeFile(f, std::string(8192, '\x5A')); },
         "это не журнал изменений и не база данных SQLite"},
        {"short", [](const std::string& f) { writeWholeFile(f, "0123456789"); },
         "это не журнал изменений и не база данных SQLite"},
        {"other.db",
         [](const std::string& f) {
             openSqliteDatabase(f)->script("CREATE TABLE prices (code INTEGER, price INTEGER)");
         },
         "это база данных SQLite другой программы"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TScratchDir own;
        const std::string file = own.file(c.name);
        c.make(file);
        const std::string before = readWholeFile(file);
        const auto listing = [&] {
            std::vector<std::string> names = own.list();
            std::sort(names.begin(), names.end());
            return names;
        };
        const std::vector<std::string> files = listing();
        Journal journal(file);
        const std::string said = saveWithJournal(journal);
        EXPECT_EQ(said.rfind("Операция не записана в журнал изменений: Журнал изменений «" + file + "»: " + c.said, 0),
                  0u)
            << said;
        EXPECT_EQ(readWholeFile(file), before);
        EXPECT_EQ(listing(), files) << "nothing renamed, nothing made beside it";
    }
}

// A book SQLite itself finds damaged is moved aside under a name that is said, its bytes kept,
// and a new book is started and used.
TEST_F(BookFileTest, DamagedBookIsMovedAsideAndANewOneStarted)
{
    const std::string file = dir.file("journal.sqlite");
    const std::string damaged = damageBook(file);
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
    EXPECT_NE(notice.find("начинается с этого момента"), std::string::npos) << notice;
    EXPECT_EQ(readWholeFile(moved), damaged);
    std::string why;
    ASSERT_NE(journal.book(why), nullptr) << why;
    EXPECT_EQ(journal.book(why)->countWrites({}), 1);
}

// A book found damaged while another connection has it open (another program, or another thread
// of this one) is never moved from under that connection, which would go on against the damaged
// file with the new book's journal and log: the save goes on with the one warning, the file and
// its neighbours as they were. Once that connection is closed, the book is moved aside, its bytes
// kept, and a new one is started.
TEST_F(BookFileTest, ADamagedBookIsNeverMovedFromUnderAnOpenConnection)
{
    const std::string file = dir.file("journal.sqlite");
    RegisterBook::open(file)->beginOperation({BookSource::Save, "/dev/x", "1", "", "op", "pc"});
    std::unique_ptr<BookDatabase> other = openSqliteDatabase(file);
    const std::string damaged = damageFirstPage(file);
    const std::vector<std::string> files = dir.list();
    Journal first(file);
    const std::string warning = saveWithJournal(first);
    EXPECT_EQ(warning, "Операция не записана в журнал изменений: Журнал изменений «" + file +
                           "» повреждён, и другая программа не отпускает его дольше 5 с");
    EXPECT_TRUE(readWholeFile(file) == damaged) << "the file as it was";
    EXPECT_EQ(dir.list(), files) << "nothing moved or made beside it";

    other.reset();
    Journal second(file);
    const std::string said = saveWithJournal(second);
    const std::string moved = file + ".damaged-";
    ASSERT_EQ(said.rfind("|Журнал изменений «" + file + "» повреждён и переименован в «" + moved, 0), 0u) << said;
    const size_t start = said.find(moved);
    EXPECT_TRUE(readWholeFile(said.substr(start, said.find("»", start) - start)) == damaged) << "its bytes kept";
    std::string why;
    ASSERT_NE(second.book(why), nullptr) << why;
    EXPECT_EQ(second.book(why)->countWrites({}), 1);
}

// The book's own files are never written over by a file the program writes (a backup, a report,
// a dump), by any of their names; the book stays whole.
TEST_F(BookFileTest, TheBooksOwnFilesAreNeverWrittenOver)
{
    const std::string file = dir.file("journal.sqlite");
    Journal journal(file);
    EXPECT_EQ(saveWithJournal(journal), "");
#ifndef _WIN32
    std::filesystem::create_symlink(file, dir.file("link.sqlite"));
#endif
    for (const std::string& target : {file, file + "-wal", dir.file("./journal.sqlite"), dir.file("link.sqlite"),
                                      dir.file("sub/../journal.sqlite")}) {
        SCOPED_TRACE(target);
#ifdef _WIN32
        if (target.find("link.sqlite") != std::string::npos)
            continue;
#endif
        try {
            SafeFileWriter::writeFile(target, "a backup");
            ADD_FAILURE() << "the book was written over";
        } catch (const EFileError& e) {
            EXPECT_NE(std::string(e.what()).find("журнал изменений программы: он не перезаписывается"),
                      std::string::npos)
                << e.what();
        }
    }
    std::string why;
    EXPECT_EQ(journal.book(why)->verify().whole(), true);
    EXPECT_EQ(journal.book(why)->countWrites({}), 1);
}

// Dates as the operator gives them; what is not a date, and days and times the calendar does
// not have, are refused naming them.
TEST(BookTime, OperatorDates)
{
    EXPECT_EQ(bookTimeOf("2026-12-15").size(), 20u);
    EXPECT_EQ(bookTimeOf("15.12.2026"), bookTimeOf("2026-12-15"));
    EXPECT_EQ(bookTimeOf("15.12.2026 10:30"), bookTimeOf("2026-12-15 10:30:00"));
    EXPECT_EQ(bookTimeOf("5.1.2026"), bookTimeOf("2026-01-05"));
    EXPECT_EQ(bookTimeOf("29.02.2024"), bookTimeOf("2024-02-29"));
    EXPECT_LT(bookTimeOf("2026-12-15"), bookTimeOf("2026-12-15", true));
    EXPECT_EQ(bookLocalTime(bookTimeOf("15.12.2026 10:30:05")), "15.12.2026 10:30:05");
    struct Case {
        const char* text;
        const char* said;
    };
    const Case refused[] = {
        {"", "не распознана"},
        {"вчера", "не распознана"},
        {"15.12.2026 10:30 x", "не распознана"},
        {"2026-12-15T10:30", "не распознана"},
        {"15.12.2026 10:30+03", "не распознана"},
        {"+15.12.2026", "не распознана"},
        {"15.-1.2026", "не распознана"},
        {"2026-12-15 1:5", "не распознана"},
        {"31.02.2026", "невозможна: в феврале 2026 года 28 дней"},
        {"2026-02-30", "невозможна: в феврале 2026 года 28 дней"},
        {"29.02.2025", "невозможна: в феврале 2025 года 28 дней"},
        {"31.04.2026", "невозможна: в апреле 2026 года 30 дней"},
        {"2026-13-01", "невозможна: месяца 13 нет"},
        {"00.01.2026", "невозможна: в январе 2026 года 31 день"},
        {"2026-12-15 25:00", "невозможно: часы 0–23"},
        {"2026-12-15 10:60", "невозможно"},
    };
    for (const Case& c : refused) {
        try {
            bookTimeOf(c.text);
            ADD_FAILURE() << c.text << " was taken";
        } catch (const EKelmoError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("«") + c.text + "»"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
            EXPECT_EQ(e.Kind, ErrorKind::Input);
        }
    }
}

// Every form of a location: what it is taken for, and that its password is in neither the text
// shown nor the refusal nor (but for what libpq is given) anything else.
TEST(BookLocation, EveryFormIsMaskedAndLookAlikesAreRefused)
{
    using K = BookLocation::Kind;
    struct Case {
        std::string text;
        K kind;
        std::string target; // for a URL: what libpq is given
    };
    const std::string secret = "Pa@ss2word";
    const Case cases[] = {
        {"postgresql://kelmo:Pa@ss2word@db.local/kkt", K::Postgres, "postgresql://kelmo:Pa%40ss2word@db.local/kkt"},
        {"POSTGRESQL://kelmo:Pa@ss2word@db.local:5432/kkt", K::Postgres,
         "postgresql://kelmo:Pa%40ss2word@db.local:5432/kkt"},
        {"Postgres://kelmo:Pa@ss2word@[::1]/kkt?sslmode=require", K::Postgres,
         "postgresql://kelmo:Pa%40ss2word@[::1]/kkt?sslmode=require"},
        {"postgresql://kelmo@db/kkt?pass%77ord=Pa@ss2word&sslmode=require", K::Postgres, ""},
        {"postgresql://kelmo@db/kkt?sslmode=require&PASSWORD=Pa@ss2word", K::Postgres, ""},
        {"  postgresql://kelmo:Pa@ss2word@db/kkt  ", K::Postgres, "postgresql://kelmo:Pa%40ss2word@db/kkt"},
        {"host=db.local dbname=kkt user=kelmo password=Pa@ss2word", K::Postgres, ""},
        {"host=db.local password='Pa@ss2word' dbname=kkt", K::Postgres, ""},
        {"postgresql:/kelmo:Pa@ss2word@db/kkt", K::Refused, ""},
        {"postgres:kelmo:Pa@ss2word@db/kkt", K::Refused, ""},
        {"\"postgresql://kelmo:Pa@ss2word@db/kkt\"", K::Refused, ""},
        {"'postgresql://kelmo:Pa@ss2word@db/kkt'", K::Refused, ""},
        {"mysql://kelmo:Pa@ss2word@db/kkt", K::Refused, ""},
        {"host=db passwort=Pa@ss2word", K::Refused, ""},
        {"host=db password='Pa@ss2word", K::Refused, ""},
        {"journal password=Pa@ss2word.sqlite", K::Refused, ""},
        {"OFF", K::Off, ""},
        {" off ", K::Off, ""},
        {"/home/op/journal.sqlite", K::File, "/home/op/journal.sqlite"},
        {"C:\\Учёт\\journal.sqlite", K::File, "C:\\Учёт\\journal.sqlite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const BookLocation l = parseBookLocation(c.text);
        EXPECT_EQ(int(l.kind), int(c.kind));
        if (!c.target.empty()) {
            EXPECT_EQ(l.target, c.target);
        }
        for (const std::string& shown : {l.shown, l.refusal, maskedLocation(c.text)}) {
            EXPECT_EQ(shown.find("ss2word"), std::string::npos) << shown;
            EXPECT_EQ(shown.find("Pa@"), std::string::npos) << shown;
        }
        if (c.kind == K::Refused) {
            EXPECT_EQ(l.refusal.rfind("Журнал изменений «", 0), 0u) << l.refusal;
        }
        if (c.kind == K::Postgres) {
            for (const std::string& form : {secret, std::string("Pa%40ss2word")})
                EXPECT_NE(std::find(l.secrets.begin(), l.secrets.end(), form), l.secrets.end()) << form;
        }
    }
    // A message of libpq that quotes the password as it was given, or decoded, is masked.
    const BookLocation l = parseBookLocation("postgresql://kelmo:Pa@ss2word@db/kkt");
    EXPECT_EQ(maskedText("password \"Pa@ss2word\" or \"Pa%40ss2word\" refused", l.secrets),
              "password \"***\" or \"***\" refused");
    // "~/" is the home folder.
#ifndef _WIN32
    const char* home = std::getenv("HOME");
    if (home && *home) {
        EXPECT_EQ(parseBookLocation("~/kkt/journal.sqlite").target, std::string(home) + "/kkt/journal.sqlite");
    }
#endif
}

// ---- Waits of the book: each bounded, the work going on after it ----

using BookWaitTest = BookFileTest;

#ifndef _WIN32
// A server that accepts the connection and never answers holds nothing: the operation gives it
// its bound, says so once, and the save goes through.
TEST_F(BookWaitTest, ServerThatNeverAnswersCostsItsBoundAndOneWarning)
{
    SilentServer server;
    ASSERT_GT(server.port(), 0);
    Journal silent(server.url());
    const std::string said = saveWithJournal(silent);
    EXPECT_EQ(said.rfind("Операция не записана в журнал изменений: Журнал изменений «" + server.url() +
                             "»: нет соединения с сервером: он не ответил за 5 с",
                         0),
              0u)
        << said;
}
#endif

// A book that stops answering in the middle of a save (SQLite: another program takes the file
// after the first batch; PostgreSQL: the server's process is stopped) is left after one bound of
// its own; the save goes through, the warning says how much of it is in the book, and once the
// book answers again the operation's end and the outcomes it knows are recorded all the same.
TEST_P(BookTest, BookStoppedMidSaveIsLeftAndTheSaveGoesOn)
{
#ifdef _WIN32
    if (GetParam() == BookBackend::PostgreSQL)
        GTEST_SKIP() << "no PostgreSQL in the Windows build";
#endif
    constexpr int kGoods = 4, kRecords = 200;
    startRegister();
    std::function<void()> stop, resume;
    std::unique_ptr<BookDatabase> other;
    (void)book(); // its connection made first: the one the server's process serves
    if (GetParam() == BookBackend::SQLite) {
        other = openSqliteDatabase(location);
        stop = [&] { other->beginWrite(); };
        resume = [&] { other->rollback(); };
    } else {
#ifndef _WIN32
        other = openPostgresDatabase(parseBookLocation(location));
        int64_t backend = 0;
        other->run("SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()",
                   {}, [&](const BookRow& r) { backend = std::stoll(r[0].value_or("0")); });
        ASSERT_GT(backend, 0);
        stop = [backend] { ::kill(pid_t(backend), SIGSTOP); };
        resume = [backend] { ::kill(pid_t(backend), SIGCONT); };
#endif
    }
    TableSession s(port, kGoods);
    s.load(TRecordRange{1, kRecords});
    for (int r = 1; r <= kRecords; ++r)
        setText(s.mdUser, r, 1, "Товар " + std::to_string(r));
    // Between the journal and the save: the book stops once the first batch is done and the
    // second one, told ahead while the first was on the line, is in the book (the save waits for
    // that before the second batch's first command, whatever the machine's load).
    struct StopAfterFirstBatch : WriteObserver {
        WriteObserver* journal = nullptr;
        std::function<void()> stop;
        int planned = 0;
        void writesPlanned(const std::vector<FieldWrite>& w) noexcept override
        {
            journal->writesPlanned(w);
            if (++planned == 2)
                stop();
        }
        void writesAhead(const std::vector<FieldWrite>& w) noexcept override { journal->writesAhead(w); }
        void writesDone(const std::vector<WriteState>& states) noexcept override { journal->writesDone(states); }
    };
    std::string warning;
    int64_t opId = 0;
    {
        JournalOperation op(journal.get(), BookSource::Save, port);
        StopAfterFirstBatch stopper;
        stopper.journal = &op;
        stopper.stop = stop;
        WriteObserverScope scope(&stopper);
        s.save();
        resume();
        op.finish();
        warning = op.warning();
        opId = op.id();
    }
    sim.withRegister([&](sim::RegisterModel& m) {
        EXPECT_EQ(std::get<std::string>(m.table(kGoods).records[kRecords - 1][0]), "Товар 200");
    });
    EXPECT_EQ(warning.rfind("Операция записана в журнал изменений не полностью: в журнале 128 из 200 полей, дальше "
                            "журнал был недоступен: Журнал изменений «",
                            0),
              0u)
        << warning;
    EXPECT_NE(warning.find(GetParam() == BookBackend::SQLite ? "занята другой программой дольше 2 с"
                                                             : "сервер не ответил за 5 с"),
              std::string::npos)
        << warning;
    std::unique_ptr<RegisterBook> later = RegisterBook::open(location);
    EXPECT_EQ(later->operation(opId)->outcome, BookOutcome::Ok);
    WriteFilter mine;
    mine.operation = opId;
    const std::vector<BookWrite> rows = later->writes(mine, 0, 1000);
    ASSERT_EQ(rows.size(), 128u) << "the first batch and the one told ahead of it";
    for (const BookWrite& w : rows)
        EXPECT_EQ(w.state, WriteState::Written) << w.record;
    EXPECT_TRUE(later->verify().whole());
}

// Each failure of the book has the kind whose one line of advice fits it: a file for the file's
// name and folder, a server that cannot be reached or does not answer for the server, its
// address and the network, another program holding the book for that program, a role without a
// right for the role's rights, a refused location for the location.
TEST(BookFailures, EachHasTheKindItsAdviceFits)
{
    TScratchDir dir;
    struct Case {
        const char* label;
        std::function<void()> fail;
        ErrorKind kind;
    };
    std::unique_ptr<BookDatabase> holder;
    std::vector<Case> cases = {
        {"a refused location", [] { RegisterBook::open("mysql://kelmo:Secret77@127.0.0.1/kkt"); }, ErrorKind::Input},
        {"a file that is no book", [&] { RegisterBook::open(dir.write("prices.csv", "Код;Цена\r\n1;9990\r\n")); },
         ErrorKind::File},
        {"no such folder", [&] { RegisterBook::open(dir.file("none/journal.sqlite")); }, ErrorKind::File},
        {"a book another program holds",
         [&] {
             const std::string file = dir.file("held.sqlite");
             RegisterBook::open(file);
             holder = openSqliteDatabase(file);
             holder->beginWrite();
             RegisterBook::open(file)->beginOperation({BookSource::Save, "/dev/x", "1", "", "op", "pc"});
         },
         ErrorKind::BookBusy},
    };
#ifndef _WIN32
    SilentServer silent;
    cases.push_back(
        {"a server that does not answer", [&] { RegisterBook::open(silent.url()); }, ErrorKind::BookServer});
    cases.push_back({"no server at the address", [] { RegisterBook::open("postgresql://kelmo@127.0.0.1:1/kkt"); },
                     ErrorKind::BookServer});
    std::string skip;
    const std::string url = pgTestDatabase(skip);
    if (skip.empty()) {
        const auto info = pgClusterInfo();
        const std::string db = url.substr(url.find("@/") + 2, url.find('?') - url.find("@/") - 2);
        const std::string role = ("bare_" + db).substr(0, 60);
        ASSERT_TRUE(pgAdmin(url, "CREATE ROLE " + role + " LOGIN PASSWORD 'BareSecret7'"));
        RegisterBook::open(url); // the owner makes the book; the role may connect, and no more
        const std::string bare = "postgresql://" + role + ":BareSecret7@/" + db + "?host=" + info.at("host");
        cases.push_back({"a role without rights", [bare] { RegisterBook::open(bare); }, ErrorKind::BookRights});
        cases.push_back({"a wrong password",
                         [bare] {
                             RegisterBook::open(bare.substr(0, bare.find(":Bare")) + ":Wrong" +
                                                bare.substr(bare.find("Secret7")));
                         },
                         ErrorKind::BookServer});
    }
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            c.fail();
            ADD_FAILURE() << "the book did not fail";
        } catch (const std::exception& e) {
            EXPECT_EQ(errorKind(e), c.kind) << e.what();
        }
    }
}

// ---- PostgreSQL: rights and passwords ----

// A team's role that may only read and add (README's rights: SELECT and INSERT, nothing else)
// journals a save as any other, and can change or delete nothing in the book.
TEST(BookPostgres, AppendOnlyRoleJournalsAndCannotChangeTheBook)
{
    std::string skip;
    const std::string url = pgTestDatabase(skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    const auto info = pgClusterInfo();
    const std::string db = url.substr(url.find("@/") + 2, url.find('?') - url.find("@/") - 2);
    const std::string role = ("team_" + db).substr(0, 60);
    ASSERT_TRUE(pgAdmin(url, "CREATE ROLE " + role + " LOGIN PASSWORD 'TeamSecret7'; GRANT CONNECT ON DATABASE " + db +
                                 " TO " + role + "; GRANT USAGE ON SCHEMA public TO " + role +
                                 "; ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT, INSERT ON TABLES TO " +
                                 role));
    RegisterBook::open(url); // the owner makes the book once
    const std::string teamUrl = "postgresql://" + role + ":TeamSecret7@/" + db + "?host=" + info.at("host");

    sim::TRegisterSim sim;
    const std::string port = sim.start();
    TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
    Journal team(teamUrl);
    {
        TableSession s(port, kCashiers);
        s.open();
        s.mdUser.SetRecNo(2);
        DatasetEdit edit(s.mdUser, DatasetEdit::Start::Edit);
        s.mdUser.Field(2).SetAsString("Кассир команды");
        edit.post();
        JournalOperation op(&team, BookSource::Save, port);
        op.setRegister(bookRegisterOf(RegisterIdentity::read(port)));
        s.save();
        op.finish();
        EXPECT_EQ(op.warning(), "");
    }
    TVioPasIO::closePort(port);
    std::string why;
    RegisterBook* b = team.book(why);
    ASSERT_NE(b, nullptr) << why;
    ASSERT_EQ(b->countWrites({}), 1);
    EXPECT_EQ(b->registers().size(), 1u);
    EXPECT_TRUE(b->verify().whole());
    std::unique_ptr<BookDatabase> raw = openPostgresDatabase(parseBookLocation(teamUrl));
    for (const char* change : {"UPDATE writes SET value_written = 'x'", "DELETE FROM writes",
                               "UPDATE operation_ends SET outcome = 'ok'", "DELETE FROM chain_heads"})
        EXPECT_THROW(raw->run(change), EBookError) << change;
}

// A password that holds «@» and «/», typed into the URL as it is, reaches the server whole (the
// user part ends at the last «@»); a wrong one is refused without a piece of it in the message.
TEST(BookPostgres, PasswordWithAtSignReachesTheServer)
{
    std::string skip;
    const std::string url = pgTestDatabase(skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    const auto info = pgClusterInfo();
    const std::string db = url.substr(url.find("@/") + 2, url.find('?') - url.find("@/") - 2);
    const std::string role = ("at_" + db).substr(0, 60);
    ASSERT_TRUE(pgAdmin(url, "CREATE ROLE " + role + " LOGIN PASSWORD 'Pa@ss2word/7'"));
    const std::string good = "postgresql://" + role + ":Pa@ss2word/7@/" + db + "?host=" + info.at("host");
    std::string answer;
    openPostgresDatabase(parseBookLocation(good))->run("SELECT current_user", {}, [&](const BookRow& r) {
        answer = r[0].value_or("");
    });
    EXPECT_EQ(answer, role);
    const std::string wrong = "postgresql://" + role + ":Pa@ss2wrong/7@/" + db + "?host=" + info.at("host");
    try {
        openPostgresDatabase(parseBookLocation(wrong));
        ADD_FAILURE() << "a wrong password was taken";
    } catch (const EBookError& e) {
        for (const char* piece : {"ss2wrong", "Pa@", "Pa%40"})
            EXPECT_EQ(std::string(e.what()).find(piece), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(role + ":***@/"), std::string::npos) << e.what();
    }
}

// ---- Reports ----

// A journal's CSV cell that a spreadsheet would run (a formula, a command, a TAB or CR first)
// gets an apostrophe before it; numbers, signed ones too, stay numbers.
TEST(BookCsv, FormulaCellsGetAnApostrophe)
{
    struct Case {
        const char* value;
        const char* cell;
    };
    const Case cases[] = {
        {"=HYPERLINK(\"http://x.test\";\"Скидка\")", "'=HYPERLINK(\"http://x.test\";\"Скидка\")"},
        {"+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"},
        {"@SUM(1)", "'@SUM(1)"},
        {"-кефир", "'-кефир"},
        {"\tтаб", "'\tтаб"},
        {"\rвозврат", "'\rвозврат"},
        {"-5", "-5"},
        {"+7", "+7"},
        {"12,5", "12,5"},
        {"-", "'-"},
        {"Кефир = 1", "Кефир = 1"},
    };
    for (const Case& c : cases) {
        BookWrite w;
        w.value = c.value;
        w.fieldName = c.value;
        w.beforeKnown = true;
        w.before = c.value;
        w.user = c.value;
        w.computer = c.value;
        w.file = c.value;
        w.operation = 12;
        w.operationOutcome = BookOutcome::Ok;
        const TCsvRow row = TDBIO4CSV::newRowList(journalCsvLine(w), ';');
        const std::vector<std::string> header = TDBIO4CSV::newRowList(journalCsvHeader(), ';').Values;
        ASSERT_EQ(row.Values.size(), header.size()) << c.value;
        for (size_t i = 0; i < header.size(); ++i)
            if (header[i] == "Стало" || header[i] == "Было" || header[i] == "Название поля" ||
                header[i] == "Пользователь" || header[i] == "Компьютер" || header[i] == "Файл") {
                EXPECT_EQ(row.Values[i], c.cell) << header[i] << " of " << c.value;
            }
        EXPECT_EQ(row.Values.at(header.size() - 2), "12");
        EXPECT_EQ(row.Values.back(), "выполнена");
    }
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
