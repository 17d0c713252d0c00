/*
 * Checks the text and number helpers by fixed examples. Conversions that lose nothing are run both
 * ways and compared with their input, while bad input must give the helper's own answer: a
 * question mark, false or EConvertError. The cases share no state and run in any order.
 */
#include "errors.h"
#include "strutil.h"
#include "textcodec.h"

#include <gtest/gtest.h>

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
