// The command line of kelmo1fdb-cli: codes, ranges, where options may stand, and what the
// command table gives the usage and the bash completion.
#include "clicommands.h"
#include "clioptions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace kelmo {
namespace {

// A code is read in base 16 with or without the prefix, in either letter case, and leading zeros
// add nothing: "3" and "0x0003" are both 0x03.
TEST(CliOptions, CommandCodesAreHexadecimal)
{
    const std::pair<const char*, uint16_t> good[] = {
        {"1F", 0x1F},       {"1f", 0x1F}, {"0x1F", 0x1F},   {"0X1f", 0x1F},   {"FF02", 0xFF02},
        {"0xff02", 0xFF02}, {"3", 0x03},  {"0x0003", 0x03}, {"FFFF", 0xFFFF},
    };
    for (const auto& [text, code] : good)
        EXPECT_EQ(parseCommandCode(text), code) << text;
    // Zero is refused in each spelling, and "10000" is one past the 16-bit maximum FFFF. "1F " and
    // "1E5Z" begin with valid digits, so a parser that stops at the first bad character would
    // wrongly take them.
    for (const char* text : {"", "0x", "0", "0x00", "10000", "G1", "1F ", "-1", "0x-1", "1E5Z"})
        EXPECT_THROW(parseCommandCode(text), ECliUsage) << text;
}

TEST(CliOptions, RecordRangesAreFirstDashLast)
{
    TRecordRange r = parseRecordRange("101-200");
    EXPECT_EQ(r.First, 101);
    EXPECT_EQ(r.Last, 200);
    // The largest last record is the 32-bit signed maximum; one more, 2147483648, is among the
    // refused texts below.
    r = parseRecordRange("1-2147483647");
    EXPECT_EQ(r.Last, 2147483647);
    // Records count from 1; a range ends at or after its start.
    for (const char* text :
         {"0-3", "0-0", "5-1", "-1-5", "1-", "-5", "a-b", "1-2147483648", "1--5", "+1-5", "1-+5", "7"})
        EXPECT_THROW(parseRecordRange(text), ECliUsage) << text;
}

// Options and the command's own arguments are mixed on purpose: taking an option together with its
// value must leave the remaining words in their order.
TEST(CliOptions, GlobalOptionsStandBeforeOrAfterTheCommand)
{
    // Both ways of giving a value are covered, the next word (--port) and the equals sign
    // (--password=7). TablesID=3 stands between two options and must still become the only
    // parameter.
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
    // An option that was not given stays empty instead of holding a number, so a caller can tell
    // it from one set by the operator.
    EXPECT_FALSE(o.timeoutC);

    o = TCliOptions::parse({"--dump-password", "5", "export", "4", "goods.csv", "--range", "1-100"});
    EXPECT_EQ(o.table, 4);
    EXPECT_EQ(o.fileName, "goods.csv");
    EXPECT_EQ(o.range.First, 1);
    EXPECT_EQ(o.range.Last, 100);
    EXPECT_EQ(o.dumpPassword, 5u);
    EXPECT_FALSE(o.port);

    // The register book's location is one of them, for every command (raw, info and tables too).
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--journal", "off", "raw", "11"},
                                                 {"raw", "11", "--journal", "off"},
                                                 {"info", "--journal=off"},
                                                 {"--journal", "off", "tables"},
                                                 {"journal", "--journal", "off"}}) {
        o = TCliOptions::parse(args);
        EXPECT_EQ(o.journal, "off") << args[0];
    }
}

TEST(CliOptions, ValuesThatLookLikeOptionsAfterTheMarker)
{
    TCliOptions o = TCliOptions::parse({"template", "--", "--odd-name.csv"});
    EXPECT_EQ(o.fileName, "--odd-name.csv");
    // These words do not begin with a dash, so they need no marker. Parsing keeps the value as
    // text: "-5" is accepted here even for U32Value, and nothing after the equals sign is an empty
    // value, not an error.
    o = TCliOptions::parse({"raw", "1E", "U32Value=-5", "STRValue="});
    ASSERT_EQ(o.params.size(), 2u);
    EXPECT_EQ(o.params[0].second, "-5");
    EXPECT_EQ(o.params[1].second, "");
}

TEST(CliOptions, ListsOfTables)
{
    EXPECT_EQ(parseTableList("1,3-5"), (std::vector<int>{1, 3, 4, 5}));
    // The result is ascending and without repeats, whatever the order typed: 5 comes both alone
    // and from 4-5 but is listed once.
    EXPECT_EQ(parseTableList("5,1,4-5,255"), (std::vector<int>{1, 4, 5, 255}));
    for (const char* bad : {"", "0", "256", "1,", ",1", "3-1", "1-", "a", "1;2", "+1", "1--2", "1 ,2"})
        EXPECT_THROW(parseTableList(bad), ECliUsage) << bad;
}

#ifndef _WIN32
// What the completion the tool makes offers for a command line whose last word is being typed,
// run in bash with the two helpers of bash-completion it calls stood in for (_filedir shows the
// pattern it was given).
std::string completionOf(const std::string& typed)
{
    namespace fs = std::filesystem;
    // The process number keeps test programs running at the same time out of each other's folder;
    // calls within one process follow one another, and each removes the folder at its end.
    const fs::path dir = fs::temp_directory_path() / ("kelmo-completion-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Each temporary stream is closed at the end of its statement, so both files are complete on
    // disk before bash reads them.
    std::ofstream(dir / "script") << cliBashCompletion();
    // $2 is left unquoted so that bash splits the typed line into words. That loses a trailing
    // space, which means a new word is being started, so an empty word is added back: "export 4 "
    // gives four words with the tool's name, and COMP_CWORD is 3, the empty one.
    std::ofstream(dir / "driver") << "_init_completion() { words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD;\n"
                                     "  cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; }\n"
                                     "_filedir() { COMPREPLY=(\"files:$1\"); }\n"
                                     "source \"$1\"\n"
                                     "COMP_WORDS=(kelmo1fdb-cli $2)\n"
                                     "[[ $2 == *' ' ]] && COMP_WORDS+=('')\n"
                                     "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                                     "_kelmo1fdb_cli\n"
                                     "echo \"${COMPREPLY[*]}\"\n";
    // The single quotes carry the trailing space through the shell; a typed line must therefore
    // hold no single quote itself.
    const std::string command = "bash '" + (dir / "driver").string() + "' '" + (dir / "script").string() + "' '" +
                                typed + "' > '" + (dir / "out").string() + "'";
    // An ASSERT cannot be used here, as it returns without a value and this function returns a
    // string.
    EXPECT_EQ(std::system(command.c_str()), 0) << typed;
    std::stringstream out;
    out << std::ifstream(dir / "out").rdbuf();
    fs::remove_all(dir);
    std::string text = out.str();
    // The driver's echo ends its line even when nothing is offered, so an empty offer becomes ""
    // only after this.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

TEST(CliOptions, CompletionOffersWhatTheCommandTableHolds)
{
    // Offers are compared as one string joined by spaces, so their order counts too: for "restore
    // --d" the command's own --dry-run comes before the global --dump-password. In "export --range
    // 1-5 4 " the option and its value must not be counted as arguments, or the table number would
    // be expected in place of the file.
    const std::pair<const char*, const char*> cases[] = {
        {"rest", "restore"},
        {"restore --dr", "--dry-run"},
        {"restore --d", "--dry-run --dump-password"},
        {"restore ", "files:@(xml|XML)"},
        {"raw 11 --timeout", "--timeout-a --timeout-c"},
        {"--pass", "--password"},
        {"--port /dev/ttyS0 dump ", "nvram fs"},
        {"dump nvram ", "files:@(bin|BIN)"},
        {"export ", ""}, // the table number
        {"export 4 ", "files:@(csv|CSV)"},
        {"export --range 1-5 4 ", "files:@(csv|CSV)"},
        {"info --", "--port --password --dump-password --trace --journal --group --all --parallel --results "
                    "--max-failures --job --help --version"},
        {"registers ", "set remove"},
        {"backup-diff a.xml ", "files:@(xml|XML)"},
        {"goods-import-folder ", "files:-d"},
    };
    for (const auto& [typed, offered] : cases)
        EXPECT_EQ(completionOf(typed), offered) << typed;
}
#endif

TEST(CliOptions, RefusedArgumentsOfAKnownCommandNameIt)
{
    try {
        (void)TCliOptions::parse({"raw", "11", "Bad Name=1"});
        FAIL() << "refused";
    } catch (const ECliUsage& e) {
        // This must stop the test when null, since the pointer is dereferenced next.
        ASSERT_NE(e.command, nullptr);
        EXPECT_EQ(cliCommandAdvice(*e.command),
                  "Использование: kelmo1fdb-cli raw КОД [ИМЯ=ЗНАЧЕНИЕ ...] [--timeout-a МС] [--timeout-c МС] "
                  "(справка: kelmo1fdb-cli --help)\n");
    }
    // With an unknown first word there is no command whose usage could be shown, so the error
    // carries a null pointer.
    try {
        (void)TCliOptions::parse({"frobnicate"});
        FAIL() << "refused";
    } catch (const ECliUsage& e) {
        EXPECT_EQ(e.command, nullptr); // the whole usage is shown
    }
}

} // namespace
} // namespace kelmo
