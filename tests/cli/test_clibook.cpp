// The tool and the register book, on both of its databases: a 1C import, a restore and a backup
// journaled with the register they reached; `journal` and `registers`; two tools writing one
// book at once; a book that cannot be written, which leaves the command's outcome alone.
#include "booktestplace.h"
#include "cliprocess.h"
#include "dbio4csv.h"
#include "journal.h"
#include "kelmocli.h"
#include "registersim.h"
#include "scratchdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

using namespace kelmo;
using namespace kelmo::test;

namespace {

struct TRun {
    int status = -1;
    std::string out;
    std::string err;
};

size_t countLines(const std::string& text, const std::string& containing = {})
{
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(containing) != std::string::npos)
            ++n;
    return n;
}

constexpr const char* kCatalogue = R"(<?xml version="1.0" encoding="UTF-8"?>
<Catalogue>
  <Goods>
    <RecordGood Name="Хлеб" Code="5" BarCode="4601234567890" Price="31.4" Tax="0"/>
  </Goods>
</Catalogue>)";

class CliBookTest : public ::testing::TestWithParam<BookBackend> {
protected:
    void SetUp() override
    {
        std::string skip;
        journal_ = bookLocation(GetParam(), dir_, skip);
        if (!skip.empty())
            GTEST_SKIP() << skip;
        sim::SimOptions options;
        options.reg.goodsCount = 30;
        sim_ = std::make_unique<sim::TRegisterSim>(options);
        port_ = sim_->start();
    }
    // The tool in-process with the test's book.
    TRun cli(std::vector<std::string> args, bool onPort = true)
    {
        std::vector<std::string> full{"--journal", journal_, "--password", "30", "--dump-password", "5"};
        if (onPort)
            full.insert(full.end(), {"--port", port_});
        full.insert(full.end(), args.begin(), args.end());
        std::ostringstream out, err;
        std::istringstream in;
        TRun run;
        run.status = runCli(full, TCliStreams{out, err, in, false, false});
        run.out = out.str();
        run.err = err.str();
        return run;
    }

    TScratchDir dir_;
    std::string journal_;
    std::unique_ptr<sim::TRegisterSim> sim_;
    std::string port_;
};

// A 1C import, a backup and a restore of a changed field: each journaled with its source and the
// register; `journal` filters them and saves them to CSV; `registers` lists the register and its
// last backup.
TEST_P(CliBookTest, ImportBackupRestoreAreJournaled)
{
    const std::string catalogue = dir_.write("catalogue.xml", kCatalogue);
    TRun run = cli({"goods-import", catalogue});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");

    const std::string backup = dir_.file("backup.xml");
    run = cli({"backup", backup});
    ASSERT_EQ(run.status, 0) << run.err;
    // The register's price of good 5 changes after the backup; the restore puts it back.
    sim_->withRegister([](sim::RegisterModel& m) { m.table(4).records.at(4).at(1) = int64_t(9999); });
    run = cli({"restore", backup, "--tables", "4"});
    ASSERT_EQ(run.status, 0) << run.err;

    run = cli({"journal", "--source", "1c-import"}, false);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_GT(countLines(run.out), 4u);
    EXPECT_EQ(countLines(run.out), countLines(run.out, "\t123456\tимпорт из 1С\t")) << run.out;
    EXPECT_EQ(countLines(run.out, "04.0005.01\t"), 1u) << run.out;

    run = cli({"journal", "--source", "restore", "--serial", "123456", "--table", "4"}, false);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(countLines(run.out), 1u) << run.out;
    EXPECT_NE(run.out.find("\t04.0005.02\t"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\t9999\t3140\tзаписано\n"), std::string::npos) << run.out;

    EXPECT_EQ(cli({"journal", "--serial", "777"}, false).out, "");
    EXPECT_EQ(cli({"journal", "--since", "01.01.2999"}, false).out, "");

    const std::string csv = dir_.file("journal.csv");
    run = cli({"journal", "--table", "4", "--csv", csv}, false);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string text = readWholeFile(csv);
    EXPECT_EQ(text.rfind("\xEF\xBB\xBFВремя;ККТ;Источник;", 0), 0u) << text;
    EXPECT_NE(text.find(";восстановление;"), std::string::npos);

    run = cli({"registers"}, false);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(countLines(run.out), 1u) << run.out;
    EXPECT_EQ(run.out.rfind("123456\t-\t-\t-\t" + port_ + "\t", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\t" + backup + "\t-\n"), std::string::npos) << run.out;
}

// `journal verify` on the whole book, then a head kept and proved; one changed value found,
// with status 1, by both.
TEST_P(CliBookTest, VerifyHeadAndAgainst)
{
    const std::string catalogue = dir_.write("catalogue.xml", kCatalogue);
    ASSERT_EQ(cli({"goods-import", catalogue}).status, 0);
    TRun run = cli({"journal", "verify"}, false);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.rfind("Журнал изменений цел: записи 1–", 0), 0u) << run.out;
    run = cli({"journal", "verify", "--head"}, false);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string head = run.out.substr(0, run.out.find('\t'));
    ASSERT_TRUE(BookHead::parse(head)) << run.out;
    run = cli({"journal", "verify", "--against", head}, false);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Голова " + head + " совпадает"), std::string::npos) << run.out;

    std::unique_ptr<BookDatabase> raw = GetParam() == BookBackend::SQLite
                                            ? openSqliteDatabase(journal_)
                                            : openPostgresDatabase(parseBookLocation(journal_));
    raw->run("UPDATE writes SET value_written = '1' WHERE id = (SELECT MIN(id) FROM writes)");
    run = cli({"journal", "verify"}, false);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("изменена: её содержимое не совпадает с её хешем"), std::string::npos) << run.out;
    run = cli({"journal", "verify", "--against", head}, false);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("Голова " + head + " не совпадает"), std::string::npos) << run.out;
}

// Goods whose names a spreadsheet would run: in `journal --csv` each is a text with an
// apostrophe before it; the columns of the computer, port, file and operation follow.
TEST_P(CliBookTest, CsvOfTheJournalIsSafeForASpreadsheet)
{
    const std::string catalogue = dir_.write("formulas.xml", R"xml(<?xml version="1.0" encoding="UTF-8"?>
<Catalogue>
  <Goods>
    <RecordGood Name="=HYPERLINK(&quot;http://x.test&quot;;&quot;Скидка&quot;)" Code="5" Price="1" Tax="0"/>
    <RecordGood Name="+cmd|' /C calc'!A0" Code="6" Price="1" Tax="0"/>
    <RecordGood Name="@SUM(1)" Code="7" Price="1" Tax="0"/>
  </Goods>
</Catalogue>)xml");
    ASSERT_EQ(cli({"goods-import", catalogue}).status, 0);
    const std::string csv = dir_.file("journal.csv");
    const TRun run = cli({"journal", "--table", "4", "--csv", csv}, false);
    ASSERT_EQ(run.status, 0) << run.err;
    TStringLines lines = TDBIO4CSV::splitLines(readWholeFile(csv).substr(3));
    ASSERT_GT(lines.size(), 1u);
    const std::vector<std::string> header = TDBIO4CSV::newRowList(lines[0], ';').Values;
    ASSERT_EQ(header.back(), "Итог операции");
    const auto column = [&](const char* name) {
        return size_t(std::find(header.begin(), header.end(), name) - header.begin());
    };
    std::vector<std::string> names;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> row = TDBIO4CSV::newRowList(lines[i], ';').Values;
        ASSERT_EQ(row.size(), header.size()) << lines[i];
        const std::string& field = row[column("Поле")];
        if (field.size() > 3 && field.compare(field.size() - 3, 3, ".01") == 0) // the good's name
            names.push_back(row[column("Стало")]);
        EXPECT_EQ(row[header.size() - 4], port_);
        EXPECT_EQ(row[header.size() - 3], catalogue);
        EXPECT_EQ(row.back(), "выполнена");
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"'+cmd|' /C calc'!A0", "'=HYPERLINK(\"http://x.test\";\"Скидка\")",
                                               "'@SUM(1)"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, CliBookTest, ::testing::Values(BookBackend::SQLite, BookBackend::PostgreSQL),
                         bookBackendName);

// A book the tool cannot write: the command does its work and ends as it would without a book,
// with one line on stderr saying why this operation is not journaled.
TEST(CliBook, BookThatCannotBeWrittenLeavesTheExitStatus)
{
    TScratchDir dir;
    dir.write("plain", "a file, not a folder");
    sim::TRegisterSim reg;
    const std::string port = reg.start();
    const std::string csv = dir.write("c.csv", "Номер записи;Имя кассира;Пароль;Права доступа;ИНН кассира\r\n"
                                               "3;Новое имя;7;1;\r\n");
    std::ostringstream out, err;
    std::istringstream in;
    const int status = runCli({"--journal", dir.file("plain/journal.sqlite"), "--port", port, "--password", "30",
                               "--dump-password", "5", "import", "2", csv},
                              TCliStreams{out, err, in, false, false});
    EXPECT_EQ(status, 0) << err.str();
    EXPECT_EQ(out.str(), "Таблица 02: изменено записей: 1, записано полей: 4\n");
    EXPECT_EQ(countLines(err.str()), 1u) << err.str();
    EXPECT_EQ(err.str().rfind("Внимание: Операция не записана в журнал изменений: Журнал изменений «", 0), 0u)
        << err.str();
    // The same failure of the register keeps its status 1 with the book failing too.
    reg.setFault(0x1E, {sim::Fault::Status, 0x33});
    std::ostringstream out2, err2;
    EXPECT_EQ(runCli({"--journal", dir.file("plain/journal.sqlite"), "--port", port, "--password", "30",
                      "--dump-password", "5", "import", "2", csv},
                     TCliStreams{out2, err2, in, false, false}),
              1);
    EXPECT_EQ(countLines(err2.str(), "не записана в журнал изменений"), 1u) << err2.str();
}

// Two tools at once, each importing into its own register, write one SQLite book: neither fails
// nor warns, and every field of both is there.
TEST(CliBook, TwoToolsWriteOneBookAtOnce)
{
    if (toolUnderWine())
        GTEST_SKIP() << "under Wine the suite has one COM port, and two tools need two";
    TScratchDir dir;
    const std::string journal = dir.file("journal.sqlite");
    sim::SimOptions second;
    second.reg.serialNumber = 1001;
    sim::TRegisterSim a, b(second);
    const std::string portA = a.start(), portB = b.start();
    std::string lines = "Номер записи;Имя кассира;Пароль;Права доступа;ИНН кассира\r\n";
    for (int r = 1; r <= 8; ++r)
        lines += std::to_string(r) + ";Кассир " + std::to_string(r) + ";" + std::to_string(r) + ";1;\r\n";
    const std::string csv = dir.write("c.csv", lines);
    TCliRun runs[2];
    auto tool = [&](int i, const std::string& port) {
        TCliLaunch launch;
        launch.args = {"--journal", journal, "--port", toolPortName(port), "--password", "30", "import", "2", csv};
        runs[i] = runTool(launch);
    };
    std::thread t1(tool, 0, portA), t2(tool, 1, portB);
    t1.join();
    t2.join();
    for (const TCliRun& run : runs) {
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
    }
    for (const char* serial : {"123456", "1001"}) {
        TCliLaunch list;
        list.args = {"--journal", journal, "journal", "--serial", serial};
        const TCliRun run = runTool(list);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(countLines(run.out, "\tзаписано"), 32u) << serial << "\n" << run.out;
    }
}

// ---- The book's files and what the tool says of them ----

// Every file under the folder, its name and its bytes, the folder's own names included.
std::vector<std::pair<std::string, std::string>> everyFile(const std::string& folder)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(utf8Path(folder), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = pathToUtf8(it->path());
        out.emplace_back(name, it->is_regular_file() ? readWholeFile(name) : std::string());
    }
    return out;
}

constexpr const char* kCashiersCsv = "Номер записи;Имя кассира;Пароль;Права доступа;ИНН кассира\r\n"
                                     "3;Новое имя;7;1;\r\n";

// Ten tools that find one damaged book at the same moment keep the damaged file exactly once,
// and every one of them then uses the one new book; the one that moved it says where.
TEST(CliBook, TenToolsFindingADamagedBookKeepItExactlyOnce)
{
    if (toolUnderWine())
        GTEST_SKIP() << "ten tools at once under Wine take minutes to start";
    TScratchDir dir;
    const std::string file = dir.file("journal.sqlite");
    const std::string damaged = damageBook(file);
    constexpr int kTools = 10;
    std::vector<TCliRun> runs(kTools);
    std::vector<std::thread> tools;
    for (int i = 0; i < kTools; ++i)
        tools.emplace_back([&, i] {
            TCliLaunch launch;
            launch.args = {"--journal", file, "journal"};
            runs[size_t(i)] = runTool(launch);
        });
    for (std::thread& t : tools)
        t.join();
    std::vector<std::string> moved;
    for (const std::string& name : dir.list())
        if (name.rfind("journal.sqlite.damaged-", 0) == 0 && name.find("-wal") == std::string::npos &&
            name.find("-shm") == std::string::npos)
            moved.push_back(name);
    ASSERT_EQ(moved.size(), 1u) << "the damaged file kept exactly once";
    EXPECT_EQ(readWholeFile(dir.file(moved[0])), damaged);
    int told = 0;
    for (const TCliRun& run : runs) {
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, "");
        if (!run.err.empty()) {
            ++told;
            EXPECT_NE(run.err.find("переименован в «" + dir.file(moved[0]) + "»"), std::string::npos) << run.err;
        }
    }
    EXPECT_EQ(told, 1) << "only the tool that moved it aside says so";
    TCliLaunch check;
    check.args = {"--journal", file, "journal", "verify"};
    const TCliRun verified = runTool(check);
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
}

// A connection of one program closed while another of the same program has the book open
// leaves that one's locks as they were: a tool started meanwhile never takes the book for unused
// (and deletes its log from under the open one), and what the open one writes afterwards is in
// the book for every program.
TEST(CliBook, ABookClosedInOneConnectionStaysLockedForTheOthers)
{
    if (toolUnderWine())
        GTEST_SKIP() << "a tool under Wine locks the book as Windows does, this process as Linux does";
    TScratchDir dir;
    const std::string file = dir.file("journal.sqlite");
    std::unique_ptr<RegisterBook> open = RegisterBook::open(file);
    RegisterBook::open(file); // another connection of this program, closed at once
    TCliLaunch registers;
    registers.args = {"--journal", file, "registers"};
    TCliRun run = runTool(registers);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(std::filesystem::exists(utf8Path(file + "-wal"))) << "the open book's log is kept";
    BookRegister seen;
    seen.serial = "424242";
    open->noteRegister(seen, "/dev/ttyS9");
    run = runTool(registers);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("424242"), std::string::npos) << run.out;
}

// `journal` and `registers` on a damaged book say, on stderr, that it was damaged, where it went
// and that the history shown starts now; their status stays 0.
TEST(CliBook, JournalAndRegistersOnADamagedBookSaySo)
{
    for (const char* command : {"journal", "registers"}) {
        SCOPED_TRACE(command);
        TScratchDir dir;
        const std::string file = dir.file("journal.sqlite");
        damageBook(file);
        const TCliRun run = runCliHere({"--journal", file, command});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind(
                      "Внимание: Журнал изменений «" + file + "» повреждён и переименован в «" + file + ".damaged-", 0),
                  0u)
            << run.err;
        EXPECT_NE(run.err.find("история изменений в нём начинается с этого момента"), std::string::npos);
    }
}

// No command writes over the book that journals it: each refuses its own path (and the book's
// log) naming it, before anything is read from the register; the book stays whole.
TEST(CliBook, NoCommandWritesOverTheLiveBook)
{
    TScratchDir dir;
    const std::string book = dir.file("journal.sqlite");
    sim::TRegisterSim reg;
    const std::string port = reg.start();
    const std::string csv = dir.write("c.csv", kCashiersCsv);
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--journal", book, "--port", port, "--password", "30", "--dump-password", "5"});
        return runCliHere(args);
    };
    ASSERT_EQ(run({"import", "2", csv}).exitCode, 0);
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"backup", book}, book},
        {{"export", "2", book}, book},
        {{"dump", "nvram", book}, book},
        {{"sales-export", book}, book},
        {{"journal", "--csv", book}, book},
        {{"backup", book + "-wal"}, book + "-wal"},
        {{"export", "2", dir.file("./journal.sqlite")}, dir.file("./journal.sqlite")},
    };
    for (const auto& [args, target] : cases) {
        SCOPED_TRACE(args[0] + " " + args.back());
        reg.clearLog();
        const TCliRun r = run(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("Файл «" + target +
                             "» — журнал изменений программы: он не перезаписывается; укажите "
                             "другое имя файла"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(reg.commandCount(0x1F) + reg.commandCount(0x2D) + reg.commandCount(0x27), 0u)
            << "refused before the register is read";
    }
    const TCliRun verified = run({"journal", "verify"});
    EXPECT_EQ(verified.exitCode, 0) << verified.out;
    EXPECT_EQ(countLines(run({"journal"}).out), 4u);
}

#ifndef _WIN32
// A password in any form of a location is in nothing the tool makes: not on stdout or stderr,
// not in a file's or a folder's name in the folder it runs in or its data folder, not in a file.
// The command goes on with its one warning; `journal` fails with the same masked message.
TEST(CliBook, APasswordInAnyFormOfTheLocationAppearsNowhere)
{
    if (toolUnderWine())
        GTEST_SKIP() << "PostgreSQL locations are refused by the Windows build";
    sim::TRegisterSim reg;
    const std::string port = reg.start();
    std::vector<std::string> forms = {
        "postgresql://kelmo:Pa@Secret77@127.0.0.1:1/kkt",
        "postgresql://kelmo@127.0.0.1:1/kkt?pass%77ord=Secret77",
        "POSTGRESQL://kelmo:Secret77@127.0.0.1:1/kkt",
        "host=127.0.0.1 port=1 dbname=kkt user=kelmo password=Secret77",
        "postgresql:/kelmo:Secret77@127.0.0.1/kkt",
        "\"postgresql://kelmo:Secret77@127.0.0.1:1/kkt\"",
        "host=127.0.0.1 passwort=Secret77",
        "mysql://kelmo:Secret77@127.0.0.1/kkt",
    };
    // The test's server itself, with a wrong password.
    if (const auto info = pgClusterInfo(); !info.count("skip"))
        forms.push_back("postgresql://" + info.at("user") + ":Pa@Secret77@/postgres?host=" + info.at("host"));
    for (const std::string& form : forms) {
        for (const bool fromSettings : {false, true}) {
            SCOPED_TRACE(form + (fromSettings ? " (settings)" : " (--journal)"));
            TScratchDir dir;
            const std::string work = dir.file("work"), data = dir.file("data"), home = dir.file("home");
            for (const std::string& f : {work, data, home})
                std::filesystem::create_directories(f);
            const std::string csv = dir.write("work/c.csv", kCashiersCsv);
            std::vector<std::string> location;
            if (fromSettings) {
                std::filesystem::create_directories(data + "/Tolvern Technology/Kelmo1Fdb");
                dir.write("data/Tolvern Technology/Kelmo1Fdb/kelmo1fdb.ini", "[kelmo1Fdb]\nJournal=" + form + "\n");
            } else {
                location = {"--journal", form};
            }
            TCliLaunch launch;
            launch.workingFolder = work;
            launch.env = {{"HOME", home}, {"XDG_DATA_HOME", data}};
            launch.args = location;
            launch.args.insert(launch.args.end(), {"--port", port, "--password", "30", "import", "2", "c.csv"});
            const TCliRun imported = runTool(launch);
            EXPECT_EQ(imported.exitCode, 0) << imported.err;
            EXPECT_EQ(countLines(imported.err), 1u) << imported.err;
            EXPECT_EQ(imported.err.rfind("Внимание: Операция не записана в журнал изменений: Журнал изменений «", 0),
                      0u)
                << imported.err;
            launch.args = location;
            launch.args.push_back("journal");
            const TCliRun listed = runTool(launch);
            EXPECT_EQ(listed.exitCode, 1) << listed.err;
            EXPECT_NE(listed.err.find("Журнал изменений недоступен: Журнал изменений «"), std::string::npos)
                << listed.err;
            for (const TCliRun* r : {&imported, &listed})
                for (const std::string& text : {r->out, r->err})
                    EXPECT_EQ(text.find("Secret77"), std::string::npos) << text;
            for (const auto& [name, bytes] : everyFile(dir.file(""))) {
                EXPECT_EQ(name.find("Secret77"), std::string::npos) << name;
                if (name.find("kelmo1fdb.ini") == std::string::npos) {
                    EXPECT_EQ(bytes.find("Secret77"), std::string::npos) << name;
                }
            }
            EXPECT_EQ(dir.list().size(), 3u) << "nothing made beside work, data and home";
        }
    }
}

// A server that accepts and never answers holds an import for its bound, not longer, and the
// import goes on with one warning; a Ctrl+C while the tool waits for it acts at once: the wait
// ends, and the command stops before it writes anything.
TEST(CliBook, SilentServerHoldsNeitherTheCommandNorTheSignal)
{
    if (toolUnderWine())
        GTEST_SKIP() << "PostgreSQL locations are refused by the Windows build";
    TScratchDir dir;
    SilentServer server;
    ASSERT_GT(server.port(), 0);
    sim::TRegisterSim reg;
    const std::string port = reg.start();
    const std::string csv = dir.write("c.csv", kCashiersCsv);
    TCliLaunch launch;
    launch.args = {"--journal", server.url(), "--port", port, "--password", "30", "import", "2", csv};
    const TCliRun waited = runTool(launch);
    EXPECT_EQ(waited.exitCode, 0) << waited.err;
    EXPECT_EQ(waited.err, "Внимание: Операция не записана в журнал изменений: Журнал изменений «" + server.url() +
                              "»: нет соединения с сервером: он не ответил за 5 с\n");
    EXPECT_EQ(reg.commandCount(0x1E), 4u);

    reg.clearLog();
    SilentServer another; // the first one's connection still waits in its backlog
    launch.args[1] = another.url();
    launch.interruptWhen = [&] { return another.waiting(); };
    const TCliRun stopped = runTool(launch);
    EXPECT_EQ(stopped.exitCode, 1) << stopped.err;
    EXPECT_NE(stopped.err.find("Операция прервана пользователем"), std::string::npos) << stopped.err;
    EXPECT_NE(stopped.err.find("ожидание сервера прервано"), std::string::npos) << stopped.err;
    EXPECT_EQ(reg.commandCount(0x1E), 0u);
}

// `journal` on a book whose server cannot be reached says why, with the advice for a server (its
// address, the network), not the one for a file's name and folder.
TEST(CliBook, AServerThatCannotBeReachedIsAdvisedAsAServer)
{
    const std::string url = "postgresql://kelmo@127.0.0.1:1/kkt";
    const TCliRun run = runCliHere({"--journal", url, "journal"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(
        run.err.rfind("Журнал изменений недоступен: Журнал изменений «" + url + "»: нет соединения с сервером: ", 0),
        0u)
        << run.err;
    EXPECT_NE(run.err.find("\n" + errorAdvice(ErrorKind::BookServer) + "\n"), std::string::npos) << run.err;
}

// "off" in any letter case keeps no book; "~/" is the home folder; a file named in the settings
// without its folder is the data folder's, wherever the tool is started.
TEST(CliBook, OffHomeAndTheDataFolder)
{
    TScratchDir dir;
    const std::string work = dir.file("work"), data = dir.file("data"), home = dir.file("home");
    for (const std::string& f : {work, data, home + "/books"})
        std::filesystem::create_directories(f);
    sim::TRegisterSim reg;
    const std::string port = reg.start();
    dir.write("work/c.csv", kCashiersCsv);
    const std::string folder = data + "/Tolvern Technology/Kelmo1Fdb/";
    auto tool = [&](std::vector<std::string> args) {
        TCliLaunch launch;
        launch.workingFolder = work;
        launch.env = {{"HOME", home}, {"XDG_DATA_HOME", data}};
        launch.args = std::move(args);
        return runTool(launch);
    };
    const std::vector<std::string> import = {"--port", toolPortName(port), "--password", "30", "import", "2", "c.csv"};
    auto with = [&](std::vector<std::string> before) {
        before.insert(before.end(), import.begin(), import.end());
        return before;
    };
    TCliRun r = tool(with({"--journal", "OFF"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(std::filesystem::exists(folder + "journal.sqlite"));
    if (!toolUnderWine()) {
        r = tool(with({"--journal", "~/books/j.sqlite"}));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(std::filesystem::exists(home + "/books/j.sqlite"));
        EXPECT_FALSE(std::filesystem::exists(work + "/~"));
    }
    std::filesystem::create_directories(folder);
    dir.write("data/Tolvern Technology/Kelmo1Fdb/kelmo1fdb.ini", "[kelmo1Fdb]\nJournal=shop.sqlite\n");
    r = tool(with({}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::filesystem::exists(folder + "shop.sqlite"));
    EXPECT_FALSE(std::filesystem::exists(work + "/shop.sqlite"));
    r = tool({"journal"});
    EXPECT_EQ(countLines(r.out, "\tНовое имя\t"), 1u) << r.out << r.err;
}

// A tool killed in the middle of an import (SIGKILL: no chance to end anything) leaves its
// operation running in the book only until a later process opens it: then it is «прервана»,
// and the fields it may have sent are «неизвестно».
TEST(CliBook, KilledToolsOperationIsInterruptedForTheNextOne)
{
    if (toolUnderWine())
        GTEST_SKIP() << "the process killed is Wine's, not the tool's";
    TScratchDir dir;
    const std::string book = dir.file("journal.sqlite");
    sim::TRegisterSim reg;
    const std::string port = reg.start();
    std::string lines = "Номер записи;Имя кассира;Пароль;Права доступа;ИНН кассира\r\n";
    for (int r = 1; r <= 8; ++r)
        lines += std::to_string(r) + ";Кассир " + std::to_string(r) + ";" + std::to_string(r) + ";1;\r\n";
    const std::string csv = dir.write("c.csv", lines);
    reg.setPacing(1200); // slow enough to be caught in the middle
    TCliLaunch launch;
    launch.args = {"--journal", book, "--port", port, "--password", "30", "import", "2", csv};
    launch.interruptSignal = SIGKILL;
    launch.interruptWhen = [&] { return reg.commandCount(0x1E) >= 2; };
    const TCliRun killed = runTool(launch);
    EXPECT_EQ(killed.exitCode, 128 + SIGKILL);
    reg.setPacing(0);
    std::unique_ptr<RegisterBook> later = RegisterBook::open(book);
    const std::vector<BookWrite> rows = later->writes({}, 0, 100);
    ASSERT_EQ(rows.size(), 32u);
    EXPECT_EQ(rows[0].operationOutcome, BookOutcome::Interrupted);
    EXPECT_EQ(rows[0].state, WriteState::Pending);
    EXPECT_EQ(later->operation(rows[0].operation)->outcome, BookOutcome::Interrupted);
    EXPECT_TRUE(later->verify().whole());
}
#endif

// The journal's own command lines: a source it does not know, a date it cannot read or one the
// calendar does not have, an argument it does not take, verify's options without it.
TEST(CliBook, FiltersAreCheckedBeforeTheBookIsOpened)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"journal", "--source", "sav"}, "Неверное значение --source: «sav»"},
        {{"journal", "--since", "вчера"}, "Неверное значение --since: Дата «вчера» не распознана"},
        {{"journal", "--table", "0"}, "Неверное значение --table: «0»"},
        {{"journal", "--serial", "x1"}, "Неверное значение --serial: «x1»"},
        {{"journal", "--since", "31.02.2026"},
         "Неверное значение --since: Дата «31.02.2026» невозможна: в феврале 2026 года 28 дней"},
        {{"journal", "--until", "2026-02-30"}, "Неверное значение --until: Дата «2026-02-30» невозможна"},
        {{"journal", "--since", "29.02.2025"}, "Неверное значение --since: Дата «29.02.2025» невозможна"},
        {{"journal", "check"}, "Неверный аргумент команды journal: «check» (ожидается verify)"},
        {{"journal", "--head"}, "Параметры --head и --against применимы только к journal verify"},
        {{"journal", "verify", "--against", "12:abc"}, "Неверное значение --against: «12:abc»"},
        {{"journal", "--operation", "0"}, "Неверное значение --operation: «0»"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--journal", "/nonexistent/j.sqlite"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::ostringstream out, err;
        std::istringstream in;
        EXPECT_EQ(runCli(args, TCliStreams{out, err, in, false, false}), 2);
        EXPECT_EQ(err.str().rfind(c.message, 0), 0u) << err.str();
    }
}

} // namespace
