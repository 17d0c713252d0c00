// backup and restore through the tool, and every register command on several ports at once: the
// tool's runCli in-process against simulated registers, and one run as a process killed half way.
#include "backupfile.h"
#include "clioptions.h"
#include "cliprocess.h"
#include "kelmocli.h"
#include "registersim.h"
#include "scratchdir.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelmo::test {
namespace {

using sim::RegisterModel;
using sim::SimValue;

// Splits captured output at the newlines. The newline that ends the last line adds no empty
// element, so the size of the result is the number of printed lines, and an empty text gives an
// empty vector.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// What one in-process run left behind. The status starts at -1, so a run that never got its result
// from runCli can't pass for a success.
struct TRun {
    int status = -1;
    std::string out;
    std::string err;
};

// The fixture keeps sims_ and ports_ in step: index i in both means the same register, and
// addRegister appends to the two together. Googletest builds a new fixture for each test, so
// registers and files don't carry over from one test to the next.
class CliBackupTest : public ::testing::Test {
protected:
    // A register of 30 goods; serial numbers 1001, 1002... for the second and later ones.
    sim::TRegisterSim& addRegister(const std::function<void(sim::RegisterConfig&)>& adjust = nullptr)
    {
        sim::SimOptions options;
        options.reg.goodsCount = 30;
        // The size is taken before the new register is added: the second one sees 1 and gets 1001,
        // the third sees 2 and gets 1002. The first keeps the simulator's default, which the tests
        // expect to be 123456.
        if (!sims_.empty())
            options.reg.serialNumber = uint32_t(1000 + sims_.size());
        // Runs last, so a test can override what was set above, the serial number included.
        if (adjust)
            adjust(options.reg);
        // The simulators are held by pointer, so a reference returned earlier stays valid when a
        // later call makes the vector grow.
        sims_.push_back(std::make_unique<sim::TRegisterSim>(options));
        ports_.push_back(sims_.back()->start());
        return *sims_.back();
    }

    // The tool in-process; the passwords are given, so no settings file is read.
    TRun cli(std::vector<std::string> args, const std::vector<std::string>& ports)
    {
        std::vector<std::string> full;
        // The option is repeated for every port, and the ports and passwords stand before the
        // command and its own arguments.
        for (const std::string& port : ports)
            full.insert(full.end(), {"--port", port});
        full.insert(full.end(), {"--password", "30", "--dump-password", "5"});
        full.insert(full.end(), args.begin(), args.end());
        std::ostringstream out, err;
        // The input is empty, so a command that tried to read an answer would meet the end of the
        // input instead of waiting.
        std::istringstream in;
        TRun run;
        run.status = runCli(full, TCliStreams{out, err, in, false, false});
        run.out = out.str();
        run.err = err.str();
        return run;
    }
    // The short form talks to the first register; at() throws if the test hasn't added one.
    TRun cli(std::vector<std::string> args) { return cli(std::move(args), {ports_.at(0)}); }

    // Reads a field straight from the simulated register, past the tool. Record and field count
    // from 1, as in the tool's output, and are turned into indexes here; the at() calls throw on a
    // number out of range.
    SimValue cell(size_t reg, int table, int record, int field)
    {
        SimValue v;
        sims_.at(reg)->withRegister(
            [&](RegisterModel& m) { v = m.table(table).records.at(size_t(record - 1)).at(size_t(field - 1)); });
        return v;
    }
    // Plants a value behind the tool's back, so that a later restore has a difference to find.
    // Here setValue takes the numbers counted from 1 unchanged, unlike the indexing in cell().
    void setCell(size_t reg, int table, int record, int field, const SimValue& v)
    {
        sims_.at(reg)->withRegister([&](RegisterModel& m) { m.setValue(table, record, field, v); });
    }

    // Members are destroyed in reverse order, so the simulators go before the scratch folder does.
    TScratchDir dir_;
    std::vector<std::unique_ptr<sim::TRegisterSim>> sims_;
    std::vector<std::string> ports_;
};

// The whole round trip: save, spoil three fields, preview the restore, do it, then save again and
// compare the two files. The dry run must come first, because the real restore removes the
// differences it lists.
TEST_F(CliBackupTest, BackupChangeDryRunRestore)
{
    sim::TRegisterSim& reg = addRegister();
    const std::string file = dir_.file("kkt.xml");
    TRun run = cli({"backup", file});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Сохранено таблиц: 14, записей: 96, файл: " + file + "\n");
    EXPECT_EQ(run.err, "") << "no progress off a terminal";
    const RegisterBackup saved = loadBackupFile(file);
    // rfind with position 0 can match at the start only, so comparing it with 0 is a prefix test.
    // The same form is used for messages throughout these tests.
    EXPECT_EQ(saved.programVersion.rfind("kelmo1fdb-cli ", 0), 0u);
    EXPECT_EQ(cli({"--version"}).out, saved.programVersion + "\n");

    // A text, a negative number, a text cleared to empty.
    setCell(0, 8, 3, 1, std::string("Скидки каждый день"));
    setCell(0, 1, 1, 13, int64_t(-900));
    setCell(0, 11, 1, 5, std::string(""));
    // The register's present value stands on the left and the file's on the right. The lines
    // follow the table numbers (1, 8, 11), not the order in which the fields were changed above
    // (8, 1, 11).
    const std::vector<std::string> expected = {
        "01.0001.13 Коррекция времени, с: -900 -> 0",
        "08.0003.01 Текст строки: \"Скидки каждый день\" -> \"Часы работы: 8:00-22:00\"",
        "11.0001.05 Адрес эл. почты отправителя: \"\" -> \"kassa@produkty-tver.ru\"",
    };
    // The backup and the earlier runs left their commands in the log; clearing it makes the counts
    // below belong to this restore alone.
    reg.clearLog();
    run = cli({"restore", file, "--dry-run"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines(run.out), expected);
    EXPECT_EQ(reg.commandCount(0x1E), 0u) << "a dry run writes nothing";
    EXPECT_EQ(cell(0, 1, 1, 13), SimValue(int64_t(-900)));

    reg.clearLog();
    run = cli({"restore", file});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> out = lines(run.out);
    // Each table's written lines, then its summary.
    std::vector<std::string> written, summaries;
    // The conditional yields one of the two vectors itself, not a copy, so push_back appends to
    // the one chosen by the line's prefix.
    for (const std::string& line : out)
        (line.rfind("Таблица ", 0) == 0 ? summaries : written).push_back(line);
    EXPECT_EQ(written, expected);
    // A table with nothing to change gets a summary too, so there are 14 summaries for 3 written
    // lines; table 04 below reports zeros.
    ASSERT_EQ(summaries.size(), 14u);
    EXPECT_EQ(summaries[0], "Таблица 01: изменено записей: 1, записано полей: 1");
    EXPECT_EQ(summaries[3], "Таблица 04: изменено записей: 0, записано полей: 0");
    // Table 01 has one changed field, so out[0] is its written line and out[1] must be its
    // summary. The split into two vectors above loses this order, so it is checked on the unsplit
    // output.
    EXPECT_EQ(out[1], summaries[0]) << "a table's summary follows its lines";
    // One write command went out per changed field; the fields that already matched were not sent.
    EXPECT_EQ(reg.commandCount(0x1E), 3u);

    // The register now equals the file.
    const std::string again = dir_.file("again.xml");
    ASSERT_EQ(cli({"backup", again}).status, 0);
    const RegisterBackup now = loadBackupFile(again);
    // Must stop the test on a mismatch, since the loop below indexes both files with one counter.
    ASSERT_EQ(now.tables.size(), saved.tables.size());
    for (size_t i = 0; i < now.tables.size(); ++i)
        EXPECT_EQ(now.tables[i].records, saved.tables[i].records) << now.tables[i].number;
}

// A restore interrupted by the register can be repeated, because it compares the register with the
// file afresh and sends what still differs. Ten records differ here: the first run stores 4, the
// second the other 6.
TEST_F(CliBackupTest, ARestoreThatStopsSaysWhereAndRunningItAgainFinishes)
{
    sim::TRegisterSim& reg = addRegister();
    const std::string file = dir_.file("kkt.xml");
    ASSERT_EQ(cli({"backup", file}).status, 0);
    // Gives ten goods a value unlike the one in the file, one field in each, so records and fields
    // come to the same number in the message below.
    for (int r = 1; r <= 10; ++r)
        setCell(0, 4, r, 2, int64_t(r));
    // The register refuses the fifth write.
    reg.clearLog();
    // Four writes pass and the next is refused, which leaves records 1–4 restored and 5–10
    // waiting.
    reg.setFault(0x1E, sim::FaultSpec{sim::Fault::Status, 0x5E, 0, 0, 4, 1});
    TRun run = cli({"restore", file});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Запись остановлена в таблице 04 «Товары»: Записано 4 из 10 записей (полей: 4 из 10); "
                           "не записаны записи 5–10; всего записано полей: 4 из 10; запустите команду снова, "
                           "чтобы записать остальное\n"),
              std::string::npos)
        << run.err;
    // Four accepted writes and the refused one: nothing is sent after the refusal.
    EXPECT_EQ(reg.commandCount(0x1E), 5u);

    reg.clearFaults();
    reg.clearLog();
    run = cli({"restore", file});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(reg.commandCount(0x1E), 6u) << "the rest, nothing twice";
    // It is enough that no record still holds its own number, the value planted above.
    for (int r = 1; r <= 10; ++r)
        EXPECT_NE(cell(0, 4, r, 2), SimValue(int64_t(r))) << r;
}

// Each refusal must give status 1, a message on stderr, an empty stdout and no write command. The
// last part shows that the same foreign file is accepted once --other-register is given.
TEST_F(CliBackupTest, RestoreRefusalsWriteNothing)
{
    sim::TRegisterSim& reg = addRegister();
    const std::string file = dir_.file("kkt.xml");
    ASSERT_EQ(cli({"backup", file}).status, 0);
    RegisterBackup other = loadBackupFile(file);
    other.identity.serialNumber = 42;
    // Indexes count from 0, so this is table 08, record 1, field 1, the one difference the final
    // restore is to write.
    other.tables[7].records[0][0] = "Привет";
    const std::string otherFile = dir_.file("other.xml");
    saveBackupFile(other, otherFile);
    // Copied from the changed backup, so it carries the foreign serial number as well. Its case
    // therefore passes --other-register, which gets it past the serial number, and is still
    // refused for the model.
    RegisterBackup model = other;
    model.identity.deviceModel = 7;
    const std::string modelFile = dir_.file("model.xml");
    saveBackupFile(model, modelFile);
    // Cutting the file after 3000 bytes leaves XML that ends in the middle; the message must name
    // the line, whose number the test leaves open.
    const std::string broken = dir_.write("broken.xml", readWholeFile(file).substr(0, 3000));

    struct Case {
        std::vector<std::string> args;
        std::string message; // the start of stderr
    };
    // The messages are beginnings, so text that varies can be left off. The second case shows that
    // a dry run is not exempt from the serial number check, the last that one unknown table number
    // refuses the whole command.
    const Case cases[] = {
        {{"restore", otherFile},
         "Серийный номер ККТ (123456) отличается от серийного номера в файле (42): файл другой ККТ, восстановление "
         "только с --other-register; ничего не записано\n"},
        {{"restore", otherFile, "--dry-run"}, "Серийный номер ККТ (123456) отличается"},
        {{"restore", modelFile, "--other-register"},
         "Модель ККТ 0.2.192 «КЕЛЬМО-1Ф» отличается от модели в файле 0.2.7"},
        {{"restore", broken}, "Файл «" + broken + "» не является резервной копией ККТ: строка "},
        {{"restore", file, "--tables", "8,20"}, "Таблица 20 отсутствует в файле резервной копии\n"},
    };
    for (const Case& c : cases) {
        reg.clearLog();
        TRun run = cli(c.args);
        EXPECT_EQ(run.status, 1) << c.args[1];
        EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(reg.commandCount(0x1E), 0u) << run.err;
    }

    // Cloning onto this register, limited to table 8.
    setCell(0, 3, 1, 1, std::string("Другой отдел"));
    TRun run = cli({"restore", otherFile, "--other-register", "--tables", "8"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "08.0001.01 Текст строки: \"СПАСИБО ЗА ПОКУПКУ!\" -> \"Привет\"\n"
                       "Таблица 08: изменено записей: 1, записано полей: 1\n");
    EXPECT_EQ(cell(0, 8, 1, 1), SimValue(std::string("Привет")));
    EXPECT_EQ(cell(0, 3, 1, 1), SimValue(std::string("Другой отдел")));
}

// Covers info, backup and restore over three registers. The ports work at the same time, so the
// tests look for each port's line anywhere in the output and don't rely on the order of ports.
TEST_F(CliBackupTest, SeveralPortsRunAtOnceEachLineNamingItsPort)
{
    for (int i = 0; i < 3; ++i)
        addRegister();
    TRun run = cli({"info"}, ports_);
    ASSERT_EQ(run.status, 0) << run.err;
    for (size_t i = 0; i < 3; ++i) {
        // Follows the numbering in addRegister: 123456 for the first, then 1001 and 1002.
        const std::string serial = i == 0 ? "123456" : std::to_string(1000 + i);
        EXPECT_NE(run.out.find(ports_[i] + ": DeviceID: " + serial + "\n"), std::string::npos) << run.out;
    }
    for (const std::string& line : lines(run.out))
        EXPECT_TRUE(std::any_of(ports_.begin(), ports_.end(), [&](const std::string& p) {
            return line.rfind(p + ": ", 0) == 0;
        })) << line;

    // One file per register, named by its serial number and its port.
    run = cli({"backup", dir_.file("{serial}-{port}.xml")}, ports_);
    ASSERT_EQ(run.status, 0) << run.err;
    for (size_t i = 0; i < 3; ++i) {
        const std::string serial = i == 0 ? "123456" : std::to_string(1000 + i);
        const std::string file = dir_.file(serial + "-" + portFileName(ports_[i]) + ".xml");
        EXPECT_EQ(loadBackupFile(file).identity.serialNumber, std::stoul(serial)) << file;
        EXPECT_NE(run.out.find(ports_[i] + ": Сохранено таблиц: 14, записей: 96, файл: " + file + "\n"),
                  std::string::npos)
            << run.out;
    }

    // One set-up cloned onto every register.
    for (size_t i = 0; i < 3; ++i)
        setCell(i, 8, 2, 2, int64_t(2));
    // The file comes from the first register, so the other two would refuse it by serial number
    // without --other-register.
    run = cli({"restore", dir_.file("123456-" + portFileName(ports_[0]) + ".xml"), "--other-register", "--tables", "8"},
              ports_);
    ASSERT_EQ(run.status, 0) << run.err;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(cell(i, 8, 2, 2), SimValue(int64_t(1))) << i;
        EXPECT_NE(run.out.find(ports_[i] + ": Таблица 08: изменено записей: 1, записано полей: 1\n"),
                  std::string::npos);
    }
}

// A failure on one port must not stop the others, yet the run as a whole reports status 1.
TEST_F(CliBackupTest, OneRegisterFailingHalfWayFailsTheRunAndTheOthersFinish)
{
    for (int i = 0; i < 3; ++i)
        addRegister();
    sim::FaultSpec fault;
    fault.kind = sim::Fault::Status;
    fault.status = 0x33;
    fault.skip = 150; // inside the goods table
    // The middle register, serial number 1001, gets the fault, so 1001.xml is the file that must
    // not appear.
    sims_[1]->setFault(0x1F, fault);

    TRun run = cli({"backup", dir_.file("{serial}.xml")}, ports_);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(std::filesystem::exists(dir_.file("123456.xml")));
    EXPECT_TRUE(std::filesystem::exists(dir_.file("1002.xml")));
    EXPECT_EQ(dir_.list().size(), 2u) << "the failed register leaves no file, not even a temporary one";
    std::vector<std::string> err = lines(run.err);
    // The port's error and its advice, each line under the port's name, then the run's summary.
    ASSERT_EQ(err.size(), 3u) << run.err;
    EXPECT_EQ(err[0], ports_[1] + ": Ошибка выполнения команды 1F: 33");
    EXPECT_EQ(err[1], ports_[1] + ": ККТ отказалась выполнить команду: проверьте её состояние и повторите действие");
    EXPECT_EQ(err[2], "Не выполнено на 1 из 3 портов: " + ports_[1] + ": Ошибка выполнения команды 1F: 33");
}

// These mistakes show in the arguments alone, so they end with status 2, not the 1 of a command
// that fails at its work, and before a register is contacted.
TEST_F(CliBackupTest, SeveralPortsRefuseWhatOnlyOneCanDo)
{
    addRegister();
    addRegister();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"clear-sale-log"}, "Команда clear-sale-log на нескольких портах выполняется только с --yes"},
        {{"backup", dir_.file("kkt.xml")}, "На нескольких портах имя файла должно содержать {port} или {serial}"},
        {{"dump", "nvram", dir_.file("nvram.bin")}, "На нескольких портах имя файла должно содержать"},
    };
    for (const Case& c : cases) {
        TRun run = cli(c.args, ports_);
        EXPECT_EQ(run.status, 2) << c.args[0];
        EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
    }
    TRun run = cli({"info"}, {ports_[0], ports_[0]});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind("Порт " + ports_[0] + " указан дважды", 0), 0u) << run.err;
    // Checked after all four refusals and before the accepted command, which does reach the
    // registers.
    for (auto& s : sims_)
        EXPECT_EQ(s->enqCount(), 0u);

    // With --yes the same command is accepted and goes to each register once.
    run = cli({"clear-sale-log", "--yes"}, ports_);
    ASSERT_EQ(run.status, 0) << run.err;
    for (auto& s : sims_)
        EXPECT_EQ(s->commandCount(0x27), 1u);
}

TEST_F(CliBackupTest, FileNamesForEachRegister)
{
    EXPECT_EQ(portFileName("/dev/ttyUSB0"), "ttyUSB0");
    EXPECT_EQ(portFileName("COM3"), "COM3");
    EXPECT_EQ(portFileName("tcp://10.0.0.5:4001"), "tcp_10.0.0.5_4001");
    EXPECT_EQ(portFileName("/dev/pts/3"), "pts_3");
    EXPECT_EQ(portFileName("\\\\.\\COM10"), "COM10");
    // Two dots alone would mean the parent folder, so the name gets a prefix.
    EXPECT_EQ(portFileName(".."), "port..");
    // The placeholders may stand in any order in the pattern; the port is cleaned as above, while
    // the folder part of the pattern is kept.
    EXPECT_EQ(expandFileName("b/{serial}_{port}.xml", "/dev/ttyS1", "77"), "b/77_ttyS1.xml");
}

// A file the command writes is checked before the register is read: its folder must take a new
// file and the name must not be a folder's. Nothing goes to the register, nothing is left behind.
TEST_F(CliBackupTest, TargetIsCheckedBeforeTheRegisterIsRead)
{
    sim::TRegisterSim& reg = addRegister();
    std::filesystem::create_directories(dir_.file("folder"));
    const std::string missing = dir_.file("missing/x");
    struct Case {
        std::vector<std::string> args;
        std::string file;   // named by the refusal
        size_t serialReads; // a name with {serial}: the register identified (0xFC, 0x11), nothing else
    };
    const Case cases[] = {
        {{"backup", missing + ".xml"}, missing + ".xml", 0},
        {{"backup", dir_.file("folder")}, dir_.file("folder"), 0},
        {{"export", "4", missing + ".csv"}, missing + ".csv", 0},
        {{"export", "4", dir_.file("folder"), "--range", "1-5"}, dir_.file("folder"), 0},
        {{"dump", "nvram", missing + ".bin"}, missing + ".bin", 0},
        {{"sales-export", dir_.file("folder")}, dir_.file("folder"), 0},
        {{"backup", dir_.file("missing/{serial}.xml")}, dir_.file("missing/123456.xml"), 2},
    };
    for (const Case& c : cases) {
        const size_t before = reg.requests().size();
        TRun run = cli(c.args);
        EXPECT_EQ(run.status, 1) << c.args[0];
        EXPECT_EQ(run.err.rfind("Не удаётся записать файл «" + c.file + "»: ", 0), 0u) << run.err;
        EXPECT_EQ(reg.requests().size() - before, c.serialReads) << c.args[0] << ": the register was read";
    }
    EXPECT_EQ(reg.commandCount(0x11), 1u);
    EXPECT_EQ(dir_.list(), std::vector<std::string>{"folder"}) << "no temporary file left";
    EXPECT_TRUE(std::filesystem::is_empty(dir_.file("folder")));
}

TEST_F(CliBackupTest, TwoPortsNeverWriteOneFile)
{
    // Names known before the work: refused before any port is opened, naming both ports (these
    // ports do not even exist).
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The names are compared as they will be written: a/kkt and a_kkt both give a_kkt, with an
    // unrelated port between them. TCP_H_1 and tcp_h_1 differ in letter case alone and still count
    // as one file.
    const Case cases[] = {
        {{"--port", "a/kkt", "--port", "b", "--port", "a_kkt", "backup", dir_.file("{port}.xml")},
         "Порты a/kkt и a_kkt дают одно имя файла «" + dir_.file("a_kkt.xml") + "»"},
        {{"--port", "/dev/ttyS1", "--port", "ttyS1", "dump", "fs", "d-{port}.bin"}, "Порты /dev/ttyS1 и ttyS1"},
        {{"--port", "tcp://h:1", "--port", "TCP_H_1", "export", "4", "{port}.csv"}, "Порты tcp://h:1 и TCP_H_1"},
        {{"--port", "x", "--port", "y", "sales-export", "s.xml"},
         "На нескольких портах имя файла должно содержать {port} или {serial}, иначе все ККТ запишут один файл "
         "(порты x и y)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // Calls runCli directly because these cases bring their own ports, which cli() would
        // otherwise add from its list.
        args.insert(args.begin(), {"--password", "30"});
        std::ostringstream out, err;
        std::istringstream in;
        EXPECT_EQ(runCli(args, TCliStreams{out, err, in, false, false}), 2);
        EXPECT_EQ(err.str().rfind(c.message, 0), 0u) << err.str();
    }
    EXPECT_TRUE(dir_.list().empty());

    // A name known only from the register: the second register of one serial number fails,
    // naming the port that has the file, and reads no table.
    addRegister();
    // Replaces the 1001 that addRegister would give, so both registers expand {serial} to the same
    // name.
    addRegister([](sim::RegisterConfig& r) { r.serialNumber = 123456; });
    TRun run = cli({"backup", dir_.file("{serial}.xml")}, ports_);
    EXPECT_EQ(run.status, 1);
    const std::string file = dir_.file("123456.xml");
    // Either port may claim the name first, so both outcomes are accepted. The message comes from
    // the port that lost and names the one that has the file.
    const bool firstWon =
        run.err.find(ports_[1] + ": Файл «" + file + "» записывает порт " + ports_[0]) != std::string::npos;
    const bool secondWon =
        run.err.find(ports_[0] + ": Файл «" + file + "» записывает порт " + ports_[1]) != std::string::npos;
    // Exactly one may lose: two messages would mean nobody wrote the file, none that both tried
    // to.
    EXPECT_TRUE(firstWon != secondWon) << run.err;
    // With two registers, 1 - loser is the index of the winner.
    const size_t loser = firstWon ? 1 : 0;
    EXPECT_EQ(sims_[loser]->commandCount(0x1F), 0u);
    EXPECT_GT(sims_[1 - loser]->commandCount(0x1F), 0u);
    EXPECT_NE(run.out.find(ports_[1 - loser] + ": Сохранено таблиц: 14"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(ports_[loser] + ": "), std::string::npos) << run.out;
    EXPECT_EQ(dir_.list(), std::vector<std::string>{"123456.xml"});
    EXPECT_EQ(loadBackupFile(file).identity.serialNumber, 123456u);
}

#ifndef _WIN32
// Files that hold passwords are the owner's alone, new or replaced; other files keep the usual
// permissions.
TEST_F(CliBackupTest, FilesHoldingPasswordsAreTheOwnersAlone)
{
    addRegister();
    // Fixes what usual permissions are: a new file asked for with 0666 comes out as 0644 under
    // this mask. The mask belongs to the whole process, so the old value is kept to be put back at
    // the end.
    const mode_t umaskBefore = ::umask(022);
    auto mode = [](const std::string& file) {
        return unsigned(std::filesystem::status(file).permissions() & std::filesystem::perms::mask);
    };
    const std::string backup = dir_.file("kkt.xml");
    ASSERT_EQ(cli({"backup", backup}).status, 0);
    EXPECT_EQ(mode(backup), 0600u);
    // The second run finds the file already there, so replacing it is covered as well as creating
    // it.
    ASSERT_EQ(cli({"backup", backup}).status, 0);
    EXPECT_EQ(mode(backup), 0600u) << "replaced";
    const std::string cashiers = dir_.file("cashiers.csv");
    ASSERT_EQ(cli({"export", "2", cashiers}).status, 0);
    EXPECT_EQ(mode(cashiers), 0600u);
    // Shows why table 2 is treated differently from the goods in table 4: its export has a
    // password column.
    EXPECT_NE(test::readWholeFile(cashiers).find("Пароль"), std::string::npos);
    const std::string goods = dir_.file("goods.csv");
    ASSERT_EQ(cli({"export", "4", goods}).status, 0);
    EXPECT_EQ(mode(goods), 0644u);
    ::umask(umaskBefore);
}
#endif

// An input file larger than its kind can be is refused before it is read, naming it and its size.
TEST_F(CliBackupTest, InputFilesLargerThanTheBoundAreRefusedBeforeReading)
{
    sim::TRegisterSim& reg = addRegister();
    const std::string big = dir_.file("big.xml");
    {
        // The temporary stream is closed at the end of this statement, so the byte is on disk
        // before the file is resized.
        std::ofstream(big).put('<');
        // 64 shifted left by 20 is 67108864; one more gives 67108865, the smallest size that must
        // be refused and the number in the messages.
        std::filesystem::resize_file(big, (uint64_t(64) << 20) + 1); // sparse: takes no disk
    }
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // /dev/zero has no end and no useful size to ask for, so its message says "more than" the
    // bound instead of giving an exact size.
    const Case cases[] = {
        {{"restore", big}, "Файл «" + big + "» слишком большой: 67108865 байт (допустимо не более 64 МиБ)"},
        {{"import", "4", big}, "Файл «" + big + "» слишком большой: 67108865 байт"},
        {{"goods-import", big}, "Файл «" + big + "» слишком большой: 67108865 байт"},
#ifndef _WIN32
        {{"restore", "/dev/zero"}, "Файл «/dev/zero» слишком большой: больше 67108864 байт"},
        {{"import", "4", "/dev/zero"}, "Файл «/dev/zero» слишком большой: больше 67108864 байт"},
#endif
    };
    for (const Case& c : cases) {
        TRun run = cli(c.args);
        EXPECT_EQ(run.status, 1) << c.args[0];
        EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
    }
    EXPECT_EQ(reg.enqCount(), 0u) << "nothing went to the register";
}

// The process matters here: a backup killed half way leaves no file at all.
TEST_F(CliBackupTest, KilledBackupLeavesNoFile)
{
    // Built here and not by addRegister, whose adjust function reaches the register's settings but
    // not the line speed.
    sim::SimOptions options;
    options.reg.goodsCount = 30;
    options.paceBaud = 19200; // a whole backup takes about 15 s: it is killed long before
    sim::TRegisterSim reg(options);
    const std::string port = reg.start();
    TCliLaunch launch;
    launch.args = {"--port", port, "--password", "30", "--dump-password", "5", "backup", dir_.file("kkt.xml")};
    // Keeps the process away from the home folder of whoever runs the tests. This folder isn't
    // created, and the empty listing at the end shows that the tool didn't create it either.
    launch.env.emplace("HOME", dir_.file("home"));
    launch.timeoutMs = 3000;
    TCliRun run = runProgram(KELMO_CLI_PROGRAM, launch);
    EXPECT_EQ(run.exitCode, -1) << "killed at the time-out";
    // Without this the test would also pass if the process were killed before it began the backup,
    // when there is no file to leave.
    EXPECT_GT(reg.commandCount(0x1F), 0u) << "it was reading";
    EXPECT_TRUE(dir_.list().empty());
}

// Ctrl+C half way: the command stops between two commands to the register with the abort's
// message, a backup leaves no file, a dump keeps its .part file and says so, and the next run
// finds the port free and the line quiet.
TEST_F(CliBackupTest, CtrlCStopsTheCommandInOrder)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        uint16_t busyWith; // the command that shows the run is half way
        std::string message;
        std::vector<std::string> files; // what the folder holds afterwards
    } cases[] = {
        {"backup", {"backup", dir_.file("kkt.xml")}, 0x1F, "Операция прервана пользователем\n", {}},
        {"dump",
         {"dump", "nvram", dir_.file("nvram.bin")},
         0x02,
         "Операция прервана пользователем. Дамп не завершён: прочитанные данные сохранены в файле «" +
             dir_.file("nvram.bin.part") + "» (",
         {"nvram.bin.part"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SimOptions options;
        options.reg.goodsCount = 30;
        options.reg.dumpChunks4 = 50;
        options.paceBaud = 19200; // the whole command takes many seconds: it is stopped long before
        // Each case gets a fresh simulator, so the command counts start from zero.
        sim::TRegisterSim reg(options);
        const std::string port = reg.start();
        TCliLaunch launch;
        launch.args = {"--port", port, "--password", "30", "--dump-password", "5"};
        launch.args.insert(launch.args.end(), c.args.begin(), c.args.end());
        launch.env.emplace("HOME", dir_.file("home"));
        // Interrupts by progress and not by time: the second such command shows that the work is
        // under way however slow the machine is.
        launch.interruptWhen = [&reg, &c] { return reg.commandCount(c.busyWith) >= 2; };
        // A backstop. A process killed at the time-out gives exit code -1, as in the test above,
        // so it can't be mistaken for the orderly exit with 1.
        launch.timeoutMs = 20000;
        const TCliRun run = runProgram(KELMO_CLI_PROGRAM, launch);
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_EQ(run.err.substr(0, c.message.size()), c.message);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(dir_.list(), c.files);
        for (const std::string& name : c.files)
            EXPECT_GT(std::filesystem::file_size(kelmo::utf8Path(dir_.file(name))), 0u);

        ASSERT_TRUE(reg.waitIdle());
        launch.args = {"--port", port, "raw", "FC"};
        // The old condition is still true, since the count never falls below 2 again, and would
        // interrupt this run too.
        launch.interruptWhen = nullptr;
        const TCliRun next = runProgram(KELMO_CLI_PROGRAM, launch);
        EXPECT_EQ(next.exitCode, 0) << next.err;
        // Both cases share the scratch folder and compare its listing exactly, so a case must take
        // its files away.
        for (const std::string& name : c.files)
            std::filesystem::remove(kelmo::utf8Path(dir_.file(name)));
    }
}

} // namespace
} // namespace kelmo::test
