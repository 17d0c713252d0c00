// The link over a pseudo-terminal against the register simulator, through the real port class.
#include "comport.h"
#include "errors.h"
#include "registersim.h"
#include "violink.h"
#include "viotrace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace kelmo;
using kelmo::sim::Fault;
using kelmo::sim::FaultSpec;
using Bytes = std::vector<uint8_t>;

namespace {

class LinkTest : public ::testing::Test {
protected:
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

TEST_F(LinkTest, WorkedFramesOnTheLine)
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

TEST_F(LinkTest, ExplicitCodeAddsItsOwnRequestWithDefaultPassword)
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

TEST_F(LinkTest, NoCodeFailsBeforeAnythingIsSent)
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

TEST_F(LinkTest, PerCommandTimeoutsApplyOnceAndAreRestored)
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

TEST_F(LinkTest, RegisterStatusBecomesTheErrorCode)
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

TEST_F(LinkTest, Registry)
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

TEST_F(LinkTest, TwoThreadsRunWholeCommandsOneAfterAnother)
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

TEST_F(LinkTest, HandshakeAndAcknowledgeFaults)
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

TEST_F(LinkTest, BadResponsesFailClearlyAndTheLinkRecovers)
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

TEST_F(LinkTest, StrayByteAfterAResponseIsNotTheNextReply)
{
    sim.setFault(0xFC, FaultSpec{Fault::StrayByteAfter, 0, 0x06, 0, 0, 1});
    EXPECT_EQ(deviceName(), "КЕЛЬМО-1Ф");
    EXPECT_EQ(deviceName(), "КЕЛЬМО-1Ф");
}

TEST_F(LinkTest, VanishedRegisterIsAnErrorNotAHang)
{
    sim.setFault(0x13, FaultSpec{Fault::Vanish});
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(TVioPasIO::execute(port, 0x13, quick(0x13, 300, 300)), EComPortError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(LinkTest, TraceMasksThePassword)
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
    stop = true;
    worker.join();
    TVioPasIO::closePort(busyPort);
    EXPECT_GT(done.load(), 0);
}
