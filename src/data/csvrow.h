// A row of CSV text: values joined into a line by the writing rules (quoted only where a value
// needs it), and a line split into values by the strict reading rules (csvreader.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelmo {

// One row of values with its separator: parsed from a line, or filled and rendered as one.
struct TCsvRow {
    char Separator = ';';
    std::vector<std::string> Values;
    // The values joined into one line by the writing rules.
    std::string Text() const;
    // Appends one value to a line by the writing rules: bare, or quoted with its quotation marks
    // doubled when it holds one, the separator, NUL or a line break.
    static void appendValue(std::string& line, std::string_view value, char separator);
    // Whether appendValue quotes the value (otherwise it appends the value as it is).
    static bool needsQuotes(std::string_view value, char separator);
    // The same, and the value's length in characters of UTF-8 (bytes other than 10xxxxxx),
    // found in one pass over it.
    static bool needsQuotes(std::string_view value, char separator, size_t& characters);
    // Appends values[0..count) as one line by the writing rules. A line of one empty value is
    // written as two quotation marks, so that it is not read back as a line without values.
    static void appendLine(std::string& line, const std::vector<std::string>& values, size_t count, char separator);
    static void appendLine(std::string& line, const std::vector<std::string_view>& values, size_t count,
                           char separator);
};

} // namespace kelmo
