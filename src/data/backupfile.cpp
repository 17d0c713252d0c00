#include "backupfile.h"

#include "errors.h"
#include "fileio.h"
#include "inputfile.h"
#include "strutil.h"
#include "textcodec.h"
#include "viodoc.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace kelmo {
namespace {

constexpr const char* kRootName = "KelmoBackup";

std::string quoted(const std::string& text)
{
    return "«" + text + "»";
}

// A value with control characters that XML 1.0 cannot hold (all but TAB, LF and CR) is written
// escaped ("\xHH", a backslash as "\\") and marked so; any other value is written as it is.
bool needsEscape(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return true;
    return false;
}

std::string unescapeControls(const std::string& text, bool& ok)
{
    std::string out;
    ok = true;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
            continue;
        }
        auto hex = [](char c) {
            return (c >= '0' && c <= '9')   ? c - '0'
                   : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                   : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                            : -1;
        };
        if (i + 3 < text.size() && text[i + 1] == 'x' && hex(text[i + 2]) >= 0 && hex(text[i + 3]) >= 0) {
            out += char(hex(text[i + 2]) * 16 + hex(text[i + 3]));
            i += 3;
            continue;
        }
        ok = false;
        return out;
    }
    return out;
}

class StringWriter : public pugi::xml_writer {
public:
    explicit StringWriter(std::string& out) : out_(out) {}
    void write(const void* data, size_t size) override
    {
        // A CR in a text would be read back as LF (XML line ends): it is written as a character
        // reference. pugixml writes CR raw only in text; attributes have it escaped already.
        const char* p = static_cast<const char*>(data);
        for (size_t i = 0; i < size; ++i) {
            if (p[i] == '\r')
                out_ += "&#13;";
            else
                out_ += p[i];
        }
    }

private:
    std::string& out_;
};

// Checks of one file, naming the element and its line.
class FileReader {
public:
    // Comments, and the white space an editor may leave inside an empty element.
    static bool ignorable(pugi::xml_node node)
    {
        if (node.type() == pugi::node_comment)
            return true;
        if (node.type() != pugi::node_pcdata)
            return false;
        for (const char* p = node.value(); *p; ++p)
            if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
                return false;
        return true;
    }

    FileReader(const std::string& text, std::string fileName) : text_(text), fileName_(std::move(fileName)) {}

    [[noreturn]] void fail(pugi::xml_node node, const std::string& where, const std::string& what) const
    {
        std::string message = "Файл " + quoted(fileName_) + " не является резервной копией ККТ";
        if (node && node.offset_debug() >= 0)
            message += strFormat(": строка %d", lineAt(size_t(node.offset_debug())));
        if (!where.empty())
            message += ": " + where;
        message += ": " + what;
        throw EKelmoError(message);
    }

    int lineAt(size_t offset) const
    {
        offset = std::min(offset, text_.size());
        return 1 + int(std::count(text_.begin(), text_.begin() + std::ptrdiff_t(offset), '\n'));
    }

    // A required integer attribute within [lo, hi].
    int64_t number(pugi::xml_node node, const char* name, int64_t lo, int64_t hi, const std::string& where) const
    {
        pugi::xml_attribute a = node.attribute(name);
        if (!a)
            fail(node, where, strFormat("нет атрибута %s", name));
        int64_t v = 0;
        if (!tryStrToInt(a.value(), v) || v < lo || v > hi)
            fail(node, where,
                 strFormat("атрибут %s=«%s»: ожидается целое число от %lld до %lld", name, a.value(), (long long)lo,
                           (long long)hi));
        return v;
    }

    std::string text(pugi::xml_node node, const char* name, const std::string& where) const
    {
        pugi::xml_attribute a = node.attribute(name);
        if (!a)
            fail(node, where, strFormat("нет атрибута %s", name));
        return a.value();
    }

    // Element children only, each named `name`; anything else but comments and white space is
    // refused.
    std::vector<pugi::xml_node> children(pugi::xml_node node, const char* name, const std::string& where) const
    {
        std::vector<pugi::xml_node> out;
        for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
            if (ignorable(c))
                continue;
            if (c.type() != pugi::node_element)
                fail(c, where, "текст вне элементов");
            if (std::strcmp(c.name(), name) != 0)
                fail(c, where, strFormat("неожиданный элемент <%s> (ожидается <%s>)", c.name(), name));
            out.push_back(c);
        }
        return out;
    }

private:
    const std::string& text_;
    std::string fileName_;
};

std::string tableWhere(int number)
{
    return strFormat("таблица %d", number);
}

// The file is a plain subset of XML: an optional declaration at its start, then one element with
// its attributes, elements and text; no DOCTYPE, comment, processing instruction or CDATA section,
// no entity but the five predefined ones and character references, nothing but white space
// before or after the root element. Whatever else a file holds would be taken differently by
// another reader (or not at all), so it is refused. Returns the offset of the first markup
// outside the subset and what it is; nothing for a file within it (the XML parser checks the rest).
struct MarkupFault {
    size_t offset = 0;
    std::string what;
};

bool isXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A register's name with a control character in it is written as a character reference (&#1;):
// the program's own files are read back as they were written.
constexpr XmlCharacterReferences kBackupReferences = XmlCharacterReferences::Any;

std::optional<MarkupFault> plainMarkupFault(const std::string& text)
{
    size_t pos = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        pos = 3;
    if (text.compare(pos, 5, "<?xml") == 0 && pos + 5 < text.size() &&
        (isXmlSpace(text[pos + 5]) || text[pos + 5] == '?')) {
        const size_t end = text.find("?>", pos);
        if (end == std::string::npos)
            return std::nullopt; // the parser names it
        pos = end + 2;
    }
    int depth = 0;
    bool rootSeen = false;
    while (pos < text.size()) {
        if (depth == 0) {
            // Outside the root: white space alone.
            if (isXmlSpace(text[pos])) {
                ++pos;
                continue;
            }
            if (rootSeen)
                return MarkupFault{pos, "текст или элемент после корневого элемента"};
            if (text[pos] != '<')
                return MarkupFault{pos, "текст перед корневым элементом"};
        } else {
            pos = text.find_first_of("<&", pos);
            if (pos == std::string::npos)
                break;
        }
        if (text[pos] == '&') {
            if (allowedXmlReference(text, pos, kBackupReferences) == 0) {
                const size_t end = text.find_first_of(";<\n", pos);
                const std::string name =
                    text.substr(pos, std::min<size_t>(end == std::string::npos ? 24 : end - pos + 1, 24));
                return MarkupFault{pos, "ссылка на сущность «" + name +
                                            "» (допустимы только &lt; &gt; &amp; &quot; &apos; и &#…;)"};
            }
            ++pos;
            continue;
        }
        // A tag.
        if (text.compare(pos, 4, "<!--") == 0)
            return MarkupFault{pos, "комментарий"};
        if (text.compare(pos, 9, "<![CDATA[") == 0)
            return MarkupFault{pos, "раздел CDATA"};
        if (text.compare(pos, 9, "<!DOCTYPE") == 0)
            return MarkupFault{pos, "объявление DOCTYPE"};
        if (text.compare(pos, 2, "<!") == 0)
            return MarkupFault{pos, "объявление <!…>"};
        if (text.compare(pos, 2, "<?") == 0)
            return MarkupFault{pos, "инструкция обработки <?…?>"};
        const bool closing = text.compare(pos, 2, "</") == 0;
        // The tag's end; '>' may stand inside an attribute's value.
        size_t i = pos + 1;
        char quote = 0;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (quote) {
                if (c == quote)
                    quote = 0;
                else if (c == '&' && allowedXmlReference(text, i, kBackupReferences) == 0)
                    return MarkupFault{i,
                                       "ссылка на сущность в атрибуте (допустимы только &lt; &gt; &amp; &quot; &apos; "
                                       "и &#…;)"};
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        if (i >= text.size())
            return std::nullopt; // a cut tag: the parser names it
        const bool empty = !closing && text[i - 1] == '/';
        if (closing)
            --depth;
        else if (!empty)
            ++depth;
        if (depth < 0)
            return std::nullopt; // the parser names it
        rootSeen = true;
        pos = i + 1;
    }
    return std::nullopt;
}

} // namespace

std::string backupFileText(const RegisterBackup& backup)
{
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = doc.append_child(kRootName);
    root.append_attribute("format") = RegisterBackup::kFormat;
    root.append_attribute("created") = backup.created.c_str();
    root.append_attribute("program") = backup.programVersion.c_str();

    const RegisterIdentity& id = backup.identity;
    pugi::xml_node reg = root.append_child("Register");
    reg.append_attribute("type") = id.deviceType;
    reg.append_attribute("subType") = id.deviceSubType;
    reg.append_attribute("model") = id.deviceModel;
    reg.append_attribute("name") = id.deviceName.c_str();
    reg.append_attribute("serial") = std::to_string(id.serialNumber).c_str();

    for (const BackupTable& t : backup.tables) {
        pugi::xml_node table = root.append_child("Table");
        table.append_attribute("number") = t.number;
        table.append_attribute("name") = t.name.c_str();
        table.append_attribute("records") = unsigned(t.records.size());
        pugi::xml_node fields = table.append_child("Fields");
        for (const BackupField& f : t.fields) {
            pugi::xml_node field = fields.append_child("Field");
            field.append_attribute("number") = f.number;
            field.append_attribute("name") = f.name.c_str();
            field.append_attribute("type") = f.isString ? "string" : "number";
            field.append_attribute("size") = f.size;
            if (!f.isString) {
                field.append_attribute("min") = std::to_string(f.min).c_str();
                field.append_attribute("max") = std::to_string(f.max).c_str();
            }
        }
        pugi::xml_node records = table.append_child("Records");
        for (size_t r = 0; r < t.records.size(); ++r) {
            pugi::xml_node record = records.append_child("Record");
            record.append_attribute("number") = unsigned(r + 1);
            const std::vector<std::string>& values = t.records[r];
            for (size_t f = 0; f < values.size(); ++f) {
                pugi::xml_node value = record.append_child("Value");
                value.append_attribute("field") = unsigned(f + 1);
                if (needsEscape(values[f])) {
                    value.append_attribute("escaped") = 1;
                    value.text().set(escapeXmlControls(values[f]).c_str());
                } else if (!values[f].empty()) {
                    value.text().set(values[f].c_str());
                }
            }
        }
    }
    std::string out;
    StringWriter writer(out);
    doc.save(writer, "  ", pugi::format_indent, pugi::encoding_utf8);
    return out;
}

void saveBackupFile(const RegisterBackup& backup, const std::string& fileName)
{
    // The cashiers' passwords are in it: readable by its owner alone.
    SafeFileWriter::writeFile(fileName, backupFileText(backup), SafeFileWriter::Options{0600, false});
}

RegisterBackup loadBackupFile(const std::string& fileName)
{
    return parseBackupFile(readInputFile(fileName), fileName);
}

namespace {

// The file's document, its markup and root checked (the root's format known).
pugi::xml_node backupRoot(const std::string& text, const std::string& fileName, const FileReader& reader,
                          pugi::xml_document& doc)
{
    if (std::optional<MarkupFault> fault = plainMarkupFault(text))
        throw EKelmoError("Файл " + quoted(fileName) + " не является резервной копией ККТ: " +
                          strFormat("строка %d: ", reader.lineAt(fault->offset)) + fault->what +
                          " (файл резервной копии — простое подмножество XML)");
    pugi::xml_parse_result parsed = doc.load_buffer(
        text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
    if (!parsed)
        throw EKelmoError("Файл " + quoted(fileName) + " не является резервной копией ККТ: " +
                          strFormat("строка %d: %s", reader.lineAt(size_t(std::max<ptrdiff_t>(parsed.offset, 0))),
                                    xmlStatusText(parsed.status)));
    pugi::xml_node root = doc.document_element();
    if (std::strcmp(root.name(), kRootName) != 0)
        reader.fail(root, "", strFormat("корневой элемент <%s> (ожидается <%s>)", root.name(), kRootName));
    if (reader.number(root, "format", 0, std::numeric_limits<int>::max(), "") != RegisterBackup::kFormat)
        reader.fail(root, "", strFormat("неизвестная версия формата %s", root.attribute("format").value()));
    return root;
}

RegisterIdentity backupIdentity(const FileReader& reader, pugi::xml_node node)
{
    RegisterIdentity id;
    id.deviceType = int(reader.number(node, "type", 0, 255, "ККТ"));
    id.deviceSubType = int(reader.number(node, "subType", 0, 255, "ККТ"));
    id.deviceModel = int(reader.number(node, "model", 0, 255, "ККТ"));
    id.deviceName = reader.text(node, "name", "ККТ");
    id.serialNumber = uint32_t(reader.number(node, "serial", 0, 0xFFFFFFFFLL, "ККТ"));
    return id;
}

// A Value's text, its escapes undone (its encoding is checked by the caller, which knows its type).
std::string backupValueText(const FileReader& reader, pugi::xml_node valueNode, const std::string& where)
{
    for (pugi::xml_node c = valueNode.first_child(); c; c = c.next_sibling())
        if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata)
            reader.fail(c, where, "значение не является текстом");
    std::string value = valueNode.text().get();
    if (valueNode.attribute("escaped").as_bool()) {
        bool ok = true;
        value = unescapeControls(value, ok);
        if (!ok)
            reader.fail(valueNode, where, "неверная escape-последовательность (ожидается \\\\ или \\xHH)");
    }
    return value;
}

// The root's children as a backup and a template hold them: one Register first, then Tables
// ascending by number, each handed to `table` with its number and its place for messages.
template <class TableFn>
RegisterIdentity readBackupRoot(const FileReader& reader, pugi::xml_node root, TableFn&& table)
{
    RegisterIdentity identity;
    bool haveRegister = false;
    int lastTable = 0;
    for (pugi::xml_node node = root.first_child(); node; node = node.next_sibling()) {
        if (FileReader::ignorable(node))
            continue;
        if (node.type() != pugi::node_element)
            reader.fail(node, "", "текст вне элементов");
        const std::string name = node.name();
        if (name == "Register") {
            if (haveRegister || lastTable > 0)
                reader.fail(node, "", "элемент <Register> должен быть один и стоять перед таблицами");
            haveRegister = true;
            identity = backupIdentity(reader, node);
            continue;
        }
        if (name != "Table")
            reader.fail(node, "", strFormat("неожиданный элемент <%s>", name.c_str()));
        if (!haveRegister)
            reader.fail(node, "", "нет элемента <Register> перед таблицами");
        const int number = int(reader.number(node, "number", 1, 255, "таблица"));
        const std::string where = tableWhere(number);
        if (number <= lastTable)
            reader.fail(node, where, "таблицы должны идти по возрастанию номеров, каждая один раз");
        lastTable = number;
        table(node, number, where);
    }
    if (!haveRegister)
        reader.fail(root, "", "нет элемента <Register>");
    return identity;
}

RegisterTemplate parseTemplate(const FileReader& reader, pugi::xml_node root)
{
    RegisterTemplate t;
    t.identity = readBackupRoot(reader, root, [&](pugi::xml_node node, int table, const std::string& where) {
        for (pugi::xml_node part = node.first_child(); part; part = part.next_sibling()) {
            if (FileReader::ignorable(part))
                continue;
            if (part.type() == pugi::node_element && std::strcmp(part.name(), "Fields") == 0) {
                (void)reader.children(part, "Field", where); // the register's own structure is compared
                continue;
            }
            if (part.type() != pugi::node_element || std::strcmp(part.name(), "Records") != 0)
                reader.fail(part, where, "ожидаются элементы <Fields> и <Records>");
            int64_t lastRecord = 0;
            for (pugi::xml_node recordNode : reader.children(part, "Record", where)) {
                const int64_t record = reader.number(recordNode, "number", 1, 65535, where + ", запись");
                const std::string recordWhere = strFormat("%s, запись %lld", where.c_str(), (long long)record);
                if (record <= lastRecord)
                    reader.fail(recordNode, recordWhere, "записи должны идти по возрастанию номеров, каждая один раз");
                lastRecord = record;
                int64_t lastField = 0;
                for (pugi::xml_node valueNode : reader.children(recordNode, "Value", recordWhere)) {
                    const int64_t field = reader.number(valueNode, "field", 1, 255, recordWhere + ", поле");
                    const std::string valueWhere = strFormat("%s, поле %lld", recordWhere.c_str(), (long long)field);
                    if (field <= lastField)
                        reader.fail(valueNode, valueWhere, "поля должны идти по возрастанию номеров, каждое один раз");
                    lastField = field;
                    std::string value = backupValueText(reader, valueNode, valueWhere);
                    if (!isValidUtf8(value))
                        reader.fail(valueNode, valueWhere, "текст не в кодировке UTF-8");
                    t.values.push_back(RestoreTarget{table, int32_t(record), int(field), std::move(value)});
                }
            }
        }
    });
    return t;
}

} // namespace

BackupOrTemplate loadBackupOrTemplate(const std::string& fileName)
{
    return parseBackupOrTemplate(readInputFile(fileName), fileName);
}

BackupOrTemplate parseBackupOrTemplate(const std::string& text, const std::string& fileName)
{
    FileReader reader(text, fileName);
    pugi::xml_document doc;
    pugi::xml_node root = backupRoot(text, fileName, reader, doc);
    BackupOrTemplate out;
    if (root.attribute("template").as_bool())
        out.templ = parseTemplate(reader, root);
    else
        out.backup = parseBackupFile(text, fileName);
    return out;
}

RegisterBackup parseBackupFile(const std::string& text, const std::string& fileName)
{
    FileReader reader(text, fileName);
    pugi::xml_document doc;
    pugi::xml_node root = backupRoot(text, fileName, reader, doc);
    if (root.attribute("template").as_bool())
        reader.fail(root, "", "это шаблон (template=\"1\"), а не резервная копия: он годится только для check");

    RegisterBackup backup;
    backup.created = root.attribute("created").value();
    backup.programVersion = root.attribute("program").value();

    backup.identity = readBackupRoot(reader, root, [&](pugi::xml_node node, int number, const std::string& where) {
        BackupTable table;
        table.number = number;
        table.name = reader.text(node, "name", where);
        const int64_t recordCount = reader.number(node, "records", 0, 65535, where);

        std::vector<pugi::xml_node> parts;
        for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
            if (!FileReader::ignorable(c))
                parts.push_back(c);
        if (parts.size() != 2 || std::strcmp(parts[0].name(), "Fields") != 0 ||
            std::strcmp(parts[1].name(), "Records") != 0)
            reader.fail(node, where, "ожидаются элементы <Fields> и <Records>, по одному");

        for (pugi::xml_node fieldNode : reader.children(parts[0], "Field", where)) {
            BackupField f;
            f.number = int(reader.number(fieldNode, "number", 1, 255, where + ", поле"));
            const std::string fieldWhere = strFormat("%s, поле %d", where.c_str(), f.number);
            if (f.number != int(table.fields.size()) + 1)
                reader.fail(fieldNode, fieldWhere, strFormat("ожидается поле %d", int(table.fields.size()) + 1));
            f.name = reader.text(fieldNode, "name", fieldWhere);
            const std::string type = reader.text(fieldNode, "type", fieldWhere);
            if (type != "number" && type != "string")
                reader.fail(fieldNode, fieldWhere, "тип «" + type + "» (ожидается number или string)");
            f.isString = type == "string";
            f.size = int(reader.number(fieldNode, "size", 1, 255, fieldWhere));
            if (!f.isString) {
                if (f.size != 1 && f.size != 2 && f.size != 4)
                    reader.fail(fieldNode, fieldWhere, strFormat("размер числа %d (ожидается 1, 2 или 4)", f.size));
                f.min = reader.number(fieldNode, "min", std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<uint32_t>::max(), fieldWhere);
                f.max = reader.number(fieldNode, "max", std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<uint32_t>::max(), fieldWhere);
            }
            table.fields.push_back(std::move(f));
        }

        std::vector<pugi::xml_node> records = reader.children(parts[1], "Record", where);
        if (int64_t(records.size()) != recordCount)
            reader.fail(
                parts[1], where,
                strFormat("записей %d, а атрибут records говорит %lld", int(records.size()), (long long)recordCount));
        table.records.reserve(records.size());
        for (pugi::xml_node recordNode : records) {
            const int expected = int(table.records.size()) + 1;
            const int64_t number = reader.number(recordNode, "number", 1, 65535, where + ", запись");
            const std::string recordWhere = strFormat("%s, запись %lld", where.c_str(), (long long)number);
            if (number != expected)
                reader.fail(recordNode, recordWhere, strFormat("ожидается запись %d", expected));
            std::vector<pugi::xml_node> valueNodes = reader.children(recordNode, "Value", recordWhere);
            if (valueNodes.size() != table.fields.size())
                reader.fail(
                    recordNode, recordWhere,
                    strFormat("значений %d, а полей в таблице %d", int(valueNodes.size()), int(table.fields.size())));
            std::vector<std::string> values;
            values.reserve(valueNodes.size());
            for (pugi::xml_node valueNode : valueNodes) {
                const int field = int(values.size()) + 1;
                const std::string valueWhere = strFormat("%s, поле %d", recordWhere.c_str(), field);
                if (reader.number(valueNode, "field", 1, 255, valueWhere) != field)
                    reader.fail(valueNode, valueWhere, strFormat("атрибут field должен быть %d", field));
                std::string value = backupValueText(reader, valueNode, valueWhere);
                const BackupField& f = table.fields[size_t(field - 1)];
                if (!f.isString) {
                    int64_t v = 0;
                    if (!tryStrToInt(value, v) || v < std::numeric_limits<int32_t>::min() ||
                        v > std::numeric_limits<int32_t>::max())
                        reader.fail(valueNode, valueWhere,
                                    "значение «" + value + "» не является целым 32-битным числом");
                    value = std::to_string(v); // "+5" and "05" are the register's 5
                } else if (!isValidUtf8(value)) {
                    reader.fail(valueNode, valueWhere, "текст не в кодировке UTF-8");
                }
                values.push_back(std::move(value));
            }
            table.records.push_back(std::move(values));
        }
        backup.tables.push_back(std::move(table));
    });
    return backup;
}

} // namespace kelmo
