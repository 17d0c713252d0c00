// The simulator's side of the line protocol, driven with raw bytes over its slave.
#include "rawline.h"
#include "registersim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace kelmo::sim::test {
namespace {

using Clock = std::chrono::steady_clock;

class SimLine : public ::testing::Test {
protected:
    SimLine() : path(sim.start()), line(path) {}

    TRegisterSim sim{onTestLine()};
    std::string path;
    RawLine line;
};

TEST_F(SimLine, EnqIsAnsweredWithNak)
{
    ASSERT_TRUE(line.isOpen());
    line.write({ENQ});
    EXPECT_EQ(line.read(1), Bytes{NAK});
    line.write({ENQ});
    EXPECT_EQ(line.read(1), Bytes{NAK});
    EXPECT_EQ(sim.enqCount(), 2u);
}

TEST_F(SimLine, DeviceTypeExchangeByteForByte)
{
    line.write({ENQ});
    ASSERT_EQ(line.read(1), Bytes{NAK});
    const Bytes request = {0x02, 0x01, 0xFC, 0xFD};
    line.write(request);
    // ACK, then STX LEN FC status DeviceType SubType ProtocolVersion ProtocolSubVersion Model
    // Language "КЕЛЬМО-1Ф" in Windows-1251, check byte.
    Bytes body = {0xFC, 0x00, 0x00, 0x02, 0x01, 0x06, 0xC0, 0x00, 0xCA, 0xC5, 0xCB, 0xDC, 0xCC, 0xCE, 0x2D, 0x31, 0xD4};
    Bytes expected = {ACK, STX, uint8_t(body.size())};
    expected.insert(expected.end(), body.begin(), body.end());
    expected.push_back(xorOf(expected, 2, expected.size()));
    EXPECT_EQ(line.read(expected.size()), expected);
    EXPECT_TRUE(line.read(1, 100).empty()) << "nothing after the frame";
    line.write({ACK});
    ASSERT_TRUE(sim.waitIdle());

    const auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, 0xFC);
    EXPECT_TRUE(requests[0].params.empty());
    Bytes sent{NAK};
    sent.insert(sent.end(), expected.begin(), expected.end());
    EXPECT_EQ(sim.bytesSent(), sent);
    Bytes received{ENQ};
    received.insert(received.end(), request.begin(), request.end());
    received.push_back(ACK);
    EXPECT_EQ(sim.bytesReceived(), received);
    EXPECT_EQ(sim.commandCount(0xFC), 1u);
    EXPECT_EQ(sim.ackCount(), 1u);
}

TEST_F(SimLine, TableInfoAndTheTableAfterTheLast)
{
    const Response r = line.command(0x2D, withPassword(30, {3}));
    EXPECT_EQ(r.code, 0x2D);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.values.size(), 43u);                                // name of 40 bytes, RecordsCount, FieldsCount
    EXPECT_EQ(textAt(r.values, 0, 40), "\xCE\xF2\xE4\xE5\xEB\xFB"); // "Отделы"
    EXPECT_EQ(readLE(r.values, 40, 2), 16);
    EXPECT_EQ(r.values[42], 6);

    EXPECT_EQ(line.command(0x2D, withPassword(30, {14})).status, 0);
    const Response past = line.command(0x2D, withPassword(30, {15}));
    EXPECT_EQ(past.status, 0x5D);
    EXPECT_TRUE(past.values.empty());
    EXPECT_EQ(sim.commandCount(0x2D), 3u);
}

TEST_F(SimLine, WrongCheckByteIsRefusedWithNak)
{
    line.handshake();
    Bytes frame = requestFrame(0x2D, withPassword(30, {1}));
    frame.back() ^= 0x01;
    line.write(frame);
    EXPECT_EQ(line.read(1), Bytes{NAK});
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_EQ(sim.commandCount(0x2D), 0u);
    // The next exchange is a normal one.
    EXPECT_EQ(line.command(0x2D, withPassword(30, {1})).status, 0);
}

TEST_F(SimLine, EnqWhileWaitingForTheProgramsAckStartsANewHandshake)
{
    line.handshake();
    line.write(requestFrame(0xFC));
    const Bytes head = line.read(3); // ACK STX LEN
    ASSERT_EQ(head.size(), 3u);
    ASSERT_EQ(head[0], ACK);
    ASSERT_EQ(line.read(size_t(head[2]) + 1).size(), size_t(head[2]) + 1); // the rest, not acknowledged
    EXPECT_EQ(line.command(0xFC).status, 0);
    // And an ENQ while the register waits for a frame, too.
    line.handshake();
    EXPECT_EQ(line.command(0xFC).status, 0);
    EXPECT_EQ(sim.commandCount(0xFC), 3u);
    EXPECT_TRUE(sim.waitIdle());
}

TEST_F(SimLine, ReopeningThePortFindsTheRegisterServing)
{
    EXPECT_EQ(line.command(0xFC).status, 0);
    // The program closes its port (over TCP only one connection is served at a time).
    line.close();
    for (int i = 0; i < 3; ++i) {
        RawLine again(path);
        ASSERT_TRUE(again.isOpen());
        EXPECT_EQ(again.command(0xFC).status, 0);
    }
    EXPECT_EQ(sim.commandCount(0xFC), 4u);
}

TEST_F(SimLine, TwoByteCodesTravelHighByteFirst)
{
    const Response r = line.command(0xFF02, withPassword(30));
    EXPECT_EQ(r.code, 0xFF02);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(textAt(r.values, 0, 16), "9960440300123456");
    const auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, 0xFF02);
    EXPECT_EQ(requests[0].params, withPassword(30));
}

// At 9600 baud a byte takes 1.04 ms: a 0xFC exchange (ENQ, NAK, four request bytes, ACK and a
// 20-byte response frame) cannot finish in less than 27 byte times. Only a sanity bound: benchmarks
// measure the pacing itself.
TEST_F(SimLine, PacingHoldsEveryByteForItsTimeOnTheLine)
{
    sim.setPacing(9600);
    const double byteMs = 10.0 * 1000.0 / 9600.0;
    const auto t0 = Clock::now();
    line.write({ENQ});
    ASSERT_EQ(line.read(1), Bytes{NAK});
    const double handshakeMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    EXPECT_GE(handshakeMs, 2 * byteMs * 0.95);
    line.write(requestFrame(0xFC));
    const Bytes answer = line.read(2 + 19);
    const double totalMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ASSERT_EQ(answer.size(), 21u);
    EXPECT_GE(totalMs, 27 * byteMs * 0.95);
    EXPECT_LT(totalMs, 27 * byteMs + 2000);
    line.write({ACK});
    ASSERT_TRUE(sim.waitIdle());

    sim.setPacing(0);
    EXPECT_EQ(line.command(0xFC).status, 0);
}

TEST(SimTcp, ServesOneConnectionAtATimeBesideItsPseudoTerminal)
{
    KELMO_SKIP_WITHOUT_PTY();
    SimOptions options;
    options.tcp = "0";
    TRegisterSim sim(options);
    const std::string pty = sim.start();
    ASSERT_EQ(sim.tcpAddress().rfind("tcp://127.0.0.1:", 0), 0u) << sim.tcpAddress();
    auto first = std::make_unique<RawLine>(sim.tcpAddress());
    ASSERT_TRUE(first->isOpen());
    EXPECT_EQ(first->command(0xFC).status, 0);

    // A second connection is taken by the system but not served while the first one is open,
    // as a device server in "TCP server" mode has one client; the pseudo-terminal is served.
    RawLine second(sim.tcpAddress());
    ASSERT_TRUE(second.isOpen());
    second.write({ENQ});
    EXPECT_TRUE(second.read(1, 200).empty());
    RawLine local(pty);
    EXPECT_EQ(local.command(0x11, withPassword(30)).status, 0);

    first.reset(); // the first program closes its port: the next connection is served
    EXPECT_EQ(second.read(1, 2000), Bytes{NAK});
    second.write(requestFrame(0xFC));
    EXPECT_EQ(second.read(1), Bytes{ACK});
    EXPECT_EQ(second.receiveResponse().status, 0);
    EXPECT_EQ(sim.commandCount(0xFC), 2u);
    EXPECT_TRUE(sim.waitIdle());
}

// Where there is no pseudo-terminal, asking for one fails at start, saying why, and nothing is
// served; TCP alone is served.
#ifndef _WIN32
TEST(SimStrictLine, HearsThePseudoTerminalOnlyWhileItRunsAt115200With1StopBit)
{
    // What the program's side sets on the slave; bytes are sent whatever it is.
    struct Case {
        const char* label;
        speed_t speed;
        bool twoStopBits;
        bool strict;
        bool heard;
    } cases[] = {
        {"115200 8N1", B115200, false, true, true},
        {"9600 8N1", B9600, false, true, false},
        {"115200 8N2", B115200, true, true, false},
        {"9600 8N1, the option off", B9600, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SimOptions options;
        options.strictLine = c.strict;
        TRegisterSim sim(options);
        RawLine line(sim.start());
        ASSERT_TRUE(line.isOpen());
        termios tio{};
        ASSERT_EQ(::tcgetattr(line.native(), &tio), 0);
        ::cfsetspeed(&tio, c.speed);
        if (c.twoStopBits)
            tio.c_cflag |= CSTOPB;
        ASSERT_EQ(::tcsetattr(line.native(), TCSANOW, &tio), 0);
        line.write({ENQ});
        // An unheard ENQ gets no answer: the read waits its bound out.
        EXPECT_EQ(line.read(1, c.heard ? 2000 : 300), c.heard ? Bytes{NAK} : Bytes{});
        EXPECT_EQ(sim.enqCount(), c.heard ? 1u : 0u);
        EXPECT_EQ(sim.unheardBytes(), c.heard ? 0u : 1u);
        if (!c.heard) {
            // Set right, the same register hears the next ENQ.
            ::cfsetspeed(&tio, B115200);
            tio.c_cflag &= ~tcflag_t(CSTOPB);
            ASSERT_EQ(::tcsetattr(line.native(), TCSANOW, &tio), 0);
            line.handshake();
        }
    }
}
#endif

TEST(SimStart, APseudoTerminalIsRefusedWhereThereIsNone)
{
    if (kHasPty)
        GTEST_SKIP() << "this system has pseudo-terminals";
    TRegisterSim sim;
    try {
        sim.start();
        ADD_FAILURE() << "started without a pseudo-terminal";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("TCP"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(sim.waitIdle(10)) << "nothing is served";
    EXPECT_TRUE(sim.slavePath().empty());
    EXPECT_TRUE(sim.tcpAddress().empty());
}

TEST(SimStop, StopDoesNotWaitForALateNak)
{
    TRegisterSim sim(onTestLine());
    RawLine line(sim.start());
    FaultSpec late;
    late.kind = Fault::LateNak;
    late.delayMs = 60000;
    sim.setHandshakeFault(late);
    line.write({ENQ});
    const auto bound = Clock::now() + std::chrono::seconds(5);
    while (sim.enqCount() == 0 && Clock::now() < bound)
        std::this_thread::yield();
    ASSERT_EQ(sim.enqCount(), 1u);
    const auto t0 = Clock::now();
    sim.stop();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)); // a hang bound, not a speed goal
    EXPECT_FALSE(sim.waitIdle(10));
}

TEST(SimStop, TheLinkIsMadeAndRemoved)
{
    KELMO_SKIP_WITHOUT_PTY();
    const std::string dir = makeTempDir("kelmo-sim-");
    ASSERT_FALSE(dir.empty());
    const std::string link = dir + "/ttyKELMO";
    std::error_code error;
    {
        SimOptions options;
        options.linkPath = link;
        TRegisterSim sim(options);
        const std::string slave = sim.start();
        EXPECT_EQ(std::filesystem::read_symlink(link, error).string(), slave);
        RawLine line(link);
        EXPECT_EQ(line.command(0xFC).status, 0);
    }
    EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(link, error)));
    std::filesystem::remove(dir, error);
}

} // namespace
} // namespace kelmo::sim::test
