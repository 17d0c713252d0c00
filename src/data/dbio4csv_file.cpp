#include "dbio4csv.h"

#include "fileio.h"
#include "inputfile.h"
#include "strutil.h"
#include "textcodec.h"

#include <cstring>

namespace kelmo {

namespace {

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

} // namespace kelmo
