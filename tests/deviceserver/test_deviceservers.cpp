// The tool through real serial device servers, as shops run them: Debian's ser2net in RFC 2217
// mode (its line left at 9600 baud) and in raw TCP mode, and pySerial's RFC 2217 server, each in
// front of the simulated register on a pseudo-terminal that hears only 115200 8N1, so that a
// command that works proves the line was set through the server. Values holding the byte 0xFF
// («я» in Windows-1251, prices whose bytes are FF) go both ways; a server killed in the middle
// of a command is a lost port. And the name of a network port looked up against a name server
// that never answers.
#include "cliprocess.h"
#include "deviceserver.h"
#include "registersim.h"
#include "scratchdir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace kelmo::test {
namespace {

namespace fs = std::filesystem;
using sim::SimValue;

constexpr int kGoods = 4; // table 4
constexpr const char* kLostAdvice = "Проверьте кабель, переходник или сервер устройства и подключитесь снова";

class DeviceServerTest : public ::testing::TestWithParam<DeviceServerKind> {
protected:
    void SetUp() override
    {
        if (const auto reason = DeviceServer::unavailable(GetParam()))
            GTEST_SKIP() << *reason;
        sim::SimOptions options;
        options.reg.goodsCount = 40;
        options.strictLine = true;
        options.linkPath = dir_.file("ttyKELMO");
        sim_ = std::make_unique<sim::TRegisterSim>(options);
        sim_->start();
        port_ = server_.start(GetParam(), options.linkPath);
        ASSERT_FALSE(port_.empty()) << server_.error();
    }

    TCliRun tool(std::vector<std::string> args, const std::string& port = {})
    {
        args.insert(args.begin(), {"--port", port.empty() ? port_ : port});
        TCliLaunch launch;
        launch.args = std::move(args);
        launch.env.emplace("HOME", dir_.file("home"));
        launch.env.emplace("XDG_DATA_HOME", dir_.file("home"));
        return runTool(launch);
    }

    SimValue value(int table, int record, int field)
    {
        SimValue v;
        sim_->withRegister(
            [&](sim::RegisterModel& m) { v = m.table(table).records.at(size_t(record - 1)).at(size_t(field - 1)); });
        return v;
    }
    void setValue(int table, int record, int field, const SimValue& v)
    {
        sim_->withRegister([&](sim::RegisterModel& m) { m.setValue(table, record, field, v); });
    }

    TScratchDir dir_;
    std::unique_ptr<sim::TRegisterSim> sim_;
    DeviceServer server_;
    std::string port_;
};

// The lines of a text, without their line ends.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// The values of a CSV line.
std::vector<std::string> fieldsOf(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t end = line.find(';', start);
        fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return fields;
        start = end + 1;
    }
}

std::string joined(const std::vector<std::string>& fields)
{
    std::string line;
    for (const std::string& f : fields)
        line += (line.empty() ? "" : ";") + f;
    return line;
}

TEST_P(DeviceServerTest, IdentifiesExportsAndImportsValuesHoldingTheByteFF)
{
    // «я» is 0xFF in Windows-1251; 16777215 and 255 are FF bytes of a four-byte price.
    setValue(kGoods, 1, 1, std::string("Курага сушёная я"));
    setValue(kGoods, 1, 2, int64_t(16777215));

    const TCliRun info = tool({"info"});
    ASSERT_EQ(info.exitCode, 0) << info.err << server_.log();
    EXPECT_NE(info.out.find("DeviceName: КЕЛЬМО-1Ф\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("DeviceID: 123456\n"), std::string::npos) << info.out;

    const std::string exported = dir_.file("goods.csv");
    const TCliRun out = tool({"export", "4", exported, "--range", "1-2"});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    const std::vector<std::string> lines = linesOf(readWholeFile(exported));
    ASSERT_EQ(lines.size(), 3u) << readWholeFile(exported);
    const std::vector<std::string> first = fieldsOf(lines[1]);
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[0], "1");
    EXPECT_EQ(first[1], "Курага сушёная я");
    EXPECT_EQ(first[2], "16777215");

    // The file changed and taken back: the values are written, then read back as written.
    std::vector<std::string> second = fieldsOf(lines[2]);
    ASSERT_GE(second.size(), 3u);
    second[1] = "Яблоки яблоня";
    second[2] = "255";
    const std::string changed = dir_.write("changed.csv", lines[0] + "\r\n" + joined(second) + "\r\n");
    const TCliRun in = tool({"import", "4", changed});
    ASSERT_EQ(in.exitCode, 0) << in.err;
    EXPECT_EQ(value(kGoods, 2, 1), SimValue(std::string("Яблоки яблоня")));
    EXPECT_EQ(value(kGoods, 2, 2), SimValue(int64_t(255)));

    const std::string again = dir_.file("again.csv");
    ASSERT_EQ(tool({"export", "4", again, "--range", "2-2"}).exitCode, 0);
    const std::vector<std::string> readBack = linesOf(readWholeFile(again));
    ASSERT_EQ(readBack.size(), 2u);
    EXPECT_EQ(readBack[1], joined(second));
    EXPECT_EQ(sim_->unheardBytes(), 0u) << "the line was at another speed while the tool spoke";
}

TEST_P(DeviceServerTest, AServerKilledInTheMiddleOfACommandIsALostPort)
{
    sim::FaultSpec slow;
    slow.kind = sim::Fault::Delay;
    slow.delayMs = 3000;
    sim_->setFault(0xFC, slow);
    TCliRun run;
    std::thread command([&] { run = tool({"info"}); });
    // Killed once the register has the command and before it answers.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sim_->commandCount(0xFC) == 0 && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sim_->commandCount(0xFC), 1u) << "the command never reached the register";
    server_.kill();
    command.join();
    EXPECT_EQ(run.exitCode, 1) << run.out;
    const std::string where = "ККТ недоступна по адресу 127.0.0.1:" + std::to_string(server_.port()) + ": ";
    EXPECT_EQ(run.err.substr(0, where.size()), where) << run.err;
    EXPECT_NE(run.err.find(std::string("\n") + kLostAdvice + "\n"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Servers, DeviceServerTest,
                         ::testing::Values(DeviceServerKind::Ser2netRfc2217, DeviceServerKind::PyserialRfc2217,
                                           DeviceServerKind::Ser2netRaw),
                         [](const ::testing::TestParamInfo<DeviceServerKind>& info) {
                             return std::string(deviceServerName(info.param));
                         });

// The same ser2net accepter reached as a raw TCP port: the line stays at the server's 9600, the
// register hears nothing it can read, and the tool ends with the time-out. So a command that
// works over rfc2217:// shows that the line was set through the server.
TEST(Ser2netRfc2217, WithoutTheNegotiationTheRegisterHearsNothing)
{
    if (const auto reason = DeviceServer::unavailable(DeviceServerKind::Ser2netRfc2217))
        GTEST_SKIP() << *reason;
    TScratchDir dir;
    sim::SimOptions options;
    options.strictLine = true;
    sim::TRegisterSim sim(options);
    const std::string device = sim.start();
    DeviceServer server;
    const std::string rfc2217 = server.start(DeviceServerKind::Ser2netRfc2217, device);
    ASSERT_FALSE(rfc2217.empty()) << server.error();
    TCliLaunch launch;
    launch.args = {"--port", "tcp://127.0.0.1:" + std::to_string(server.port()), "raw", "FC", "--timeout-a", "200"};
    launch.env.emplace("HOME", dir.file("home"));
    launch.env.emplace("XDG_DATA_HOME", dir.file("home"));
    const TCliRun raw = runTool(launch);
    EXPECT_EQ(raw.exitCode, 1);
    EXPECT_EQ(raw.err.substr(0, raw.err.find('\n')), "ККТ не ответила вовремя (код 9997)") << raw.err;
    EXPECT_GT(sim.unheardBytes(), 0u);
    EXPECT_EQ(sim.enqCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// A host name looked up against a name server that never answers

// A UDP socket on 127.77.0.53:53 that takes the resolver's questions and answers none.
class SilentNameServer {
public:
    SilentNameServer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        ::inet_pton(AF_INET, kAddress, &a.sin_addr);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~SilentNameServer()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;
    bool bound() const { return bound_; }
    static constexpr const char* kAddress = "127.77.0.53";

private:
    int fd_;
    bool bound_ = false;
};

TEST(NetworkPortLookup, ASilentNameServerFailsTheConnectWithinItsTimeOutInRussian)
{
    // The tool runs in a mount namespace of its own whose /etc/resolv.conf names the silent
    // server, with a resolver time-out (30 s) far past the connect's (1000 ms).
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "нужны права root и unshare (util-linux), чтобы подменить /etc/resolv.conf для одной программы";
    SilentNameServer nameServer;
    if (!nameServer.bound())
        GTEST_SKIP() << "не удалось занять порт 53 на " << SilentNameServer::kAddress;
    TScratchDir dir;
    const std::string resolv = dir.write("resolv.conf", std::string("nameserver ") + SilentNameServer::kAddress +
                                                            "\noptions timeout:30 attempts:1\n");
    for (const char* scheme : {"tcp://", "rfc2217://"}) {
        SCOPED_TRACE(scheme);
        TCliLaunch launch;
        launch.args = {"-m",
                       "/bin/sh",
                       "-c",
                       "mount --bind \"$0\" /etc/resolv.conf && exec \"$1\" --port \"$2\" info",
                       resolv,
                       KELMO_CLI_PROGRAM,
                       std::string(scheme) + "kkt-3.shop.example:4001"};
        launch.env.emplace("HOME", dir.file("home"));
        launch.env.emplace("XDG_DATA_HOME", dir.file("home"));
        launch.timeoutMs = 60000;
        const TCliRun run = runProgram("/usr/bin/unshare", launch);
        if (run.exitCode != 1 && run.err.find("mount") != std::string::npos)
            GTEST_SKIP() << "mount namespace not available: " << run.err;
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')),
                  "ККТ недоступна по адресу kkt-3.shop.example:4001: имя узла «kkt-3.shop.example» не найдено "
                  "за 1000 мс: сервер имён не ответил")
            << run.err;
    }
}

} // namespace
} // namespace kelmo::test
