// Command documents: the small XML documents that carry one command's parameters and
// response values between the program's features and the link.
//
//   <VioCommand TimeoutA="5000" TimeoutC="5000">
//     <VioReq0x1F dateTime="..."><Password>30</Password><TablesID>3</TablesID>...</VioReq0x1F>
//     <VioRsp0x1F dateTime="..."><U08Value>..</U08Value>...</VioRsp0x1F>
//   </VioCommand>
//
// Parameters are child elements whose text is the value; the only attributes are the
// time-outs on the root and "dateTime" on request and response elements.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelmo {

using VioDocument = std::shared_ptr<pugi::xml_document>;
using VioParamNode = pugi::xml_node;

// Every XML document of the program is read with white space kept (text is never trimmed,
// white space between elements becomes text nodes) and written compact (no added line
// breaks or indentation).
inline constexpr unsigned kXmlParseOptions = pugi::parse_default | pugi::parse_ws_pcdata;
inline constexpr unsigned kXmlSaveOptions = pugi::format_raw | pugi::format_no_declaration;

// A new document with the given root element ("VioCommand" for commands).
VioDocument newVioDocument(const char* rootName = "VioCommand");
// The root element of a document (the first element child).
VioParamNode docRoot(const VioDocument& doc);

// Child element by exact name, or an empty node.
VioParamNode findChild(VioParamNode node, std::string_view name);
// Child element by name, appended when missing.
VioParamNode ensureChild(VioParamNode node, std::string_view name);
// Child element by name; raises EXmlError naming the missing child otherwise.
VioParamNode needChild(VioParamNode node, std::string_view name);

// The text of an element (all its character data, untrimmed).
std::string nodeText(VioParamNode node);
// A named value: the text of the child element of that name, empty when missing.
std::string readValue(VioParamNode node, std::string_view name);
// Writes a named value: replaces the text of the child of that name, or appends the child.
void writeValue(VioParamNode node, std::string_view name, std::string_view text);
void writeValue(VioParamNode node, std::string_view name, int64_t value);

// Integer attribute with a default for a missing or non-numeric one.
int64_t attrInt(VioParamNode node, const char* name, int64_t defaultValue);
void setAttrInt(VioParamNode node, const char* name, int64_t value);
void setAttrText(VioParamNode node, const char* name, std::string_view text);

// The XML reader's failure in Russian: "нет корневого элемента", "неверный атрибут"...
const char* xmlStatusText(pugi::xml_parse_status status);
// Where in text (the buffer the reader was given) its offset stands: the line and the column in
// characters, both from 1.
struct XmlPlace {
    int line = 1;
    int column = 1;
};
XmlPlace xmlPlaceOf(std::string_view text, size_t offset);
// "Ошибка XML в строке 4, столбец 12: неверный атрибут" for a failed read of text.
std::string xmlErrorText(const pugi::xml_parse_result& result, std::string_view text);

// Whether XML 1.0 allows the character in a document (TAB, LF, CR, and from the space on but the
// surrogates, U+FFFE and U+FFFF), as text or as a character reference.
bool isXmlCharacter(uint32_t codePoint);
// The character references a reader takes: those of characters XML 1.0 allows, or of any
// character (the XML writer gives a control character in an attribute as one, &#1;, and files
// the program wrote so are read back).
enum class XmlCharacterReferences {
    Xml10,
    Any
};
// The reference that begins at text[amp] (an '&'): one of the five predefined entities (&lt;
// &gt; &amp; &quot; &apos;) or a character reference (&#10;, &#x43B;) of a character `which`
// takes. Its length; 0 for anything else (another entity, a reference to a character not taken,
// an '&' that begins no reference).
size_t allowedXmlReference(std::string_view text, size_t amp,
                           XmlCharacterReferences which = XmlCharacterReferences::Xml10);

// Reads an XML file; raises EXmlError with the reader's message (file name, line and column) on
// failure.
VioDocument loadXmlFile(const std::string& fileName);
// Reads XML text held in memory.
VioDocument loadXmlText(std::string_view text);
// The document as compact XML text (no declaration unless the document holds one).
std::string documentText(const VioDocument& doc);

} // namespace kelmo
