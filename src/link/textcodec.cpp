#include "textcodec.h"

#include "errors.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define KELMO_TEXT_BLOCKS 1
// GCC and Clang build a function for AVX2 beside the rest, used where the processor has it.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define KELMO_TEXT_BLOCKS_32 1
#endif
#endif

namespace kelmo {
namespace {

// Unicode code points of the Windows-1251 bytes 0x80..0xFF (0 where the code page has none).
constexpr std::array<uint16_t, 128> kCp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0000, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, 0x0410,
    0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D,
    0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A,
    0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444,
    0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F};

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is malformed.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp)
{
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t len;
    uint32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size())
        return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

int8_t base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return int8_t(c - 'A');
    if (c >= 'a' && c <= 'z')
        return int8_t(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return int8_t(c - '0' + 52);
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The Windows-1251 byte of each code point below 0x2200 that has one above 0x7F (0 for none); the
// code page has no character above U+2122.
const std::array<uint8_t, 0x2200>& cp1251Reverse()
{
    static const std::array<uint8_t, 0x2200> reverse = [] {
        std::array<uint8_t, 0x2200> r{};
        for (size_t i = 0; i < kCp1251High.size(); ++i)
            if (kCp1251High[i] != 0 && kCp1251High[i] < r.size())
                r[kCp1251High[i]] = uint8_t(0x80 + i);
        return r;
    }();
    return reverse;
}

} // namespace

namespace {

constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The length of the character at utf8[i] when the register can store it; 0 when it cannot, with
// its code point (kReplacementCharacter for a malformed sequence).
size_t storableCharLength(std::string_view utf8, size_t i, uint32_t& codePoint)
{
    const auto& reverse = cp1251Reverse();
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c != 0 && c < 0x80)
        return 1;
    uint32_t cp = 0;
    const size_t len = decodeUtf8(utf8, i, cp);
    if (len == 0) {
        codePoint = kReplacementCharacter;
        return 0;
    }
    if (cp == 0 || (cp >= 0x80 && (cp >= reverse.size() || reverse[cp] == 0))) {
        codePoint = cp;
        return 0;
    }
    return len;
}

#ifdef KELMO_TEXT_BLOCKS
// Whole names and files pass through the checks below. They look at sixteen bytes at a time,
// without a branch for each character: Russian text changes between ASCII and two-byte letters at
// every space, a change a processor cannot foresee. A block that holds anything rarer is left to
// the character-by-character rules.

__m128i bytesOf(unsigned char c)
{
    return _mm_set1_epi8(static_cast<char>(c));
}

// Bit k: byte k of v has the property.
unsigned maskOf(__m128i v)
{
    return unsigned(_mm_movemask_epi8(v));
}

// Sixteen bytes of a text, read without leaving it, and which of them a check judges (bit k for
// byte k). Below each judged byte stands the byte before it in the text, except below byte 0 of a
// block that starts at `from`: the block before ended there.
struct TBlock {
    __m128i bytes;
    unsigned judged;
};

// The block of the text from `from` on: its next sixteen bytes; when fewer remain, the text's last
// sixteen, of which the ones from `from` on are judged; a text shorter than that (from 0) as its
// first eight and last eight bytes. False for a text of fewer than eight bytes.
bool loadBlock(std::string_view text, size_t from, TBlock& block)
{
    const size_t n = text.size();
    const char* p = text.data();
    if (n - from >= 16) {
        block = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from)), 0xFFFF};
    } else if (n >= 16) {
        block = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)),
                 (0xFFFFu << (16 - (n - from))) & 0xFFFF};
    } else if (n >= 8) {
        // Bytes 0..7 in the low half, n-8..n-1 in the high one, where byte 8 of the text stands at
        // 24 - n with byte 7 below it.
        const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        const __m128i high = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8));
        block = {_mm_unpacklo_epi64(low, high), 0x00FFu | ((0xFFFFu << (24 - n)) & 0xFF00)};
    } else {
        return false;
    }
    return true;
}

// Continuation bytes 80..BF (below C0 as signed bytes).
unsigned continuationBytes(__m128i v)
{
    return maskOf(_mm_cmplt_epi8(v, bytesOf(0xC0)));
}

// Whether the judged bytes are only characters of the code page most texts are made of: ASCII but
// NUL, the basic Cyrillic letters (D0 90..D0 BF, D1 80..D1 8F), Ё and ё (D0 81, D1 91), « and »
// (C2 AB, C2 BB). `leads` carries a lead byte ending a block into the next one of sixteen judged
// bytes, and out of this one: bit 0 for D0, 1 for D1, 2 for C2.
bool commonCp1251Block(const TBlock& block, unsigned& leads)
{
    const __m128i v = block.bytes;
    const unsigned j = block.judged;
    const unsigned high = maskOf(v) & j;
    const unsigned zero = maskOf(_mm_cmpeq_epi8(v, _mm_setzero_si128())) & j;
    const unsigned carried = j == 0xFFFF ? leads : 0;
    if (high == 0) {
        leads = 0;
        return carried == 0 && zero == 0;
    }
    const unsigned d0 = maskOf(_mm_cmpeq_epi8(v, bytesOf(0xD0)));
    const unsigned d1 = maskOf(_mm_cmpeq_epi8(v, bytesOf(0xD1)));
    const unsigned c2 = maskOf(_mm_cmpeq_epi8(v, bytesOf(0xC2)));
    const unsigned continuations = continuationBytes(v) & j;
    // Continuations from 90 on (above 8F as signed bytes), and the two of Ё and ё.
    const unsigned from90 = maskOf(_mm_cmpgt_epi8(v, bytesOf(0x8F)));
    const unsigned yo = maskOf(_mm_or_si128(_mm_cmpeq_epi8(v, bytesOf(0x81)), _mm_cmpeq_epi8(v, bytesOf(0x91))));
    const unsigned quotes = maskOf(_mm_or_si128(_mm_cmpeq_epi8(v, bytesOf(0xAB)), _mm_cmpeq_epi8(v, bytesOf(0xBB))));
    // The bytes right after each kind of lead byte.
    const unsigned afterD0 = ((d0 << 1) | (carried & 1)) & j;
    const unsigned afterD1 = ((d1 << 1) | ((carried >> 1) & 1)) & j;
    const unsigned afterC2 = ((c2 << 1) | ((carried >> 2) & 1)) & j;
    const unsigned allowed = (afterD0 & (from90 | yo)) | (afterD1 & (~from90 | yo)) | (afterC2 & quotes);
    const bool whole = zero == 0 && high == ((d0 | d1 | c2 | continuations) & j) &&
                       continuations == (afterD0 | afterD1 | afterC2) && (allowed & continuations) == continuations;
    leads = ((d0 & j) >> 15) | (((d1 & j) >> 15) << 1) | (((c2 & j) >> 15) << 2);
    return whole;
}
#endif

// Walks a text for the first character a check refuses. Sixteen bytes at a time while blockOk
// passes a block whole (`carry` takes a lead byte that ends one block into the next; 0 when none);
// a block it does not pass is walked character by character with charLength (the character's
// length, 0 when refused), from the character that began in the block before, to the block's end
// at least. Returns where charLength refused, npos when nothing was.
template <class BlockOk, class CharLength>
size_t firstRefused(std::string_view text, [[maybe_unused]] BlockOk blockOk, CharLength charLength)
{
    const size_t n = text.size();
    size_t i = 0;
#ifdef KELMO_TEXT_BLOCKS
    unsigned carry = 0;
    TBlock block;
    while (i < n && loadBlock(text, i, block)) {
        const unsigned carriedIn = carry; // a lead byte ending the block before
        // A lead byte may end a block of sixteen, not the text.
        if (blockOk(block, carry) && (carry == 0 || i + 16 < n)) {
            i += std::min<size_t>(16, n - i);
            continue;
        }
        size_t pos = i - (carriedIn != 0 ? 1 : 0);
        for (const size_t end = std::min(i + 16, n); pos < end;) {
            const size_t len = charLength(pos);
            if (len == 0)
                return pos;
            pos += len;
        }
        i = pos;
        carry = 0;
    }
#endif
    while (i < n) { // a text too short for a block
        const size_t len = charLength(i);
        if (len == 0)
            return i;
        i += len;
    }
    return std::string_view::npos;
}

} // namespace

size_t findNonCp1251(std::string_view utf8, uint32_t& codePoint)
{
#ifdef KELMO_TEXT_BLOCKS
    const auto blockOk = [](const TBlock& block, unsigned& carry) { return commonCp1251Block(block, carry); };
#else
    const int blockOk = 0;
#endif
    return firstRefused(utf8, blockOk, [&](size_t i) { return storableCharLength(utf8, i, codePoint); });
}

namespace {

// Of eight bytes of UTF-8 text, how many start a character: every byte but a continuation byte
// (10xxxxxx) does. Names and texts run to dozens of bytes, so they are counted a word at a time.
#ifdef KELMO_TEXT_BLOCKS
// The same of sixteen bytes.
size_t charStartsInBlock(const char* p)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned starts = ~maskOf(_mm_cmpeq_epi8(_mm_and_si128(v, bytesOf(0xC0)), bytesOf(0x80))) & 0xFFFF;
    // The bits counted in pairs, fours, eights, then the two eights added.
    starts -= (starts >> 1) & 0x5555;
    starts = (starts & 0x3333) + ((starts >> 2) & 0x3333);
    starts = (starts + (starts >> 4)) & 0x0F0F;
    return (starts + (starts >> 8)) & 0x1F;
}
#endif

int charStartsInWord(const char* p)
{
    uint64_t word;
    std::memcpy(&word, p, 8);
    const uint64_t continuation = word & ~(word << 1) & kHighBits;
    // One bit at the foot of each continuation byte, summed into the top byte by the multiply
    // (no processor instruction for counting bits is assumed).
    return 8 - int(((continuation >> 7) * kEveryByte) >> 56);
}

} // namespace

size_t utf8Length(std::string_view utf8)
{
    size_t count = 0, i = 0;
#ifdef KELMO_TEXT_BLOCKS
    for (; i + 16 <= utf8.size(); i += 16)
        count += charStartsInBlock(utf8.data() + i);
#endif
    for (; i + 8 <= utf8.size(); i += 8)
        count += size_t(charStartsInWord(utf8.data() + i));
    for (; i < utf8.size(); ++i)
        count += (static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80;
    return count;
}

std::string_view utf8Prefix(std::string_view utf8, size_t maxChars)
{
    size_t count = 0, i = 0;
    // Whole blocks and words while they cannot hold the start of character maxChars + 1.
#ifdef KELMO_TEXT_BLOCKS
    for (; i + 16 <= utf8.size() && count + 16 <= maxChars; i += 16)
        count += charStartsInBlock(utf8.data() + i);
#endif
    for (; i + 8 <= utf8.size() && count + 8 <= maxChars; i += 8)
        count += size_t(charStartsInWord(utf8.data() + i));
    for (; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80 && count++ == maxChars)
            return utf8.substr(0, i);
    }
    return utf8;
}

std::string escapeXmlControls(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string utf8ToCp1251(std::string_view utf8)
{
    const auto& reverse = cp1251Reverse();
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp = 0;
        size_t len = decodeUtf8(utf8, i, cp);
        if (len == 0) {
            out += '?';
            ++i;
            continue;
        }
        i += len;
        if (cp < 0x80)
            out += char(cp);
        else if (cp < reverse.size() && reverse[cp] != 0)
            out += char(reverse[cp]);
        else
            out += '?';
    }
    return out;
}

std::string cp1251ToUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            uint16_t cp = kCp1251High[c - 0x80];
            appendUtf8(out, cp != 0 ? cp : kReplacementCharacter);
        }
    }
    return out;
}

std::string utf8FoldCase(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp = 0;
        const size_t len = decodeUtf8(utf8, i, cp);
        if (len == 0) { // not UTF-8: the byte as it is
            out += utf8[i++];
            continue;
        }
        i += len;
        if (cp >= 'A' && cp <= 'Z')
            cp += 0x20;
        else if (cp >= 0x410 && cp <= 0x42F) // А..Я
            cp += 0x20;
        else if (cp >= 0x400 && cp <= 0x40F) // Ѐ..Џ: Ё, Ђ, Ѓ, Є, Ѕ, І, Ї, Ј, Љ, Њ, Ћ, Ќ, Ў, Џ
            cp += 0x50;
        else if (cp == 0x490) // Ґ
            cp = 0x491;
        appendUtf8(out, cp);
    }
    return out;
}

void appendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

#ifdef KELMO_TEXT_BLOCKS
namespace {

// The blocks of sixteen bytes that findUtf8Stop passes whole: ASCII and two-byte characters
// without a stop. Kept apart from the character-by-character rules, so that the loop over a whole
// file holds its comparands in registers.
class TStopBlocks {
public:
    explicit TStopBlocks(const Utf8Stops& stops)
        : count_(stops.ascii.size()), controls_(stops.controls), none_(count_ == 0 && !controls_)
    {
        // A missing stop repeats the first; without any, the comparison is masked off.
        for (size_t k = 0; k < 4; ++k)
            stop_[k] = bytesOf(count_ == 0 ? 0 : static_cast<unsigned char>(stops.ascii[k < count_ ? k : 0]));
        on_ = count_ > 0 ? bytesOf(0xFF) : _mm_setzero_si128();
    }

    // From block i on (i + 16 <= text.size()): the place of the first stop, when the blocks up to
    // it are passed whole; npos otherwise, with i at the first block that is not (or where fewer
    // than sixteen bytes remain) and lead 1 when the block before it ended with a lead byte.
    size_t scan(std::string_view text, size_t& i, unsigned& lead) const
    {
        const size_t n = text.size();
        const char* p = text.data();
        const __m128i controls = bytesOf(0x1F), tab = bytesOf('\t'), lf = bytesOf('\n'), cr = bytesOf('\r');
        const __m128i aboveC1 = bytesOf(0xC1), belowE0 = bytesOf(0xE0);
        for (; i + 16 <= n; i += 16) {
            // Without stops, runs of ASCII sixty-four bytes at a time (whole files pass here).
            if (none_ && lead == 0 && i + 64 <= n) {
                const __m128i any =
                    _mm_or_si128(_mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16))),
                                 _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48))));
                if (maskOf(any) == 0) {
                    i += 48;
                    continue;
                }
            }
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            __m128i found =
                _mm_and_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, stop_[0]), _mm_cmpeq_epi8(v, stop_[1])),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, stop_[2]), _mm_cmpeq_epi8(v, stop_[3]))),
                              on_);
            // TAB, LF and CR, frequent and never stops, are told apart only in a block that has a
            // control at all.
            if (controls_) {
                const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, controls), v); // 00..1F
                if (maskOf(low) != 0)
                    found = _mm_or_si128(found, _mm_andnot_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab),
                                                                                           _mm_cmpeq_epi8(v, lf)),
                                                                              _mm_cmpeq_epi8(v, cr)),
                                                                 low));
            }
            const unsigned stopAt = maskOf(found);
            const unsigned high = maskOf(v);
            if (high == 0) {
                if (lead != 0) // a lead byte without its continuation
                    return std::string_view::npos;
            } else {
                // Only ASCII and two-byte sequences (lead C2..DF, then a continuation); U+FFFE and
                // U+FFFF take three bytes.
                const unsigned leads = maskOf(_mm_and_si128(_mm_cmpgt_epi8(v, aboveC1), _mm_cmplt_epi8(v, belowE0)));
                const unsigned continuations = continuationBytes(v);
                if (high != (leads | continuations) || continuations != (((leads << 1) | lead) & 0xFFFF))
                    return std::string_view::npos;
                lead = leads >> 15;
            }
            if (stopAt != 0)
                return i + size_t(__builtin_ctz(stopAt));
        }
        return std::string_view::npos;
    }

private:
    __m128i stop_[4];
    __m128i on_;
    size_t count_;
    bool controls_;
    bool none_;
};

} // namespace
#endif

#ifdef KELMO_TEXT_BLOCKS_32
namespace {

// TStopBlocks::scan thirty-two bytes at a time, for a processor with AVX2: whole blocks of
// thirty-two that pass; npos at the first that does not (or where fewer than thirty-two bytes
// remain), which TStopBlocks::scan then takes sixteen at a time.
__attribute__((target("avx2"))) size_t scanStopBlocks32(std::string_view text, const Utf8Stops& stops, size_t& i,
                                                        unsigned& lead)
{
    const size_t n = text.size();
    const char* p = text.data();
    const size_t count = stops.ascii.size();
    __m256i stop[4];
    for (size_t k = 0; k < 4; ++k)
        stop[k] = _mm256_set1_epi8(count == 0 ? 0 : stops.ascii[k < count ? k : 0]);
    const __m256i on = count > 0 ? _mm256_set1_epi8(char(0xFF)) : _mm256_setzero_si256();
    const __m256i controls = _mm256_set1_epi8(0x1F), tab = _mm256_set1_epi8('\t'), lf = _mm256_set1_epi8('\n'),
                  cr = _mm256_set1_epi8('\r');
    const __m256i aboveC1 = _mm256_set1_epi8(char(0xC1)), belowE0 = _mm256_set1_epi8(char(0xE0)),
                  belowC0 = _mm256_set1_epi8(char(0xC0));
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        __m256i found = _mm256_and_si256(
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, stop[0]), _mm256_cmpeq_epi8(v, stop[1])),
                            _mm256_or_si256(_mm256_cmpeq_epi8(v, stop[2]), _mm256_cmpeq_epi8(v, stop[3]))),
            on);
        if (stops.controls) {
            const __m256i low = _mm256_cmpeq_epi8(_mm256_min_epu8(v, controls), v);
            if (_mm256_movemask_epi8(low) != 0)
                found = _mm256_or_si256(
                    found, _mm256_andnot_si256(
                               _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, tab), _mm256_cmpeq_epi8(v, lf)),
                                               _mm256_cmpeq_epi8(v, cr)),
                               low));
        }
        const auto stopAt = uint32_t(_mm256_movemask_epi8(found));
        const auto high = uint32_t(_mm256_movemask_epi8(v));
        if (high == 0) {
            if (lead != 0)
                return std::string_view::npos;
        } else {
            const auto leads = uint32_t(
                _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpgt_epi8(v, aboveC1), _mm256_cmpgt_epi8(belowE0, v))));
            const auto continuations = uint32_t(_mm256_movemask_epi8(_mm256_cmpgt_epi8(belowC0, v)));
            if (high != (leads | continuations) || continuations != ((leads << 1) | lead))
                return std::string_view::npos;
            lead = leads >> 31;
        }
        if (stopAt != 0)
            return i + size_t(__builtin_ctz(stopAt));
    }
    return std::string_view::npos;
}

} // namespace
#endif

bool isValidUtf8(std::string_view text)
{
    return firstMalformedUtf8(text) == std::string_view::npos;
}

size_t firstMalformedUtf8(std::string_view text)
{
    bool malformed = false;
    return findUtf8Stop(text, 0, Utf8Stops{}, malformed);
}

size_t findUtf8Stop(std::string_view text, size_t from, const Utf8Stops& stops, bool& malformed)
{
    malformed = false;
    const size_t n = text.size();
    const auto isStop = [&](unsigned char c) {
        return (stops.controls && c < 0x20 && c != '\t' && c != '\n' && c != '\r') ||
               stops.ascii.find(char(c)) != std::string_view::npos;
    };
    // Character by character from i to at least `end`; npos when it got there without a stop (i
    // then stands on a character's start).
    const auto walk = [&](size_t& i, size_t end) {
        while (i < n && i < end) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c < 0x80) {
                if (isStop(c))
                    return i;
                ++i;
                continue;
            }
            uint32_t cp = 0;
            const size_t len = decodeUtf8(text, i, cp);
            if (len == 0) {
                malformed = true;
                return i;
            }
            if (stops.nonCharacters && (cp == 0xFFFE || cp == 0xFFFF))
                return i;
            i += len;
        }
        return std::string_view::npos;
    };
    size_t i = from;
#ifdef KELMO_TEXT_BLOCKS
    // More than four ASCII stops are left to the walk.
    if (stops.ascii.size() <= 4) {
        const TStopBlocks blocks(stops);
#ifdef KELMO_TEXT_BLOCKS_32
        static const bool wide = __builtin_cpu_supports("avx2");
#endif
        unsigned lead = 0; // the block before ended with a lead byte, whose continuation begins this one
        while (i + 16 <= n) {
#ifdef KELMO_TEXT_BLOCKS_32
            if (wide)
                if (const size_t stop = scanStopBlocks32(text, stops, i, lead); stop != std::string_view::npos)
                    return stop;
#endif
            if (const size_t stop = blocks.scan(text, i, lead); stop != std::string_view::npos)
                return stop;
            if (i + 16 > n)
                break;
            // A block of anything else: character by character, from the character that began in
            // the block before.
            size_t at = i - lead;
            if (const size_t stop = walk(at, i + 16); stop != std::string_view::npos)
                return stop;
            i = at;
            lead = 0;
        }
        // The rest, from the character that began in the last block.
        i -= lead;
    }
#endif
    return walk(i, n);
}

Utf8Census utf8Census(std::string_view text)
{
    Utf8Census census;
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        // ASCII eight bytes at a time.
        if (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if ((word & kHighBits) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        uint32_t cp = 0;
        const size_t len = decodeUtf8(text, i, cp);
        if (len == 0) {
            ++census.strayBytes;
            ++i;
        } else {
            ++census.characters;
            i += len;
        }
    }
    return census;
}

std::string repairUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t len = decodeUtf8(text, i, cp);
        if (len == 0) {
            appendUtf8(out, kReplacementCharacter);
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string utf16ToUtf8(std::string_view bytes, bool bigEndian)
{
    auto unit = [&](size_t i) {
        auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
        return bigEndian ? uint32_t(b0 << 8 | b1) : uint32_t(b1 << 8 | b0);
    };
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        uint32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 < bytes.size()) {
                uint32_t low = unit(i + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                    i += 2;
                    continue;
                }
            }
            appendUtf8(out, kReplacementCharacter);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            appendUtf8(out, kReplacementCharacter);
        } else {
            appendUtf8(out, u);
        }
    }
    if (i < bytes.size())
        appendUtf8(out, kReplacementCharacter);
    return out;
}

std::string base64Encode(const uint8_t* data, size_t size)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (size - i == 1) {
        uint32_t v = uint32_t(data[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (size - i == 2) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::vector<uint8_t> base64Decode(std::string_view text)
{
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t acc = 0;
    int bits = 0;
    bool padding = false;
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c <= ' ')
            continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        int8_t v = base64Value(c);
        if (v < 0 || padding)
            throw EConvertError("Некорректные данные Base64");
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t((acc >> bits) & 0xFF));
        }
    }
    // A lone sixth of a byte cannot come from an encoder.
    if (bits >= 6)
        throw EConvertError("Некорректные данные Base64");
    return out;
}

} // namespace kelmo
