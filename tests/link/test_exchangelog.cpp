// The exchange log: lines as the command-line trace shows them, each with the time it started,
// bounded, passwords masked.
#include "exchangelog.h"

#include "strutil.h"
#include "viotrace.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kelmo {
namespace {

// A clock that reads 12:00:00.000, 12:00:00.001, ... one step per trace piece.
ExchangeLog::Clock steppingClock()
{
    auto ms = std::make_shared<int>(0);
    return [ms] { return strFormat("12:00:00.%.3d", (*ms)++); };
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

TEST(ExchangeLogLines, ANewLineAtEachChangeOfDirectionWithTheTimeItStarted)
{
    ExchangeLog log(ExchangeLog::kDefaultMaxLines, steppingClock());
    log.add("COM1", '>', "05");
    log.add("COM1", '<', "15");
    log.add("COM1", '>', "02 01 FC FD");
    log.add("COM1", '<', "06");
    log.add("COM1", '<', "02 03 FC 00 07 F8");
    log.add("COM1", '>', "06");
    EXPECT_EQ(log.text(), "[12:00:00.000] > 05\n[12:00:00.001] < 15\n[12:00:00.002] > 02 01 FC FD\n"
                          "[12:00:00.003] < 06 02 03 FC 00 07 F8\n[12:00:00.005] > 06\n");
}

TEST(ExchangeLogLines, TheTimeOfDayHasMilliseconds)
{
    const std::string t = ExchangeLog::timeOfDay();
    ASSERT_EQ(t.size(), 12u) << t;
    EXPECT_EQ(t[2], ':');
    EXPECT_EQ(t[5], ':');
    EXPECT_EQ(t[8], '.');
    EXPECT_LT(std::stoi(t.substr(0, 2)), 24);
}

TEST(ExchangeLogLines, APieceWithAMaskedPasswordHasItsCheckByteMaskedToo)
{
    // The check byte is the XOR of the frame: left in clear it would give the password away. The
    // link's trace masks both; the log shows the pieces as the trace hands them over.
    auto log = std::make_shared<ExchangeLog>(ExchangeLog::kDefaultMaxLines, [] { return std::string("09:30:00.000"); });
    ExchangeLog::install(log);
    const uint8_t request[] = {0x02, 0x06, 0x11, 0x1E, 0x00, 0x00, 0x00, 0x17};
    const uint8_t response[] = {0x06, 0x02, 0x03, 0x11, 0x00, 0x07, 0x15};
    const TraceSpan password{3, 4};
    TVioTrace::bytes("COM1", '>', request, sizeof request, {&password, 1});
    TVioTrace::bytes("COM1", '<', response, sizeof response);
    ExchangeLog::uninstall(log.get());
    EXPECT_EQ(log->text(), "[09:30:00.000] > 02 06 11 ** ** ** ** **\n[09:30:00.000] < 06 02 03 11 00 07 15\n");
}

TEST(ExchangeLogLines, KeepsOnlyTheMostRecentLines)
{
    ExchangeLog log(3, [] { return std::string("T"); });
    for (int i = 0; i < 10; ++i)
        log.add("COM1", i % 2 ? '<' : '>', strFormat("%.2X", i));
    // Nine lines completed, the tenth still open; the three most recent completed ones are kept.
    EXPECT_EQ(log.text(), "[T] > 06\n[T] < 07\n[T] > 08\n[T] < 09\n");
    const ExchangeLog::Snapshot snap = log.snapshot(0);
    EXPECT_EQ(snap.Completed, 9u);
    EXPECT_EQ(snap.FirstKept, 6u);
}

TEST(ExchangeLogLines, ALongOneWayLineIsContinuedOnANewLine)
{
    ExchangeLog log(ExchangeLog::kDefaultMaxLines, [] { return std::string("T"); });
    for (int i = 0; i < 400; ++i)
        log.add("COM1", '>', "05"); // a register that never answers
    const std::vector<std::string> shown = lines(log.text());
    ASSERT_GE(shown.size(), 2u);
    size_t enqs = 0;
    for (const std::string& line : shown) {
        EXPECT_EQ(line.rfind("[T] > 05", 0), 0u) << line;
        EXPECT_LE(line.size(), 1024u + 4u);
        for (size_t at = line.find("05"); at != std::string::npos; at = line.find("05", at + 2))
            ++enqs;
    }
    EXPECT_EQ(enqs, 400u);
}

TEST(ExchangeLogLines, PortNamesGoInFrontOnceASecondPortIsUsed)
{
    ExchangeLog log(ExchangeLog::kDefaultMaxLines, [] { return std::string("T"); });
    log.add("COM1", '>', "05");
    log.add("COM1", '<', "15");
    EXPECT_EQ(log.text(), "[T] > 05\n[T] < 15\n");
    log.add("COM2", '>', "05");
    log.add("COM1", '>', "02 01 FC FD");
    // Each port keeps its own direction; lines of both ports are named.
    EXPECT_EQ(log.text(), "[T] COM1: > 05\n[T] COM1: < 15\n[T] COM2: > 05\n[T] COM1: > 02 01 FC FD\n");
}

} // namespace
} // namespace kelmo
