#include "viodoc.h"

#include "errors.h"
#include "fileio.h"
#include "strutil.h"
#include "textcodec.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <sstream>

namespace kelmo {

VioDocument newVioDocument(const char* rootName)
{
    auto doc = std::make_shared<pugi::xml_document>();
    doc->append_child(rootName);
    return doc;
}

VioParamNode docRoot(const VioDocument& doc)
{
    // A null document gives an empty node, on which pugixml lookups simply find nothing.
    return doc ? doc->document_element() : VioParamNode();
}

VioParamNode findChild(VioParamNode node, std::string_view name)
{
    // The match is case-sensitive and the first of several equal names wins. The type test matters
    // because white space between elements is kept as text nodes.
    for (VioParamNode child = node.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && name == child.name())
            return child;
    return VioParamNode();
}

VioParamNode ensureChild(VioParamNode node, std::string_view name)
{
    VioParamNode child = findChild(node, name);
    // The name is copied because pugixml needs a terminated string, which a string_view does not
    // promise. On an empty parent the append yields an empty node again.
    if (!child)
        child = node.append_child(std::string(name).c_str());
    return child;
}

VioParamNode needChild(VioParamNode node, std::string_view name)
{
    VioParamNode child = findChild(node, name);
    if (!child)
        throw EXmlError(
            strFormat("Узел XML «%s» не найден в «%s»", std::string(name).c_str(), node ? node.name() : ""));
    return child;
}

std::string nodeText(VioParamNode node)
{
    // Only direct character data counts, joined in document order: 3<![CDATA[0]]> reads as "30",
    // while text inside nested elements is left out.
    std::string text;
    for (VioParamNode child = node.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            text += child.value();
    return text;
}

std::string readValue(VioParamNode node, std::string_view name)
{
    VioParamNode child = findChild(node, name);
    // A missing child and an empty one both read as "", so callers that must tell them apart need
    // findChild.
    return child ? nodeText(child) : std::string();
}

void writeValue(VioParamNode node, std::string_view name, std::string_view text)
{
    VioParamNode child = ensureChild(node, name);
    // Replace all character data by one text node.
    while (VioParamNode c = child.first_child())
        child.remove_child(c);
    // Empty text leaves the element in place without children. The loop above also removes nested
    // elements, not just text.
    if (!text.empty())
        child.append_child(pugi::node_pcdata).set_value(std::string(text).c_str());
}

void writeValue(VioParamNode node, std::string_view name, int64_t value)
{
    writeValue(node, name, std::to_string(value));
}

int64_t attrInt(VioParamNode node, const char* name, int64_t defaultValue)
{
    pugi::xml_attribute attr = node.attribute(name);
    int64_t value = 0;
    // Text that tryStrToInt rejects counts as missing. TVioLink::executeCode passes the current
    // time-out as the default, so a request without TimeoutA keeps it.
    if (attr && tryStrToInt(attr.value(), value))
        return value;
    return defaultValue;
}

void setAttrInt(VioParamNode node, const char* name, int64_t value)
{
    setAttrText(node, name, std::to_string(value));
}

void setAttrText(VioParamNode node, const char* name, std::string_view text)
{
    pugi::xml_attribute attr = node.attribute(name);
    // An existing attribute is reused, so setting dateTime again on a document run twice does not
    // duplicate it.
    if (!attr)
        attr = node.append_attribute(name);
    attr.set_value(std::string(text).c_str());
}

namespace {

// True when the XML declaration at the start of the text names Windows-1251, which the XML
// reader does not know itself.
bool declaresCp1251(std::string_view text)
{
    // Only the first 200 bytes are examined; a declaration that does not close within them, or
    // does not begin at byte 0, counts as not naming the code page.
    std::string head(text.substr(0, std::min<size_t>(text.size(), 200)));
    size_t end = head.find("?>");
    if (head.rfind("<?xml", 0) != 0 || end == std::string::npos)
        return false;
    std::string decl = head.substr(0, end);
    for (char& c : decl)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return decl.find("windows-1251") != std::string::npos || decl.find("cp1251") != std::string::npos;
}

} // namespace

const char* xmlStatusText(pugi::xml_parse_status status)
{
    switch (status) {
    case pugi::status_ok: return "ошибок нет";
    case pugi::status_file_not_found: return "файл не найден";
    case pugi::status_io_error: return "ошибка чтения файла";
    case pugi::status_out_of_memory: return "недостаточно памяти";
    case pugi::status_internal_error: return "внутренняя ошибка чтения XML";
    case pugi::status_unrecognized_tag: return "нераспознанный тег";
    case pugi::status_bad_pi: return "неверная инструкция обработки <?…?>";
    case pugi::status_bad_comment: return "неверный комментарий <!--…-->";
    case pugi::status_bad_cdata: return "неверный раздел CDATA";
    case pugi::status_bad_doctype: return "неверное объявление DOCTYPE";
    case pugi::status_bad_pcdata: return "неверный текст";
    case pugi::status_bad_start_element: return "неверный открывающий тег";
    case pugi::status_bad_attribute: return "неверный атрибут";
    case pugi::status_bad_end_element: return "неверный закрывающий тег";
    case pugi::status_end_element_mismatch: return "закрывающий тег не совпадает с открывающим (файл обрезан?)";
    case pugi::status_append_invalid_root:
    case pugi::status_no_document_element: return "нет корневого элемента";
    }
    return "неверная разметка XML";
}

XmlPlace xmlPlaceOf(std::string_view text, size_t offset)
{
    offset = std::min(offset, text.size());
    XmlPlace place;
    size_t lineStart = 0;
    for (size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++place.line;
            lineStart = i + 1;
        }
    }
    for (size_t i = lineStart; i < offset; ++i)
        place.column += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    return place;
}

std::string xmlErrorText(const pugi::xml_parse_result& result, std::string_view text)
{
    const XmlPlace at = xmlPlaceOf(text, size_t(std::max<ptrdiff_t>(result.offset, 0)));
    return strFormat("Ошибка XML в строке %d, столбец %d: %s", at.line, at.column, xmlStatusText(result.status));
}

bool isXmlCharacter(uint32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

size_t allowedXmlReference(std::string_view text, size_t amp, XmlCharacterReferences which)
{
    static constexpr std::string_view kNamed[] = {"&lt;", "&gt;", "&amp;", "&quot;", "&apos;"};
    const std::string_view rest = text.substr(amp);
    for (std::string_view name : kNamed)
        if (rest.substr(0, name.size()) == name)
            return name.size();
    if (rest.size() < 4 || rest[1] != '#')
        return 0;
    const bool hex = rest[2] == 'x';
    size_t i = hex ? 3 : 2;
    const size_t digits = i;
    uint32_t code = 0;
    for (; i < rest.size(); ++i) {
        const char c = rest[i];
        int d = c >= '0' && c <= '9' ? c - '0' : -1;
        if (hex && d < 0)
            d = c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0)
            break;
        if (code <= 0x10FFFF) // past it the value is refused anyway; no overflow
            code = code * (hex ? 16 : 10) + uint32_t(d);
    }
    if (i == digits || i >= rest.size() || rest[i] != ';' || code > 0x10FFFF ||
        (which == XmlCharacterReferences::Xml10 && !isXmlCharacter(code)))
        return 0;
    return i + 1;
}

VioDocument loadXmlFile(const std::string& fileName)
{
    errno = 0;
    FileHandle in = openFile(fileName, "rb");
    if (!in)
        throw EXmlError(strFormat("Не удаётся открыть файл «%s»: %s", fileName.c_str(),
                                  osErrorText(errno ? errno : ENOENT).c_str()));
    std::string text;
    char chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in.get())) > 0;)
        text.append(chunk, n);
    if (std::ferror(in.get()))
        throw EXmlError(strFormat("Не удаётся прочитать файл «%s»", fileName.c_str()));
    pugi::xml_encoding encoding = pugi::encoding_auto;
    if (declaresCp1251(text)) {
        text = cp1251ToUtf8(text);
        encoding = pugi::encoding_utf8;
    }
    // Read from a copy: the text stays as it was, so that an error's line and column are found in it.
    auto doc = std::make_shared<pugi::xml_document>();
    pugi::xml_parse_result result = doc->load_buffer(text.data(), text.size(), kXmlParseOptions, encoding);
    if (!result)
        throw EXmlError(xmlErrorText(result, text) + ", файл " + fileName);
    if (!doc->document_element())
        throw EXmlError(strFormat("Ошибка XML в файле «%s»: нет корневого элемента", fileName.c_str()));
    return doc;
}

VioDocument loadXmlText(std::string_view text)
{
    auto doc = std::make_shared<pugi::xml_document>();
    pugi::xml_parse_result result = doc->load_buffer(text.data(), text.size(), kXmlParseOptions, pugi::encoding_auto);
    if (!result)
        throw EXmlError(xmlErrorText(result, text));
    return doc;
}

std::string documentText(const VioDocument& doc)
{
    std::ostringstream out;
    // A null document gives an empty string.
    if (doc)
        doc->save(out, "", kXmlSaveOptions, pugi::encoding_utf8);
    return out.str();
}

} // namespace kelmo
