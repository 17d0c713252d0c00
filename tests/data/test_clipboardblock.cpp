// The spreadsheet's clipboard block: what the grid copies and what it takes when pasting.
#include "clipboardblock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmo {
namespace {

using Rows = ClipboardBlock::Rows;

struct BlockCase {
    const char* name;
    std::string text;
    Rows rows;
};

// Blocks as spreadsheets put them on the clipboard (LF or CR LF, the last line break or none).
const BlockCase kBlocks[] = {
    {"OneCellWithCrLf", "125,50\r\n", {{"125,50"}}},
    {"ColumnWithLf", "100\n200\n300\n", {{"100"}, {"200"}, {"300"}}},
    {"NoLastLineBreak", "a\tb\r\nc\td", {{"a", "b"}, {"c", "d"}}},
    {"EmptyCellsKept", "\tx\t\r\n\t\t\r\n", {{"", "x", ""}, {"", "", ""}}},
    {"QuotedTabBreakAndMark",
     "\"a\tb\"\t\"line1\nline2\"\t\"Молоко \"\"Весёлое\"\"\"\r\n",
     {{"a\tb", "line1\nline2", "Молоко \"Весёлое\""}}},
    {"BareMarkIsItsOwnCharacter", "5\" экран\tдюйм\"\r\n", {{"5\" экран", "дюйм\""}}},
    {"UnclosedQuoteTakenAsItIs", "\"abc\tdef", {{"\"abc", "def"}}},
    {"OneEmptyCell", "\r\n", {{""}}},
    {"Nothing", "", {}},
};

class ClipboardBlockDecode : public ::testing::TestWithParam<BlockCase> {};

TEST_P(ClipboardBlockDecode, ReadsTheRowsASpreadsheetCopied)
{
    EXPECT_EQ(ClipboardBlock::decode(GetParam().text), GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(Blocks, ClipboardBlockDecode, ::testing::ValuesIn(kBlocks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClipboardBlock, EncodesAsASpreadsheetTakesItAndReadsItBack)
{
    const Rows rows = {{"1", "Хлеб «Бородинский»", "4500"}, {"2", "a\tb", "x\"y"}, {"3", "две\nстроки", ""}};
    const std::string text = ClipboardBlock::encode(rows);
    EXPECT_EQ(text, "1\tХлеб «Бородинский»\t4500\r\n2\t\"a\tb\"\t\"x\"\"y\"\r\n3\t\"две\nстроки\"\t\r\n");
    EXPECT_EQ(ClipboardBlock::decode(text), rows);
}

} // namespace
} // namespace kelmo
