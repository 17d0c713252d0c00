/*
 * Converts between UTF-8 and Windows-1251 by way of code points. ASCII passes unchanged, the main
 * Cyrillic block is reached by arithmetic and the bytes between them through kHigh, which is
 * searched in one direction and indexed in the other. Reading UTF-8 goes through decodeOne, whose
 * zero result callers must turn into a step of one byte, or their loops would not advance.
 */
#include "cp1251.h"

#include <array>
#include <cstdint>

namespace kelmo::sim {
namespace {

// Code points of the bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F in order.
constexpr std::array<uint16_t, 64> kHigh = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F, // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, // B8
};

char toByte(uint32_t cp)
{
    if (cp < 0x80)
        return char(cp);
    // U+0416 gives C0 + 6 = C6.
    if (cp >= 0x0410 && cp <= 0x044F)
        return char(0xC0 + (cp - 0x0410));
    // U+0401 stands at index 0x28, which gives byte A8.
    for (size_t i = 0; i < kHigh.size(); ++i)
        if (kHigh[i] == cp)
            return char(0x80 + i);
    return '?';
}

void appendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else {
        // Three bytes are enough: the code points passed in come from 16-bit values.
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Length of the UTF-8 sequence starting at s[i] and its code point; 0 when malformed.
size_t decodeOne(std::string_view s, size_t i, uint32_t& cp)
{
    const auto c = uint8_t(s[i]);
    // The lead byte's high bits give the length; a continuation byte in this place gives 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size())
        return 0;
    cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
        const auto t = uint8_t(s[i + k]);
        if ((t & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (t & 0x3F);
    }
    return len;
}

} // namespace

std::string toCp1251(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp = 0;
        const size_t len = decodeOne(utf8, i, cp);
        if (len == 0) {
            // One '?' for each byte that starts no whole sequence; decoding resumes at the next
            // byte.
            out += '?';
            ++i;
            continue;
        }
        out += toByte(cp);
        i += len;
    }
    return out;
}

std::string fromCp1251(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto c = uint8_t(ch);
        if (c < 0x80)
            out += ch;
        else if (c >= 0xC0)
            appendUtf8(out, 0x0410 + (c - 0xC0));
        else
            appendUtf8(out, kHigh[c - 0x80]);
    }
    return out;
}

std::string cutUtf8(std::string_view utf8, size_t chars)
{
    size_t i = 0;
    for (size_t n = 0; n < chars && i < utf8.size(); ++n) {
        uint32_t cp = 0;
        const size_t len = decodeOne(utf8, i, cp);
        // A malformed byte counts as one character, matching the single '?' toCp1251 makes of it.
        i += len == 0 ? 1 : len;
    }
    return std::string(utf8.substr(0, i));
}

} // namespace kelmo::sim
