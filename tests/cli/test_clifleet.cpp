// The tool over the fleet, as a process against simulated registers behind device servers
// (tcp://), with the register book on both of its databases: the inventory; one command over a
// group (a register gone, a register answering on another's port, --max-failures, --results);
// check against a backup and a template; backups, backup-diff and --keep; goods-import-folder
// with a catalogue still being written; a job file run as its systemd unit runs it.
#include "booktestplace.h"
#include "cliprocess.h"
#include "inventory.h"
#include "journal.h"
#include "registersim.h"
#include "scratchdir.h"
#include "strutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace kelmo;
using namespace kelmo::test;

namespace {

namespace fs = std::filesystem;

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The names in a folder, sorted.
std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(utf8Path(folder)))
        names.push_back(pathToUtf8(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

constexpr const char* kCatalogue = R"(<?xml version="1.0" encoding="UTF-8"?>
<Catalogue>
  <Goods>
    <RecordGood Name="%s" Code="%d" BarCode="4601234567890" Price="31.4" Tax="0"/>
  </Goods>
</Catalogue>)";

std::string catalogue(const std::string& name, int code)
{
    return strFormat(kCatalogue, name.c_str(), code);
}

// A register of 30 goods behind a device server (tcp://).
sim::SimOptions behindDeviceServer(uint32_t serial = 123456)
{
    sim::SimOptions options;
    options.reg.goodsCount = 30;
    options.reg.serialNumber = serial;
    options.pty = false;
    options.tcp = "0";
    return options;
}

class CliFleetTest : public ::testing::TestWithParam<BookBackend> {
protected:
    void SetUp() override
    {
        std::string skip;
        book_ = bookLocation(GetParam(), dir_, skip);
        if (!skip.empty())
            GTEST_SKIP() << skip;
    }
    sim::TRegisterSim& addRegister(uint32_t serial)
    {
        sims_.push_back(std::make_unique<sim::TRegisterSim>(behindDeviceServer(serial)));
        ports_.push_back(sims_.back()->start());
        return *sims_.back();
    }
    // A port where no device server answers any more (a register gone from the network).
    std::string gonePort()
    {
        sim::TRegisterSim& gone = addRegister(999);
        const std::string port = ports_.back();
        gone.stop();
        return port;
    }
    TCliRun tool(std::vector<std::string> args, TCliLaunch launch = {})
    {
        args.insert(args.begin(), {"--journal", book_, "--password", "30", "--dump-password", "5"});
        launch.args = std::move(args);
        return runTool(launch);
    }
    // The inventory set with the tool itself.
    void inventory(const std::string& serial, const std::string& name, const std::string& group,
                   const std::string& port)
    {
        const TCliRun run = tool({"registers", "set", serial, "--name", name, "--group", group, "--port", port});
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    BookRegister bookRegister(const std::string& serial)
    {
        std::unique_ptr<RegisterBook> b = RegisterBook::open(book_);
        for (const BookRegister& r : b->registers())
            if (r.serial == serial)
                return r;
        ADD_FAILURE() << "no register " << serial << " in the book";
        return {};
    }
    int64_t goodsPrice(size_t reg, int good)
    {
        int64_t price = 0;
        sims_.at(reg)->withRegister(
            [&](sim::RegisterModel& m) { price = std::get<int64_t>(m.table(4).records.at(size_t(good - 1)).at(1)); });
        return price;
    }

    TScratchDir dir_;
    std::string book_;
    std::vector<std::unique_ptr<sim::TRegisterSim>> sims_;
    std::vector<std::string> ports_;
};

// A group of three: one backed up (its file named by serial, name and date), one gone, one whose
// port now answers with another register (it fails and nothing is written for either); the
// results file has a row for each; the last line says how many of how many; the job's name and
// the outcome are each register's in the book; a register of another group is not touched.
TEST_P(CliFleetTest, GroupRunChecksEveryRegisterAgainstItsSerial)
{
    addRegister(100001);
    addRegister(100004);
    inventory("100001", "Магазин 3, касса 1", "Магазин 3", ports_[0]);
    inventory("100002", "Магазин 3, касса 2", "Магазин 3", gonePort());
    inventory("100003", "Магазин 3, касса 3", "Магазин 3", ports_[1]); // 100004 answers there now
    inventory("100004", "Склад", "Склад", ports_[1]);

    const std::string results = dir_.file("results.csv");
    fs::create_directories(utf8Path(dir_.file("b")));
    const TCliRun run = tool({"--group", "магазин 3", "--parallel", "2", "--results", results, "--job", "nightly",
                              "backup", dir_.file("b") + "/{serial} {name} {date}.xml"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const std::vector<std::string> err = linesOf(run.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back().rfind("Выполнено на 1 из 3 ККТ; не выполнено: 2 (100002: ", 0), 0u) << run.err;
    EXPECT_TRUE(contains(run.err, "100003: На порту " + ports_[1] + " отвечает ККТ 100004, а не 100003 по учёту"))
        << run.err;
    EXPECT_TRUE(contains(run.out, "100001: Сохранено таблиц:")) << run.out;

    // Only the register that answered for itself wrote its file.
    const std::vector<std::string> files = filesIn(dir_.file("b"));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("100001 Магазин 3, касса 1 20", 0), 0u) << files[0];

    // A row per register in the order they finished.
    std::vector<std::string> rows = linesOf(readWholeFile(results));
    ASSERT_EQ(rows.size(), 4u) << readWholeFile(results);
    EXPECT_EQ(rows[0], "\xEF\xBB\xBFСерийный номер;Название;Порт;Исход;Сообщение;Секунды;Файл\r");
    std::sort(rows.begin() + 1, rows.end());
    EXPECT_EQ(rows[1].rfind("100001;Магазин 3, касса 1;" + ports_[0] + ";выполнено;;", 0), 0u) << rows[1];
    EXPECT_TRUE(contains(rows[1], files[0])) << rows[1];
    EXPECT_EQ(rows[2].rfind("100002;Магазин 3, касса 2;", 0), 0u) << rows[2];
    EXPECT_TRUE(contains(rows[2], ";ошибка;ККТ недоступна")) << rows[2];
    EXPECT_TRUE(contains(rows[3], ";ошибка;На порту")) << rows[3];

    // Each register's job in the book: the one gone and the one whose port answered with another
    // failed there (so «Кассы» marks them); the other one was seen on that port, by no operation.
    EXPECT_EQ(bookRegister("100001").lastJob, "nightly");
    EXPECT_EQ(bookRegister("100001").lastJobOutcome, BookOutcome::Ok);
    EXPECT_FALSE(bookRegister("100001").lastBackupFile.empty());
    for (const char* failed : {"100002", "100003"}) {
        EXPECT_EQ(bookRegister(failed).lastJob, "nightly") << failed;
        EXPECT_EQ(bookRegister(failed).lastJobOutcome, BookOutcome::Failed) << failed;
        EXPECT_EQ(bookRegister(failed).lastSeen, "") << failed;
    }
    EXPECT_NE(bookRegister("100003").lastJobMessage.find("отвечает ККТ 100004"), std::string::npos);
    EXPECT_EQ(bookRegister("100004").lastBackupAt, "");
    EXPECT_NE(bookRegister("100004").lastSeen, "");
    EXPECT_EQ(bookRegister("100004").lastJob, "");

    // The listing of one group, one register a line.
    const TCliRun listed = tool({"registers", "--group", "Склад"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    ASSERT_EQ(linesOf(listed.out).size(), 1u) << listed.out;
    EXPECT_EQ(listed.out.rfind("100004\tСклад\t-\tСклад\t" + ports_[1] + "\t", 0), 0u) << listed.out;
}

// After --max-failures failures no register starts: the rest are «не начато», in the output and
// the results; a group of no register, --group beside --port, and an unknown group are refused.
TEST_P(CliFleetTest, MaxFailuresLeavesTheRestNotStarted)
{
    for (const char* serial : {"200001", "200002", "200003"})
        inventory(serial, std::string("Касса ") + serial, "Ночные", gonePort());
    const std::string results = dir_.file("r.csv");
    const TCliRun run = tool({"--all", "--parallel", "1", "--max-failures", "1", "--results", results, "info"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(contains(run.err, "200002: не начато\n")) << run.err;
    EXPECT_TRUE(contains(run.err, "200003: не начато\n")) << run.err;
    EXPECT_EQ(linesOf(run.err).back().rfind("Выполнено на 0 из 3 ККТ; не выполнено: 1; не начато: 2", 0), 0u)
        << run.err;
    const std::string csv = readWholeFile(results);
    EXPECT_TRUE(contains(csv, "200002;Касса 200002;")) << csv;
    EXPECT_EQ(linesOf(csv).size(), 4u) << csv;
    EXPECT_TRUE(contains(linesOf(csv)[3], ";не начато;")) << csv;

    EXPECT_EQ(tool({"--group", "Нет такой", "info"}).exitCode, 1);
    EXPECT_EQ(tool({"--group", "Ночные", "--port", ports_[0], "info"}).exitCode, 2);
    EXPECT_EQ(tool({"--group", "Ночные", "backup", "kkt.xml"}).exitCode, 2); // one file for every register
}

// check against a backup: nothing differs (0), then a price changed on the register (3, the line
// as restore --dry-run shows it); a template of two fields, one of them different (3, only that
// field); the template's other table chosen alone (nothing to compare: 1); a check over a group
// of two of which one differs (3). The book keeps each as a check with its outcome.
TEST_P(CliFleetTest, CheckAgainstABackupAndATemplate)
{
    addRegister(300001);
    addRegister(300002);
    const std::string backup = dir_.file("kkt.xml");
    ASSERT_EQ(tool({"--port", ports_[0], "backup", backup}).exitCode, 0);

    TCliRun run = tool({"--port", ports_[0], "check", backup});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Отличий нет\n");
    EXPECT_EQ(bookRegister("300001").lastCheckOutcome, BookOutcome::Ok);

    sims_[0]->withRegister([](sim::RegisterModel& m) { m.table(4).records.at(4).at(1) = int64_t(9999); });
    run = tool({"--port", ports_[0], "check", backup, "--tables", "4"});
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_EQ(run.out,
              "04.0005.02 Цена товара: 9999 -> " + std::to_string(goodsPrice(1, 5)) + "\nОтличий: 1 (таблицы 04)\n");
    EXPECT_EQ(bookRegister("300001").lastCheckOutcome, BookOutcome::Differs);
    EXPECT_EQ(goodsPrice(0, 5), 9999); // nothing written

    // The company's template: the price of good 5 and good 6's name; the register's serial
    // number is another's, which a check does not mind.
    const std::string name6 = [&] {
        std::string n;
        sims_[0]->withRegister(
            [&](sim::RegisterModel& m) { n = std::get<std::string>(m.table(4).records.at(5).at(0)); });
        return n;
    }();
    const std::string templ = dir_.write("template.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<KelmoBackup format="1" template="1">
  <Register type="0" subType="2" model="192" name="КЕЛЬМО-1Ф" serial="1" />
  <Table number="2">
    <Records><Record number="1"><Value field="1">Кассир 1</Value></Record></Records>
  </Table>
  <Table number="4" name="Товары">
    <Records>
      <Record number="5"><Value field="2">100</Value></Record>
      <Record number="6"><Value field="1">)" + name6 + R"(</Value></Record>
    </Records>
  </Table>
</KelmoBackup>
)");
    run = tool({"--port", ports_[0], "check", templ, "--tables", "4"});
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_EQ(run.out, "04.0005.02 Цена товара: 9999 -> 100\nОтличий: 1 (таблицы 04)\n");
    run = tool({"--port", ports_[0], "check", templ, "--tables", "5"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(contains(run.err, "нет значений таблиц 05")) << run.err;
    EXPECT_EQ(tool({"--port", ports_[0], "restore", templ}).exitCode, 1); // a template is no backup

    inventory("300001", "Касса 1", "Магазин", ports_[0]);
    inventory("300002", "Касса 2", "Магазин", ports_[1]);
    run = tool({"--group", "Магазин", "check", backup, "--tables", "4"});
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_EQ(linesOf(run.err).back(), "Выполнено на 1 из 2 ККТ; есть отличия: 1") << run.err;
    EXPECT_TRUE(contains(run.out, "300001: 04.0005.02 Цена товара: 9999 -> ")) << run.out;
}

// backups lists what the book recorded and whether each file is still as it was; --keep 2
// removes only the register's older backups whose SHA-256 still matches (a changed one is kept
// and said; another file of the folder, and another register's backups, are not touched);
// backup-diff says what changed between two of them, field by field.
TEST_P(CliFleetTest, BackupsKeepAndDiff)
{
    addRegister(400001);
    addRegister(400002);
    const std::string other = dir_.file("other.xml");
    ASSERT_EQ(tool({"--port", ports_[1], "backup", other}).exitCode, 0);
    std::vector<std::string> files;
    for (int i = 1; i <= 3; ++i) {
        files.push_back(dir_.file("b" + std::to_string(i) + ".xml"));
        ASSERT_EQ(tool({"--port", ports_[0], "backup", files.back()}).exitCode, 0);
        sims_[0]->withRegister([i](sim::RegisterModel& m) { m.table(4).records.at(0).at(1) = int64_t(1000 + i); });
    }
    std::ofstream(utf8Path(files[0]), std::ios::app) << "\n"; // changed after it was made
    const std::string unrelated = dir_.write("notes.xml", "<x/>");

    const std::string b4 = dir_.file("b4.xml");
    TCliRun run = tool({"--port", ports_[0], "backup", b4, "--keep", "2"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Files by their names alone: the book has them as the tool names them (Z:\... under Wine).
    EXPECT_TRUE(contains(run.out, "Удалена старая резервная копия: ") && contains(run.out, "b2.xml")) << run.out;
    EXPECT_TRUE(contains(run.err, "b1.xml» не удалена: файл изменён")) << run.err;
    EXPECT_TRUE(fs::exists(utf8Path(files[0])));
    EXPECT_FALSE(fs::exists(utf8Path(files[1])));
    EXPECT_TRUE(fs::exists(utf8Path(files[2])));
    EXPECT_TRUE(fs::exists(utf8Path(b4)));
    EXPECT_TRUE(fs::exists(utf8Path(unrelated)));
    EXPECT_TRUE(fs::exists(utf8Path(other)));

    run = tool({"backups", "400001"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> listed = linesOf(run.out);
    ASSERT_EQ(listed.size(), 4u) << run.out;
    const std::string sha = fileSha256(b4);
    EXPECT_TRUE(contains(listed[0], "b4.xml\t")) << listed[0];
    EXPECT_TRUE(contains(listed[0], "\t" + sha + "\tна месте")) << listed[0];
    EXPECT_TRUE(contains(listed[2], "b2.xml\t") && contains(listed[2], "\tнет файла")) << listed[2];
    EXPECT_TRUE(contains(listed[3], "\tизменён")) << listed[3];

    // b3 was made with good 1 at 1002, b4 with it at 1003.
    run = tool({"backup-diff", files[2], b4});
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_EQ(run.out, "04.0001.02 Цена товара: 1002 -> 1003\nОтличий: 1 (из них значений полей: 1)\n");
    run = tool({"backup-diff", b4, other});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.out.rfind("ККТ: серийный номер 400001 -> 400002\n", 0), 0u) << run.out;
    run = tool({"backup-diff", b4, b4});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "Отличий нет\n");
}

INSTANTIATE_TEST_SUITE_P(Backends, CliFleetTest, ::testing::Values(BookBackend::SQLite, BookBackend::PostgreSQL),
                         bookBackendName);

// What the inventory refuses, before the book is written: a name with a line break or longer
// than its bound, a group of spaces alone, a register never seen added without its port, a serial
// number that is none. Each said, the book unchanged.
TEST(CliFleet, InventoryTextsAreChecked)
{
    TScratchDir dir;
    const std::string book = dir.file("journal.sqlite");
    const struct {
        std::vector<std::string> args;
        int status;
        const char* said;
    } cases[] = {
        {{"registers", "set", "5", "--port", "COM3", "--name", "Касса\t2"}, 1, "управляющий символ"},
        {{"registers", "set", "5", "--port", "COM3", "--place", std::string(201, 'x')}, 1, "длиннее 200 символов"},
        {{"registers", "set", "5", "--port", "COM3", "--group", "  ", "--group", "a"}, 1, "пустое название"},
        {{"registers", "set", "5", "--name", "Касса"}, 2, "укажите её порт"},
        {{"registers", "set", "12a"}, 2, "Неверный серийный номер"},
        {{"registers", "remove", "5"}, 1, "нет в журнале"},
        {{"registers", "--name", "x"}, 2, "только к registers set"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--journal", book};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const TCliRun run = runCliHere(args);
        EXPECT_EQ(run.exitCode, c.status) << run.err;
        EXPECT_TRUE(contains(run.err, c.said)) << run.err;
    }
    const TCliRun run = runCliHere({"--journal", book, "registers", "set", "5", "--port", "COM3", "--name",
                                    " Магазин «Ромашка» №1 ", "--group", "А", "--group", "а"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.rfind("5\tМагазин «Ромашка» №1\t-\tА\tCOM3\t-\t-\t-\t-", 0), 0u) << run.out;
    const BookVerification v = RegisterBook::open(book)->verify();
    EXPECT_TRUE(v.whole());
    EXPECT_EQ(v.head.seq, 1); // the refused ones added nothing
}

// goods-import-folder: a catalogue moved in whole is imported and moved to done/ with its
// result; one that is no catalogue goes to failed/ with the reason; one still being written is
// waited for (it is completed only once the first is done) and then imported whole.
TEST(CliFleet, GoodsImportFolderWaitsForACatalogueStillBeingWritten)
{
    TScratchDir dir;
    sim::TRegisterSim sim(behindDeviceServer());
    const std::string port = sim.start();
    const std::string folder = dir.file("incoming");
    fs::create_directories(utf8Path(folder));
    // Written elsewhere an hour ago, then moved in; and a file that is no catalogue.
    const auto anHourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    writeWholeFile(dir.file("whole.xml"), catalogue("Хлеб ржаной", 5));
    fs::last_write_time(utf8Path(dir.file("whole.xml")), anHourAgo);
    fs::rename(utf8Path(dir.file("whole.xml")), utf8Path(folder + "/whole.xml"));
    writeWholeFile(folder + "/prices.xml", "<НеКаталог/>");
    fs::last_write_time(utf8Path(folder + "/prices.xml"), anHourAgo);
    // Being written: its goods so far, then white space a little at a time, its end only once the
    // first catalogue is done.
    const std::string partial = catalogue("Молоко 3,2%", 7);
    const size_t end = partial.find("  </Goods>");
    writeWholeFile(folder + "/partial.xml", partial.substr(0, end));

    TCliLaunch launch;
    launch.args = {"--journal", dir.file("journal.sqlite"), "--password", "30",       "--port",
                   port,        "goods-import-folder",      folder,       "--settle", "3"};
    bool completed = false;
    // Never interrupts: it writes on at every look, and the end once the first catalogue is done.
    // The catalogue settles after 3 s without a change: a loaded machine may leave this process
    // without a look for a second.
    launch.interruptWhen = [&] {
        if (completed)
            return false;
        std::ofstream out(utf8Path(folder + "/partial.xml"), std::ios::app | std::ios::binary);
        if (fs::exists(utf8Path(folder + "/done/whole.xml.result.txt"))) {
            out << partial.substr(end);
            completed = true;
        } else {
            out << "  ";
        }
        return false;
    };
    const TCliRun run = runTool(launch);
    EXPECT_EQ(run.exitCode, 1) << run.err; // one catalogue refused
    EXPECT_TRUE(completed);
    EXPECT_TRUE(fs::exists(utf8Path(folder + "/done/whole.xml")));
    EXPECT_TRUE(fs::exists(utf8Path(folder + "/done/partial.xml")));
    EXPECT_TRUE(fs::exists(utf8Path(folder + "/failed/prices.xml")));
    EXPECT_TRUE(contains(readWholeFile(folder + "/done/partial.xml.result.txt"), "Таблица 04: изменено записей: 1"));
    EXPECT_TRUE(contains(readWholeFile(folder + "/failed/prices.xml.result.txt"), "Ошибка: "));
    EXPECT_EQ(filesIn(folder).size(), 2u); // done, failed
    std::string name5, name7;
    sim.withRegister([&](sim::RegisterModel& m) {
        name5 = std::get<std::string>(m.table(4).records.at(4).at(0));
        name7 = std::get<std::string>(m.table(4).records.at(6).at(0));
    });
    EXPECT_EQ(name5, "Хлеб ржаной");
    EXPECT_EQ(name7, "Молоко 3,2%");
}

#ifndef _WIN32
// A job file run as kelmo1fdb-job@NAME.service runs it: the ExecStart line of the unit the
// package ships, with its %i: the command line with its quoted words, the job's user and book,
// the job's name on its operation. A job file that others may change is refused when run as root.
TEST(CliFleet, JobFileRunsAsItsUnitRunsIt)
{
    if (toolUnderWine())
        GTEST_SKIP() << "systemd units are Linux's";
    TScratchDir dir;
    sim::TRegisterSim sim(behindDeviceServer());
    const std::string port = sim.start();
    const std::string jobs = dir.file("jobs");
    fs::create_directories(utf8Path(jobs));
    fs::create_directories(utf8Path(dir.file("копии")));
    const std::string book = dir.file("journal.sqlite");
    const std::string user = getpwuid(geteuid())->pw_name;
    const std::string job = jobs + "/nightly.conf";
    writeWholeFile(job, "# ночная копия\nuser=" + user + "\njournal=" + book + "\ncommand=--port " + port +
                            " --password 30 backup \"" + dir.file("копии") + "/{serial} от {date}.xml\"\n");
    chmod(job.c_str(), 0644);

    // ExecStart=/usr/bin/kelmo1fdb-cli run-job %i, as the unit holds it.
    std::ifstream unit(KELMO_SOURCE_DIR "/packaging/systemd/kelmo1fdb-job@.service");
    std::string line, exec;
    while (std::getline(unit, line))
        if (line.rfind("ExecStart=", 0) == 0)
            exec = line.substr(10);
    ASSERT_EQ(exec, "/usr/bin/kelmo1fdb-cli run-job %i");
    TCliLaunch launch;
    launch.args = {"run-job", "nightly"};
    launch.env["KELMO1FDB_JOBS"] = jobs;
    TCliRun run = runTool(launch);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> made = filesIn(dir.file("копии"));
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].rfind("123456 от 20", 0), 0u) << made[0];
    std::unique_ptr<RegisterBook> b = RegisterBook::open(book);
    ASSERT_EQ(b->registers().size(), 1u);
    EXPECT_EQ(b->registers()[0].lastJob, "nightly");
    EXPECT_EQ(b->registers()[0].lastJobOutcome, BookOutcome::Ok);
    b.reset();

    if (geteuid() == 0) {
        chmod(job.c_str(), 0666);
        run = runTool(launch);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(contains(run.err, "может изменить не только root")) << run.err;
    }
    launch.args = {"run-job", "нет такого"};
    EXPECT_EQ(runTool(launch).exitCode, 2);
    launch.args = {"run-job", "missing"};
    EXPECT_EQ(runTool(launch).exitCode, 1);
}
#endif

} // namespace
