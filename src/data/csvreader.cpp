#include "csvreader.h"

#include "dbio4csv.h"
#include "strutil.h"

#include <algorithm>

namespace kelmo {
namespace {

constexpr char kQuote = '"';

// Reads the rest of a quoted value from text[pos] (after the opening mark) into value: up to the
// quotation mark that is not doubled. Returns false when the text ends before it (pos = end).
bool readQuotedTail(std::string_view text, size_t& pos, std::string& value)
{
    for (;;) {
        size_t q = text.find(kQuote, pos);
        if (q == std::string_view::npos) {
            value.append(text.substr(pos));
            pos = text.size();
            return false;
        }
        value.append(text.substr(pos, q - pos));
        if (q + 1 < text.size() && text[q + 1] == kQuote) {
            value += kQuote;
            pos = q + 2;
            continue;
        }
        pos = q + 1;
        return true;
    }
}

// Splits one physical line into more values. With `continued` set the line continues the unclosed
// quoted value, the last one, after a line break. Returns true when the line ends inside a quoted
// value that was never closed (the value then runs to the line's end). The line must outlive the
// values.
bool splitLine(std::string_view text, char separator, CsvValues& values, bool continued)
{
    size_t pos = 0;
    bool first = true;
    if (continued) {
        std::string& value = values.lastText();
        value += '\n';
        if (!readQuotedTail(text, pos, value))
            return true;
        first = false;
    } else if (text.empty()) {
        return false; // an empty line holds no values
    }
    for (;;) {
        if (!first) {
            if (pos >= text.size())
                break;
            // One separator before a value; characters after a closing quotation mark that are not
            // a separator start the next value.
            if (text[pos] == separator && ++pos >= text.size()) {
                values.addView({}); // a separator at the end leaves one more, empty, value
                break;
            }
        }
        first = false;
        if (text[pos] == kQuote) {
            ++pos;
            // Closed on this line with no doubled mark inside: the text between the marks as it is.
            const size_t q = text.find(kQuote, pos);
            if (q != std::string_view::npos && (q + 1 >= text.size() || text[q + 1] != kQuote)) {
                values.addView(text.substr(pos, q - pos));
                pos = q + 1;
            } else if (!readQuotedTail(text, pos, values.addText())) {
                return true;
            }
        } else {
            size_t end = text.find(separator, pos);
            if (end == std::string_view::npos)
                end = text.size();
            values.addView(text.substr(pos, end - pos));
            pos = end;
        }
    }
    return false;
}

// True when a line read inside a quoted value closes it: it holds a quotation mark that is not
// doubled (a mark at the very end counts, the line break follows it).
bool closesQuotedValue(std::string_view line)
{
    for (size_t pos = 0;;) {
        size_t q = line.find(kQuote, pos);
        if (q == std::string_view::npos)
            return false;
        if (q + 1 < line.size() && line[q + 1] == kQuote) {
            pos = q + 2;
            continue;
        }
        return true;
    }
}

} // namespace

std::string CsvReader::atLine(size_t line, std::string_view message)
{
    return strFormat("строка %zu: ", line) + std::string(message);
}

void CsvReader::readLine(std::string_view text, char separator, CsvValues& values)
{
    splitLine(text, separator, values, false);
    values.finish();
}

bool CsvReader::next()
{
    if (pos_ >= lines_.size())
        return false;
    Values.clear();
    Line = pos_ + 1;
    Joined = false;
    bool open = splitLine(lines_[pos_++], separator_, Values, false);
    while (open) {
        // A line that closes the value is looked for once from each place: a later start never
        // looks again at lines already known to close nothing.
        size_t closing = std::max(pos_, searchedTo_);
        while (closing < lines_.size() && !closesQuotedValue(lines_[closing]))
            ++closing;
        searchedTo_ = closing;
        if (closing == lines_.size())
            throw EDBIO4CSV(atLine(Line, "кавычка, открытая в этой строке, не закрыта до конца файла"));
        Joined = true;
        for (; pos_ <= closing; ++pos_)
            open = splitLine(lines_[pos_], separator_, Values, true);
    }
    Values.finish();
    LastLine = pos_;
    return true;
}

} // namespace kelmo
