// What the tool takes from the system it runs on: the serial ports the system lists, the port's
// lock, network connections, and files named as an operator names them, in a folder "Обмен
// данными" and under names like "Товары №1.csv" (on Windows such names pass through the wide names
// of the system, and through the command line as UTF-16). Under scripts/windows these run with
// kelmo1fdb-cli.exe under Wine.
#include "cliprocess.h"
#include "registersim.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

namespace kelmo::test {
namespace {

namespace fs = std::filesystem;

fs::path u8(const std::string& utf8)
{
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CliSystem, PortsListsTheSystemsSerialPorts)
{
    if (!toolUnderWine())
        GTEST_SKIP() << "the serial ports of this machine are whatever it has";
    // The prefix's COM port is one of the system's serial ports, listed without being named in
    // KELMO1FDB_PORTS.
    TCliLaunch launch;
    launch.args = {"ports"};
    launch.env.emplace("KELMO1FDB_PORTS", std::nullopt);
    const TCliRun run = runTool(launch);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string port = std::getenv("KELMO_CLI_WINE_PORT");
    std::istringstream lines(run.out);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);)
        names.push_back(line);
    EXPECT_NE(std::find(names.begin(), names.end(), port), names.end()) << run.out;
}

TEST(CliSystem, PortIsTheToolsAloneWhileItWorks)
{
    // The first tool holds the port while the register takes its time over clearing the sale
    // log; a second one started meanwhile is refused without touching the line.
    sim::SimOptions options;
    options.reg.goodsCount = 30;
    sim::TRegisterSim sim(options);
    const std::string port = toolPortName(sim.start());
    sim::FaultSpec slow;
    slow.kind = sim::Fault::Delay;
    slow.delayMs = 1500;
    slow.count = 1;
    sim.setFault(0x27, slow);

    TCliRun first;
    std::thread holder([&] {
        TCliLaunch launch;
        launch.args = {"--port", port, "clear-sale-log", "--yes"};
        first = runTool(launch);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sim.commandCount(0x27) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    const bool holding = sim.commandCount(0x27) == 1;
    const size_t handshakes = sim.enqCount(); // the first tool's, up to its 0x27
    TCliLaunch launch;
    launch.args = {"--port", port, "info"};
    const TCliRun second = runTool(launch);
    holder.join();

    ASSERT_TRUE(holding) << "the first tool never reached the register: " << first.err;
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.err, "Порт занят другой программой (код 9991)\n"
                          "Порт занят другой программой: закройте её или выберите другой порт\n");
    EXPECT_EQ(sim.enqCount(), handshakes) << "the second tool reached the line";
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, "Журнал продаж очищен!\n");
}

TEST(CliSystem, NetworkPortReachesTheRegister)
{
    // The system's sockets: a register behind a device server, then the server gone.
    sim::SimOptions options;
    options.reg.goodsCount = 30;
    options.pty = false;
    options.tcp = "0";
    auto sim = std::make_unique<sim::TRegisterSim>(options);
    const std::string port = sim->start();
    TCliLaunch launch;
    launch.args = {"--port", port, "info"};
    TCliRun run = runTool(launch);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("DeviceID: 123456\n"), std::string::npos) << run.out;

    sim.reset();
    run = runTool(launch);
    EXPECT_EQ(run.exitCode, 1);
    const std::string where = "ККТ недоступна по адресу " + port.substr(std::string("tcp://").size()) + ": ";
    EXPECT_EQ(run.err.rfind(where, 0), 0u) << run.err;
    EXPECT_GT(run.err.size(), where.size() + 1) << "the system's reason follows";
}

class CliFileNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device random;
        home_ = fs::temp_directory_path() / ("kelmo-cli-names-" + std::to_string(random()));
        folder_ = home_ / u8("Обмен данными");
        fs::create_directories(folder_);
        sim::SimOptions options;
        options.reg.goodsCount = 30;
        options.reg.dumpChunks4 = 3;
        sim_ = std::make_unique<sim::TRegisterSim>(options);
        port_ = toolPortName(sim_->start());
    }
    void TearDown() override
    {
        sim_.reset();
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    // The tool on the simulated register with a file of the folder as its last argument.
    TCliRun onPort(std::vector<std::string> args, const std::string& fileName)
    {
        TCliLaunch launch;
        launch.args = {"--port", port_};
        launch.args.insert(launch.args.end(), args.begin(), args.end());
        const std::u8string name = (folder_ / u8(fileName)).u8string();
        launch.args.emplace_back(name.begin(), name.end());
        launch.env.emplace("HOME", home_.string());
        launch.env.emplace("XDG_DATA_HOME", (home_ / "data").string());
        return runTool(launch);
    }

    fs::path home_;
    fs::path folder_;
    std::unique_ptr<sim::TRegisterSim> sim_;
    std::string port_;
};

TEST_F(CliFileNames, EveryKindOfFileIsWrittenAndReadBack)
{
    // A table to CSV and back.
    TCliRun run = onPort({"export", "3"}, "Товары №1.csv");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string csv = readFile(folder_ / u8("Товары №1.csv"));
    EXPECT_NE(csv.find("2;Бакалея;3;0;0;0;1\r\n"), std::string::npos) << csv;
    run = onPort({"import", "3"}, "Товары №1.csv");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.rfind("Таблица 03: ", 0), 0u) << run.out;

    // A 1C goods catalogue in.
    std::ofstream(folder_ / u8("Каталог №1.xml"), std::ios::binary)
        << R"(<Catalogue><Goods><RecordGood Name="Хлеб" Code="5" Price="31.4" Tax="0"/></Goods></Catalogue>)";
    run = onPort({"goods-import"}, "Каталог №1.xml");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    sim::SimValue name;
    sim_->withRegister([&](sim::RegisterModel& m) { name = m.table(4).records.at(4).at(0); });
    EXPECT_EQ(name, sim::SimValue(std::string("Хлеб")));

    // A dump, received as NAME.part and renamed once whole.
    run = onPort({"dump", "nvram"}, "Дамп №1.bin");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readFile(folder_ / u8("Дамп №1.bin")).size(), 2u * 248 + 10);

    // A 1C sales report out.
    run = onPort({"sales-export"}, "Продажи №1.xml");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    pugi::xml_document report;
    ASSERT_TRUE(report.load_string(readFile(folder_ / u8("Продажи №1.xml")).c_str()));
    EXPECT_TRUE(report.child("SalesReports").child("Report"));

    // Nothing else: no temporary file is left beside them.
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        const std::u8string file = entry.path().filename().u8string();
        files.emplace_back(file.begin(), file.end());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"Дамп №1.bin", "Каталог №1.xml", "Продажи №1.xml", "Товары №1.csv"}));

    // A file that is not there is named in the message as it was given.
    run = onPort({"import", "3"}, "Нет такого №2.csv");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("Нет такого №2.csv»"), std::string::npos) << run.err;
}

TEST_F(CliFileNames, FileErrorsAreSaidInRussianWithAdviceWhateverTheLocale)
{
    if (toolUnderWine())
        GTEST_SKIP() << "the system's texts of Windows are its own";
    fs::create_symlink("Петля.csv", folder_ / u8("Петля.csv")); // a link to itself
    fs::create_directory(folder_ / u8("Папка.csv"));
    const struct {
        std::vector<std::string> command;
        const char* file;
        const char* systemText;
    } cases[] = {
        {{"import", "3"}, "Нет такого.csv", "Нет такого файла или каталога"},
        {{"import", "3"}, "Петля.csv", "Слишком много уровней символических ссылок"},
        {{"import", "3"}, "Папка.csv", "Это каталог"},
        {{"template"}, "Нет папки/Шаблон.csv", "Нет такого файла или каталога"},
    };
    for (const auto& c : cases) {
        TCliLaunch launch;
        launch.args = {"--port", port_};
        launch.args.insert(launch.args.end(), c.command.begin(), c.command.end());
        const std::u8string name = (folder_ / u8(c.file)).u8string();
        launch.args.emplace_back(name.begin(), name.end());
        launch.env.emplace("HOME", home_.string());
        launch.env.emplace("XDG_DATA_HOME", (home_ / "data").string());
        launch.env.emplace("LC_ALL", "C"); // the C library's own texts would be English
        launch.env.emplace("LANG", "C");
        const TCliRun run = runTool(launch);
        EXPECT_EQ(run.exitCode, 1) << c.file << ": " << run.err;
        EXPECT_NE(run.err.find(c.systemText), std::string::npos) << c.file << ": " << run.err;
        EXPECT_NE(run.err.find("\nПроверьте имя файла, папку и права на запись в неё\n"), std::string::npos)
            << c.file << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << c.file << ": " << run.err;
    }
    EXPECT_EQ(sim_->commandCount(0x1E), 0u) << "a file error wrote on the register";
}

} // namespace
} // namespace kelmo::test
