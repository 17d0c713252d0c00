#include "viodoc.h"

#include "errors.h"
#include "strutil.h"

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
    return doc ? doc->document_element() : VioParamNode();
}

VioParamNode findChild(VioParamNode node, std::string_view name)
{
    for (VioParamNode child = node.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && name == child.name())
            return child;
    return VioParamNode();
}

VioParamNode ensureChild(VioParamNode node, std::string_view name)
{
    VioParamNode child = findChild(node, name);
    if (!child)
        child = node.append_child(std::string(name).c_str());
    return child;
}

VioParamNode needChild(VioParamNode node, std::string_view name)
{
    VioParamNode child = findChild(node, name);
    if (!child)
        throw EXmlError(strFormat("Узел XML «%s» не найден в «%s»", std::string(name).c_str(),
                                  node ? node.name() : ""));
    return child;
}

std::string nodeText(VioParamNode node)
{
    std::string text;
    for (VioParamNode child = node.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            text += child.value();
    return text;
}

std::string readValue(VioParamNode node, std::string_view name)
{
    VioParamNode child = findChild(node, name);
    return child ? nodeText(child) : std::string();
}

void writeValue(VioParamNode node, std::string_view name, std::string_view text)
{
    VioParamNode child = ensureChild(node, name);
    // Replace all character data by one text node.
    while (VioParamNode c = child.first_child())
        child.remove_child(c);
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
    if (!attr)
        attr = node.append_attribute(name);
    attr.set_value(std::string(text).c_str());
}

VioDocument loadXmlFile(const std::string& fileName)
{
    auto doc = std::make_shared<pugi::xml_document>();
    pugi::xml_parse_result result = doc->load_file(fileName.c_str(), kXmlParseOptions, pugi::encoding_auto);
    if (!result) {
        if (result.status == pugi::status_file_not_found || result.status == pugi::status_io_error)
            throw EXmlError(strFormat("Не удаётся открыть файл «%s»", fileName.c_str()));
        throw EXmlError(strFormat("Ошибка XML в файле «%s» (позиция %lld): %s", fileName.c_str(),
                                  static_cast<long long>(result.offset), result.description()));
    }
    if (!doc->document_element())
        throw EXmlError(strFormat("Ошибка XML в файле «%s»: нет корневого элемента", fileName.c_str()));
    return doc;
}

VioDocument loadXmlText(std::string_view text)
{
    auto doc = std::make_shared<pugi::xml_document>();
    pugi::xml_parse_result result = doc->load_buffer(text.data(), text.size(), kXmlParseOptions, pugi::encoding_auto);
    if (!result)
        throw EXmlError(strFormat("Ошибка XML (позиция %lld): %s", static_cast<long long>(result.offset),
                                  result.description()));
    return doc;
}

std::string documentText(const VioDocument& doc)
{
    std::ostringstream out;
    if (doc)
        doc->save(out, "", kXmlSaveOptions, pugi::encoding_utf8);
    return out.str();
}

} // namespace kelmo
