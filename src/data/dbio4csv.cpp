#include "dbio4csv.h"

#include "fileio.h"
#include "strutil.h"
#include "textcodec.h"

#include <cstring>

namespace kelmo {

namespace {

constexpr char kQuote = '"';

// ---------------------------------------------------------------------------------------------
// Writing values

// True when the value must be quoted to come back unchanged: it holds the quotation mark, the
// separator, NUL or a line break. Spaces, tabs (unless TAB separates) and other control
// characters are written as they are.
bool needsQuoting(std::string_view value, char separator)
{
    // Whole tables pass every value through here: eight bytes are tested at a time for any of the
    // five (a byte equal to the one sought leaves a zero byte after the XOR).
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    auto hasZeroByte = [](uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; };
    const uint64_t quotes = kOnes * uint8_t(kQuote), separators = kOnes * uint8_t(separator);
    const uint64_t crs = kOnes * uint8_t('\r'), lfs = kOnes * uint8_t('\n');
    size_t i = 0;
    for (; i + 8 <= value.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, value.data() + i, 8);
        if (hasZeroByte(w) || hasZeroByte(w ^ quotes) || hasZeroByte(w ^ separators) || hasZeroByte(w ^ crs) ||
            hasZeroByte(w ^ lfs))
            return true;
    }
    for (; i < value.size(); ++i) {
        const char c = value[i];
        if (c == kQuote || c == separator || c == '\0' || c == '\r' || c == '\n')
            return true;
    }
    return false;
}

void appendValue(std::string& line, std::string_view value, char separator)
{
    if (!needsQuoting(value, separator)) {
        line.append(value);
        return;
    }
    line += kQuote;
    size_t pos = 0;
    for (size_t q; (q = value.find(kQuote, pos)) != std::string_view::npos; pos = q + 1) {
        line.append(value.substr(pos, q + 1 - pos));
        line += kQuote; // a quotation mark inside is doubled
    }
    line.append(value.substr(pos));
    line += kQuote;
}

// Renders values[0..count) as one line. A line of one empty value is written as two quotation
// marks, so that it is not read back as a line without values.
template <typename Values>
void renderLine(std::string& line, const Values& values, size_t count, char separator)
{
    if (count == 1 && std::string_view(values[0]).empty()) {
        line.append(2, kQuote);
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        if (i > 0)
            line += separator;
        appendValue(line, values[i], separator);
    }
}

// ---------------------------------------------------------------------------------------------
// Reading values (strict splitting)

std::string& nextValue(std::vector<std::string>& values, size_t& used)
{
    if (used == values.size())
        values.emplace_back();
    std::string& value = values[used++];
    value.clear(); // keeps its capacity from an earlier line
    return value;
}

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

// Splits one physical line into values[used..], advancing used. With `continued` set the line
// continues the unclosed quoted value values[used - 1] after a line break. Returns true when the
// line ends inside a quoted value that was never closed (the value then runs to the line's end).
bool splitLine(std::string_view text, char separator, std::vector<std::string>& values, size_t& used, bool continued)
{
    size_t pos = 0;
    bool first = true;
    if (continued) {
        std::string& value = values[used - 1];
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
                nextValue(values, used); // a separator at the end leaves one more, empty, value
                break;
            }
        }
        first = false;
        std::string& value = nextValue(values, used);
        if (text[pos] == kQuote) {
            ++pos;
            if (!readQuotedTail(text, pos, value))
                return true;
        } else {
            size_t end = text.find(separator, pos);
            if (end == std::string_view::npos)
                end = text.size();
            value.assign(text.substr(pos, end - pos));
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

std::string atLine(size_t line, std::string_view message)
{
    return strFormat("строка %zu: ", line) + std::string(message);
}

// Reads the records of a list of lines. A quoted value left open at the end of a line goes on in
// the following lines (joined by "\n") up to the line that closes it. Whether such a record is
// whole is for the caller to judge (Joined, Line, LastLine); a quoted value that no later line
// closes refuses the file, since it would swallow every line after it.
class TRowReader {
public:
    TRowReader(const TStringLines& lines, char separator) : lines_(lines), separator_(separator) {}

    // The next record into Values[0..Count); false after the last line.
    bool next()
    {
        if (pos_ >= lines_.size())
            return false;
        Count = 0;
        Line = pos_ + 1;
        Joined = false;
        bool open = splitLine(lines_[pos_++], separator_, Values, Count, false);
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
                open = splitLine(lines_[pos_], separator_, Values, Count, true);
        }
        LastLine = pos_;
        return true;
    }

    std::vector<std::string> Values; // reused from record to record: no allocation per value
    size_t Count = 0;
    size_t Line = 0;     // the line the record starts on, from 1
    size_t LastLine = 0; // the line it ends on
    bool Joined = false; // it spans lines

private:
    const TStringLines& lines_;
    char separator_;
    size_t pos_ = 0;
    size_t searchedTo_ = 0;
};

// Raises the error being handled again with the line it concerns in front of its message, as the
// same kind of error.
[[noreturn]] void rethrowAtLine(size_t line)
{
    try {
        throw;
    } catch (const EConvertError& e) {
        throw EConvertError(atLine(line, e.what()));
    } catch (const EDBIO4CSV& e) {
        throw EDBIO4CSV(atLine(line, e.what()));
    } catch (const EKelmoError& e) {
        throw EKelmoError(atLine(line, e.what()));
    }
}

// ---------------------------------------------------------------------------------------------
// Text encodings of files

std::string decodeFileText(std::string&& bytes)
{
    std::string_view view(bytes);
    if (view.size() >= 3 && view.substr(0, 3) == "\xEF\xBB\xBF") {
        view.remove_prefix(3);
        return isValidUtf8(view) ? std::string(view) : repairUtf8(view);
    }
    if (view.size() >= 2 && view.substr(0, 2) == "\xFF\xFE")
        return utf16ToUtf8(view.substr(2), false);
    if (view.size() >= 2 && view.substr(0, 2) == "\xFE\xFF")
        return utf16ToUtf8(view.substr(2), true);
    if (isValidUtf8(view))
        return std::move(bytes);
    // Neither UTF-8 nor UTF-16: the register's and the Russian Windows' code page.
    return cp1251ToUtf8(view);
}

} // namespace

// -------------------------------------------------------------------------------------------------
// TCsvRow

void TCsvRow::appendValue(std::string& line, std::string_view value, char separator)
{
    kelmo::appendValue(line, value, separator);
}

std::string TCsvRow::Text() const
{
    std::string line;
    size_t size = Values.size();
    for (const std::string& value : Values)
        size += value.size() + 2;
    line.reserve(size);
    renderLine(line, Values, Values.size(), Separator);
    return line;
}

// -------------------------------------------------------------------------------------------------
// TDBIO4CSV

TCsvRow TDBIO4CSV::newRowList(std::string_view text, char separator)
{
    TCsvRow row;
    row.Separator = separator;
    size_t used = 0;
    splitLine(text, separator, row.Values, used, false);
    row.Values.resize(used);
    return row;
}

std::vector<TField*> TDBIO4CSV::getVisibleFields(TMemDataset& dataset)
{
    std::vector<TField*> fields;
    for (int i = 0; i < dataset.FieldCount(); ++i)
        if (dataset.Field(i).Visible)
            fields.push_back(&dataset.Field(i));
    return fields;
}

char TDBIO4CSV::detectDelimiter(TMemDataset& dataset, const TStringLines& lines)
{
    if (lines.empty())
        return kNoSeparator;
    const size_t count = getVisibleFields(dataset).size();
    char found = kNoSeparator;
    // Every candidate is tried; a later one that fits wins, so TAB beats ";" and ";" beats ",".
    for (char candidate : {',', ';', '\t'})
        if (newRowList(lines.front(), candidate).Values.size() >= count)
            found = candidate;
    return found;
}

void TDBIO4CSV::exportToLines(TStringLines& lines, TMemDataset& dataset, char separator)
{
    TControlsDisabler detached(dataset);
    const std::vector<TField*> fields = getVisibleFields(dataset);

    std::vector<std::string> values(fields.size());
    for (size_t i = 0; i < fields.size(); ++i)
        values[i] = fields[i]->DisplayName();
    std::string line;
    renderLine(line, values, values.size(), separator);
    lines.push_back(line);

    lines.reserve(lines.size() + size_t(dataset.RecordCount()));
    try {
        dataset.First();
        while (!dataset.Eof()) {
            for (size_t i = 0; i < fields.size(); ++i)
                values[i] = fields[i]->AsString();
            line.clear();
            renderLine(line, values, values.size(), separator);
            lines.push_back(line);
            dataset.Next();
        }
    } catch (...) {
        dataset.First(); // the displays show the first record again, also after an error
        throw;
    }
    dataset.First();
}

void TDBIO4CSV::importFromLines(const TStringLines& lines, TMemDataset& dataset, char separator)
{
    if (lines.empty())
        throw EDBIO4CSV("Файл не содержит строки заголовка");
    const std::vector<TField*> fields = getVisibleFields(dataset);
    const size_t count = fields.size();
    constexpr const char* kHeaderMismatch = "Не совпадает количество полей в заголовке: ожидается %d, обнаружено %d";
    if (separator == kNoSeparator) {
        separator = detectDelimiter(dataset, lines);
        if (separator == kNoSeparator) {
            // No separator gives enough values: say how many the one closest to it gives.
            size_t best = 0;
            for (char candidate : {',', ';', '\t'})
                best = std::max(best, newRowList(lines.front(), candidate).Values.size());
            throw EDBIO4CSV(atLine(1, strFormat(kHeaderMismatch, int(count), int(best))));
        }
    }

    TRowReader reader(lines, separator);
    reader.next();
    if (reader.Joined)
        throw EDBIO4CSV(
            atLine(1, "кавычка, открытая в заголовке, закрывается только в строке " + std::to_string(reader.LastLine)));
    const size_t headerCount = reader.Count;
    if (headerCount < count)
        throw EDBIO4CSV(atLine(1, strFormat(kHeaderMismatch, int(count), int(headerCount))));
    if (dataset.FieldCount() == 0)
        return;
    // The key is the first field, visible or not: the record number, or the first device field of a
    // single-record table. Columns are matched by position, not by the header's texts.
    TField& key = dataset.Field(0);
    const std::string keyName = key.FieldName();

    // All or nothing: every line is read and every value checked by the fields' own rules in a
    // staging copy first; the dataset is changed only once the whole file is known to fit.
    // A record named by several lines takes the last of them whole, so the copy holds one record
    // per record changed, however long the file.
    TControlsDisabler detached(dataset);
    const int startRecNo = dataset.RecNo();
    TMemDataset staged;
    staged.CopyStructure(dataset);
    staged.Open();
    std::vector<int> targets;                                        // the dataset's record of each staged one
    std::vector<int> stagedOf(size_t(dataset.RecordCount()) + 1, 0); // and back (0: not staged)
    try {
        while (reader.next()) {
            if (reader.Joined && reader.Count != headerCount)
                throw EDBIO4CSV(
                    atLine(reader.Line, strFormat("кавычка, открытая в этой строке, закрывается только в строке %zu, "
                                                  "и в записи из этих строк %zu значений вместо %zu",
                                                  reader.LastLine, reader.Count, headerCount)));
            if (reader.Count == 0 || reader.Count < count)
                continue; // short lines are skipped
            try {
                if (!dataset.Locate(keyName, reader.Values[0]))
                    throw EDBIO4CSV("Не удаётся найти запись для вставки");
                const int target = dataset.RecNo();
                if (int& slot = stagedOf[size_t(target)]; slot != 0) {
                    staged.SetRecNo(slot);
                    staged.Edit();
                } else {
                    targets.push_back(target);
                    slot = int(targets.size());
                    staged.Append();
                }
                staged.Field(0).Assign(key); // the record's number, for the messages
                for (size_t k = 0; k < count; ++k)
                    staged.Field(fields[k]->Index()).SetAsString(reader.Values[k]);
                staged.Post();
            } catch (const EKelmoError&) {
                staged.Cancel();
                rethrowAtLine(reader.Line);
            }
        }
    } catch (...) {
        if (startRecNo > 0)
            dataset.SetRecNo(startRecNo);
        else
            dataset.First();
        throw;
    }

    // Every value is known to fit: copy them over as checked, in the order the records were first
    // named (the cursor ends on the last record the file changed).
    staged.First();
    for (int target : targets) {
        dataset.SetRecNo(target);
        dataset.Edit();
        try {
            for (TField* field : fields)
                field->Assign(staged.Field(field->Index()));
            dataset.Post();
        } catch (...) {
            dataset.Cancel();
            throw;
        }
        staged.Next();
    }
}

void TDBIO4CSV::saveLinesToFile(const TStringLines& lines, const std::string& fileName)
{
    // Only a complete file replaces the old one: a failed write never leaves a truncated file.
    SafeFileWriter file(fileName);
    file.write("\xEF\xBB\xBF");
    for (const std::string& line : lines) {
        file.write(line);
        file.write("\r\n");
    }
    file.commit();
}

void TDBIO4CSV::loadLinesFromFile(TStringLines& lines, const std::string& fileName)
{
    TStringLines result = splitLines(decodeFileText(readFileBytes(fileName)));
    lines.swap(result);
}

TStringLines TDBIO4CSV::splitLines(std::string_view text)
{
    TStringLines lines;
    const char* data = text.data();
    const size_t n = text.size();
    // The next LF is searched once and kept while the lines before it end in CR: a file with CR
    // breaks only is not scanned again for every line.
    size_t nextLf = 0;
    bool lfKnown = false;
    for (size_t pos = 0; pos < n;) {
        if (!lfKnown || nextLf < pos) {
            const void* lf = std::memchr(data + pos, '\n', n - pos);
            nextLf = lf ? size_t(static_cast<const char*>(lf) - data) : n;
            lfKnown = true;
        }
        const void* crFound = std::memchr(data + pos, '\r', nextLf - pos);
        if (crFound) {
            const size_t cr = size_t(static_cast<const char*>(crFound) - data);
            lines.emplace_back(data + pos, cr - pos);
            pos = cr + 1;
            if (pos < n && data[pos] == '\n')
                ++pos;
        } else {
            lines.emplace_back(data + pos, nextLf - pos);
            pos = nextLf + 1;
        }
    }
    return lines;
}

TStringLines TDBIO4CSV::goodsTemplateLines(char separator)
{
    const std::vector<std::vector<std::string>> rows = {
        {"Номер записи", "Название товара", "Цена товара", "Номер отдела", "Штрих-код"},
        {"1001", "Аква Меню \"\"Универсал\"\" 30г\"", "3140", "1", ""},
        {"1002", "Pampers Pants 6", "201900", "2", ""},
        {"1003", "Гель Adidas Adipure", "18900", "3", ""},
    };
    TStringLines lines;
    for (const auto& values : rows) {
        TCsvRow row;
        row.Separator = separator;
        row.Values = values;
        lines.push_back(row.Text());
    }
    return lines;
}

} // namespace kelmo
