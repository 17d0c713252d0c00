// rfc2217://: the Telnet bytes (RFC 854/855/856, RFC 2217) taken apart and made, and the port
// against a small RFC 2217 server of the tests' own, for what real servers cannot be made to do:
// refuse the option or a setting, stay silent, send negotiations in the middle of a frame.
// (Real servers in front of the simulator: tests/deviceserver and the fault matrix.)
#include "comport.h"
#include "portbackend.h"
#include "registersim.h"
#include "rfc2217.h"
#include "violink.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace kelmo {
namespace {

using namespace rfc2217;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// The bytes

struct ReadCase {
    const char* label;
    std::vector<Bytes> pieces; // as they come off the connection
    bool remoteBinary;
    Bytes data;
    std::vector<TelnetCommand> commands;
};

TEST(TelnetReader, TakesDataAndCommandsApartWhereverThePiecesAreCut)
{
    const ReadCase cases[] = {
        {"a doubled FF is one data byte", {{0x02, IAC, IAC, 0x05}}, true, {0x02, IAC, 0x05}, {}},
        {"the double cut in two", {{0x02, IAC}, {IAC, 0x05}}, true, {0x02, IAC, 0x05}, {}},
        {"a negotiation between data bytes",
         {{0x02, IAC, DO}, {1, 0x03}},
         true,
         {0x02, 0x03},
         {{TelnetCommand::Negotiation, DO, 1, {}}}},
        {"a subnegotiation with a doubled FF in its value, cut inside",
         {{0x15, IAC, SB, kComPort, 101, 0, 1}, {IAC, IAC, 0xC2, IAC}, {SE, 0x06}},
         true,
         {0x15, 0x06},
         {{TelnetCommand::Subnegotiation, 0, kComPort, {101, 0, 1, IAC, 0xC2}}}},
        {"NOP and GA are dropped", {{0x01, IAC, 241, 0x02, IAC, 249}}, true, {0x01, 0x02}, {}},
        {"CR NUL is a bare CR while the server is not binary",
         {{0x0D, 0x00, 0x0D, 0x0A, 0x0D}, {0x00}},
         false,
         {0x0D, 0x0D, 0x0A, 0x0D},
         {}},
        {"a binary server's CR NUL is two data bytes", {{0x0D, 0x00}}, true, {0x0D, 0x00}, {}},
        {"a subnegotiation broken off by a command",
         {{IAC, SB, kComPort, 107, IAC, WILL, kBinary, 0x07}},
         true,
         {0x07},
         {{TelnetCommand::Negotiation, WILL, kBinary, {}}}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.label);
        TelnetReader reader;
        Bytes data;
        std::vector<TelnetCommand> commands;
        for (const Bytes& piece : c.pieces) {
            Bytes out(piece.size());
            out.resize(reader.feed(piece.data(), piece.size(), out.data(), c.remoteBinary, commands));
            data.insert(data.end(), out.begin(), out.end());
        }
        EXPECT_EQ(data, c.data);
        ASSERT_EQ(commands.size(), c.commands.size());
        for (size_t i = 0; i < commands.size(); ++i) {
            EXPECT_EQ(commands[i].kind, c.commands[i].kind) << i;
            EXPECT_EQ(commands[i].verb, c.commands[i].verb) << i;
            EXPECT_EQ(commands[i].option, c.commands[i].option) << i;
            EXPECT_EQ(commands[i].payload, c.commands[i].payload) << i;
        }
    }
}

TEST(TelnetReader, ALongSubnegotiationIsCutNotGrown)
{
    TelnetReader reader;
    Bytes in = {IAC, SB, kComPort, 100};
    in.insert(in.end(), 10000, 'x');
    in.insert(in.end(), {IAC, SE, 0x15});
    Bytes out(in.size());
    std::vector<TelnetCommand> commands;
    out.resize(reader.feed(in.data(), in.size(), out.data(), true, commands));
    EXPECT_EQ(out, Bytes{0x15});
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].payload.size(), TelnetReader::kMaxPayload);
}

TEST(TelnetWriter, DoublesFFAndFollowsABareCrWithNulUnlessBinary)
{
    const Bytes data = {0x02, 0xFF, 0x0D, 0x05};
    Bytes binary, text;
    escapeData(data.data(), data.size(), true, binary);
    escapeData(data.data(), data.size(), false, text);
    EXPECT_EQ(binary, (Bytes{0x02, 0xFF, 0xFF, 0x0D, 0x05}));
    EXPECT_EQ(text, (Bytes{0x02, 0xFF, 0xFF, 0x0D, 0x00, 0x05}));
    // The value of a command: 115200 is 00 01 C2 00; 0xFF inside a value is doubled too.
    EXPECT_EQ(comPortCommand(kSetBaudRate, baudRateValue(115200)),
              (Bytes{IAC, SB, kComPort, 1, 0x00, 0x01, 0xC2, 0x00, IAC, SE}));
    EXPECT_EQ(comPortCommand(kSetBaudRate, baudRateValue(0x00FF00FF)),
              (Bytes{IAC, SB, kComPort, 1, 0x00, IAC, IAC, 0x00, IAC, IAC, IAC, SE}));
}

TEST(TelnetOptions, AgreesToWhatItTakesPartInAndNeverAnswersInALoop)
{
    TelnetOptions options;
    EXPECT_EQ(options.start(), (Bytes{IAC, WILL, kBinary, IAC, DO, kBinary, IAC, WILL, kComPort}));
    struct Step {
        uint8_t verb, option;
        Bytes answer;
    } steps[] = {
        {DO, kBinary, {}},         // the answer to this side's WILL: none
        {WILL, kBinary, {}},       // the answer to this side's DO
        {DO, kBinary, {}},         // in force already: no answer, no loop
        {DO, kComPort, {}},        // agreed
        {WILL, 1, {IAC, DONT, 1}}, // the server's echo is refused
        {WONT, 1, {}},             // already off
        {DO, 1, {IAC, WONT, 1}},   // nor does this side echo
        {WILL, kSuppressGoAhead, {IAC, DO, kSuppressGoAhead}},
        {DO, kSuppressGoAhead, {IAC, WILL, kSuppressGoAhead}},
        {WILL, kComPort, {IAC, DONT, kComPort}}, // this side is no access server
        {DONT, kBinary, {IAC, WONT, kBinary}},   // switched off: acknowledged once
        {DONT, kBinary, {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.verb) + " " + std::to_string(s.option));
        EXPECT_EQ(options.received(s.verb, s.option), s.answer);
    }
    EXPECT_TRUE(options.local(kComPort));
    EXPECT_TRUE(options.remote(kBinary));
    EXPECT_FALSE(options.local(kBinary));

    TelnetOptions refusing;
    refusing.start();
    EXPECT_EQ(refusing.received(DONT, kComPort), Bytes{});
    EXPECT_TRUE(refusing.refusedLocal(kComPort));
    EXPECT_FALSE(refusing.local(kComPort));
}

// ---------------------------------------------------------------------------------------------
// A server of the tests' own

// An RFC 2217 server on a loopback port in front of the simulator's own TCP port: it speaks
// Telnet to the program and passes the data to the simulator and back, doubling FF, while the
// test's script decides how it answers the negotiation and what it adds in the middle of the
// register's frames.
class TelnetPeer {
public:
    struct Script {
        bool silent = false;            // says nothing (a raw server)
        bool refuseComPort = false;     // DONT COM-PORT-OPTION
        int unansweredSetting = 0;      // this command's answer never comes
        uint32_t answeredBaud = 0;      // the baud rate the server says it set (0: as asked)
        bool negotiateMidFrame = false; // DO ECHO and a modem state notice inside every response
    };

    TelnetPeer(const std::string& register_, Script script) : script_(script), register_(register_)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        ::listen(listener_, 1);
        thread_ = std::thread([this] { serve(); });
    }
    ~TelnetPeer()
    {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string name() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

    // What came from the program, Telnet's commands and data apart.
    std::vector<TelnetCommand> commands() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return commands_;
    }
    Bytes data() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return data_;
    }
    bool sawCommand(uint8_t verb, uint8_t option, const Bytes& payload = {}) const
    {
        for (const TelnetCommand& c : commands())
            if (verb == SB ? c.kind == TelnetCommand::Subnegotiation && c.option == option && c.payload == payload
                           : c.kind == TelnetCommand::Negotiation && c.verb == verb && c.option == option)
                return true;
        return false;
    }

private:
    static int connectTo(const std::string& tcp)
    {
        const int port = std::stoi(tcp.substr(tcp.rfind(':') + 1));
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return s;
    }
    static void sendAll(int fd, const Bytes& b)
    {
        size_t done = 0;
        while (done < b.size()) {
            const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += size_t(n);
        }
    }

    void serve()
    {
        int client = -1;
        while (!stopping_ && client < 0) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0)
                client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (client < 0)
            return;
        const int device = connectTo(register_);
        TelnetReader reader;
        std::vector<TelnetCommand> commands;
        while (!stopping_) {
            pollfd p[2] = {{client, POLLIN, 0}, {device, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0)
                continue;
            uint8_t buf[4096];
            if (p[0].revents) {
                const ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                Bytes out(static_cast<size_t>(n), 0);
                commands.clear();
                out.resize(reader.feed(buf, size_t(n), out.data(), true, commands));
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    data_.insert(data_.end(), out.begin(), out.end());
                    commands_.insert(commands_.end(), commands.begin(), commands.end());
                }
                for (const TelnetCommand& c : commands)
                    answer(client, c);
                sendAll(device, out);
            }
            if (p[1].revents) {
                const ssize_t n = ::recv(device, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                Bytes out;
                escapeData(buf, size_t(n), true, out);
                if (script_.negotiateMidFrame && out.size() > 2) {
                    // Inside the frame, after its STX and LEN.
                    const Bytes extra = {IAC, DO, 1, IAC, SB, kComPort, 107, 0x30, IAC, SE};
                    out.insert(out.begin() + 2, extra.begin(), extra.end());
                }
                sendAll(client, out);
            }
        }
        ::close(device);
        ::close(client);
    }

    void answer(int client, const TelnetCommand& c)
    {
        if (script_.silent)
            return;
        if (c.kind == TelnetCommand::Negotiation) {
            if (c.verb == WILL && c.option == kComPort)
                sendAll(client, {IAC, uint8_t(script_.refuseComPort ? DONT : DO), kComPort});
            else if (c.verb == WILL && c.option == kBinary)
                sendAll(client, {IAC, DO, kBinary});
            else if (c.verb == DO && c.option == kBinary)
                sendAll(client, {IAC, WILL, kBinary});
            return;
        }
        if (c.option != kComPort || c.payload.empty() || c.payload[0] == script_.unansweredSetting)
            return;
        Bytes value(c.payload.begin() + 1, c.payload.end());
        if (c.payload[0] == kSetBaudRate && script_.answeredBaud != 0) {
            const auto baud = baudRateValue(script_.answeredBaud);
            value.assign(baud.begin(), baud.end());
        }
        if (c.payload[0] == kSetControl && value != Bytes{kControlNoFlowControl})
            return; // a line without modem lines answers nothing of DTR and RTS
        sendAll(client, comPortCommand(uint8_t(c.payload[0] + kServerAnswer), value));
    }

    Script script_;
    std::string register_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex lock_; // guards commands_ and data_
    std::vector<TelnetCommand> commands_;
    Bytes data_;
};

sim::SimOptions registerOnTcp()
{
    sim::SimOptions options;
    options.reg.goodsCount = 40;
    return sim::onTransport(options, sim::SimTransport::Tcp);
}

struct RefusalCase {
    const char* label;
    TelnetPeer::Script script;
    const char* message; // after "Сервер устройства по адресу 127.0.0.1:PORT "
};

TEST(Rfc2217Port, AServerThatDoesNotSetTheLineFailsTheConnectNamingTheSetting)
{
    TelnetPeer::Script silent;
    silent.silent = true;
    TelnetPeer::Script refusing;
    refusing.refuseComPort = true;
    TelnetPeer::Script noParity;
    noParity.unansweredSetting = kSetParity;
    TelnetPeer::Script slowLine;
    slowLine.answeredBaud = 9600;
    const RefusalCase cases[] = {
        {"a raw server", silent, "не ответил на согласование RFC 2217 (управление портом, COM-PORT-OPTION)"},
        {"the option refused", refusing, "не поддерживает RFC 2217: управление портом (COM-PORT-OPTION) отклонено"},
        {"no answer to the parity", noParity, "не ответил на настройку линии по RFC 2217 (чётность нет) за 300 мс"},
        {"another speed", slowLine,
         "не принял настройку линии по RFC 2217: скорость 115200 бод (ответ: скорость 9600 бод)"},
    };
    sim::TRegisterSim sim(registerOnTcp());
    sim.start();
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.label);
        TelnetPeer peer(sim.tcpAddress(), c.script);
        TVioLink link;
        link.lowIO().TimeoutA = 300;
        const std::string where =
            "Сервер устройства по адресу 127.0.0.1:" + peer.name().substr(peer.name().rfind(':') + 1) + " ";
        try {
            link.connect(peer.name(), TVioPasIO::kBaudRate);
            ADD_FAILURE() << "connected";
        } catch (const EComPortError& e) {
            EXPECT_EQ(e.what(), where + c.message);
            EXPECT_EQ(errorKind(e), ErrorKind::DeviceServer);
            EXPECT_EQ(errorText(e), where + c.message + " (код 10004)");
        }
    }
}

TEST(Rfc2217Port, NegotiationsInTheMiddleOfAFrameAreAnsweredAndTheFrameStandsWhole)
{
    sim::TRegisterSim sim(registerOnTcp());
    sim.start();
    TelnetPeer::Script script;
    script.negotiateMidFrame = true;
    TelnetPeer peer(sim.tcpAddress(), script);
    TVioPasIO::openPort(peer.name(), TVioPasIO::kBaudRate);
    // «я» is 0xFF in Windows-1251: written and read back through the doubling both ways.
    VioDocument write = newVioDocument();
    VioParamNode w = ensureChild(docRoot(write), TVioLink::reqNodeName(0x1E));
    writeValue(w, "TablesID", "4");
    writeValue(w, "RecordID", "3");
    writeValue(w, "FieldsID", "1");
    writeValue(w, "DataSize", "40");
    writeValue(w, "STRValue", "Ряженка ярославская");
    TVioPasIO::execute(peer.name(), 0x1E, write);
    VioDocument read = newVioDocument();
    VioParamNode r = ensureChild(docRoot(read), TVioLink::reqNodeName(0x1F));
    writeValue(r, "TablesID", "4");
    writeValue(r, "RecordID", "3");
    writeValue(r, "FieldsID", "1");
    const VioDocument answer = TVioPasIO::execute(peer.name(), 0x1F, read);
    EXPECT_EQ(readValue(findChild(docRoot(answer), "VioRsp0x1F"), "STRValue"), "Ряженка ярославская");
    TVioPasIO::closePort(peer.name());
    // Every DO ECHO inside a frame was refused; the line was set and DTR and RTS asked for.
    EXPECT_TRUE(peer.sawCommand(WONT, 1));
    EXPECT_TRUE(peer.sawCommand(SB, kComPort, {kSetBaudRate, 0x00, 0x01, 0xC2, 0x00}));
    EXPECT_TRUE(peer.sawCommand(SB, kComPort, {kSetControl, kControlDtrOn}));
    EXPECT_TRUE(peer.sawCommand(SB, kComPort, {kSetControl, kControlRtsOn}));
}

TEST(Rfc2217Port, ACommandThatFailedOnTheLinePurgesTheServersInputBeforeTheNext)
{
    sim::TRegisterSim sim(registerOnTcp());
    sim.start();
    TelnetPeer peer(sim.tcpAddress(), {});
    TVioPasIO::openPort(peer.name(), TVioPasIO::kBaudRate);
    const Bytes purge = {kPurgeData, kPurgeReceiveBuffer};
    TVioPasIO::execute(peer.name(), 0xFC);
    EXPECT_FALSE(peer.sawCommand(SB, kComPort, purge)) << "a good command drains nothing";
    sim::FaultSpec cut;
    cut.kind = sim::Fault::CutShort;
    cut.count = 1;
    sim.setFault(0xFC, cut);
    VioDocument quick = newVioDocument();
    setAttrInt(docRoot(quick), "TimeoutC", 300);
    EXPECT_THROW(TVioPasIO::execute(peer.name(), 0xFC, quick), EComPortError);
    TVioPasIO::execute(peer.name(), 0xFC);
    TVioPasIO::closePort(peer.name());
    EXPECT_TRUE(peer.sawCommand(SB, kComPort, purge));
}

// ---------------------------------------------------------------------------------------------
// Keep-alive

// Whether the connection from the local port to the server's has its keep-alive timer running,
// as /proc/net/tcp shows it (the "tr" column: 2).
// Another timer may run for a moment instead (a retransmission, while bytes just sent wait for
// their acknowledgement on a loaded machine): the keep-alive one is waited for, up to a bound.
bool keepAliveTimerOn(int localPort, int serverPort)
{
    char local[16], remote[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", unsigned(localPort));
    std::snprintf(remote, sizeof remote, "0100007F:%04X", unsigned(serverPort));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        std::ifstream in("/proc/net/tcp");
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, l, r, state, queues, timer;
            fields >> slot >> l >> r >> state >> queues >> timer;
            if (l == local && r == remote && timer.rfind("02:", 0) == 0)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

TEST(NetworkPort, KeepAliveFindsAServerGoneWithoutAWord)
{
    sim::TRegisterSim sim(registerOnTcp());
    sim.start();
    TelnetPeer peer(sim.tcpAddress(), {});
    for (const std::string& name : {sim.tcpAddress(), peer.name()}) {
        SCOPED_TRACE(name);
        TComPort port;
        port.open(name, 1000);
        port.configure(TVioPasIO::kBaudRate);
        // The connection's local port, as the server saw it: the only one to the server's port.
        const int serverPort = std::stoi(name.substr(name.rfind(':') + 1));
        std::ifstream in("/proc/net/tcp");
        std::string line;
        int localPort = 0;
        char remote[16];
        std::snprintf(remote, sizeof remote, "0100007F:%04X", unsigned(serverPort));
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, l, r, state;
            fields >> slot >> l >> r >> state;
            // Established ("01"): a connection of an earlier test to a port of the same number may
            // still be waiting out its time ("06").
            if (r == remote && state == "01")
                localPort = std::stoi(l.substr(l.find(':') + 1), nullptr, 16);
        }
        ASSERT_GT(localPort, 0);
        EXPECT_TRUE(keepAliveTimerOn(localPort, serverPort));
        port.close();
    }
}

} // namespace
} // namespace kelmo
