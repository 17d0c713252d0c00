// The tool and the register book, on both of its databases: a 1C import, a restore and a backup
// journaled with the register they reached; `journal` and `registers`; two tools writing one
// book at once; a book that cannot be written, which leaves the command's outcome alone.
#include "booktestplace.h"
#include "cliprocess.h"
#include "kelmocli.h"
#include "registersim.h"
#include "scratchdir.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(run.out.rfind("123456\t0.2.192\t", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\t" + port_ + "\t"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\t" + backup + "\n"), std::string::npos) << run.out;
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

// The journal's own command lines: a source it does not know, a date it cannot read.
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
