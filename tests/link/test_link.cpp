// The link against the register simulator, through the real port class, over a pseudo-terminal
// and over TCP (the simulator as a serial device server): every case runs on both lines.
#include "comport.h"
#include "errors.h"
#include "portbackend.h"
#include "portnames.h"
#include "registersim.h"
#include "violink.h"
#include "viotrace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace kelmo;
using kelmo::sim::Fault;
using kelmo::sim::FaultSpec;
using kelmo::sim::SimTransport;
using Bytes = std::vector<uint8_t>;

namespace {

std::string transportCase(const ::testing::TestParamInfo<SimTransport>& info)
{
    return sim::transportName(info.param);
}

class LinkTest : public ::testing::TestWithParam<SimTransport> {
protected:
    LinkTest() : sim(sim::onTransport({}, GetParam())) {}

    void SetUp() override
    {
        port = sim.start();
        TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
    }
    void TearDown() override
    {
        if (TVioPasIO::isOpen(port))
            TVioPasIO::closePort(port);
    }

    // A command document with the given short time-outs.
    static VioDocument quick(uint16_t code, int timeoutA = 150, int timeoutC = 150)
    {
        VioDocument doc = newVioDocument();
        setAttrInt(docRoot(doc), "TimeoutA", timeoutA);
        setAttrInt(docRoot(doc), "TimeoutC", timeoutC);
        ensureChild(docRoot(doc), TVioLink::reqNodeName(code));
        return doc;
    }

    std::string deviceName()
    {
        VioDocument doc = TVioPasIO::execute(port, 0xFC);
        return readValue(findChild(docRoot(doc), "VioRsp0xFC"), "DeviceName");
    }

    sim::TRegisterSim sim;
    std::string port;
};

} // namespace

TEST_P(LinkTest, WorkedFramesOnTheLine)
{
    TVioPasIO::execute(port, 0xFC);
    TVioPasIO::execute(port, 0x13);
    TVioPasIO::execute(port, 0, [] {
        VioDocument d = newVioDocument();
        writeValue(ensureChild(docRoot(d), "VioReq0xFF01"), "Password", "30");
        return d;
    }());
    const Bytes expected = {0x05, 0x02, 0x01, 0xFC, 0xFD, 0x06, // 0xFC, then ACK of the answer
                            0x05, 0x02, 0x01, 0x13, 0x12, 0x06, // 0x13
                            0x05, 0x02, 0x06, 0xFF, 0x01, 30,   0, 0, 0, 0xF8 ^ 30, 0x06}; // 0xFF01
    ASSERT_TRUE(sim.waitIdle());
    EXPECT_EQ(sim.bytesReceived(), expected);
    EXPECT_EQ(deviceName(), "КЕЛЬМО-1Ф");
}

TEST_P(LinkTest, ExplicitCodeAddsItsOwnRequestWithDefaultPassword)
{
    VioDocument doc = newVioDocument();
    ensureChild(docRoot(doc), "VioReq0x1E");
    VioDocument out = TVioPasIO::execute(port, 0x27, doc);
    EXPECT_EQ(out, doc); // the request document is the out document
    EXPECT_TRUE(findChild(docRoot(out), "VioReq0x27"));
    EXPECT_TRUE(findChild(docRoot(out), "VioRsp0x27"));
    EXPECT_FALSE(findChild(docRoot(out), "VioReq0x27").attribute("dateTime").empty());
    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, 0x27);
    EXPECT_EQ(requests[0].params, (Bytes{30, 0, 0, 0}));
}

TEST_P(LinkTest, NoCodeFailsBeforeAnythingIsSent)
{
    try {
        TVioPasIO::execute(port, 0);
        FAIL();
    } catch (const EVioLinkError& e) {
        EXPECT_STREQ(e.what(), "TVioLink.setParams0xXX: no code (VIOCMD: 0x00)");
    }
    EXPECT_TRUE(sim.bytesReceived().empty());
    EXPECT_EQ(deviceName(), "КЕЛЬМО-1Ф"); // the lock is free
}

TEST_P(LinkTest, PerCommandTimeoutsApplyOnceAndAreRestored)
{
    sim.setFault(0x13, FaultSpec{Fault::Delay, 0, 0, 400, 0, -1});
    // TimeoutC 150 ms is shorter than the register's delay: the command times out...
    try {
        TVioPasIO::execute(port, 0x13, quick(0x13));
        FAIL();
    } catch (const EComPortError& e) {
        EXPECT_EQ(e.Code, kComTimeout);
        EXPECT_STREQ(e.what(), "Communication error 9997: Timeout during operation");
    }
    auto link = TVioPasIO::findLink(port);
    EXPECT_EQ(link->lowIO().TimeoutA, 1000);
    EXPECT_EQ(link->lowIO().TimeoutC, 2500);
    // ...while the default 2500 ms waits for it; the late answer of the first command is not
    // taken for the answer of this one.
    TVioPasIO::execute(port, 0x13);
    sim.clearFaults();
    EXPECT_EQ(deviceName(), "КЕЛЬМО-1Ф");
}

TEST_P(LinkTest, RegisterStatusBecomesTheErrorCode)
{
    VioDocument doc = newVioDocument();
    writeValue(ensureChild(docRoot(doc), "VioReq0x2D"), "TablesID", "200");
    try {
        TVioPasIO::execute(port, 0x2D, doc);
        FAIL();
    } catch (const EVioLinkError& e) {
        EXPECT_EQ(e.Code, 0x5D);
        EXPECT_STREQ(e.what(), "Ошибка выполнения команды 2D: 5D");
    }
    EXPECT_FALSE(findChild(docRoot(doc), "VioRsp0x2D")); // no response element on failure

    sim.setFault(0xFF02, FaultSpec{Fault::Status, 0x01});
    VioDocument fs = newVioDocument();
    ensureChild(docRoot(fs), "VioReq0xFF02");
    try {
        TVioPasIO::execute(port, 0, fs);
        FAIL();
    } catch (const EVioLinkError& e) {
        EXPECT_EQ(e.Code, 0x01);
        EXPECT_STREQ(e.what(), "Ошибка выполнения команды FF02: 01");
    }
}

TEST_P(LinkTest, Registry)
{
    std::string upper = port;
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& name : {port, upper}) {
        try {
            TVioPasIO::openPort(name, TVioPasIO::kBaudRate);
            FAIL() << name;
        } catch (const EVioLinkError& e) {
            EXPECT_EQ(std::string(e.what()), "Порт " + name + " уже открыт!");
        }
    }
    TVioPasIO::closePort("");
    try {
        TVioPasIO::closePort("COM77");
        FAIL();
    } catch (const EVioLinkError& e) {
        EXPECT_STREQ(e.what(), "Порт COM77 не открыт!");
    }
    try {
        TVioPasIO::execute("COM77", 0xFC);
        FAIL();
    } catch (const EVioLinkError& e) {
        EXPECT_STREQ(e.what(), "Порт COM77: не открыт!");
    }
    // A port that cannot be opened is not registered.
    EXPECT_THROW(TVioPasIO::openPort("/dev/null-kelmo-missing", 115200), EComPortError);
    EXPECT_FALSE(TVioPasIO::isOpen("/dev/null-kelmo-missing"));
    TVioPasIO::closePort(port);
    TVioPasIO::openPort(port, TVioPasIO::kBaudRate); // closed ports open again
    EXPECT_EQ(deviceName(), "КЕЛЬМО-1Ф");
}

TEST_P(LinkTest, TwoThreadsRunWholeCommandsOneAfterAnother)
{
    sim.setFault(0x13, FaultSpec{Fault::Delay, 0, 0, 200, 0, 1});
    std::thread first([&] { TVioPasIO::execute(port, 0x13); });
    // The second command starts once the first one's frame reached the register.
    for (int i = 0; i < 2000 && sim.commandCount(0x13) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(sim.commandCount(0x13), 1u);
    TVioPasIO::execute(port, 0xFC);
    first.join();
    ASSERT_TRUE(sim.waitIdle());
    const Bytes expected = {0x05, 0x02, 0x01, 0x13, 0x12, 0x06, 0x05, 0x02, 0x01, 0xFC, 0xFD, 0x06};
    EXPECT_EQ(sim.bytesReceived(), expected);
}

TEST_P(LinkTest, HandshakeAndAcknowledgeFaults)
{
    struct Case {
        const char* what;
        bool handshake;
        FaultSpec fault;
        const char* message;
        size_t enqs;   // ENQs the program sends
        size_t frames; // request frames the register gets
    } cases[] = {
        {"ACK instead of NAK",
         true,
         {Fault::WrongHandshakeByte, 0, 0x06},
         "Некорректный байт подтверждения: устройство не поддерживается",
         1,
         0},
        {"silence after ENQ",
         true,
         {Fault::SilentAfterEnq},
         "Communication error 9997: Timeout during operation",
         4,
         0},
        {"frame never acknowledged",
         false,
         {Fault::NoFrameAck},
         "Communication error 9997: Timeout during operation",
         4,
         4},
        {"NAK instead of ACK", false, {Fault::NakInsteadOfAck}, "Wrong confirmation byte (21, expected 6)", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim.clearFaults();
        sim.clearLog();
        if (c.handshake)
            sim.setHandshakeFault(c.fault);
        else
            sim.setFault(0x13, c.fault);
        try {
            TVioPasIO::execute(port, 0x13, quick(0x13));
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        ASSERT_TRUE(sim.waitIdle());
        EXPECT_EQ(sim.enqCount(), c.enqs);
        EXPECT_EQ(sim.commandCount(0x13), c.frames);
        sim.clearFaults();
        EXPECT_EQ(deviceName(), "КЕЛЬМО-1Ф");
    }
}

TEST_P(LinkTest, BadResponsesFailClearlyAndTheLinkRecovers)
{
    struct Case {
        const char* what;
        FaultSpec fault;
        const char* message;
    } cases[] = {
        {"wrong check byte", {Fault::BadCheckByte}, "Неверная контрольная сумма ответа устройства"},
        {"other response code", {Fault::WrongResponseCode}, "не совпадает с кодом команды"},
        {"first byte not STX", {Fault::NotStx}, "первый байт 03 вместо STX"},
        {"junk before STX", {Fault::JunkBeforeStx, 0, 0x55}, "первый байт 55 вместо STX"},
        {"LEN 0", {Fault::LenZero}, "длина кадра 0"},
        {"code alone", {Fault::CodeOnly}, "не содержит байта состояния"},
        {"cut short", {Fault::CutShort}, "Communication error 9997"},
        {"no response", {Fault::NoResponse}, "Communication error 9997"},
        {"late response", {Fault::Delay, 0, 0, 400}, "Communication error 9997"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim.clearFaults();
        FaultSpec f = c.fault;
        f.count = 1;
        sim.setFault(0x2D, f);
        VioDocument doc = quick(0x2D, 300, 150);
        writeValue(findChild(docRoot(doc), "VioReq0x2D"), "TablesID", "1");
        try {
            TVioPasIO::execute(port, 0x2D, doc);
            ADD_FAILURE() << "no error";
        } catch (const EVioLinkError& e) {
            EXPECT_EQ(e.Code, 0);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        } catch (const EComPortError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_FALSE(findChild(docRoot(doc), "VioRsp0x2D")); // nothing decoded
        ASSERT_TRUE(sim.waitIdle(3000));                     // a late answer reaches the line before the next command
        EXPECT_EQ(deviceName(), "КЕЛЬМО-1Ф");
    }
}

TEST_P(LinkTest, StrayByteAfterAResponseIsNotTheNextReply)
{
    sim.setFault(0xFC, FaultSpec{Fault::StrayByteAfter, 0, 0x06, 0, 0, 1});
    EXPECT_EQ(deviceName(), "КЕЛЬМО-1Ф");
    EXPECT_EQ(deviceName(), "КЕЛЬМО-1Ф");
}

TEST_P(LinkTest, VanishedRegisterIsAnErrorNotAHang)
{
    sim.setFault(0x13, FaultSpec{Fault::Vanish});
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(TVioPasIO::execute(port, 0x13, quick(0x13, 300, 300)), EComPortError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_P(LinkTest, TraceMasksThePassword)
{
    std::string traced;
    TVioTraceLines lines;
    TVioTrace::setSink(
        [&](const std::string&, char dir, const std::string& bytes) { traced += lines.add(dir, bytes); });
    VioDocument doc = newVioDocument();
    writeValue(ensureChild(docRoot(doc), "VioReq0x2D"), "TablesID", "1");
    TVioPasIO::execute(port, 0x2D, doc);
    TVioTrace::setSink(nullptr);
    traced += lines.finish();
    EXPECT_EQ(traced.substr(0, 33), "> 05\n< 15\n> 02 06 2D ** ** ** ** ");
    EXPECT_EQ(traced.find("1E 00 00 00"), std::string::npos);
    // The check byte would give the password away: 06 ^ 2D ^ 1E ^ 01.
    EXPECT_NE(traced.find("** ** ** ** 01 **\n"), std::string::npos) << traced;
}

TEST_P(LinkTest, TheTailOfALateFrameIsDrainedBeforeTheNextHandshake)
{
    // The response stops half-way and its rest comes only after the command has timed out, while
    // the next command begins: that rest is not the reply to the next ENQ.
    // The tail comes after the frame's deadline (150 ms, the wire time, the 100 ms margin) and
    // before the line has been quiet for the drain's 100 ms.
    sim.setFault(0xFC, FaultSpec{Fault::LateTail, 0, 0, 300, 0, 1});
    try {
        TVioPasIO::execute(port, 0xFC, quick(0xFC, 300, 150));
        FAIL() << "the cut frame was taken whole";
    } catch (const EComPortError& e) {
        EXPECT_EQ(e.Code, kComTimeout);
    }
    EXPECT_EQ(deviceName(), "КЕЛЬМО-1Ф");
    ASSERT_TRUE(sim.waitIdle());
    EXPECT_EQ(sim.enqCount(), 2u); // one handshake each: nothing was taken for a wrong reply
    EXPECT_EQ(deviceName(), "КЕЛЬМО-1Ф");
}

INSTANTIATE_TEST_SUITE_P(Lines, LinkTest, ::testing::Values(SimTransport::Pty, SimTransport::Tcp), transportCase);

TEST(LinkRegistry, PortsOpenAndCloseWhileCommandsRunOnAnother)
{
    sim::TRegisterSim busy, other;
    std::string busyPort = busy.start(), otherPort = other.start();
    TVioPasIO::openPort(busyPort, TVioPasIO::kBaudRate);
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::thread worker([&] {
        while (!stop) {
            TVioPasIO::execute(busyPort, 0xFC);
            ++done;
        }
    });
    for (int i = 0; i < 20; ++i) {
        TVioPasIO::openPort(otherPort, TVioPasIO::kBaudRate);
        TVioPasIO::execute(otherPort, 0xFC);
        TVioPasIO::closePort(otherPort);
    }
    // On a loaded machine the other port's twenty rounds may be over before the worker was ever
    // scheduled: it gets a bounded while to finish a command of its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    stop = true;
    worker.join();
    TVioPasIO::closePort(busyPort);
    EXPECT_GT(done.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// A port whose device goes away (the cable or the USB adapter pulled, the device server's
// connection closed) and comes back: the link drops it itself, and it opens again by its name.

class LostPort : public ::testing::TestWithParam<SimTransport> {
protected:
    LostPort() : linkDir(makeDir()), sim(options()) {}
    ~LostPort() override
    {
        if (TVioPasIO::isOpen(port))
            TVioPasIO::closePort(port);
        sim.stop();
        ::rmdir(linkDir.c_str());
    }

    static std::string makeDir()
    {
        char dir[] = "/tmp/kelmo-lost-XXXXXX";
        return ::mkdtemp(dir) ? dir : "";
    }
    sim::SimOptions options() const
    {
        sim::SimOptions o = sim::onTransport({}, GetParam());
        o.linkPath = linkDir + "/ttyKELMO"; // a pseudo-terminal comes back under the same name
        return o;
    }
    void SetUp() override
    {
        ASSERT_FALSE(linkDir.empty());
        sim.start();
        port = GetParam() == SimTransport::Pty ? linkDir + "/ttyKELMO" : sim.tcpAddress();
        TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
    }

    // The port goes at the next 0x13 and is back 100 ms later.
    void unplugAtNextCommand() { sim.setFault(0x13, FaultSpec{Fault::Replug, 0, 0, 100, 0, 1}); }

    std::string deviceName()
    {
        VioDocument doc = TVioPasIO::execute(port, 0xFC);
        return readValue(findChild(docRoot(doc), "VioRsp0xFC"), "DeviceName");
    }

    std::string linkDir;
    sim::TRegisterSim sim;
    std::string port;
};

TEST_P(LostPort, IsDroppedByTheLinkAndOpensAgainOnceBack)
{
    std::shared_ptr<TVioLink> held = TVioPasIO::findLink(port); // as a worker holds it
    unplugAtNextCommand();
    std::string lost;
    try {
        TVioPasIO::execute(port, 0x13);
        FAIL() << "a command on a line that went away succeeded";
    } catch (const EComPortError& e) {
        EXPECT_TRUE(isPortLost(e)) << e.what();
        EXPECT_NE(e.Code, kComTimeout) << e.what();
        lost = e.what();
    }
    // Dropped before the error arrived: the name is free and nothing waits on the line.
    EXPECT_FALSE(TVioPasIO::isOpen(port));
    try {
        held->execute(0xFC, nullptr);
        FAIL() << "the dropped link ran a command";
    } catch (const EComPortError& e) {
        EXPECT_TRUE(isPortLost(e));
        EXPECT_EQ(e.what(), lost);
    }
    try {
        TVioPasIO::execute(port, 0xFC);
        FAIL();
    } catch (const EVioLinkError& e) {
        EXPECT_EQ(e.what(), "Порт " + port + ": не открыт!");
    }
    EXPECT_NO_THROW(TVioPasIO::closePort(port));             // closed already: nothing to do
    EXPECT_THROW(TVioPasIO::closePort(port), EVioLinkError); // but only once

    ASSERT_TRUE(sim.waitIdle(3000)) << "the simulator did not come back";
    TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
    EXPECT_EQ(deviceName(), "КЕЛЬМО-1Ф");
    // A port opened again and lost again is dropped again.
    unplugAtNextCommand();
    EXPECT_THROW(TVioPasIO::execute(port, 0x13), EComPortError);
    EXPECT_FALSE(TVioPasIO::isOpen(port));
}

TEST_P(LostPort, ACommandWaitingOnAnotherThreadFailsTheSameWay)
{
    // The first command waits for the register's NAK while the second one queues for the link;
    // then the line goes.
    std::shared_ptr<TVioLink> link = TVioPasIO::findLink(port);
    sim.setHandshakeFault(FaultSpec{Fault::LateNak, 0, 0, 300, 0, 1});
    unplugAtNextCommand();
    std::exception_ptr first;
    std::thread worker([&] {
        try {
            link->execute(0x13, nullptr);
        } catch (...) {
            first = std::current_exception();
        }
    });
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sim.enqCount() == 0 && std::chrono::steady_clock::now() < bound)
        std::this_thread::yield();
    ASSERT_EQ(sim.enqCount(), 1u);
    std::string second;
    try {
        link->execute(0xFC, nullptr);
    } catch (const EComPortError& e) {
        EXPECT_TRUE(isPortLost(e)) << e.what();
        second = e.what();
    }
    worker.join();
    ASSERT_TRUE(first);
    try {
        std::rethrow_exception(first);
    } catch (const EComPortError& e) {
        EXPECT_TRUE(isPortLost(e)) << e.what();
        EXPECT_EQ(second, e.what());
    }
    EXPECT_EQ(sim.commandCount(0xFC), 0u); // the second command never reached the line
    EXPECT_FALSE(TVioPasIO::isOpen(port));
}

INSTANTIATE_TEST_SUITE_P(Lines, LostPort, ::testing::Values(SimTransport::Pty, SimTransport::Tcp), transportCase);

// ---------------------------------------------------------------------------------------------
// The serial line: one program at a time.

TEST(SerialPort, IsOpenedForThisProgramAlone)
{
    sim::TRegisterSim sim;
    const std::string tty = sim.start();
    TComPort port;
    port.open(tty);
    // Another program that locks its ports, as this one does.
    TComPort second;
    try {
        second.open(tty);
        FAIL() << "a second open of the port succeeded";
    } catch (const EComPortError& e) {
        EXPECT_EQ(e.Code, kComOwnedByOther);
        EXPECT_STREQ(e.what(), "Communication error 9991: Port owned by other process");
    }
    // A program that takes no lock: the tty refuses its open() (EBUSY, 9991 for such a program).
    // The superuser gets past that refusal, so then the exclusive mode is read back instead.
    auto exclusive = [&](bool expected) {
        const int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            EXPECT_TRUE(expected) << "the tty refused an open: " << errno;
            EXPECT_EQ(errno, EBUSY);
            return;
        }
        int excl = -1;
        EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &excl), 0);
        EXPECT_EQ(excl != 0, expected);
        ::close(fd);
    };
    exclusive(true);
    port.close();
    // Closed: free for the next program, although the tty itself stays open (the simulator holds it).
    exclusive(false);
    second.open(tty);
    EXPECT_TRUE(second.isOpen());
}

TEST(SerialPort, FirstCommandWaitsOutAFrameAnEarlierProgramLeftOnTheLine)
{
    // An earlier program (killed half way) asked for a long answer and let the port go while the
    // register was still sending it at 1200 baud. The next program's first handshake must not
    // take a byte of that answer for the reply to its ENQ.
    sim::SimOptions options;
    options.paceBaud = 1200;
    sim::TRegisterSim sim(options);
    const std::string tty = sim.start();
    {
        TComPort earlier;
        earlier.open(tty);
        earlier.configure(TVioPasIO::kBaudRate);
        const Bytes enq = {0x05};
        earlier.send(enq.data(), enq.size());
        ASSERT_EQ(earlier.receiveByte(1000), 0x15);
        // 0x1F of table 4, record 1, field 1: a 40-character name, about half a second of answer.
        Bytes frame = {0x02, 0x09, 0x1F, 30, 0, 0, 0, 4, 1, 0, 1};
        frame.push_back(TVioLowIO::xorRange(frame, 1, frame.size()));
        earlier.send(frame.data(), frame.size());
        ASSERT_EQ(earlier.receiveByte(1000), 0x06);
        ASSERT_EQ(earlier.receiveByte(1000), 0x02) << "the answer has begun";
    }
    TVioPasIO::openPort(tty, TVioPasIO::kBaudRate);
    VioDocument doc = TVioPasIO::execute(tty, 0xFC);
    EXPECT_EQ(readValue(findChild(docRoot(doc), "VioRsp0xFC"), "DeviceName"), "КЕЛЬМО-1Ф");
    TVioPasIO::closePort(tty);
}

// ---------------------------------------------------------------------------------------------
// Waits and line faults shared by the backends

TEST(PortWait, WhatRemainsIsRoundedUpSoAWaitNeverEndsEarly)
{
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    const auto now = PortClock::now();
    EXPECT_EQ(remainingMs(now + microseconds(1), now), 1);
    EXPECT_EQ(remainingMs(now + microseconds(999), now), 1);
    EXPECT_EQ(remainingMs(now + microseconds(1000), now), 1);
    EXPECT_EQ(remainingMs(now + microseconds(1001), now), 2);
    EXPECT_EQ(remainingMs(now + milliseconds(2500), now), 2500);
    EXPECT_EQ(remainingMs(now, now), 0);
    EXPECT_EQ(remainingMs(now - milliseconds(5), now), 0);
    EXPECT_EQ(remainingMs(now + std::chrono::hours(24 * 30), now), 0x7FFFFFFF);
}

TEST(PortWait, LostLinesAndConnectionsAreToldFromOtherFailures)
{
    for (int gone : {EIO, ENXIO, ENODEV, EPIPE}) {
        EXPECT_TRUE(isLostLineError(gone)) << gone;
        EXPECT_TRUE(lineError(gone).Lost) << gone;
    }
    for (int other : {EACCES, EINVAL, EBADF, ENOENT}) {
        EXPECT_FALSE(isLostLineError(other)) << other;
        EXPECT_FALSE(lineError(other).Lost) << other;
        EXPECT_EQ(lineError(other).Code, other);
    }
    for (int gone : {ECONNREFUSED, ECONNRESET, ECONNABORTED, EPIPE, ENOTCONN, ETIMEDOUT, EHOSTUNREACH, ENETUNREACH})
        EXPECT_TRUE(isLostConnectionError(gone)) << gone;
    for (int other : {EAGAIN, EINTR, EINVAL, EMFILE})
        EXPECT_FALSE(isLostConnectionError(other)) << other;
}

// ---------------------------------------------------------------------------------------------
// Network ports

TEST(NetworkPortName, HostAndPortOrAClearRefusal)
{
    struct Good {
        const char* name;
        bool rfc2217;
        const char* host;
        const char* port;
    } good[] = {
        {"tcp://192.168.0.7:4001", false, "192.168.0.7", "4001"},
        {"TCP://kkt-3.shop:1", false, "kkt-3.shop", "1"},
        {"tcp://[fe80::1]:65535", false, "fe80::1", "65535"},
        {"rfc2217://192.168.0.7:4001", true, "192.168.0.7", "4001"},
        {"RFC2217://[::1]:7", true, "::1", "7"},
    };
    for (const Good& g : good) {
        SCOPED_TRACE(g.name);
        EXPECT_TRUE(isNetworkPortName(g.name));
        const TcpAddress a = parseNetworkPortName(g.name);
        EXPECT_EQ(a.rfc2217, g.rfc2217);
        EXPECT_EQ(a.host, g.host);
        EXPECT_EQ(a.port, g.port);
    }
    for (const char* bad : {"tcp://", "tcp://host", "tcp://host:", "tcp://:4001", "tcp://host:0", "tcp://host:65536",
                            "tcp://host:40a1", "tcp://fe80::1:4001", "tcp://[::1]4001", "tcp://[::1:4001", "rfc2217://",
                            "rfc2217://host", "rfc2217:/host:4001", "telnet://host:4001"}) {
        SCOPED_TRACE(bad);
        try {
            parseNetworkPortName(bad);
            ADD_FAILURE() << "taken";
        } catch (const EComPortError& e) {
            EXPECT_EQ(e.Code, kComWrongParameter);
            EXPECT_EQ(std::string(e.what()), std::string("Неверное имя сетевого порта «") + bad +
                                                 "»: ожидается tcp://АДРЕС:ПОРТ или rfc2217://АДРЕС:ПОРТ");
        }
    }
    EXPECT_FALSE(isNetworkPortName("/dev/ttyUSB0"));
    EXPECT_FALSE(isNetworkPortName("COM3"));
}

TEST(NetworkPortName, IsListedWholeFromTheEnvironment)
{
    ::setenv("KELMO1FDB_PORTS",
             "tcp://127.0.0.1:4001:/tmp/kelmo-a:TCP://[::1]:4002:rfc2217://[::1]:4003:tcp://kkt.shop:7:"
             "rfc2217://kkt.shop:8",
             1);
    const std::vector<std::string> names = choosablePortNames("COM3");
    ::unsetenv("KELMO1FDB_PORTS");
    EXPECT_EQ(names, (std::vector<std::string>{"/tmp/kelmo-a", "COM3", "rfc2217://[::1]:4003", "rfc2217://kkt.shop:8",
                                               "tcp://127.0.0.1:4001", "TCP://[::1]:4002", "tcp://kkt.shop:7"}));
}

// A socket on the loopback address, closed with the object.
class LoopbackSocket {
public:
    LoopbackSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            socklen_t length = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
            port_ = ntohs(a.sin_port);
        }
    }
    ~LoopbackSocket()
    {
        for (int fd : clients_)
            ::close(fd);
        if (fd_ >= 0)
            ::close(fd_);
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    int port() const { return port_; }
    std::string name() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

    // Listens but never accepts, and fills the accept queue: the system then drops every further
    // connection request, as a device server that does not answer. False when the queue could
    // not be seen to fill.
    bool listenFull()
    {
        if (::listen(fd_, 0) != 0)
            return false;
        for (int i = 0; i < 8; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            clients_.push_back(c);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(port_));
            if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                continue;
            pollfd p{c, POLLOUT, 0};
            if (::poll(&p, 1, 200) == 0)
                return true; // this one is not answered: the queue is full
        }
        return false;
    }

private:
    int fd_;
    int port_ = 0;
    std::vector<int> clients_;
};

TEST(NetworkPort, AnUnreachableDeviceServerIsNamedWithTheSystemsReason)
{
    struct Case {
        const char* what;
        bool listens; // a full accept queue; else nothing listens and the connection is refused
        bool lost;
    } cases[] = {
        {"never answers", true, false},
        {"refuses", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackSocket server;
        ASSERT_GT(server.port(), 0);
        if (c.listens) {
            ASSERT_TRUE(server.listenFull());
        }
        TVioLink link;
        link.lowIO().TimeoutA = 300; // the connection's time-out
        const auto start = std::chrono::steady_clock::now();
        try {
            link.connect(server.name(), TVioPasIO::kBaudRate);
            ADD_FAILURE() << "connected";
        } catch (const EComPortError& e) {
            const std::string prefix = "ККТ недоступна по адресу 127.0.0.1:" + std::to_string(server.port()) + ": ";
            EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << e.what();
            EXPECT_GT(std::string(e.what()).size(), prefix.size()) << "no reason given";
            EXPECT_EQ(isPortLost(e), c.lost) << e.what();
        }
        // A hang bound: the system itself would retry the connection for minutes.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_THROW(TVioPasIO::openPort(server.name(), TVioPasIO::kBaudRate), EComPortError);
        EXPECT_FALSE(TVioPasIO::isOpen(server.name()));
    }
}
