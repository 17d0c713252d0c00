// Text and byte conversions of the link: Windows-1251 on the wire, UTF-8 in the program,
// Base64 for dump chunks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelmo {

// UTF-8 text to Windows-1251 bytes. Characters the code page cannot hold become '?';
// malformed UTF-8 sequences become '?' as well.
std::string utf8ToCp1251(std::string_view utf8);

// Windows-1251 bytes to UTF-8 text (every byte has a character).
std::string cp1251ToUtf8(std::string_view bytes);

// The first character of UTF-8 text that the register cannot store: one Windows-1251 has no byte
// for, a malformed UTF-8 sequence (reported as kReplacementCharacter), or NUL (the register ends a
// text at its first zero byte). Answers its byte offset and code point; npos when every character fits.
size_t findNonCp1251(std::string_view utf8, uint32_t& codePoint);
// Characters in well-formed UTF-8 text: its length in Windows-1251 bytes, which is what the
// register counts. (In malformed text a stray continuation byte counts as no character; such text
// is refused by findNonCp1251 anyway.)
size_t utf8Length(std::string_view utf8);
// The text cut to at most maxChars characters, never inside a character.
std::string_view utf8Prefix(std::string_view utf8, size_t maxChars);

// Text made fit for XML 1.0, which allows no control character but TAB, LF and CR, not even as a
// character reference: every other character below 0x20 becomes "\xHH" (two upper-case hex
// digits) and a backslash becomes "\\". Undone by reading "\\" as a backslash and "\xHH" as
// the character HH.
std::string escapeXmlControls(std::string_view text);

// True when the bytes are well-formed UTF-8 throughout (plain ASCII included).
bool isValidUtf8(std::string_view bytes);
// Where well-formed UTF-8 ends: the offset of the first byte that begins no well-formed
// character (a stray continuation byte, a lead byte without its continuations, an overlong or
// surrogate form); npos for well-formed text.
size_t firstMalformedUtf8(std::string_view bytes);
// What a scan of UTF-8 text stops at (besides a byte that begins no well-formed character).
struct Utf8Stops {
    std::string_view ascii;     // these ASCII bytes (up to four are looked for sixteen bytes at a time)
    bool controls = false;      // the controls but TAB, LF and CR
    bool nonCharacters = false; // U+FFFE and U+FFFF
};
// The first place from `from` on (a character's start) that begins no well-formed UTF-8
// character (malformed set) or holds a stop; npos when there is none. One pass does both, sixteen
// bytes at a time where the text is ASCII and two-byte characters.
size_t findUtf8Stop(std::string_view text, size_t from, const Utf8Stops& stops, bool& malformed);
// How the non-ASCII bytes of a text read as UTF-8: the well-formed characters of two bytes or more,
// and the bytes that begin none (each counted once; reading goes on at the next byte).
struct Utf8Census {
    size_t characters = 0;
    size_t strayBytes = 0;
};
Utf8Census utf8Census(std::string_view bytes);
// Text that should be UTF-8: every malformed byte becomes U+FFFD.
std::string repairUtf8(std::string_view text);
// UTF-16 code units (little- or big-endian, no byte-order mark) to UTF-8; unpaired surrogates
// and an odd last byte become U+FFFD.
std::string utf16ToUtf8(std::string_view bytes, bool bigEndian);
#ifdef _WIN32
// Windows' wide characters (UTF-16, little-endian) to UTF-8, as utf16ToUtf8.
inline std::string utf8FromWide(std::wstring_view text)
{
    return utf16ToUtf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t)),
                       false);
}
#endif
// UTF-8 text with the capital letters that Windows-1251 holds (Latin and Cyrillic, Ё, Ґ and the
// other letters of the code page) made small, for comparing captions ignoring letter case.
std::string utf8FoldCase(std::string_view utf8);
// Appends one code point as UTF-8.
void appendUtf8(std::string& out, uint32_t codePoint);
inline constexpr uint32_t kReplacementCharacter = 0xFFFD;

// Standard Base64 with '=' padding, on one line.
std::string base64Encode(const uint8_t* data, size_t size);
inline std::string base64Encode(const std::vector<uint8_t>& data)
{
    return base64Encode(data.data(), data.size());
}

// Decodes standard Base64: characters at or below the space are skipped, missing trailing '='
// are supplied. Any other character outside the alphabet raises EConvertError.
std::vector<uint8_t> base64Decode(std::string_view text);

} // namespace kelmo
