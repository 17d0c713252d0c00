#include "csvrow.h"

#include "textcodec.h"

#include <algorithm>
#include <cstdint>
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

void TCsvRow::appendLine(std::string& line, const std::vector<std::string>& values, size_t count, char separator)
{
    renderLine(line, values, count, separator);
}

void TCsvRow::appendLine(std::string& line, const std::vector<std::string_view>& values, size_t count, char separator)
{
    renderLine(line, values, count, separator);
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

} // namespace kelmo
