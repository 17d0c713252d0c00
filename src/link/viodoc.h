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

// Reads an XML file; raises EXmlError with the reader's message (file name, position) on failure.
VioDocument loadXmlFile(const std::string& fileName);
// Reads XML text held in memory.
VioDocument loadXmlText(std::string_view text);
// The document as compact XML text (no declaration unless the document holds one).
std::string documentText(const VioDocument& doc);

} // namespace kelmo
