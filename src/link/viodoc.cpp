/*
 * Builds, reads, edits and saves XML documents held by shared pointer, with pugixml doing the
 * parsing. Nodes are light handles into a document, so they stay usable only while some owner
 * keeps that document alive. Lookups, reads and writes all go through the same child search, and a
 * missing node travels as an empty handle instead of a null pointer. Files and memory text take
 * separate loading paths, and parse failures in both become EXmlError.
 */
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

VioDocument loadXmlFile(const std::string& fileName)
{
    // Cleared so that a stale error is not reported; if opening fails without setting errno, the
    // message falls back to ENOENT.
    errno = 0;
    FileHandle in = openFile(fileName, "rb");
    if (!in)
        throw EXmlError(strFormat("Не удаётся открыть файл «%s»: %s", fileName.c_str(),
                                  osErrorText(errno ? errno : ENOENT).c_str()));
    std::error_code sizeUnknown;
    const uintmax_t size = std::filesystem::file_size(utf8Path(fileName), sizeUnknown);
    if (sizeUnknown)
        throw EXmlError(
            strFormat("Не удаётся прочитать файл «%s»: %s", fileName.c_str(), osErrorText(sizeUnknown).c_str()));
    // The document owns the buffer it is parsed in: the file is held in memory once.
    auto allocate = pugi::get_memory_allocation_function();
    // The document later frees the buffer with pugixml's own deallocator, so it must come from the
    // matching allocator.
    auto deallocate = pugi::get_memory_deallocation_function();
    size_t length = size_t(size);
    // The extra byte keeps the request above zero for an empty file, so a null result means memory
    // ran out.
    char* buffer = static_cast<char*>(allocate(length + 1));
    if (!buffer)
        throw EXmlError(strFormat("Недостаточно памяти для чтения файла «%s»", fileName.c_str()));
    if (length && std::fread(buffer, 1, length, in.get()) != length) {
        deallocate(buffer);
        throw EXmlError(strFormat("Не удаётся прочитать файл «%s»", fileName.c_str()));
    }
    pugi::xml_encoding encoding = pugi::encoding_auto;
    if (declaresCp1251(std::string_view(buffer, length))) {
        std::string utf8 = cp1251ToUtf8(std::string_view(buffer, length));
        deallocate(buffer);
        length = utf8.size();
        buffer = static_cast<char*>(allocate(length + 1));
        if (!buffer)
            throw EXmlError(strFormat("Недостаточно памяти для чтения файла «%s»", fileName.c_str()));
        std::copy(utf8.begin(), utf8.end(), buffer);
        // The declaration still names Windows-1251 although the bytes are now UTF-8, so the
        // encoding is stated instead of detected.
        encoding = pugi::encoding_utf8;
    }
    auto doc = std::make_shared<pugi::xml_document>();
    // Ownership of the buffer passes to the document here, even when parsing fails, so the error
    // paths below must not free it.
    pugi::xml_parse_result result = doc->load_buffer_inplace_own(buffer, length, kXmlParseOptions, encoding);
    if (!result)
        throw EXmlError(strFormat("Ошибка XML в файле «%s» (позиция %lld): %s", fileName.c_str(),
                                  static_cast<long long>(result.offset), result.description()));
    if (!doc->document_element())
        throw EXmlError(strFormat("Ошибка XML в файле «%s»: нет корневого элемента", fileName.c_str()));
    return doc;
}

VioDocument loadXmlText(std::string_view text)
{
    auto doc = std::make_shared<pugi::xml_document>();
    // pugixml parses its own copy, so the caller's text may go away afterwards. Windows-1251 is
    // not converted on this path.
    pugi::xml_parse_result result = doc->load_buffer(text.data(), text.size(), kXmlParseOptions, pugi::encoding_auto);
    if (!result)
        throw EXmlError(
            strFormat("Ошибка XML (позиция %lld): %s", static_cast<long long>(result.offset), result.description()));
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
