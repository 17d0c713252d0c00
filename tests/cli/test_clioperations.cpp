// The tool's commands in the register book, on both of its databases: every command that reaches
// a register names it (the register seen, and each operation's register and file), and `raw`
// sends exactly the one command it is asked for.
#include "bookrows.h"
#include "booktestplace.h"
#include "cliprocess.h"
#include "cutinsidearecord.h"
#include "kelmocli.h"
#include "registersim.h"
#include "scratchdir.h"
#include "strutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>

using namespace kelmo;
using namespace kelmo::test;

namespace {

constexpr const char* kCatalogue = R"(<?xml version="1.0" encoding="UTF-8"?>
<Catalogue>
  <Goods>
    <RecordGood Name="Хлеб" Code="5" BarCode="4601234567890" Price="31.4" Tax="0"/>
  </Goods>
</Catalogue>)";

// A register behind a serial device server (tcp://), as a shop's network has it.
class CliOperationsTest : public ::testing::TestWithParam<BookBackend> {
protected:
    void SetUp() override
    {
        sim::SimOptions options;
        options.reg.goodsCount = 30;
        options.reg.dumpChunks4 = 2;
        options.pty = false;
        options.tcp = "0";
        sim_ = std::make_unique<sim::TRegisterSim>(options);
        port_ = sim_->start();
        ASSERT_EQ(port_.rfind("tcp://", 0), 0u) << port_;
    }
    // A fresh book of this backend; empty, with `skip` set, when the backend is not there.
    std::string freshBook(const std::string& name, std::string& skip)
    {
        return GetParam() == BookBackend::SQLite ? dir_.file(name + ".sqlite") : pgTestDatabase(skip);
    }
    TCliRun cli(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--port", port_, "--password", "30", "--dump-password", "5"});
        return runCliHere(args);
    }

    TScratchDir dir_;
    std::unique_ptr<sim::TRegisterSim> sim_;
    std::string port_;
};

// Each command on a book of its own: the operations it leaves (kind, file; each with the register
// and the port), and the register seen on the port, which only a raw command that tells no serial
// number leaves unknown.
TEST_P(CliOperationsTest, EveryCommandThatReachesTheRegisterNamesIt)
{
    const std::string csv = dir_.write("c.csv", "Номер записи;Имя кассира;Пароль;Права доступа;ИНН кассира\r\n"
                                                "3;Новое имя;7;1;\r\n");
    const std::string catalogue = dir_.write("catalogue.xml", kCatalogue);
    const std::string backup = dir_.file("kkt.xml");
    ASSERT_EQ(cli({"--journal", "off", "backup", backup}).exitCode, 0);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> operations; // kind and file
        bool registerKnown = true;
    };
    const std::string exported = dir_.file("goods.csv"), dump = dir_.file("nvram.bin"), sales = dir_.file("sales.xml"),
                      cleared = dir_.file("cleared.xml"), made = dir_.file("made.xml");
    const Case cases[] = {
        {"info", {"info"}, {}},
        {"tables", {"tables"}, {}},
        {"rawStatus", {"raw", "11"}, {{"raw", ""}}},
        {"rawModel", {"raw", "FC"}, {{"raw", ""}}, false},
        {"export", {"export", "4", exported, "--range", "1-3"}, {{"load", exported}}},
        {"import", {"import", "2", csv}, {{"import", csv}}},
        {"dump", {"dump", "nvram", dump}, {{"dump", dump}}},
        {"goodsImport", {"goods-import", catalogue}, {{"1c-import", catalogue}}},
        {"salesExport", {"sales-export", sales}, {{"sales-export", sales}}},
        {"salesExportClearing",
         {"sales-export", cleared, "--clear-sale-log"},
         {{"sales-export", cleared}, {"clear-sale-log", cleared}}},
        {"clearSaleLog", {"clear-sale-log", "--yes"}, {{"clear-sale-log", ""}}},
        {"backup", {"backup", made}, {{"backup", made}}},
        {"restore", {"restore", backup, "--tables", "1-4", "--dry-run"}, {{"restore", backup}}},
    };
    for (size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.name);
        std::string skip;
        const std::string book = freshBook(c.name, skip);
        if (!skip.empty())
            GTEST_SKIP() << skip;
        std::vector<std::string> args = c.args;
        // --journal stands where the operator puts it: before the command, or after it.
        args.insert(n % 2 ? args.begin() : args.end(), {"--journal", book});
        const TCliRun run = cli(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err.find("Внимание"), std::string::npos) << "the book warned: " << run.err;

        const std::vector<BookOperationRow> ops = bookOperations(book);
        ASSERT_EQ(ops.size(), c.operations.size());
        for (size_t i = 0; i < ops.size(); ++i) {
            EXPECT_EQ(ops[i].kind, c.operations[i].first);
            EXPECT_EQ(ops[i].file, c.operations[i].second);
            EXPECT_EQ(ops[i].port, port_);
            EXPECT_EQ(ops[i].serial, c.registerKnown ? "123456" : "") << ops[i].kind;
            EXPECT_EQ(ops[i].outcome, "ok");
        }
        const std::vector<BookRegister> seen = bookRegisters(book);
        ASSERT_EQ(seen.size(), c.registerKnown ? 1u : 0u);
        if (c.registerKnown) {
            EXPECT_EQ(seen[0].serial, "123456");
            EXPECT_EQ(seen[0].lastPort, port_);
            EXPECT_FALSE(seen[0].firstSeen.empty());
            EXPECT_FALSE(seen[0].lastSeen.empty());
        }
    }
}

// `raw 1E` is the one command asked for, also on a register that refuses the commands that would
// name the field or the register. Its write is in the book with the port, the table, record and
// field, nothing read before, and no register: nothing in this run identified one.
TEST_P(CliOperationsTest, RawSendsOnlyItsCommandAndItsWriteIsJournaled)
{
    std::string skip;
    const std::string book = freshBook("raw", skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    for (uint16_t code : {uint16_t(0x2E), uint16_t(0xFC), uint16_t(0x11)})
        sim_->setFault(code, sim::FaultSpec{sim::Fault::Status, 0x33});
    const TCliRun run =
        cli({"--journal", book, "raw", "1E", "TablesID=4", "RecordID=5", "FieldsID=2", "DataSize=4", "U32Value=9990"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<sim::SimRequest> sent = sim_->requests();
    ASSERT_EQ(sent.size(), 1u) << "more than the command asked for went on the line";
    EXPECT_EQ(sent[0].code, 0x1E);
    EXPECT_EQ(sim_->enqCount(), 1u);

    const std::vector<BookWrite> writes = RegisterBook::open(book)->writes({}, 0, 10);
    ASSERT_EQ(writes.size(), 1u);
    const BookWrite& w = writes[0];
    EXPECT_EQ(w.port, port_);
    EXPECT_EQ(w.source, "raw");
    EXPECT_EQ(w.serialText(), "не опознана");
    EXPECT_EQ(strFormat("%.2d.%.4d.%.2d", w.table, int(w.record), w.field), "04.0005.02");
    EXPECT_EQ(w.beforeText(), "не прочитано");
    EXPECT_EQ(w.state, WriteState::Written);
    const TCliRun listed = cli({"--journal", book, "journal"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("\tне опознана\t"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("\t04.0005.02\t\tне прочитано\tне хранится\tзаписано\n"), std::string::npos)
        << listed.out;
}

// The line fails on a field inside a record of an import: the tool says what the book holds, in
// the words the window uses for the same save.
TEST_P(CliOperationsTest, ImportCutInsideARecordIsSaidAsTheBookHoldsIt)
{
    const std::string csv =
        dir_.write("goods.csv", "Номер записи;Название товара;Цена товара;Номер отдела;Штрих-код\r\n"
                                "1;Товар 1;7000;2;4600000000000\r\n"
                                "2;Товар 2;7001;2;4600000000001\r\n"
                                "3;Товар 3;7002;2;4600000000002\r\n");
    for (const CutInsideARecord& cut : kCutsInsideARecord) {
        SCOPED_TRACE(cut.name);
        std::string skip;
        const std::string book = freshBook(cut.name, skip);
        if (!skip.empty())
            GTEST_SKIP() << skip;
        sim_->setFault(0x1E, cut.fault);
        const TCliRun run = cli({"--journal", book, "import", "4", csv});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find(std::string("Таблица 04: ") + kCutInsideARecordText +
                               "; запустите команду снова, чтобы записать остальное\n"),
                  std::string::npos)
            << run.err;
        std::vector<BookWrite> rows = RegisterBook::open(book)->writes({}, 0, 100);
        std::reverse(rows.begin(), rows.end());
        std::vector<WriteState> states;
        for (const BookWrite& w : rows)
            states.push_back(w.state);
        EXPECT_EQ(states, cutInsideARecordStates());
        sim_->clearFaults();
    }
}

// A file named for the serial number that cannot be written fails the backup after the register
// was identified: the book has the failed backup of that register, under the file's own name.
TEST_P(CliOperationsTest, ARefusedTargetNamedForTheSerialIsAFailedOperationOfTheRegister)
{
    std::string skip;
    const std::string book = freshBook("refused", skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    const TCliRun run = cli({"--journal", book, "backup", dir_.file("missing/{serial}.xml")});
    EXPECT_EQ(run.exitCode, 1);
    const std::vector<BookOperationRow> ops = bookOperations(book);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].kind, "backup");
    EXPECT_EQ(ops[0].serial, "123456");
    EXPECT_EQ(ops[0].file, dir_.file("missing/123456.xml"));
    EXPECT_EQ(ops[0].outcome, "failed");
}

// A book that cannot be written leaves info's outcome alone and says so once.
TEST(CliOperations, InfoWithABookThatCannotBeWrittenSaysItOnce)
{
    TScratchDir dir;
    dir.write("plain", "a file, not a folder");
    sim::TRegisterSim reg;
    const std::string port = reg.start();
    const TCliRun run = runCliHere({"--port", port, "--journal", dir.file("plain/journal.sqlite"), "info"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("DeviceID: 123456\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.rfind("Внимание: ККТ не записана в журнал изменений: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Backends, CliOperationsTest, ::testing::Values(BookBackend::SQLite, BookBackend::PostgreSQL),
                         bookBackendName);

} // namespace
