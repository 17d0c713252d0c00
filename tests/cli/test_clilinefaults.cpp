// The tool on a line whose faults are a matter of time: a register that stays silent after ENQ,
// that answers ENQ late, that answers a command late, that takes longer than the default
// response time-out for a command that allows it, and that goes away. Each wait must last the
// time-out it is given, not less (a time-out taken too early fails good registers) and not much
// more (a wait that never ends hangs the operator). The times are taken from the simulator's
// time stamps: from the first byte the tool sent until it ended.
//
// These run with the Linux tool and, under scripts/windows, with kelmo1fdb-cli.exe under Wine on a
// COM port, where the waits are the Windows port's own.
#include "cliprocess.h"
#include "registersim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

namespace kelmo::test {
namespace {

using sim::Fault;
using sim::FaultSpec;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kTimeoutA = 300;
constexpr int kTimeoutC = 300;
// A wait may end this much before its time-out and still count as the time-out: the time stamps
// are taken on the simulator's side of the line.
constexpr int kStampSlackMs = 20;

struct LineFault {
    const char* name;
    bool handshake;  // a fault of the handshake rather than of the command
    FaultSpec fault; // for command 0xFC (0x27 for the long command)
    std::vector<std::string> command;
    int exitCode;
    const char* message; // the start of the tool's error; "" when it succeeds
    int atLeastMs;       // the least time the tool must have waited
};

void PrintTo(const LineFault& c, std::ostream* os)
{
    *os << c.name;
}

FaultSpec faultOf(Fault kind, int delayMs, int count)
{
    FaultSpec f;
    f.kind = kind;
    f.delayMs = delayMs;
    f.count = count;
    return f;
}

const std::vector<std::string> kIdentify = {
    "raw", "FC", "--timeout-a", std::to_string(kTimeoutA), "--timeout-c", std::to_string(kTimeoutC)};
const char* const kTimeoutMessage =
    "ККТ не ответила вовремя (код 9997)\nККТ не отвечает: проверьте кабель, питание и выбранный порт\n";

const LineFault kLineFaults[] = {
    // Four handshakes, each waiting its whole TimeoutA, then the time-out.
    {"SilenceAfterEnq", true, faultOf(Fault::SilentAfterEnq, 0, 4), kIdentify, 1, kTimeoutMessage, 4 * kTimeoutA},
    {"LateNakUnderTimeoutA", true, faultOf(Fault::LateNak, kTimeoutA * 2 / 5, 1), kIdentify, 0, "", kTimeoutA * 2 / 5},
    // The late NAK answers the second ENQ, and the register's NAK to that ENQ stands where the
    // frame's ACK should be.
    {"LateNakOverTimeoutA", true, faultOf(Fault::LateNak, kTimeoutA * 3 / 2, 1), kIdentify, 1,
     "ККТ не подтвердила приём команды: получен байт 21 (NAK) вместо 6 (ACK)\n"
     "Ответ ККТ не распознан: проверьте, что на выбранном порту ККТ «Kelmo 1Ф»\n",
     kTimeoutA * 3 / 2},
    {"DelayUnderTimeoutC", false, faultOf(Fault::Delay, kTimeoutC * 2 / 5, 1), kIdentify, 0, "", kTimeoutC * 2 / 5},
    {"DelayOverTimeoutC", false, faultOf(Fault::Delay, kTimeoutC * 3 / 2, 1), kIdentify, 1, kTimeoutMessage, kTimeoutC},
    // Clearing the sale log has a response time-out of its own, longer than the default 2500 ms.
    {"SaleLogClearedAfterThreeSeconds",
     false,
     faultOf(Fault::Delay, 3000, 1),
     {"clear-sale-log", "--yes"},
     0,
     "",
     3000},
    // A frame that announces 255 bytes and sends one every 200 ms: the frame's deadline (the
    // response time-out, its wire time and a margin) ends it, not 51 s of bytes.
    {"TrickledFrame", false, faultOf(Fault::Trickle, 200, 1), kIdentify, 1, kTimeoutMessage, kTimeoutC},
    // The register is gone after the request: the port is lost, which is not a time-out.
    {"PortVanishes", false, faultOf(Fault::Vanish, 0, 1), kIdentify, 1, "", 0},
};

class CliLineFaults : public ::testing::TestWithParam<LineFault> {};

TEST_P(CliLineFaults, EachWaitLastsItsTimeout)
{
    const LineFault& c = GetParam();
    sim::SimOptions options;
    options.reg.goodsCount = 30;
    options.keepTimes = true;
    sim::TRegisterSim sim(options);
    const std::string port = toolPortName(sim.start());
    const uint16_t code = c.command.front() == "raw" ? 0xFC : 0x27;
    if (c.handshake)
        sim.setHandshakeFault(c.fault);
    else
        sim.setFault(code, c.fault);

    TCliLaunch launch;
    launch.args = {"--port", port};
    launch.args.insert(launch.args.end(), c.command.begin(), c.command.end());
    launch.timeoutMs = 60000;
    const TCliRun run = runTool(launch);
    const Clock::time_point ended = Clock::now();

    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    if (c.exitCode == 0) {
        EXPECT_EQ(run.err, "");
    } else if (*c.message) {
        EXPECT_EQ(run.err, c.message);
    } else {
        // A lost port: the system's error, not the time-out, in Russian with its code and advice.
        EXPECT_EQ(run.err.rfind("Связь с ККТ потеряна: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(" (код "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("\nПроверьте кабель, переходник"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("9997"), std::string::npos) << run.err;
    }

    const std::vector<sim::SimByte> line = sim.timeline();
    ASSERT_FALSE(line.empty()) << "the tool sent nothing";
    const auto tookMs = std::chrono::duration_cast<milliseconds>(ended - line.front().at).count();
    std::cout << "[   TIME   ] " << c.name << ": " << tookMs << " ms from the first ENQ to the tool's end, at least "
              << c.atLeastMs << " ms\n";
    EXPECT_GE(tookMs, c.atLeastMs - kStampSlackMs) << "a time-out came early";
    // Every wait of the protocol for one command, and the fault's own delay: anything longer hangs.
    EXPECT_LE(tookMs, 4 * kTimeoutA + 4 * kTimeoutA + 2500 + c.fault.delayMs + 5000) << "the tool hung";

    if (c.fault.kind == Fault::SilentAfterEnq) {
        // Each ENQ after the first follows the one before by a whole TimeoutA.
        std::vector<Clock::time_point> enqs;
        for (const sim::SimByte& b : line)
            if (!b.sent && b.byte == 0x05)
                enqs.push_back(b.at);
        ASSERT_EQ(enqs.size(), 4u);
        for (size_t i = 1; i < enqs.size(); ++i)
            EXPECT_GE(std::chrono::duration_cast<milliseconds>(enqs[i] - enqs[i - 1]).count(),
                      kTimeoutA - kStampSlackMs)
                << "handshake " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Line, CliLineFaults, ::testing::ValuesIn(kLineFaults),
                         [](const ::testing::TestParamInfo<LineFault>& info) { return info.param.name; });

} // namespace
} // namespace kelmo::test
