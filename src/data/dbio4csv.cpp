#include "dbio4csv.h"

#include "fileio.h"
#include "inputfile.h"
#include "strutil.h"
#include "textcodec.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define KELMO_CSV_BLOCKS 1
#endif

namespace kelmo {

namespace {

constexpr char kQuote = '"';

// ---------------------------------------------------------------------------------------------
// Writing values

// Whether one of the bytes must be quoted: the quotation mark, the separator, NUL or a line break.
bool quotedByte(const char* p, size_t size, char separator)
{
    for (size_t i = 0; i < size; ++i) {
        const char c = p[i];
        if (c == kQuote || c == separator || c == '\0' || c == '\r' || c == '\n')
            return true;
    }
    return false;
}

#ifdef KELMO_CSV_BLOCKS
// The bytes of sixteen that must be quoted (bit k for byte k): the quotation mark, the separator,
// NUL, CR and LF.
class TQuotedBytes {
public:
    explicit TQuotedBytes(char separator) : separators_(_mm_set1_epi8(separator)) {}
    unsigned in(__m128i v) const
    {
        const __m128i found = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quotes_), _mm_cmpeq_epi8(v, separators_)),
                                           _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, crs_), _mm_cmpeq_epi8(v, lfs_)),
                                                        _mm_cmpeq_epi8(v, _mm_setzero_si128())));
        return unsigned(_mm_movemask_epi8(found));
    }

private:
    const __m128i quotes_ = _mm_set1_epi8(kQuote);
    const __m128i separators_;
    const __m128i crs_ = _mm_set1_epi8('\r');
    const __m128i lfs_ = _mm_set1_epi8('\n');
};
#endif

// True when the value must be quoted to come back unchanged: it holds the quotation mark, the
// separator, NUL or a line break. Spaces, tabs (unless TAB separates) and other control
// characters are written as they are.
bool needsQuoting(std::string_view value, char separator)
{
    // Whole tables pass every value through here. Sixteen bytes are compared at a time with each
    // of the five; the last block overlaps the one before it rather than leaving bytes to test
    // one by one.
    const size_t n = value.size();
#ifdef KELMO_CSV_BLOCKS
    if (n >= 16) {
        const TQuotedBytes quoted(separator);
        for (size_t i = 0;; i += 16) {
            const size_t at = std::min(i, n - 16);
            if (quoted.in(_mm_loadu_si128(reinterpret_cast<const __m128i*>(value.data() + at))) != 0)
                return true;
            if (at == n - 16)
                return false;
        }
    }
#endif
    // Eight bytes at a time: a byte below 0x0E (NUL, LF and CR are), the quotation mark or the
    // separator (a byte equal to the one sought leaves a zero byte after the XOR); only a word
    // that has one is looked at byte by byte.
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    if (n < 8)
        return quotedByte(value.data(), n, separator);
    const uint64_t quotes = kOnes * uint8_t(kQuote), separators = kOnes * uint8_t(separator);
    auto hasZeroByte = [](uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; };
    for (size_t i = 0;; i += 8) {
        const size_t at = std::min(i, n - 8);
        uint64_t w;
        std::memcpy(&w, value.data() + at, 8);
        const bool controlByte = ((w - kOnes * 0x0E) & ~w & kHighs) != 0;
        if ((controlByte || hasZeroByte(w ^ quotes) || hasZeroByte(w ^ separators)) &&
            quotedByte(value.data() + at, 8, separator))
            return true;
        if (at == n - 8)
            return false;
    }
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

// The values of one record as read. A value written bare, or quoted within one line without a
// doubled quotation mark, is a view into its line; one that had to be rebuilt (a doubled mark, a
// value going on in the next line) is held in a text of its own. Both are reused from record to
// record: reading a file allocates nothing per value.
class TReadValues {
public:
    size_t size() const { return count_; }
    std::string_view operator[](size_t k) const { return views_[k]; }
    const std::string_view* data() const { return views_.data(); }

    void clear()
    {
        count_ = 0;
        rebuiltCount_ = 0;
    }

    // The next value, as a view into a line that outlives the record.
    void addView(std::string_view value)
    {
        if (count_ == views_.size())
            views_.resize(count_ * 2 + 8);
        views_[count_++] = value;
    }
    // The next value, to be rebuilt in its own text.
    std::string& addText()
    {
        addView({});
        return nextText(count_ - 1);
    }
    // The last value's own text, to go on with it.
    std::string& lastText()
    {
        const size_t k = count_ - 1;
        if (rebuiltCount_ > 0 && rebuilt_[rebuiltCount_ - 1] == k)
            return texts_[rebuiltCount_ - 1];
        std::string& text = nextText(k);
        text.assign(views_[k]);
        return text;
    }
    // Whether value k was rebuilt in a text of its own (it is not a view into a line).
    bool rebuilt(size_t k) const
    {
        for (size_t r = 0; r < rebuiltCount_; ++r)
            if (rebuilt_[r] == k)
                return true;
        return false;
    }
    // Points the rebuilt values' views at their texts once the record is read (the texts may move
    // while values are added).
    void finish()
    {
        for (size_t r = 0; r < rebuiltCount_; ++r)
            views_[rebuilt_[r]] = texts_[r];
    }

private:
    std::string& nextText(size_t k)
    {
        if (rebuiltCount_ == texts_.size()) {
            texts_.emplace_back();
            rebuilt_.push_back(0);
        }
        rebuilt_[rebuiltCount_] = k;
        std::string& text = texts_[rebuiltCount_++];
        text.clear(); // keeps its capacity from an earlier record
        return text;
    }

    std::vector<std::string_view> views_;
    size_t count_ = 0;
    std::vector<std::string> texts_; // the rebuilt values' texts, in the order they were started
    std::vector<size_t> rebuilt_;    // the value each of them belongs to
    size_t rebuiltCount_ = 0;
};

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
bool splitLine(std::string_view text, char separator, TReadValues& values, bool continued)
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

    // The next record into Values; false after the last line.
    bool next()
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

    TReadValues Values;  // views into the lines, valid until the next record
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

// The values of an import, checked by their fields and kept until the whole file is known to fit:
// one entry per record, in the order the records were first named, each holding the values of the
// last line that named it. A text is kept as a view into the file's lines, which outlive the
// import; only a value the reader had to rebuild is copied, into one shared buffer. Checking a
// file allocates nothing per value.
class TCheckedRecords {
public:
    // For a dataset of recordCount records and a file of lineCount lines.
    TCheckedRecords(const std::vector<TField*>& fields, size_t recordCount, size_t lineCount)
        : fields_(fields), entryOf_(recordCount + 1, 0)
    {
        for (const TField* field : fields)
            isText_.push_back(field->DataType() == TFieldType::String);
        const size_t entries = std::min(recordCount, lineCount);
        targets_.reserve(entries);
        values_.reserve(entries * fields.size());
    }

    // Checks the first values for the dataset's current record, whose number is recNo (a value
    // its field refuses raises the field's EConvertError), and keeps them for that record.
    void add(int recNo, const TReadValues& values)
    {
        const size_t n = fields_.size();
        if (size_t(recNo) >= entryOf_.size())
            entryOf_.resize(size_t(recNo) + 1, 0);
        size_t& slot = entryOf_[size_t(recNo)];
        if (slot == 0) {
            targets_.push_back(recNo);
            values_.resize(values_.size() + n); // every value null
            slot = targets_.size();
        }
        TValue* row = &values_[(slot - 1) * n];
        for (size_t k = 0; k < n; ++k) {
            const std::string_view text = values[k];
            TValue& value = row[k];
            const int32_t integer = fields_[k]->CheckString(text);
            // A record named again gives up the value of its earlier line; a copied text takes the
            // place of the earlier copy where it fits.
            const size_t earlier = value.copied ? value.size : 0; // bytes held in texts_
            size_t reused = 0;
            const bool copy = isText_[k] && !text.empty() && values.rebuilt(k);
            if (copy && text.size() <= earlier) {
                texts_.replace(value.offset, text.size(), text);
                reused = text.size();
            } else if (copy) {
                value.offset = texts_.size();
                texts_.append(text);
            } else {
                value.line = text.data();
            }
            wasted_ += earlier - reused;
            value.size = isText_[k] ? text.size() : 0;
            value.integer = integer;
            value.null = text.empty();
            value.copied = copy;
        }
        // A long file naming the same records again and again keeps no more than twice its copies.
        if (wasted_ > kCompactFrom && wasted_ > texts_.size() / 2)
            compact();
    }

    // Writes every kept record into the dataset, the cursor ending on the last of them.
    void apply(TMemDataset& dataset) const
    {
        const size_t n = fields_.size();
        for (size_t e = 0; e < targets_.size(); ++e) {
            dataset.SetRecNo(targets_[e]);
            DatasetEdit edit(dataset, DatasetEdit::Start::Edit);
            const TValue* row = &values_[e * n];
            for (size_t k = 0; k < n; ++k) {
                const TValue& value = row[k];
                TField& field = *fields_[k];
                if (value.null)
                    field.Clear();
                else if (!isText_[k])
                    field.SetAsInteger(value.integer);
                else // checked
                    field.SetAsStoredString(value.copied ? std::string_view(texts_).substr(value.offset, value.size)
                                                         : std::string_view(value.line, value.size));
            }
            edit.post();
        }
    }

private:
    // A checked value: the integer of an integer field, or a text, in a line of the file or copied
    // into texts_ at offset (size 0 for integers and null values).
    struct TValue {
        union {
            const char* line = nullptr;
            size_t offset;
        };
        size_t size = 0;
        int32_t integer = 0;
        bool null = true;
        bool copied = false;
    };
    static constexpr size_t kCompactFrom = 1 << 20;

    void compact()
    {
        std::string kept;
        kept.reserve(texts_.size() - wasted_);
        for (TValue& value : values_) {
            if (!value.copied)
                continue;
            const size_t offset = kept.size();
            kept.append(texts_, value.offset, value.size);
            value.offset = offset;
        }
        texts_.swap(kept);
        wasted_ = 0;
    }

    const std::vector<TField*>& fields_;
    std::vector<char> isText_;    // by field: a string field
    std::vector<size_t> entryOf_; // by record number: 1 + the entry of the record, 0 for none yet
    std::vector<int> targets_;    // the record number of each entry
    std::vector<TValue> values_;  // fields_.size() per entry
    std::string texts_;           // copies of rebuilt values
    size_t wasted_ = 0;           // bytes of texts_ no value refers to any more
};

// ---------------------------------------------------------------------------------------------
// Text encodings of files

// A file meant as UTF-8 with a byte that is not: refused at that byte, naming its line and the
// text before it on that line, so that the operator finds it.
[[noreturn]] void refuseMalformedUtf8(std::string_view text, size_t at, const std::string& fileName)
{
    size_t line = 1, lineStart = 0;
    for (size_t i = 0; i < at; ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
            ++line;
            lineStart = i + 1;
        }
    }
    // Up to 30 characters before the byte, from a character's start.
    std::string_view before = text.substr(lineStart, at - lineStart);
    while (utf8Length(before) > 30) {
        before.remove_prefix(1);
        while (!before.empty() && (static_cast<unsigned char>(before.front()) & 0xC0) == 0x80)
            before.remove_prefix(1);
    }
    std::string where = before.empty() ? std::string("в начале строки") : "после «" + std::string(before) + "»";
    throw EDBIO4CSV(strFormat("Файл «%s» в кодировке UTF-8 испорчен: строка %zu: байт 0x%.2X %s не является "
                              "частью символа UTF-8 (сохраните файл в UTF-8 заново)",
                              fileName.c_str(), line, unsigned(static_cast<unsigned char>(text[at])), where.c_str()));
}

// The file's text in UTF-8. Its encoding, in this order: a byte-order mark (UTF-8, UTF-16 LE or
// BE); well-formed UTF-8 throughout (plain ASCII included); otherwise Windows-1251 (the register's
// code page and that of a Russian Windows), unless the file was plainly meant as UTF-8 and holds a
// stray byte: a file with a UTF-8 mark, or one with more well-formed UTF-8 characters (two bytes
// or more) than bytes that begin none is refused at its first such byte. In Windows-1251 Cyrillic
// text a letter is followed by a letter, which never makes a UTF-8 character; only the odd capital
// before «, », —, № or ё does, so such a file has far more stray bytes than characters.
std::string decodeFileText(std::string&& bytes, const std::string& fileName)
{
    std::string_view view(bytes);
    if (view.size() >= 3 && view.substr(0, 3) == "\xEF\xBB\xBF") {
        view.remove_prefix(3);
        if (const size_t at = firstMalformedUtf8(view); at != std::string_view::npos)
            refuseMalformedUtf8(view, at, fileName);
        return std::string(view);
    }
    if (view.size() >= 2 && view.substr(0, 2) == "\xFF\xFE")
        return utf16ToUtf8(view.substr(2), false);
    if (view.size() >= 2 && view.substr(0, 2) == "\xFE\xFF")
        return utf16ToUtf8(view.substr(2), true);
    const size_t at = firstMalformedUtf8(view);
    if (at == std::string_view::npos)
        return std::move(bytes);
    const Utf8Census census = utf8Census(view);
    if (census.characters > census.strayBytes)
        refuseMalformedUtf8(view, at, fileName);
    return cp1251ToUtf8(view);
}

} // namespace

// -------------------------------------------------------------------------------------------------
// TCsvRow

void TCsvRow::appendValue(std::string& line, std::string_view value, char separator)
{
    kelmo::appendValue(line, value, separator);
}

bool TCsvRow::needsQuotes(std::string_view value, char separator)
{
    return needsQuoting(value, separator);
}

bool TCsvRow::needsQuotes(std::string_view value, char separator, size_t& characters)
{
    const size_t n = value.size();
#ifdef KELMO_CSV_BLOCKS
    if (n >= 16) {
        // Sixteen bytes at a time for both. Continuation bytes (10xxxxxx) are counted in sixteen
        // byte-wide counters, added up every 255 blocks; the last block overlaps the one before,
        // and its bytes counted there are masked off.
        alignas(16) static constexpr unsigned char kFrom[32] = {
            0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const TQuotedBytes quoted(separator);
        const __m128i topBits = _mm_set1_epi8(static_cast<char>(0xC0)), continuation = _mm_set1_epi8(char(0x80));
        __m128i counters = _mm_setzero_si128(), sums = _mm_setzero_si128();
        unsigned found = 0;
        int blocks = 0;
        for (size_t i = 0;; i += 16) {
            const size_t at = std::min(i, n - 16);
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(value.data() + at));
            found |= quoted.in(v);
            __m128i more = _mm_cmpeq_epi8(_mm_and_si128(v, topBits), continuation); // -1 for each
            if (at != i)
                more = _mm_and_si128(more, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kFrom + 16 - (i - at))));
            counters = _mm_sub_epi8(counters, more);
            if (++blocks == 255 || at == n - 16) {
                sums = _mm_add_epi64(sums, _mm_sad_epu8(counters, _mm_setzero_si128()));
                counters = _mm_setzero_si128();
                blocks = 0;
            }
            if (at == n - 16)
                break;
        }
        const size_t continuations =
            size_t(_mm_cvtsi128_si32(sums)) + size_t(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
        characters = n - continuations;
        return found != 0;
    }
#endif
    characters = utf8Length(value);
    return needsQuoting(value, separator);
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
    TReadValues values;
    splitLine(text, separator, values, false);
    values.finish();
    TCsvRow row;
    row.Separator = separator;
    row.Values.assign(values.data(), values.data() + values.size());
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

std::string TDBIO4CSV::headerMismatch(const TStringLines& lines, TMemDataset& dataset)
{
    const char separator = detectDelimiter(dataset, lines);
    if (separator == kNoSeparator)
        return std::string();
    const std::vector<TField*> fields = getVisibleFields(dataset);
    const std::vector<std::string> header = newRowList(lines.front(), separator).Values;
    const auto caption = [](std::string_view text) {
        const size_t first = text.find_first_not_of(" \t");
        if (first == std::string_view::npos)
            return std::string();
        return utf8FoldCase(text.substr(first, text.find_last_not_of(" \t") - first + 1));
    };
    std::vector<std::string> own;
    for (TField* field : fields)
        own.push_back(caption(field->DisplayName()));
    for (size_t k = 0; k < fields.size() && k < header.size(); ++k) {
        const std::string given = caption(header[k]);
        if (given == own[k])
            continue;
        const auto at = std::find(own.begin(), own.end(), given);
        if (at == own.end())
            return "«" + header[k] + "» — нет такого поля";
        return strFormat("«%s» — столбец %zu, а в таблице это поле %zu", header[k].c_str(), k + 1,
                         size_t(at - own.begin()) + 1);
    }
    return std::string();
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
    // The record's values as views into the dataset (numbers into their buffers): no copy per value.
    std::vector<std::string_view> texts(fields.size());
    std::vector<TField::TextBuffer> buffers(fields.size());
    try {
        dataset.First();
        while (!dataset.Eof()) {
            for (size_t i = 0; i < fields.size(); ++i)
                texts[i] = fields[i]->AsText(buffers[i]);
            line.clear();
            renderLine(line, texts, texts.size(), separator);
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
    importFromLines(lines, dataset, separator, nullptr);
}

void TDBIO4CSV::importFromLines(const TStringLines& lines, TMemDataset& dataset, char separator, const LineCheck& check)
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
    const size_t headerCount = reader.Values.size();
    if (headerCount < count)
        throw EDBIO4CSV(atLine(1, strFormat(kHeaderMismatch, int(count), int(headerCount))));
    if (dataset.FieldCount() == 0)
        return;
    // The key is the first field, visible or not: the record number, or the first device field of a
    // single-record table. Columns are matched by position, not by the header's texts.
    const std::string keyName = dataset.Field(0).FieldName();
    // A record number is a number: "01" and "1" name the same record (a spreadsheet may write
    // either).
    const bool numberKey = dataset.Field(0).DataType() == TFieldType::Integer;
    char keyDigits[24];
    const auto keyOf = [&](std::string_view value) {
        int64_t number = 0;
        if (!numberKey || !tryStrToInt(value, number))
            return value;
        return std::string_view(keyDigits,
                                size_t(std::to_chars(keyDigits, keyDigits + sizeof keyDigits, number).ptr - keyDigits));
    };

    // All or nothing: every line is read and each of its values checked by its field's own rules
    // first, without writing anything; the checked values wait in one flat list, and the dataset
    // is changed only once the whole file is known to fit. A record named by several lines takes
    // the last of them whole, so the list holds one entry per record changed, however long the file.
    TControlsDisabler detached(dataset);
    const int startRecNo = dataset.RecNo();
    TCheckedRecords checked(fields, size_t(dataset.RecordCount()), lines.size());
    std::vector<std::string_view> lineValues; // a line's values for the caller's check
    try {
        while (reader.next()) {
            const size_t valueCount = reader.Values.size();
            if (reader.Joined && valueCount != headerCount)
                throw EDBIO4CSV(
                    atLine(reader.Line, strFormat("кавычка, открытая в этой строке, закрывается только в строке %zu, "
                                                  "и в записи из этих строк %zu значений вместо %zu",
                                                  reader.LastLine, valueCount, headerCount)));
            if (valueCount < count) {
                // A line with nothing in it (an empty line, or separators alone) is skipped. One
                // that holds values but fewer than the table's fields cannot be taken whole: skipping
                // it would leave its record as it was while the import reports success.
                if (std::all_of(reader.Values.data(), reader.Values.data() + valueCount,
                                [](std::string_view v) { return v.empty(); }))
                    continue;
                throw EDBIO4CSV(atLine(reader.Line, strFormat("значений %zu, а полей в таблице %zu: строка не может "
                                                              "быть загружена целиком",
                                                              valueCount, count)));
            }
            // A value past the header's last column belongs to no field: a line holding one was
            // split where its author did not mean it (a decimal comma in a comma-separated file,
            // a quotation mark inside a text) and its values stand under the wrong fields. Empty
            // ones are only separators at the end of the line.
            for (size_t k = headerCount; k < valueCount; ++k)
                if (!reader.Values[k].empty())
                    throw EDBIO4CSV(
                        atLine(reader.Line, strFormat("значений %zu, а в заголовке %zu: значение «%s» "
                                                      "не относится ни к одному столбцу",
                                                      valueCount, headerCount, std::string(reader.Values[k]).c_str())));
            try {
                if (!dataset.Locate(keyName, keyOf(reader.Values[0])))
                    throw EDBIO4CSV("Не удаётся найти запись для вставки");
                // The cursor stands on the record: the checks' messages name it.
                if (check) {
                    lineValues.assign(reader.Values.data(), reader.Values.data() + valueCount);
                    check(dataset, lineValues, reader.Line);
                }
                checked.add(dataset.RecNo(), reader.Values);
            } catch (const EKelmoError&) {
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

    // Every value is known to fit: write them as checked, in the order the records were first
    // named (the cursor ends on the last record the file changed).
    checked.apply(dataset);
}

void TDBIO4CSV::saveLinesToFile(const TStringLines& lines, const std::string& fileName)
{
    // Only a complete file replaces the old one: a failed write never leaves a truncated file.
    SafeFileWriter::Options options;
    if (!lines.empty() && isPasswordFieldName(lines.front()))
        options.newFileMode = 0600;
    // The whole text is made first and written at once.
    size_t size = 3;
    for (const std::string& line : lines)
        size += line.size() + 2;
    std::string text;
    text.reserve(size);
    text += "\xEF\xBB\xBF";
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
    }
    SafeFileWriter file(fileName, options);
    file.write(text);
    file.commit();
}

bool TDBIO4CSV::isSpreadsheetNumber(std::string_view value)
{
    // Digits, a decimal comma or point and digits, E+ and the exponent, with spaces around.
    const auto digits = [&](size_t& i) {
        const size_t from = i;
        while (i < value.size() && value[i] >= '0' && value[i] <= '9')
            ++i;
        return i > from;
    };
    size_t i = value.find_first_not_of(' ');
    if (i == std::string_view::npos || !digits(i))
        return false;
    if (i < value.size() && (value[i] == ',' || value[i] == '.') && !digits(++i))
        return false;
    if (i + 1 >= value.size() || (value[i] != 'E' && value[i] != 'e') || value[i + 1] != '+')
        return false;
    i += 2;
    if (!digits(i))
        return false;
    return value.find_first_not_of(' ', i) == std::string_view::npos;
}

bool TDBIO4CSV::isPasswordFieldName(std::string_view name)
{
    return name.find("Пароль") != std::string_view::npos || name.find("пароль") != std::string_view::npos ||
           name.find("ПАРОЛЬ") != std::string_view::npos;
}

void TDBIO4CSV::loadLinesFromFile(TStringLines& lines, const std::string& fileName)
{
    TStringLines result = splitLines(decodeFileText(readInputFile(fileName), fileName));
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
