// What the register can store of a text, and text made fit for XML 1.0.
#include "textcodec.h"
#include "viodoc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmo {
namespace {

TEST(TextChecks, FirstCharacterTheRegisterCannotStore)
{
    struct Case {
        const char* title;
        std::string text;
        size_t offset; // npos: every character fits
        uint32_t codePoint;
    } cases[] = {
        {"AsciiAndCyrillic", "Чай «Липтон» № 5, ёжик Ґ", std::string::npos, 0},
        {"Emoji", "Чай ☕ и ☕", std::string("Чай ").size(), 0x2615},
        {"LatinLetterOutsideTheCodePage", "Crème brûlée", 2, 0xE8},
        {"Nul", std::string("a\0b", 3), 1, 0},
        {"MalformedSequence", "ok\xD0", 2, kReplacementCharacter},
        {"ByteTheCodePageLeavesEmpty", "\xC2\x98", 0, 0x98}, // U+0098: 0x98 has no character
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        uint32_t codePoint = 0;
        EXPECT_EQ(findNonCp1251(c.text, codePoint), c.offset);
        if (c.offset != std::string::npos) {
            EXPECT_EQ(codePoint, c.codePoint);
        }
    }
}

// Texts of the characters the register holds, the common ones and rarer ones: one long enough to
// run over several blocks of the checks, and shorter ones; and the places where a character starts
// in a text.
const std::string kStorable = "Молоко «Весёлый молочник» 2,5% — Ёлка № 7 і ї\xC2\xA0€ plain ASCII text: ЭЮЯ эюя";
const std::string kStorableTexts[] = {kStorable, "Ёлка «№ 2»", "ёж"};

std::vector<size_t> characterStarts(const std::string& text)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            starts.push_back(i);
    return starts;
}

TEST(TextChecks, EveryCharacterIsJudgedWhereverItStands)
{
    uint32_t codePoint = 0;
    for (size_t end : characterStarts(kStorable))
        ASSERT_EQ(findNonCp1251(std::string_view(kStorable).substr(0, end), codePoint), std::string::npos) << end;
    for (size_t start : characterStarts(kStorable))
        ASSERT_EQ(findNonCp1251(std::string_view(kStorable).substr(start), codePoint), std::string::npos) << start;

    struct Case {
        const char* title;
        std::string text;
        uint32_t codePoint;
    } cases[] = {
        {"Emoji", "☕", 0x2615},
        {"Nul", std::string(1, '\0'), 0},
        {"CyrillicOutsideTheCodePage", "Ѐ", 0x400},
        {"SmallCyrillicOutsideTheCodePage", "ѐ", 0x450},
        {"LoneLeadByte", "\xD0", kReplacementCharacter},
        {"StrayContinuationByte", "\x80", kReplacementCharacter},
        {"ByteTheCodePageLeavesEmpty", "\xC2\x98", 0x98},
        {"OverlongAscii", "\xC1\xBF", kReplacementCharacter},
    };
    for (const Case& c : cases) {
        for (const std::string& storable : kStorableTexts) {
            for (size_t at : characterStarts(storable)) {
                SCOPED_TRACE(std::string(c.title) + " at " + std::to_string(at) + " of " + storable);
                const std::string text = storable.substr(0, at) + c.text + storable.substr(at);
                codePoint = 1;
                ASSERT_EQ(findNonCp1251(text, codePoint), at);
                EXPECT_EQ(codePoint, c.codePoint);
            }
        }
    }
}

TEST(TextChecks, Utf8IsValidatedWhereverAFaultStands)
{
    const std::string text = kStorable + " 𝄞 ☕ ok";
    for (size_t end : characterStarts(text))
        ASSERT_TRUE(isValidUtf8(std::string_view(text).substr(0, end))) << end;
    EXPECT_FALSE(isValidUtf8(std::string_view(text).substr(0, text.size() - 4))) << "cut inside ☕";

    for (size_t start : characterStarts(text))
        ASSERT_TRUE(isValidUtf8(std::string_view(text).substr(start))) << start;

    const char* faults[] = {"\xD0", "\x80", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x84"};
    for (const char* fault : faults) {
        for (const std::string& valid : {text, std::string("Ёлка «№ 2»"), std::string("ёж")}) {
            for (size_t at : characterStarts(valid)) {
                const std::string bad = valid.substr(0, at) + fault + valid.substr(at);
                ASSERT_FALSE(isValidUtf8(bad)) << "fault " << testing::PrintToString(fault) << " at " << at;
            }
        }
    }
}

TEST(TextChecks, LengthAndPrefixCountCharactersNotBytes)
{
    const std::string text = "Молоко 2,5% «Домик в деревне»"; // 29 characters, Cyrillic two bytes each
    EXPECT_EQ(utf8Length(text), 29u);
    EXPECT_EQ(utf8Length(""), 0u);
    EXPECT_EQ(utf8Prefix(text, 6), "Молоко");
    EXPECT_EQ(utf8Prefix(text, 13), "Молоко 2,5% «");
    EXPECT_EQ(utf8Prefix(text, 29), text);
    EXPECT_EQ(utf8Prefix(text, 100), text);
    EXPECT_EQ(utf8Prefix(text, 0), "");
    // Every cut of a long text stops on a character boundary and keeps exactly that many.
    const std::string longText = text + " ☕ " + text;
    for (size_t n = 0; n <= utf8Length(longText); ++n) {
        const std::string_view head = utf8Prefix(longText, n);
        EXPECT_EQ(utf8Length(head), n);
        EXPECT_TRUE(isValidUtf8(head)) << "cut inside a character at " << n;
    }
}

// A script's way back: XML read as usual, then "\\" and "\xHH" replaced left to right.
std::string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out += char(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

TEST(TextChecks, ControlCharactersEscapeIntoWellFormedXmlAndBackLosslessly)
{
    EXPECT_EQ(escapeXmlControls("a\x1F"
                                "b"),
              "a\\x1Fb");
    EXPECT_EQ(escapeXmlControls("C:\\x1F"), "C:\\\\x1F") << "a backslash in the value stays apart from an escape";
    EXPECT_EQ(escapeXmlControls("tab\tlf\ncr\r"), "tab\tlf\ncr\r") << "XML allows these three";
    EXPECT_EQ(escapeXmlControls("Товар"), "Товар");

    // Every byte value in one text value: the document pugixml writes holds no character, and no
    // character reference, that XML 1.0 forbids, and the value comes back whole. (CR is left out:
    // a reader takes a raw CR for a line end, so the tool writes it as a reference.)
    std::string all;
    for (int c = 1; c < 256; ++c)
        if (c != '\r')
            all += char(c);
    all += '\\';
    VioDocument doc = newVioDocument();
    VioParamNode value = docRoot(doc).append_child("STRValue");
    value.append_child(pugi::node_pcdata).set_value(escapeXmlControls(all).c_str());
    const std::string xml = documentText(doc);
    for (char ch : xml) {
        const auto c = static_cast<unsigned char>(ch);
        EXPECT_TRUE(c >= 0x20 || c == '\t' || c == '\n' || c == '\r') << "raw control character " << int(c);
    }
    for (size_t pos = 0; (pos = xml.find("&#", pos)) != std::string::npos; ++pos) {
        const bool hex = xml[pos + 2] == 'x';
        const long code = std::stol(xml.substr(pos + (hex ? 3 : 2)), nullptr, hex ? 16 : 10);
        EXPECT_TRUE(code >= 0x20 || code == 9 || code == 10 || code == 13) << "reference to " << code;
    }
    EXPECT_EQ(unescape(docRoot(loadXmlText(xml)).child("STRValue").text().get()), all);
}

} // namespace
} // namespace kelmo
