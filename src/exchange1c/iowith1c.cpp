#include "iowith1c.h"

#include "fileio.h"
#include "inputfile.h"
#include "strutil.h"
#include "textcodec.h"
#include "viotable.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace kelmo {

namespace {

// Goods codes are record numbers of the register's goods table.
constexpr int kMinGoodsCode = 1;
constexpr char kCsvSeparator = ';';
constexpr const char* kLineEnd = "\r\n";

constexpr int kNoTax = -1;

// Sales log (table 13) and totals (table 12) fields.
constexpr int kSalesSign = 1;
constexpr int kSalesCode = 2;
constexpr int kSalesPrice = 3;
constexpr int kSalesQuantity = 4;
constexpr int kSalesAmount = 5;
constexpr int kTotalsSession = 1;
constexpr int kTotalsOpened = 2;
constexpr int kTotalsClosed = 3;
constexpr int kTotalsPayment0 = 5;
constexpr int kTotalsPayment1 = 6;

// ---- Goods catalogue -------------------------------------------------------------------------

// The department of a 1C tax rate, or 0 when the rate has none.
int departmentOfTax(int64_t tax)
{
    // The standard rate was 18 % until 2018, is 20 % from 2019 and 22 % from 2026: a catalogue
    // carries the rate of its day, and each goes to the standard-rate department.
    switch (tax) {
    case 0: return 1;
    case 10: return 5;
    case 18:
    case 20:
    case 22: return 6;
    default: return 0;
    }
}

// Whether the name n is the literal (its terminating NUL included), compared from character
// `from` on, up to the first difference: no byte past the end of n is read. Unrolled for each
// literal.
template <size_t from, size_t... i, size_t N>
bool sameFrom(const char* n, const char (&literal)[N], std::index_sequence<i...>)
{
    return ((n[from + i] == literal[from + i]) && ...);
}

template <size_t from = 1, size_t N>
bool isName(const char* n, const char (&literal)[N])
{
    return sameFrom<from>(n, literal, std::make_index_sequence<N - from>());
}

// An attribute's value as it stands; "" for an absent one.
const char* textOf(const char* value)
{
    return value != nullptr ? value : "";
}

// The attributes of a record that the conversion uses, found in one pass over its attributes
// (a catalogue has tens of thousands of records; looking each name up separately would scan the
// attribute list seven times per record). Each is its value in the document, nullptr when absent.
struct TRecordAttributes {
    VioParamNode record;
    const char* name = nullptr;
    const char* code = nullptr;
    const char* barCode = nullptr;
    const char* price = nullptr;
    const char* tax = nullptr;
    const char* havingCharacteristic = nullptr;
    const char* havingPacking = nullptr;

    explicit TRecordAttributes(VioParamNode node) : record(node)
    {
        constexpr int kUsed = 7;
        int found = 0;
        // An attribute always has a name: the empty name of the null attribute after the last one
        // ends the list, without a call to test the handle.
        for (pugi::xml_attribute attr = node.first_attribute();; attr = attr.next_attribute()) {
            const char* n = attr.name();
            // Tests in a row rather than a jump table: the records of a catalogue list their
            // attributes in the same order, which a processor foresees in a chain of tests.
            const char first = n[0];
            const char** slot = nullptr;
            if (first == '\0')
                return;
            if (first == 'C')
                slot = isName(n, "Code") ? &code : nullptr;
            else if (first == 'N')
                slot = isName(n, "Name") ? &name : nullptr;
            else if (first == 'B')
                slot = isName(n, "BarCode") ? &barCode : nullptr;
            else if (first == 'P')
                slot = isName(n, "Price") ? &price : nullptr;
            else if (first == 'T')
                slot = isName(n, "Tax") ? &tax : nullptr;
            else if (first == 'H' && sameFrom<1>(n, "Having", std::make_index_sequence<5>()))
                // The seventh letter tells the two apart.
                slot = n[6] == 'C'   ? (isName<7>(n, "HavingCharacteristic") ? &havingCharacteristic : nullptr)
                       : n[6] == 'P' ? (isName<7>(n, "HavingPacking") ? &havingPacking : nullptr)
                                     : nullptr;
            // As with a lookup by name, the first of repeated attributes counts; once each of the
            // seven has been found, the attributes after them change nothing.
            if (slot != nullptr && *slot == nullptr) {
                *slot = attr.value();
                if (++found == kUsed)
                    return;
            }
        }
    }

    // The good's name as its row gives it (the names along the path), set by the walk.
    std::string_view fullName;

    // "RecordGood «name», код 12", to tell the operator which of thousands of goods is wrong.
    std::string label() const
    {
        std::string text = strFormat("%s «", record.name());
        text += fullName.empty() ? std::string_view(textOf(name)) : fullName;
        text += "», ";
        text += *textOf(code) != '\0' ? strFormat("код %s", code) : std::string("без кода");
        return text;
    }
};

[[noreturn]] void throwNotNumber(const TRecordAttributes& rec, const char* attribute, const char* value)
{
    throw EioWith1C(
        strFormat("Значение атрибута «%s» не является числом: «%s» (%s)", attribute, value, rec.label().c_str()));
}

// intAttribute beyond the common case, out of line: tryStrToInt judges the text.
[[gnu::noinline]] int64_t longIntAttribute(const TRecordAttributes& rec, const char* attribute, const char* value)
{
    int64_t number = 0;
    if (!tryStrToInt(value, number))
        throwNotNumber(rec, attribute, value);
    return number;
}

// An integer attribute's value; def when the attribute is absent. A present attribute must be a
// decimal integer (an empty one included).
inline int64_t intAttribute(const TRecordAttributes& rec, const char* attribute, const char* value, int64_t def)
{
    if (value == nullptr)
        return def;
    // The common case, up to 18 digits without a sign (no int64 overflow), read without measuring
    // the text first.
    uint64_t magnitude = 0;
    const char* p = value;
    for (; unsigned(*p - '0') <= 9 && p - value < 18; ++p)
        magnitude = magnitude * 10 + unsigned(*p - '0');
    if (*p == '\0' && p != value)
        return int64_t(magnitude);
    return longIntAttribute(rec, attribute, value);
}

// "true" / "false" in any letter case, "1" / "0"; anything else (absent included) is false.
bool boolAttribute(const char* value)
{
    if (value == nullptr)
        return false;
    // Most values are "false": the first letter settles them.
    switch (value[0]) {
    case '1': return value[1] == '\0';
    case 't':
    case 'T': {
        // The other letters in any case: a letter's bit 0x20 marks the small one.
        const auto lower = [](char c) { return char(c | 0x20); };
        return lower(value[1]) == 'r' && lower(value[2]) == 'u' && lower(value[3]) == 'e' && value[4] == '\0';
    }
    default: return false;
    }
}

// The price attribute in hundredths, rounded to the nearest hundredth (half away from zero).
// The decimal text is converted digit by digit, so 19.99 gives 1999 exactly. Accepted form:
// optional sign, digits, optionally "." and more digits (at least one digit in all). A price
// must not be negative and must fit the goods table's 32-bit price column.
int64_t priceInHundredths(const TRecordAttributes& rec)
{
    const char* const text = rec.price;
    if (text == nullptr)
        return 0;
    auto tooLarge = [&] {
        return EioWith1C(
            strFormat("Значение атрибута «%s» слишком велико: «%s» (%s)", "Price", text, rec.label().c_str()));
    };
    const int64_t limit = std::numeric_limits<int32_t>::max();
    // The text is read up to its terminating NUL, without measuring it first.
    const char* p = text;
    bool negative = false;
    if (*p == '-' || *p == '+') {
        negative = *p == '-';
        ++p;
    }
    int64_t units = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
        units = units * 10 + (*p - '0');
        if (units > limit)
            throw tooLarge();
    }
    int64_t hundredths = 0;
    bool roundUp = false;
    if (*p == '.') {
        ++p;
        for (int place = 0; *p >= '0' && *p <= '9'; ++p, ++place, ++digits) {
            int digit = *p - '0';
            if (place == 0)
                hundredths += 10 * digit;
            else if (place == 1)
                hundredths += digit;
            else if (place == 2)
                roundUp = digit >= 5;
        }
    }
    if (*p != '\0' || digits == 0)
        throwNotNumber(rec, "Price", text);
    int64_t value = units * 100 + hundredths + (roundUp ? 1 : 0);
    if (value > limit)
        throw tooLarge();
    if (negative && value != 0)
        throw EioWith1C(
            strFormat("Отрицательное значение атрибута «%s»: «%s» (%s)", "Price", text, rec.label().c_str()));
    return value;
}

// The sub-record list of a record: null when the record is a leaf. A true flag without its
// child element gives an empty list (a non-null node without children); packings win over
// characteristics.
struct TSubRecords {
    bool present = false;
    VioParamNode first; // the first sub-record, or empty
    const char* name = nullptr;
};

// The first child element of parent with the name, and the next sibling element of node with it;
// empty when there is none. The library looks along the siblings itself, past any text between
// the elements.
VioParamNode nextNamed(VioParamNode node, const char* name)
{
    // One call per sibling tells both: an empty node's type is node_null.
    for (;;) {
        node = node.next_sibling(name);
        const pugi::xml_node_type type = node.type();
        if (type == pugi::node_element || type == pugi::node_null)
            return node;
    }
}

VioParamNode firstNamed(VioParamNode parent, const char* name)
{
    VioParamNode node = parent.child(name);
    const pugi::xml_node_type type = node.type();
    return type == pugi::node_element || type == pugi::node_null ? node : nextNamed(node, name);
}

TSubRecords subRecords(const TRecordAttributes& rec)
{
    TSubRecords sub;
    const char* container = nullptr;
    if (boolAttribute(rec.havingPacking)) {
        container = "Packing";
        sub.name = "RecordPacking";
    } else if (boolAttribute(rec.havingCharacteristic)) {
        container = "Characteristic";
        sub.name = "RecordCharacteristic";
    } else {
        return sub;
    }
    sub.present = true;
    if (VioParamNode list = firstNamed(rec.record, container))
        sub.first = firstNamed(list, sub.name);
    return sub;
}

// The first barcode: the text up to the first space. `digits` tells whether it holds digits only,
// as barcodes do (so that its row needs no look for what would have to be quoted).
std::string_view firstBarcode(const char* barcodes, bool& digits)
{
    const char* end = barcodes;
    unsigned other = 0;
    for (; *end != '\0' && *end != ' '; ++end)
        other |= unsigned(unsigned(*end - '0') > 9);
    digits = other == 0;
    return std::string_view(barcodes, size_t(end - barcodes));
}

std::string joinLines(const TStringLines& lines)
{
    size_t size = 0;
    for (const std::string& line : lines)
        size += line.size() + 2;
    std::string text;
    text.reserve(size);
    for (const std::string& line : lines) {
        text += line;
        text += kLineEnd;
    }
    return text;
}

// ---- Reading the catalogue -------------------------------------------------------------------

// The catalogue as the XML reader is given it: its bytes made UTF-8 by the encoding it declares
// and checked whole against what a catalogue may hold, each refusal naming its line and column:
//   - the encoding: a UTF-8 (or UTF-16) byte-order mark, or the declaration's encoding="…":
//     UTF-8 (also when none is named) or Windows-1251; a byte that is not a character of it is
//     refused, and so is any other encoding (the reader would take its bytes for UTF-8);
//   - no DOCTYPE: a catalogue declares no entities and no markup of its own;
//   - no reference but the five predefined entities and references to characters XML 1.0
//     allows, and no character it does not allow (controls but TAB, LF and CR; U+FFFE, U+FFFF).
// Comments, processing instructions and CDATA sections are allowed (their content is not markup).
class TCatalogueText {
public:
    // Makes the text UTF-8 by the encoding the file names (refusing an encoding the reader does
    // not know, and a byte Windows-1251 has no character for).
    TCatalogueText(std::string bytes, const std::string& fileName) : text_(std::move(bytes)), fileName_(fileName)
    {
        decode();
    }

    // The checks of the text as it stands, each refusal naming its place: UTF-8 throughout, no
    // DOCTYPE, no reference or character XML does not allow.
    void check() const
    {
        bool malformed = false;
        for (size_t i = start_; (i = findUtf8Stop(text_, i, kStops, malformed)) != std::string::npos;) {
            if (malformed)
                refuseMalformed(i);
            i = checkAt(i);
        }
    }

    // The document (after a byte-order mark).
    const char* data() const { return text_.data() + start_; }
    size_t size() const { return text_.size() - start_; }

    // "Ошибка XML в строке 4, столбец 12: what, файл NAME"; offset from data().
    [[noreturn]] void refuse(size_t offset, const std::string& what) const { refuseAt(start_ + offset, what); }

private:
    [[noreturn]] void refuseAt(size_t at, const std::string& what) const
    {
        const XmlPlace place = xmlPlaceOf(std::string_view(text_).substr(start_), at - start_);
        throw EXmlError(strFormat("Ошибка XML в строке %d, столбец %d: %s, файл %s", place.line, place.column,
                                  what.c_str(), fileName_.c_str()));
    }

    // The value of the declaration's encoding="…" in lower case, and where it stands; empty when
    // the file has no declaration or it names none.
    std::string declaredEncoding(size_t& at) const
    {
        const std::string_view head = std::string_view(text_).substr(0, std::min<size_t>(text_.size(), 256));
        if (head.rfind("<?xml", 0) != 0)
            return std::string();
        const size_t end = head.find("?>");
        const size_t name = head.substr(0, end).find("encoding");
        if (name == std::string_view::npos)
            return std::string();
        const size_t quote = head.find_first_of("\"'", name);
        if (quote == std::string_view::npos || quote > end)
            return std::string();
        const size_t close = head.find(head[quote], quote + 1);
        if (close == std::string_view::npos || close > end)
            return std::string();
        at = quote + 1;
        std::string value(head.substr(quote + 1, close - quote - 1));
        for (char& c : value)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return value;
    }

    void decode()
    {
        const std::string_view bytes(text_);
        if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
            start_ = 3;
        } else if (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF") {
            text_ = utf16ToUtf8(bytes.substr(2), bytes[0] == '\xFE'); // a lone surrogate is U+FFFD
        } else {
            size_t at = 0;
            const std::string encoding = declaredEncoding(at);
            if (encoding == "windows-1251" || encoding == "cp1251") {
                // Every byte but 98 is a character of the code page.
                if (const size_t stray = bytes.find('\x98'); stray != std::string_view::npos)
                    refuseAt(stray, "байт 0x98 не является символом кодировки Windows-1251, которую называет файл");
                text_ = cp1251ToUtf8(bytes);
                return;
            }
            if (!encoding.empty() && encoding != "utf-8" && encoding != "utf8")
                refuseAt(at, "кодировка «" + encoding +
                                 "» не поддерживается: каталог товаров читается в UTF-8 или "
                                 "Windows-1251");
        }
    }

    // What the scan stops at: the markup to look at ('&', and the '!' or '?' after a '<' that
    // begin a comment, a CDATA section, a processing instruction or a DOCTYPE), and the characters
    // XML does not allow.
    static constexpr Utf8Stops kStops{"&!?", true, true};

    [[noreturn]] void refuseMalformed(size_t at) const
    {
        refuseAt(at, strFormat("байт 0x%.2X не является частью символа UTF-8, а файл в кодировке UTF-8",
                               unsigned(static_cast<unsigned char>(text_[at]))));
    }

    // A character XML does not allow: a control but TAB, LF and CR, U+FFFE, U+FFFF.
    [[noreturn]] void refuseCharacter(size_t at) const
    {
        const auto c = static_cast<unsigned char>(text_[at]);
        refuseAt(at, c < 0x20
                         ? strFormat("символ U+%.4X не допускается в XML", unsigned(c))
                         : strFormat("символ U+%s не допускается в XML", text_[at + 2] == '\xBE' ? "FFFE" : "FFFF"));
    }

    // Comments, processing instructions and CDATA sections: where each ends (their content is no
    // markup, but its characters must be XML's too).
    size_t skipUnparsed(size_t at, std::string_view end) const
    {
        const size_t found = text_.find(end, at);
        const size_t stop = found == std::string::npos ? text_.size() : found + end.size();
        bool malformed = false;
        const size_t bad =
            findUtf8Stop(std::string_view(text_).substr(0, stop), at, Utf8Stops{"", true, true}, malformed);
        if (bad != std::string::npos) {
            if (malformed)
                refuseMalformed(bad);
            refuseCharacter(bad);
        }
        return stop;
    }

    // The stop at text_[i]; where the scan goes on.
    size_t checkAt(size_t i) const
    {
        const std::string_view rest = std::string_view(text_).substr(i);
        switch (rest[0]) {
        case '&': {
            const size_t length = allowedXmlReference(text_, i);
            if (length > 0)
                return i + length;
            const size_t end = rest.find_first_of(";<\n \"'");
            const std::string reference(
                rest.substr(0, std::min<size_t>(end == std::string_view::npos ? 24 : end + 1, 24)));
            if (rest.substr(0, 2) == "&#")
                refuseAt(i, "ссылка «" + reference + "» на символ, который XML не допускает");
            refuseAt(i, "ссылка на сущность «" + reference +
                            "» (допустимы только &lt; &gt; &amp; &quot; &apos; и ссылки &#…; на символы)");
        }
        case '!':
        case '?': {
            if (i == start_ || text_[i - 1] != '<')
                return i + 1;
            const std::string_view tag = std::string_view(text_).substr(i - 1);
            if (tag.substr(0, 4) == "<!--")
                return skipUnparsed(i + 3, "-->");
            if (tag.substr(0, 9) == "<![CDATA[")
                return skipUnparsed(i + 8, "]]>");
            if (tag.substr(0, 2) == "<?")
                return skipUnparsed(i + 1, "?>");
            if (tag.substr(0, 9) == "<!DOCTYPE")
                refuseAt(i - 1, "объявление DOCTYPE не допускается: каталог товаров не объявляет ни сущностей, ни "
                                "своей разметки");
            return i + 1;
        }
        default: refuseCharacter(i);
        }
    }

    std::string text_;
    const std::string& fileName_;
    size_t start_ = 0; // where the document begins (after a byte-order mark)
};

// ---- Sales report ----------------------------------------------------------------------------

// Money in hundredths as "%d.%.2d"; a negative value gets one leading minus ("-1.50").
// "%d.%.Nd" of a value in 10^digits-ths, one leading minus when negative; written with to_chars:
// a sales report formats tens of thousands of these.
std::string fixedPointText(int64_t value, unsigned digits)
{
    uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
    uint64_t scale = 1;
    for (unsigned i = 0; i < digits; ++i)
        scale *= 10;
    char buf[32];
    char* p = buf;
    if (value < 0)
        *p++ = '-';
    p = std::to_chars(p, buf + sizeof buf, magnitude / scale).ptr;
    *p++ = '.';
    uint64_t rest = magnitude % scale;
    for (unsigned i = digits; i-- > 0;) {
        p[i] = char('0' + rest % 10);
        rest /= 10;
    }
    p += digits;
    return std::string(buf, p);
}

std::string moneyText(int64_t value)
{
    return fixedPointText(value, 2);
}

// Quantity in thousandths as "%d.%.3d", with one leading minus when negative.
std::string quantityText(int64_t value)
{
    return fixedPointText(value, 3);
}

// Seconds since 1970-01-01 00:00:00 as YYYY-MM-DDTHH:MM:SS, with no time-zone shift. The civil
// date is computed directly (proleptic Gregorian calendar), so it does not depend on the C
// library's handling of the time zone or of times before 1970.
std::string unixTimeText(int64_t seconds)
{
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Days to year, month, day (H. Hinnant's civil_from_days).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t year = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2)
        ++year;
    return strFormat("%.4lld-%.2lld-%.2lldT%.2lld:%.2lld:%.2lld", static_cast<long long>(year),
                     static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rest / 3600),
                     static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
}

TField& deviceField(TMemDataset& dataset, int table, int field)
{
    return dataset.FieldByName(TVioTable::makeFieldsName(table, field));
}

// Writes the goods rows of a catalogue into one text. One writer serves the whole catalogue: its
// buffers (the name path, the row's name, the open records) are reused from good to good, and each
// row is written straight into the text, so that a row costs no allocation of its own.
class TGoodsWriter {
public:
    // Names longer than nameSize characters (0: no limit) are cut and counted in namesCut.
    TGoodsWriter(std::string& text, size_t nameSize, int maxCode, int& namesCut)
        : text_(text), nameSize_(nameSize), maxCode_(maxCode), namesCut_(namesCut),
          rowOfCode_(size_t(std::max(maxCode, 0)) + 1, 0)
    {}

    // The rows of one RecordGood and its sub-records, in document order, depth first.
    void walk(VioParamNode good)
    {
        // The walk is iterative: a catalogue may nest its sub-records arbitrarily deep, and the
        // depth must not be bounded by the thread's stack.
        open_.clear();
        path_.clear();
        pathNames_ = 0;
        VioParamNode current = good;
        int64_t currentTax = kNoTax;
        while (true) {
            TRecordAttributes rec(current);
            // The record's own tax is read only when nothing is inherited.
            const int64_t tax = currentTax == kNoTax ? intAttribute(rec, "Tax", rec.tax, kNoTax) : currentTax;
            const char* name = textOf(rec.name);
            TSubRecords sub = subRecords(rec);
            if (sub.present) {
                // A record with a sub-record list (even an empty one) gives no row of its own.
                open_.push_back({sub.first, sub.name, tax, path_.size(), pathNames_});
                addName(path_, name);
                if (pathNames_ == 0)
                    goodNameEnd_ = path_.size();
                ++pathNames_;
            } else {
                writeRow(rec, tax);
            }
            // The next record: the next sub-record of the innermost open record; a record whose
            // sub-records are done is closed and its name leaves the path.
            while (!open_.empty() && !open_.back().next) {
                path_.resize(open_.back().pathLength);
                pathNames_ = open_.back().pathNames;
                open_.pop_back();
            }
            if (open_.empty())
                break;
            TOpenRecord& top = open_.back();
            current = top.next;
            currentTax = top.tax;
            top.next = nextNamed(top.next, top.subName);
        }
    }

private:
    // An open record: its next sub-record to visit, the tax it passes on, and the name path as it
    // was before its own name was added.
    struct TOpenRecord {
        VioParamNode next;
        const char* subName;
        int64_t tax;
        size_t pathLength;
        size_t pathNames;
    };

    void addName(std::string& text, std::string_view name) const
    {
        if (pathNames_ > 0)
            text += ' ';
        text += name;
    }

    // One leaf record's row: code, name, price, department, first barcode.
    void writeRow(TRecordAttributes& rec, int64_t tax)
    {
        // The row's name: the record's own, after the names along the path when there are any.
        std::string_view name = textOf(rec.name);
        if (pathNames_ > 0) {
            name_.assign(path_);
            addName(name_, name);
            name = name_;
        }
        rec.fullName = name;
        // Checks in this order: tax, then code.
        const int department = departmentOfTax(tax);
        if (department == 0)
            throw EioWith1C(strFormat("Неизвестное значение ставки налога: %lld (%s)", static_cast<long long>(tax),
                                      rec.label().c_str()));
        const int64_t code = intAttribute(rec, "Code", rec.code, 0);
        if (code < kMinGoodsCode || code > maxCode_)
            throw EioWith1C(strFormat("Недопустимый код товара: %lld (допустимый диапазон: %d - %d) (%s)",
                                      static_cast<long long>(code), kMinGoodsCode, maxCode_, rec.label().c_str()));
        const int64_t price = priceInHundredths(rec);
        // A name longer than the goods table holds is cut here, at a character boundary, so that
        // the table is given exactly what the register will store. Its characters are counted in
        // the pass that tells whether it needs quotes in its row.
        size_t characters = 0;
        bool quoted = TCsvRow::needsQuotes(name, kCsvSeparator, characters);
        const bool cut = nameSize_ > 0 && characters > nameSize_;
        if (cut) {
            name = shortName(name);
            quoted = TCsvRow::needsQuotes(name, kCsvSeparator);
            ++namesCut_;
        }
        uint32_t& rowOfCode = rowOfCode_[size_t(code)];
        if (rowOfCode != 0)
            refuseSameCode(code, rowName(rows_[rowOfCode - 1]), std::string(name));
        rowOfCode = uint32_t(rows_.size() + 1);
        bool digits = false;
        const std::string_view barcode = firstBarcode(textOf(rec.barCode), digits);
        // A row whose texts go in bare, as nearly all do, is put together in a buffer and appended
        // to the text at once.
        char row[256];
        constexpr size_t kNumbersAndSeparators = 2 * 20 + 1 + 6;
        if (name.size() + barcode.size() + kNumbersAndSeparators <= sizeof row && !quoted &&
            (digits || !TCsvRow::needsQuotes(barcode, kCsvSeparator))) {
            char* p = std::to_chars(row, row + 20, uint32_t(code)).ptr; // 1 .. 10000
            *p++ = kCsvSeparator;
            rows_.push_back({text_.size() + size_t(p - row), name.size(), code, cut});
            p = std::copy(name.begin(), name.end(), p);
            *p++ = kCsvSeparator;
            p = std::to_chars(p, p + 20, uint32_t(price)).ptr; // 0 .. 2^31 - 1
            *p++ = kCsvSeparator;
            *p++ = char('0' + department); // 1 to 6
            *p++ = kCsvSeparator;
            p = std::copy(barcode.begin(), barcode.end(), p);
            *p++ = '\r';
            *p++ = '\n';
            text_.append(row, size_t(p - row));
            return;
        }
        appendNumber(code);
        text_ += kCsvSeparator;
        const size_t nameAt = text_.size();
        TCsvRow::appendValue(text_, name, kCsvSeparator);
        rows_.push_back({nameAt, text_.size() - nameAt, code, cut});
        text_ += kCsvSeparator;
        appendNumber(price);
        text_ += kCsvSeparator;
        appendNumber(department);
        text_ += kCsvSeparator;
        TCsvRow::appendValue(text_, barcode, kCsvSeparator);
        text_ += kLineEnd;
    }

    static size_t utf8Length(std::string_view text)
    {
        size_t n = 0;
        for (char c : text)
            n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        return n;
    }

    // A name cut to nameSize_ characters. A characteristic's or a packing's row keeps the variant's
    // part of its name (what follows the good's own name: "104", "упаковка 6 шт") whole where it
    // fits beside at least one character of the good's name, and the good's part is cut instead;
    // otherwise, and for a plain good, the name is cut at its end.
    std::string_view shortName(std::string_view name)
    {
        if (pathNames_ > 0 && goodNameEnd_ <= name.size()) {
            const std::string_view variant = name.substr(goodNameEnd_); // " 104"
            const size_t variantChars = utf8Length(variant);
            if (variantChars + 1 < nameSize_) {
                std::string_view good = utf8Prefix(name.substr(0, goodNameEnd_), nameSize_ - variantChars);
                while (!good.empty() && good.back() == ' ')
                    good.remove_suffix(1);
                short_.assign(good);
                short_.append(variant);
                return short_;
            }
        }
        return utf8Prefix(name, nameSize_);
    }

    // Two goods of one code would be one record of the goods table, the later one's values over
    // the earlier one's.
    [[noreturn]] static void refuseSameCode(int64_t code, const std::string& earlier, const std::string& later)
    {
        throw EioWith1C(strFormat("Код товара %lld повторяется: у товаров «%s» и «%s»", static_cast<long long>(code),
                                  earlier.c_str(), later.c_str()));
    }

    // Goods whose names are the same once cut, one line each for every good after the first of
    // such a name; names that were the same in the catalogue already are not the cut's doing. The
    // names are compared as the goods text holds them (quoted or bare, which tells names apart
    // as well as the names themselves do), without a copy of any.
public:
    std::vector<std::string> sameNamesAfterCut()
    {
        std::vector<std::string> lines;
        if (namesCut_ == 0)
            return lines;
        std::unordered_map<std::string_view, std::vector<size_t>> withCutName;
        // A name can be the same as a cut one only when it is as long: the others are not looked up.
        std::vector<bool> cutLength;
        for (size_t r = 0; r < rows_.size(); ++r)
            if (rows_[r].cut) {
                withCutName.try_emplace(written(rows_[r]));
                if (rows_[r].nameSize >= cutLength.size())
                    cutLength.resize(rows_[r].nameSize + 1);
                cutLength[rows_[r].nameSize] = true;
            }
        for (size_t r = 0; r < rows_.size(); ++r)
            if (rows_[r].nameSize < cutLength.size() && cutLength[rows_[r].nameSize])
                if (auto found = withCutName.find(written(rows_[r])); found != withCutName.end())
                    found->second.push_back(r);
        // By name, and in each name the goods in the catalogue's order.
        std::vector<std::pair<std::string, const std::vector<size_t>*>> groups;
        for (const auto& [text, rows] : withCutName)
            if (rows.size() > 1)
                groups.emplace_back(rowName(rows_[rows.front()]), &rows);
        std::sort(groups.begin(), groups.end());
        for (const auto& [name, rows] : groups)
            for (size_t k = 1; k < rows->size(); ++k)
                lines.push_back(strFormat("Товар %lld: после укорочения название «%s» совпадает с названием "
                                          "товара %lld",
                                          static_cast<long long>(rows_[(*rows)[k]].code), name.c_str(),
                                          static_cast<long long>(rows_[rows->front()].code)));
        return lines;
    }

private:
    void appendNumber(int64_t value)
    {
        char buf[24];
        text_.append(buf, size_t(std::to_chars(buf, buf + sizeof buf, value).ptr - buf));
    }

    std::string& text_;
    const size_t nameSize_;
    const int maxCode_;
    int& namesCut_;
    std::vector<TOpenRecord> open_;
    // The names on the path, joined with single spaces; pathNames_ counts them (a name may be
    // empty, so the text alone does not tell whether there is one).
    std::string path_;
    size_t pathNames_ = 0;
    std::string name_;       // the row's name
    size_t goodNameEnd_ = 0; // where the good's own name ends in path_ (with pathNames_ > 0)
    std::string short_;      // a cut name of a variant
    // A row written: where its name stands in the text (as written there: bare, or quoted with its
    // quotation marks doubled), its code, and whether the name was cut.
    struct TRow {
        size_t nameAt;
        size_t nameSize;
        int64_t code;
        bool cut;
    };
    std::string_view written(const TRow& row) const { return std::string_view(text_).substr(row.nameAt, row.nameSize); }
    // The row's name itself.
    std::string rowName(const TRow& row) const
    {
        const std::string_view value = written(row);
        return value.empty() || value.front() != '"' ? std::string(value)
                                                     : TDBIO4CSV::newRowList(value, kCsvSeparator).Values.at(0);
    }
    std::vector<TRow> rows_;          // every row, in the order written
    std::vector<uint32_t> rowOfCode_; // by code: 1 + its row, 0 for none yet
};

} // namespace

std::string TioWith1C::makeDepartmentsCSV()
{
    static const char* const kHeader[] = {"Номер записи", "Имя отдела",     "Ставка",         "Разрядность",
                                          "СНО",          "Признак агента", "Печатать в чеке"};
    static const char* const kNames[] = {"1С: НЕ ОБЛАГ.", "1С: НДС 0%",      "1С: НДС 10%",
                                         "1С: НДС 18%",   "1С: НДС 10/110%", "1С: НДС 18/118%"};
    TStringLines lines;
    TCsvRow row;
    row.Separator = kCsvSeparator;
    row.Values.assign(std::begin(kHeader), std::end(kHeader));
    lines.push_back(row.Text());
    for (int k = 1; k <= 6; ++k) {
        // Department k gets the register's tax rate k - 1; the empty values clear those fields.
        row.Values = {std::to_string(k), kNames[k - 1], std::to_string(k - 1), "", "", "", "0"};
        lines.push_back(row.Text());
    }
    return joinLines(lines);
}

TGoodsCSV TioWith1C::makeGoodsCSV(const std::string& fileName, int nameSize, int maxCode)
{
    TCatalogueText catalogue(readInputFile(fileName), fileName);
    // Whatever else is wrong with the file, what the checks refuse is said first. The XML reader
    // reads a copy of the text, which is kept as it is for the place of an error.
    catalogue.check();
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed =
        doc.load_buffer(catalogue.data(), catalogue.size(), kCatalogueParseOptions, pugi::encoding_utf8);
    if (!parsed)
        catalogue.refuse(size_t(std::max<ptrdiff_t>(parsed.offset, 0)), xmlStatusText(parsed.status));
    if (!doc.document_element())
        catalogue.refuse(catalogue.size(), xmlStatusText(pugi::status_no_document_element));
    // Another program's XML, or this program's own backup file, is not taken for a catalogue
    // without goods: it would set up the departments from nothing.
    VioParamNode root = doc.document_element();
    const std::string_view rootName = root.name();
    if (rootName != "Catalog" && rootName != "Catalogue" && !firstNamed(root, "Goods"))
        throw EioWith1C(strFormat("Файл %s не является каталогом товаров 1С: корневой элемент <%s>, а ожидается "
                                  "<Catalog> со списком товаров <Goods>",
                                  fileName.c_str(), root.name()));
    maxCode = std::clamp(maxCode, 0, kMaxGoodsCode);
    TCsvRow header;
    header.Separator = kCsvSeparator;
    header.Values = {"Номер записи", "Название товара", "Цена товара", "Номер отдела", "Штрих-код"};
    TGoodsCSV result;
    std::string& text = result.Text;
    text = header.Text() + kLineEnd;
    // The goods text is about as long as the catalogue or shorter; reserving that much up front
    // spares the text its repeated growth (only the pages written are ever touched).
    text.reserve(catalogue.size());
    // The rows go straight into the text, in one walk of the document.
    if (VioParamNode goods = findChild(root, "Goods")) {
        TGoodsWriter writer(text, size_t(std::max(nameSize, 0)), maxCode, result.NamesCut);
        try {
            for (VioParamNode good = firstNamed(goods, "RecordGood"); good; good = nextNamed(good, "RecordGood"))
                writer.walk(good);
        } catch (const EioWith1C& e) {
            // The good is named by the message; the file is added, as the operator may hold several.
            throw EioWith1C(strFormat("%s, файл %s", e.what(), fileName.c_str()));
        }
        result.SameNames = writer.sameNamesAfterCut();
    }
    return result;
}

VioDocument TioWith1C::newSalesReports()
{
    auto doc = std::make_shared<pugi::xml_document>();
    VioParamNode declaration = doc->append_child(pugi::node_declaration);
    declaration.append_attribute("version").set_value("1.0");
    declaration.append_attribute("encoding").set_value("UTF-8");
    VioParamNode root = doc->append_child("SalesReports");
    setAttrInt(root, "FormatVersion", 1006);
    setAttrText(root, "xmlns", k1CExchangeNamespace);
    return doc;
}

void TioWith1C::addSalesReport(const VioDocument& document, TMemDataset& sales, TMemDataset& totals)
{
    if (sales.RecordCount() == 0)
        return;
    // The totals of the report are its last record (the one the load appended last).
    if (totals.RecordCount() == 0)
        throw EioWith1C("Журнал итогов отчёта пуст: отчёт о продажах не может быть сформирован");
    totals.Last();
    const int totalsTable = totals.Tag;
    const int salesTable = sales.Tag;
    TField& session = deviceField(totals, totalsTable, kTotalsSession);
    TField& opened = deviceField(totals, totalsTable, kTotalsOpened);
    TField& closed = deviceField(totals, totalsTable, kTotalsClosed);
    TField& payment0 = deviceField(totals, totalsTable, kTotalsPayment0);
    TField& payment1 = deviceField(totals, totalsTable, kTotalsPayment1);
    TField& sign = deviceField(sales, salesTable, kSalesSign);
    TField& code = deviceField(sales, salesTable, kSalesCode);
    TField& price = deviceField(sales, salesTable, kSalesPrice);
    TField& quantity = deviceField(sales, salesTable, kSalesQuantity);
    TField& amount = deviceField(sales, salesTable, kSalesAmount);

    VioParamNode report = docRoot(document).append_child("Report");
    setAttrInt(report, "SessionNumber", session.AsInteger());
    setAttrText(report, "DateOpen", unixTimeText(opened.AsInteger()));
    setAttrText(report, "DateClose", unixTimeText(closed.AsInteger()));

    VioParamNode goods = report.append_child("Goods");
    for (sales.First(); !sales.Eof(); sales.Next()) {
        // A new element: its attributes are appended without looking for existing ones.
        VioParamNode good = goods.append_child("RecordGood");
        good.append_attribute("Code").set_value(code.AsInteger());
        const std::string priceText = moneyText(price.AsInteger());
        good.append_attribute("Price").set_value(priceText.data(), priceText.size());
        // A return line (non-zero sign mark) is written with a negative quantity.
        int64_t q = quantity.AsInteger();
        const std::string quantity3 = quantityText(sign.AsInteger() != 0 ? -q : q);
        good.append_attribute("Quantity").set_value(quantity3.data(), quantity3.size());
        const std::string amountText = moneyText(amount.AsInteger());
        good.append_attribute("Amount").set_value(amountText.data(), amountText.size());
    }

    VioParamNode payments = report.append_child("Payments");
    VioParamNode cash = payments.append_child("RecordPayment");
    setAttrInt(cash, "PaymentType", 0);
    setAttrText(cash, "Amount", moneyText(payment0.AsInteger()));
    VioParamNode card = payments.append_child("RecordPayment");
    setAttrInt(card, "PaymentType", 1);
    setAttrText(card, "Amount", moneyText(payment1.AsInteger()));
}

int TioWith1C::goodsNameSize(TMemDataset& goods)
{
    const std::vector<TField*> visible = TDBIO4CSV::getVisibleFields(goods);
    if (visible.size() < 2 || visible[1]->DataType() != TFieldType::String)
        return kNoNameLimit;
    return visible[1]->Size() / 4;
}

std::string TioWith1C::namesCutText(const TGoodsCSV& goods, int nameSize)
{
    if (goods.NamesCut == 0)
        return std::string();
    return strFormat("Названий товаров укорочено до %d символов: %d", nameSize, goods.NamesCut);
}

} // namespace kelmo
