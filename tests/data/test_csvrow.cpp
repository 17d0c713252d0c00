// Rows of CSV text: values written with quotation marks only where they need them, and lines read
// by the strict splitting rules.
#include "csvrow.h"
#include "dbio4csv.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kelmo {
namespace {

TEST(CsvRow, WritesQuotesOnlyWhereTheValueNeedsThem)
{
    struct Case {
        std::vector<std::string> values;
        char separator;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"1", "Хлеб", "4500"}, ';', "1;Хлеб;4500"},
        {{"a;b", "c,d"}, ';', "\"a;b\";c,d"},
        {{"a;b", "c,d"}, ',', "a;b,\"c,d\""},
        {{"tab\there", "x"}, ';', "tab\there;x"},
        {{"tab\there", "x"}, '\t', "\"tab\there\"\tx"},
        {{"say \"hi\"", " lead and trail "}, ';', "\"say \"\"hi\"\"\"; lead and trail "},
        {{"two\r\nlines", "cr\r", "lf\n"}, ';', "\"two\r\nlines\";\"cr\r\";\"lf\n\""},
        {{std::string("nul\0x", 5)}, ';', std::string("\"nul\0x\"", 7)},
        {{""}, ';', "\"\""}, // one empty value is not an empty line
        {{"", ""}, ';', ";"},
        {{"12", ""}, ';', "12;"},
        {{}, ';', ""},
    };
    for (const Case& c : cases) {
        TCsvRow row;
        row.Separator = c.separator;
        row.Values = c.values;
        EXPECT_EQ(row.Text(), c.line);
    }
}

TEST(CsvRow, QuotesAValueOfAnyLengthWhereverItsCharacterStands)
{
    // Long values are tested many bytes at a time: each character that needs quotes is placed at
    // every position of values of many lengths, and other control characters and the other
    // separators nowhere force quotes.
    for (char separator : {';', ',', '\t'}) {
        for (size_t length = 1; length <= 40; ++length) {
            const std::string plain = std::string(length, 'x');
            EXPECT_FALSE(TCsvRow::needsQuotes(plain, separator)) << length;
            for (size_t at = 0; at < length; ++at) {
                std::string value = plain;
                for (char other : {'\x01', '\x0B', '\x0E', ' ', '\xD0', ';', ',', '\t'}) {
                    value[at] = other;
                    EXPECT_EQ(TCsvRow::needsQuotes(value, separator), other == separator)
                        << int(other) << " at " << at << " of " << length;
                }
                for (char special : {'"', '\0', '\r', '\n', separator}) {
                    value[at] = special;
                    EXPECT_TRUE(TCsvRow::needsQuotes(value, separator))
                        << int(special) << " at " << at << " of " << length;
                }
            }
        }
    }
    // The pass that counts characters as well gives the same answer and the count of characters
    // (also past the 255 blocks its byte-wide counters hold).
    for (size_t letters : {0, 1, 2, 3, 5, 7, 8, 11, 15, 16, 17, 21, 24, 30, 3000}) {
        std::string text;
        for (size_t k = 0; k < letters; ++k)
            text += k % 3 == 0 ? "ж" : k % 3 == 1 ? "x" : "€";
        const std::pair<std::string, size_t> values[] = {
            {text, letters}, {text + ";", letters + 1}, {";" + text, letters + 1}, {text + "\"ё", letters + 2}};
        for (const auto& [value, expected] : values) {
            size_t characters = 0;
            EXPECT_EQ(TCsvRow::needsQuotes(value, ';', characters), TCsvRow::needsQuotes(value, ';')) << value;
            EXPECT_EQ(characters, expected) << value;
        }
    }
}

TEST(CsvRow, ReadsByTheStrictSplittingRules)
{
    struct Case {
        std::string line;
        std::vector<std::string> values;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"a;b", {"a", "b"}},
        {"12;", {"12", ""}}, // a separator at the end adds one empty value
        {";", {"", ""}},
        {"a;;b", {"a", "", "b"}},
        {"\"\"", {""}},
        {"\"a;b\";c", {"a;b", "c"}},
        {"\"say \"\"hi\"\"\";x", {"say \"hi\"", "x"}},
        {"\"ab\"cd;e", {"ab", "cd", "e"}}, // text after a closing mark is the next value
        {"x\"y;z", {"x\"y", "z"}},         // a quotation mark inside a bare value is kept
        {"\"open;to end", {"open;to end"}},
        {" a , b ", {" a , b "}}, // values are never trimmed
        {"a,b", {"a,b"}},
    };
    for (const Case& c : cases) {
        TCsvRow row = TDBIO4CSV::newRowList(c.line, ';');
        EXPECT_EQ(row.Values, c.values) << "line: " << c.line;
        EXPECT_EQ(row.Separator, ';');
    }
}

} // namespace
} // namespace kelmo
