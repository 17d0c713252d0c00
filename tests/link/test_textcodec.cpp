#include "errors.h"
#include "strutil.h"
#include "textcodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kelmo;

TEST(TextCodec, Cp1251RoundTripAndUnrepresentable)
{
    const std::string text = "Ёлка Съешь ещё этих мягких булок №5 «€»";
    std::string bytes = utf8ToCp1251(text);
    EXPECT_EQ(bytes.size(), 39u);                          // one byte per character
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xA8); // Ё
    EXPECT_EQ(cp1251ToUtf8(bytes), text);
    // Replacement goes by character, not byte: each ideograph takes three UTF-8 bytes but gives
    // one question mark.
    EXPECT_EQ(utf8ToCp1251("日本 ok"), "?? ok");
    EXPECT_EQ(utf8ToCp1251(std::string("\xFF\xFE", 2)), "??"); // malformed UTF-8
}

TEST(TextCodec, Utf8Validity)
{
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"Привет", true},
        {"\xC0\xAF", false},        // overlong
        {"\xED\xA0\x80", false},    // surrogate
        {"\xD0", false},            // cut short
        {"\xCF\xF0\xE8", false},    // Windows-1251 text
        {"\xF0\x9F\x98\x80", true}, // four-byte sequence
    };
    for (const Case& c : cases)
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.bytes;
}

// The scan for a malformed byte or a stop, tried with what stands at every place of texts long
// enough for blocks of sixteen and sixty-four: a stray byte, a cut character, a stop byte, a stop
// character of three bytes; each after ASCII, two-byte letters, or a character that straddles the
// edge of a block. Every answer is the place the fault was put at.
TEST(TextCodec, ScanFindsTheFirstMalformedByteOrStopWhereverItStands)
{
    const std::vector<std::string> fillers = {"abcdefgh", "Привет, мир ", "a№ё€b"}; // 1-, 2-, 3-byte characters
    struct Fault {
        const char* title;
        std::string bytes;
        bool malformed;
    };
    const Fault faults[] = {
        {"stray continuation", "\xB0", true},
        {"lead without its continuation", "\xD0 ", true},
        {"three-byte lead cut short", "\xE2\x82", true},
        {"stop byte", "&", false},
        {"control", "\x01", false},
        {"non-character", "\xEF\xBF\xBE", false},
    };
    const Utf8Stops stops{"&!", true, true};
    for (const std::string& filler : fillers) {
        std::string text;
        while (text.size() < 160)
            text += filler;
        // Places at character starts only (a fault inside a character would be another fault).
        std::vector<size_t> places;
        for (size_t i = 0; i < text.size(); ++i)
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
                places.push_back(i);
        bool malformed = true;
        EXPECT_EQ(findUtf8Stop(text, 0, stops, malformed), std::string::npos) << filler;
        EXPECT_FALSE(malformed);
        EXPECT_EQ(firstMalformedUtf8(text), std::string::npos) << filler;
        for (const Fault& f : faults) {
            for (size_t at : places) {
                const std::string faulty = text.substr(0, at) + f.bytes + text.substr(at);
                EXPECT_EQ(findUtf8Stop(faulty, 0, stops, malformed), at) << f.title << " at " << at << " in " << filler;
                EXPECT_EQ(malformed, f.malformed) << f.title << " at " << at;
                EXPECT_EQ(firstMalformedUtf8(faulty), f.malformed ? at : std::string::npos) << f.title << " at " << at;
            }
            // And at the very end, where no block of sixteen reaches.
            const std::string atEnd = text + f.bytes;
            EXPECT_EQ(findUtf8Stop(atEnd, 0, stops, malformed), text.size()) << f.title << " at the end";
        }
        // A scan from a later place skips what stands before it.
        const std::string twice = text + "&" + text + "&";
        EXPECT_EQ(findUtf8Stop(twice, text.size() + 1, stops, malformed), twice.size() - 1) << filler;
    }
    // Without stops: TAB, LF, CR and every other ASCII byte pass; with controls they stop but those three.
    bool malformed = false;
    EXPECT_EQ(findUtf8Stop(std::string(70, '\t') + "\n\r\x1F", 0, Utf8Stops{"", true, false}, malformed), 72u);
    EXPECT_EQ(findUtf8Stop(std::string(70, 'x') + "\x1F&", 0, Utf8Stops{}, malformed), std::string::npos);
}

// How a text's non-ASCII bytes read as UTF-8: characters and stray bytes.
TEST(TextCodec, Utf8CensusCountsCharactersAndStrayBytes)
{
    EXPECT_EQ(utf8Census("abc").characters, 0u);
    const Utf8Census utf8 = utf8Census("Молоко \xB0 ok");
    EXPECT_EQ(utf8.characters, 6u);
    EXPECT_EQ(utf8.strayBytes, 1u);
    const Utf8Census cp1251 = utf8Census(utf8ToCp1251("Молоко «ПРОСТОКВАШИНО» — №5, Пётр"));
    EXPECT_GT(cp1251.strayBytes, 10 * cp1251.characters) << "Windows-1251 letters are stray bytes as UTF-8";
}

TEST(TextCodec, Base64)
{
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[size_t(i)] = uint8_t(i);
    // The lengths cover each remainder modulo 3, hence each padding: 248 = 3*82+2 ends in one '=',
    // 256 = 3*85+1 in two.
    for (size_t n : {0u, 1u, 2u, 3u, 248u, 256u}) {
        std::vector<uint8_t> part(all.begin(), all.begin() + long(n));
        EXPECT_EQ(base64Decode(base64Encode(part)), part) << n;
    }
    EXPECT_EQ(base64Encode(std::vector<uint8_t>{'M', 'a'}), "TWE=");
    // White space is skipped, missing padding is supplied.
    EXPECT_EQ(base64Decode(" TW\nE"), (std::vector<uint8_t>{'M', 'a'}));
    EXPECT_THROW(base64Decode("TW*="), EConvertError);
}

TEST(StrUtil, IntegerConversion)
{
    int64_t v = 0;
    EXPECT_TRUE(tryStrToInt("-12", v));
    EXPECT_EQ(v, -12);
    EXPECT_TRUE(tryStrToInt("9223372036854775807", v));
    // Parsing is strict: no spaces, no prefix, no trailing text. The last value is one above the
    // int64_t maximum.
    for (const char* bad : {"", "-", " 1", "1 ", "0x10", "12a", "9223372036854775808"})
        EXPECT_FALSE(tryStrToInt(bad, v)) << bad;
    EXPECT_THROW(strToInt("abc"), EConvertError);
    EXPECT_EQ(strFormat("VioReq0x%.2X", 0xFF01u), "VioReq0xFF01");
    EXPECT_EQ(strFormat("%.2X", 3u), "03");
}
