// The command line of kelmo1fdb-cli: codes, ranges and where options may stand.
#include "clioptions.h"

#include <gtest/gtest.h>

namespace kelmo {
namespace {

TEST(CliOptions, CommandCodesAreHexadecimal)
{
    const std::pair<const char*, uint16_t> good[] = {
        {"1F", 0x1F},       {"1f", 0x1F}, {"0x1F", 0x1F},   {"0X1f", 0x1F},   {"FF02", 0xFF02},
        {"0xff02", 0xFF02}, {"3", 0x03},  {"0x0003", 0x03}, {"FFFF", 0xFFFF},
    };
    for (const auto& [text, code] : good)
        EXPECT_EQ(parseCommandCode(text), code) << text;
    for (const char* text : {"", "0x", "0", "0x00", "10000", "G1", "1F ", "-1", "0x-1", "1E5Z"})
        EXPECT_THROW(parseCommandCode(text), ECliUsage) << text;
}

TEST(CliOptions, RecordRangesAreFirstDashLast)
{
    TRecordRange r = parseRecordRange("101-200");
    EXPECT_EQ(r.First, 101);
    EXPECT_EQ(r.Last, 200);
    r = parseRecordRange("0-2147483647");
    EXPECT_EQ(r.Last, 2147483647);
    for (const char* text : {"5-1", "-1-5", "1-", "-5", "a-b", "1-2147483648", "1--5", "+1-5", "1-+5", "7"})
        EXPECT_THROW(parseRecordRange(text), ECliUsage) << text;
}

TEST(CliOptions, GlobalOptionsStandBeforeOrAfterTheCommand)
{
    TCliOptions o = TCliOptions::parse(
        {"raw", "2D", "--port", "/dev/ttyS0", "TablesID=3", "--password=7", "--timeout-a", "500", "--trace"});
    EXPECT_EQ(o.command, TCliCommand::Raw);
    EXPECT_EQ(o.port, "/dev/ttyS0");
    EXPECT_EQ(o.password, 7u);
    EXPECT_TRUE(o.trace);
    EXPECT_EQ(o.code, 0x2D);
    ASSERT_EQ(o.params.size(), 1u);
    EXPECT_EQ(o.params[0], (std::pair<std::string, std::string>{"TablesID", "3"}));
    EXPECT_EQ(o.timeoutA, 500);
    EXPECT_FALSE(o.timeoutC);

    o = TCliOptions::parse({"--dump-password", "5", "export", "4", "goods.csv", "--range", "1-100"});
    EXPECT_EQ(o.table, 4);
    EXPECT_EQ(o.fileName, "goods.csv");
    EXPECT_EQ(o.range.First, 1);
    EXPECT_EQ(o.range.Last, 100);
    EXPECT_EQ(o.dumpPassword, 5u);
    EXPECT_FALSE(o.port);
}

TEST(CliOptions, ValuesThatLookLikeOptionsAfterTheMarker)
{
    TCliOptions o = TCliOptions::parse({"template", "--", "--odd-name.csv"});
    EXPECT_EQ(o.fileName, "--odd-name.csv");
    o = TCliOptions::parse({"raw", "1E", "U32Value=-5", "STRValue="});
    ASSERT_EQ(o.params.size(), 2u);
    EXPECT_EQ(o.params[0].second, "-5");
    EXPECT_EQ(o.params[1].second, "");
}

} // namespace
} // namespace kelmo
