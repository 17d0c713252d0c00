// Faults on request: what the register puts on the line for each, and that the next command
// after a fault is a normal one.
#include "rawline.h"
#include "registersim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace kelmo::sim::test {
namespace {

using Clock = std::chrono::steady_clock;

// The defaults suit the parameter tables below: a case names only what differs. The arguments are
// positional, so a delay needs status and byte written before it, as in faultOf(Fault::Delay,
// 0x01, 0, 50).
FaultSpec faultOf(Fault kind, uint8_t status = 0x01, uint8_t byte = 0, int delayMs = 0, int skip = 0, int count = -1)
{
    FaultSpec f;
    f.kind = kind;
    f.status = status;
    f.byte = byte;
    f.delayMs = delayMs;
    f.skip = skip;
    f.count = count;
    return f;
}

// The register's normal answer to 0xFC (after the ACK), with another code when asked.
Bytes deviceTypeFrame(uint8_t code = 0xFC)
{
    // These are 17 bytes: the code, a status of 0 and 15 bytes of values, which is the count the
    // recovery check expects from a normal answer.
    Bytes body = {code, 0x00, 0x00, 0x02, 0x01, 0x06, 0xC0, 0x00, 0xCA, 0xC5, 0xCB, 0xDC, 0xCC, 0xCE, 0x2D, 0x31, 0xD4};
    Bytes f{STX, uint8_t(body.size())};
    f.insert(f.end(), body.begin(), body.end());
    // The check byte is taken from index 1, so it covers LEN and the body but not STX. Because it
    // is computed after the code is put in, a frame with code 0xFD is valid in every respect but
    // its code.
    f.push_back(xorOf(f, 1, f.size()));
    return f;
}

class SimFaults : public ::testing::Test {
protected:
    // The simulator has to be started before the line can open what start() returns. Members are
    // built in declaration order, so sim must stay declared above line; at the end the line closes
    // first and the simulator goes after it.
    SimFaults() : line(sim.start()) {}

    TRegisterSim sim{onTestLine()};
    RawLine line;
};

struct FrameCase {
    const char* what;
    FaultSpec fault;
    // A plain function pointer, so the lambdas in the table must not capture anything. The bytes
    // are built when the test runs.
    Bytes (*expected)(); // everything the register sends after the request frame
    // Lets gtest print the case by its name instead of dumping the bytes of the struct.
    friend void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.what; }
};

Bytes ackThen(const Bytes& frame)
{
    Bytes b{ACK};
    b.insert(b.end(), frame.begin(), frame.end());
    return b;
}

class FrameFaults : public SimFaults, public ::testing::WithParamInterface<FrameCase> {};

// Each case runs one faulted exchange by hand, without acknowledging the answer, and then a full
// command, which starts with its own ENQ.
TEST_P(FrameFaults, AnswerOnTheLineAndRecovery)
{
    const FrameCase& c = GetParam();
    FaultSpec f = c.fault;
    // Limits the fault to one command whatever the table says; with the -1 that faultOf leaves
    // here, the recovery check below would have no basis.
    f.count = 1;
    sim.setFault(0xFC, f);
    line.handshake();
    line.write(requestFrame(0xFC));
    const Bytes expected = c.expected();
    EXPECT_EQ(line.read(expected.size(), 1000), expected);
    // For NoFrameAck the expected answer is empty, so the read above asks for nothing and this one
    // is the real check that the register stays silent.
    EXPECT_TRUE(line.read(1, 100).empty()) << "nothing more";
    // The request counts as received even when it was answered with NAK or not at all.
    EXPECT_EQ(sim.commandCount(0xFC), 1u);
    // The fault was applied once: the next command is answered normally.
    const Response r = line.command(0xFC);
    EXPECT_EQ(r.status, 0);
    // The 17-byte body less the code and the status.
    EXPECT_EQ(r.values.size(), 15u);
    EXPECT_TRUE(sim.waitIdle());
}

// The last argument turns each case's name into part of the test name, so the names must be unique
// and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FrameFaults,
    ::testing::Values(
        FrameCase{"NoFrameAck", faultOf(Fault::NoFrameAck), [] { return Bytes{}; }},
        FrameCase{"NakInsteadOfAck", faultOf(Fault::NakInsteadOfAck), [] { return Bytes{NAK}; }},
        FrameCase{"BadCheckByte", faultOf(Fault::BadCheckByte),
                  [] {
                      Bytes f = deviceTypeFrame();
                      // Inverting all bits makes the check byte wrong for sure, whatever its value
                      // was.
                      f.back() ^= 0xFF;
                      return ackThen(f);
                  }},
        FrameCase{"WrongResponseCode", faultOf(Fault::WrongResponseCode),
                  [] { return ackThen(deviceTypeFrame(0xFD)); }},
        FrameCase{"CutShort", faultOf(Fault::CutShort),
                  [] {
                      Bytes f = deviceTypeFrame();
                      // Drops the last name byte and the check byte: 18 of the 20 frame bytes
                      // arrive while LEN still promises 17 bytes of body.
                      f.resize(f.size() - 2);
                      return ackThen(f);
                  }},
        FrameCase{"NotStxDefault", faultOf(Fault::NotStx),
                  [] {
                      Bytes f = deviceTypeFrame();
                      // With no byte given in the fault, 0x03 stands in place of STX. The check
                      // byte does not cover STX, so the rest of the frame stays valid.
                      f[0] = 0x03;
                      return ackThen(f);
                  }},
        FrameCase{"NotStxGiven", faultOf(Fault::NotStx, 0x01, 0x7E),
                  [] {
                      Bytes f = deviceTypeFrame();
                      f[0] = 0x7E;
                      return ackThen(f);
                  }},
        FrameCase{"JunkBeforeStx", faultOf(Fault::JunkBeforeStx, 0x01, 0x55),
                  [] {
                      Bytes f = deviceTypeFrame();
                      // The given byte comes three times, after the ACK and before STX.
                      f.insert(f.begin(), {0x55, 0x55, 0x55});
                      return ackThen(f);
                  }},
        FrameCase{"LenZero", faultOf(Fault::LenZero),
                  [] {
                      // LEN is 0 and no body follows, so the check byte over LEN alone is 0 as
                      // well.
                      return Bytes{ACK, STX, 0x00, 0x00};
                  }},
        FrameCase{"CodeOnly", faultOf(Fault::CodeOnly),
                  [] {
                      // A body of the code without a status: the check byte is 0x01 xor 0xFC =
                      // 0xFD.
                      return Bytes{ACK, STX, 0x01, 0xFC, 0xFD};
                  }},
        FrameCase{"StrayByteAfter", faultOf(Fault::StrayByteAfter, 0x01, 0x06),
                  [] {
                      Bytes f = ackThen(deviceTypeFrame());
                      f.push_back(0x06);
                      return f;
                  }},
        FrameCase{"Status", faultOf(Fault::Status, 0x50), [] { return Bytes{ACK, STX, 0x02, 0xFC, 0x50, 0xAE}; }},
        FrameCase{"NoResponse", faultOf(Fault::NoResponse), [] { return Bytes{ACK}; }},
        FrameCase{"Delay", faultOf(Fault::Delay, 0x01, 0, 50), [] { return ackThen(deviceTypeFrame()); }},
        FrameCase{"LateTail", faultOf(Fault::LateTail, 0x01, 0, 50), [] { return ackThen(deviceTypeFrame()); }}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.what); });

TEST_F(SimFaults, SkipAndCountChooseWhichCommandsFail)
{
    // Skip 1 and count 2: the first command passes, the second and third fail, and the fourth is
    // normal again because the count is used up.
    sim.setFault(0xFC, faultOf(Fault::Status, 0x50, 0, 0, 1, 2));
    std::vector<int> statuses;
    for (int i = 0; i < 4; ++i)
        statuses.push_back(line.command(0xFC).status);
    EXPECT_EQ(statuses, (std::vector<int>{0x00, 0x50, 0x50, 0x00}));
    // A fault of another code leaves this one alone; a new fault for the code replaces the old.
    sim.setFault(0x13, faultOf(Fault::Status, 0x51));
    EXPECT_EQ(line.command(0xFC).status, 0x00);
    sim.setFault(0xFC, faultOf(Fault::Status, 0x52));
    EXPECT_EQ(line.command(0xFC).status, 0x52);
    // Clears the faults of both codes: the one for 0x13 was set above but no command has met it
    // yet.
    sim.clearFaults();
    EXPECT_EQ(line.command(0xFC).status, 0x00);
    EXPECT_EQ(line.command(0x13).status, 0x00);
}

TEST_F(SimFaults, StatusFaultDoesNotRunTheCommand)
{
    // Only the first write is refused, so the same bytes can be sent again to show that they do
    // change the price.
    sim.setFault(0x1E, faultOf(Fault::Status, 0x50, 0, 0, 0, 1));
    // 0x1E: table 4, record 1, field 2 (price) = 100.
    const Bytes write = withPassword(30, {4, 1, 0, 2, 100, 0, 0, 0});
    EXPECT_EQ(line.command(0x1E, write).status, 0x50);
    int64_t price = 0;
    // Record 1 and field 2 of the command are counted from one, the model's vectors from zero,
    // hence [0][1].
    sim.withRegister([&](RegisterModel& m) { price = std::get<int64_t>(m.table(4).records[0][1]); });
    // This proves something only while the simulator's initial price differs from 100; choose
    // another value in the write if that ever changes.
    EXPECT_NE(price, 100);
    EXPECT_EQ(line.command(0x1E, write).status, 0x00);
    sim.withRegister([&](RegisterModel& m) { price = std::get<int64_t>(m.table(4).records[0][1]); });
    EXPECT_EQ(price, 100);
}

struct HandshakeCase {
    const char* what;
    FaultSpec fault;
    Bytes reply;
    friend void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.what; }
};

class HandshakeFaults : public SimFaults, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeFaults, ReplyToEnqAndRecovery)
{
    const HandshakeCase& c = GetParam();
    FaultSpec f = c.fault;
    // The skip lets the handshake of the first command through, so the fault falls on the bare ENQ
    // sent below.
    f.skip = 1;
    f.count = 1;
    sim.setHandshakeFault(f);
    EXPECT_EQ(line.command(0xFC).status, 0); // skipped
    const auto t0 = Clock::now();
    line.write({ENQ});
    // The wait grows with the fault's delay: 450 ms for the LateNak case with its 150 ms.
    EXPECT_EQ(line.read(c.reply.size(), 300 + f.delayMs), c.reply);
    if (f.kind == Fault::LateNak) {
        // The clock was started before the ENQ was written, so the measured time cannot come out
        // shorter than the delay. There is no upper bound, which keeps a busy machine from failing
        // the test.
        EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(f.delayMs));
    }
    EXPECT_TRUE(line.read(1, 100).empty());
    EXPECT_EQ(line.command(0xFC).status, 0);
    // One ENQ from each of the two commands and the bare one between them; the faulted ENQ is
    // counted too.
    EXPECT_EQ(sim.enqCount(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HandshakeFaults,
    ::testing::Values(HandshakeCase{"Silent", faultOf(Fault::SilentAfterEnq), {}},
                      HandshakeCase{"WrongByteDefault", faultOf(Fault::WrongHandshakeByte), {ACK}},
                      HandshakeCase{"WrongByteGiven", faultOf(Fault::WrongHandshakeByte, 1, 0x41), {0x41}},
                      HandshakeCase{"LateNak", faultOf(Fault::LateNak, 1, 0, 150), {NAK}}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) { return std::string(info.param.what); });

// A handshake kind set for a command code must change neither the handshake nor the answer.
TEST_F(SimFaults, HandshakeKindsAreIgnoredAsFrameFaults)
{
    sim.setFault(0xFC, faultOf(Fault::SilentAfterEnq));
    EXPECT_EQ(line.command(0xFC).status, 0);
}

TEST_F(SimFaults, VanishedRegisterHangsUpTheLine)
{
    // The fault is tied to 0x11, so the 0xFC command first shows that the line works until then.
    sim.setFault(0x11, faultOf(Fault::Vanish));
    EXPECT_EQ(line.command(0xFC).status, 0);
    line.handshake();
    line.write(requestFrame(0x11, withPassword(30)));
    EXPECT_TRUE(line.read(1, 2000).empty());
    EXPECT_NE(line.lastError(), 0) << "the line reports the hang-up";
    EXPECT_EQ(sim.commandCount(0x11), 1u);
    // A register that has vanished never counts as idle, so this wait runs out.
    EXPECT_FALSE(sim.waitIdle(100));
    sim.stop(); // stopping a vanished register is harmless
}

TEST_F(SimFaults, ALateTailComesAfterItsDelay)
{
    sim.setFault(0xFC, faultOf(Fault::LateTail, 0x01, 0, 300, 0, 1));
    line.handshake();
    line.write(requestFrame(0xFC));
    const Bytes whole = ackThen(deviceTypeFrame());
    // The ACK and half of the frame come at once: 1 + 20 / 2 = 11 bytes, which leaves 10 for the
    // tail.
    const size_t head = 1 + (whole.size() - 1) / 2;
    // Asks for all 21 bytes but gives up after 100 ms, well inside the 300 ms delay, so exactly
    // the head is returned.
    const Bytes first = line.read(whole.size(), 100); // stops waiting well before the tail
    ASSERT_EQ(first, Bytes(whole.begin(), whole.begin() + long(head)));
    EXPECT_EQ(line.read(whole.size() - head, 2000), Bytes(whole.begin() + long(head), whole.end()));
    line.write({ACK});
    EXPECT_EQ(line.command(0xFC).status, 0);
}

TEST_F(SimFaults, ATrickleSendsAByteAtATimeUntilTheProgramSpeaks)
{
    sim.setFault(0xFC, faultOf(Fault::Trickle, 0x01, 0x7E, 40, 0, 1));
    line.handshake();
    line.write(requestFrame(0xFC));
    // LEN 0xFF promises 255 bytes, which then come as single 0x7E fillers 40 ms apart.
    EXPECT_EQ(line.read(3, 1000), (Bytes{ACK, STX, 0xFF}));
    EXPECT_EQ(line.read(1, 1000), Bytes{0x7E});
    EXPECT_EQ(line.read(1, 1000), Bytes{0x7E});
    // The program's next ENQ ends it: the register answers the handshake again.
    line.write({ENQ});
    // Asks for more than can come, so the read collects what arrives until it times out. A filler
    // may already be on its way when the ENQ is sent.
    Bytes reply = line.read(64, 300);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back(), NAK); // at most one more filler byte before it
    EXPECT_LE(reply.size(), 2u);
    EXPECT_EQ(sim.commandCount(0xFC), 1u);
    EXPECT_EQ(line.command(0xFC).status, 0);
}

// A line that goes and comes back: over a pseudo-terminal the program's side sees a hang-up and
// the link path leads to a new one; over TCP the connection is closed and the next one accepted.
class SimReplug : public ::testing::TestWithParam<SimTransport> {
protected:
    SimReplug() : dir_(makeTempDir("kelmo-replug-")) {}
    ~SimReplug() override
    {
        // The simulator must go first, because it removes its link and the folder can be removed
        // only when empty. The error code overload keeps the destructor from throwing.
        sim_.reset();
        std::error_code error;
        std::filesystem::remove(dir_, error);
    }

    std::string dir_;
    std::unique_ptr<TRegisterSim> sim_;
};

TEST_P(SimReplug, TheLineGoesAndComesBack)
{
    ASSERT_FALSE(dir_.empty());
    SimOptions options = onTransport({}, GetParam());
    options.linkPath = dir_ + "/ttyKELMO";
    sim_ = std::make_unique<TRegisterSim>(options);
    const std::string first = sim_->start();
    // The pseudo-terminal gets a new path after the replug, so the program must use the link; a
    // TCP address stays the same.
    const std::string name = GetParam() == SimTransport::Pty ? options.linkPath : first;
    sim_->setFault(0x13, faultOf(Fault::Replug, 0x01, 0, 100, 0, 1));
    {
        // The scope closes the dead line before the wait and the second opening, as a program
        // would.
        RawLine line(name);
        ASSERT_TRUE(line.isOpen());
        EXPECT_EQ(line.command(0xFC).status, 0);
        line.handshake();
        line.write(requestFrame(0x13));
        EXPECT_TRUE(line.read(1, 2000).empty()) << "no ACK from a line that went";
        EXPECT_NE(line.lastError(), 0) << "the line reports that it is gone";
    }
    ASSERT_TRUE(sim_->waitIdle(3000)) << "not back";
    if (GetParam() == SimTransport::Pty) {
        std::error_code error;
        EXPECT_EQ(std::filesystem::read_symlink(name, error).string(), sim_->slavePath())
            << "the link leads to the new pseudo-terminal";
    }
    RawLine again(name);
    ASSERT_TRUE(again.isOpen());
    EXPECT_EQ(again.command(0x13).status, 0);
    // The command that took the line down was counted as well as the one answered after it.
    EXPECT_EQ(sim_->commandCount(0x13), 2u);
}

INSTANTIATE_TEST_SUITE_P(Lines, SimReplug, ::testing::ValuesIn(testLines()),
                         [](const ::testing::TestParamInfo<SimTransport>& info) {
                             return std::string(transportName(info.param));
                         });

} // namespace
} // namespace kelmo::sim::test
