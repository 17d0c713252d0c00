#include "kelmocli.h"

#include "cliconsole.h"
#include "clioptions.h"
#include "comport.h"
#include "dbio4csv.h"
#include "exportsaleto1c.h"
#include "inifile.h"
#include "iowith1c.h"
#include "portnames.h"
#include "strutil.h"
#include "tablesession.h"
#include "textcodec.h"
#include "viodumps.h"
#include "violink.h"
#include "viotable.h"
#include "viotrace.h"

#include <algorithm>
#include <cstdlib>
#include <istream>
#include <memory>
#include <ostream>

namespace kelmo {
namespace {

constexpr const char* kSettingsBaseName = "kelmo1fdb";
constexpr const char* kSaleLogCleared = "Журнал продаж очищен!";

// The byte trace goes to the console while a command line runs. The link hands it over with the
// password bytes and the check byte of such frames already shown as "**".
class TTraceSession {
public:
    TTraceSession(TCliConsole& console, bool on) : on_(on)
    {
        if (on_)
            TVioTrace::setSink(
                [&console](const std::string&, char dir, const std::string& bytes) { console.trace(dir, bytes); });
    }
    ~TTraceSession()
    {
        if (on_)
            TVioTrace::setSink(nullptr);
    }
    TTraceSession(const TTraceSession&) = delete;
    TTraceSession& operator=(const TTraceSession&) = delete;

private:
    bool on_;
};

// The port is open for the life of the session and closed whatever way the command ends.
class TPortSession {
public:
    explicit TPortSession(std::string port) : port_(std::move(port))
    {
        TVioPasIO::openPort(port_, TVioPasIO::kBaudRate);
    }
    ~TPortSession()
    {
        if (TVioPasIO::isOpen(port_))
            TVioPasIO::closePort(port_);
    }
    TPortSession(const TPortSession&) = delete;
    TPortSession& operator=(const TPortSession&) = delete;

private:
    std::string port_;
};

// The document with the text of every Password element replaced by "***", on one line: line
// breaks inside values are written as character references, and the other control characters,
// which XML 1.0 does not allow even as references, in the escaped form of escapeXmlControls
// ("\x1F"; a backslash as "\\"), so that the output is well-formed XML.
std::string maskedDocumentText(const VioDocument& doc)
{
    auto copy = std::make_shared<pugi::xml_document>();
    copy->reset(*doc);
    auto escape = [](auto item) {
        const std::string escaped = escapeXmlControls(item.value());
        if (escaped != item.value())
            item.set_value(escaped.c_str());
    };
    std::vector<pugi::xml_node> stack{copy->document_element()};
    while (!stack.empty()) {
        pugi::xml_node node = stack.back();
        stack.pop_back();
        if (!node)
            continue;
        for (pugi::xml_attribute attr = node.first_attribute(); attr; attr = attr.next_attribute())
            escape(attr);
        if (std::string_view(node.name()) == "Password") {
            while (node.first_child())
                node.remove_child(node.first_child());
            node.append_child(pugi::node_pcdata).set_value("***");
            continue;
        }
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            if (child.type() == pugi::node_element)
                stack.push_back(child);
            else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
                escape(child);
        }
    }
    std::string text = documentText(copy);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n')
            out += "&#10;";
        else if (c == '\r')
            out += "&#13;";
        else
            out += c;
    }
    return out;
}

// "д", "да", "y", "yes" in any letter case.
bool isYes(std::string answer)
{
    while (!answer.empty() &&
           (answer.back() == '\r' || answer.back() == '\n' || answer.back() == ' ' || answer.back() == '\t'))
        answer.pop_back();
    size_t first = answer.find_first_not_of(" \t");
    answer.erase(0, first == std::string::npos ? answer.size() : first);
    std::string lower;
    for (size_t i = 0; i < answer.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(answer[i]);
        // Upper-case Д (D0 94) and А (D0 90) in UTF-8 become д (D0 B4) and а (D0 B0).
        if (c == 0xD0 && i + 1 < answer.size() &&
            (static_cast<unsigned char>(answer[i + 1]) == 0x94 || static_cast<unsigned char>(answer[i + 1]) == 0x90)) {
            lower += char(0xD0);
            lower += char(static_cast<unsigned char>(answer[i + 1]) + 0x20);
            ++i;
            continue;
        }
        lower += (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c);
    }
    return lower == "д" || lower == "да" || lower == "y" || lower == "yes";
}

class TCliRunner {
public:
    TCliRunner(const TCliOptions& options, const TCliStreams& io, TCliConsole& console)
        : o_(options), io_(io), console_(console)
    {}

    int run();

private:
    void resolveSettings();
    TVioProgressEvent progress();
    void print(const std::string& line);

    int ports();
    int raw();
    int info();
    int tables();
    int exportTable();
    int importTable();
    int writeTemplate();
    int dump();
    int goodsImport();
    int salesExport();
    int clearSaleLogCommand();

    const TCliOptions& o_;
    const TCliStreams& io_;
    TCliConsole& console_;
    std::string port_;
    uint32_t password_ = TVioPasIO::kFactoryPassword;
    uint32_t dumpPassword_ = TKelmoSettings::kFactoryDumpPassword;
};

// Values not given on the command line come from the program's settings file, then from the
// factory defaults. A settings file that exists but cannot be read is an error; a system
// without a data folder simply has no settings.
void TCliRunner::resolveSettings()
{
    TKelmoSettings settings;
    bool needFile = (o_.needsPort() && !o_.port) || !o_.password || !o_.dumpPassword;
    if (needFile) {
        std::string path;
        bool haveFolder = true;
        try {
            path = TKelmoSettings::settingsPath(kSettingsBaseName);
        } catch (const EKelmoError&) {
            haveFolder = false; // no per-user data folder: nothing to read
        }
        if (haveFolder)
            settings = TKelmoSettings::load(path);
    }
    port_ = o_.port ? *o_.port : settings.portName;
    password_ = o_.password ? *o_.password : settings.password;
    dumpPassword_ = o_.dumpPassword ? *o_.dumpPassword : settings.dumpPassword;
    if (o_.needsPort() && port_.empty())
        throw ECliUsage("Не указан порт: укажите --port ИМЯ или выберите порт в программе");
}

TVioProgressEvent TCliRunner::progress()
{
    if (!console_.terminal() || o_.trace)
        return nullptr;
    return [this](const std::string& text) { console_.progress(text); };
}

void TCliRunner::print(const std::string& line)
{
    console_.finish();
    io_.out << line << '\n';
    io_.out.flush();
}

int TCliRunner::run()
{
    resolveSettings();
    TVioPasIO::setDefaultPassword(password_);
    switch (o_.command) {
    case TCliCommand::Ports: return ports();
    case TCliCommand::Template: return writeTemplate();
    case TCliCommand::GoodsImport: return goodsImport();
    case TCliCommand::ClearSaleLog: return clearSaleLogCommand();
    default: break;
    }
    TTraceSession trace(console_, o_.trace);
    TPortSession session(port_);
    switch (o_.command) {
    case TCliCommand::Raw: return raw();
    case TCliCommand::Info: return info();
    case TCliCommand::Tables: return tables();
    case TCliCommand::Export: return exportTable();
    case TCliCommand::Import: return importTable();
    case TCliCommand::Dump: return dump();
    case TCliCommand::SalesExport: return salesExport();
    default: return kCliExitFailure; // every command is handled above
    }
}

// The system's ports and, on POSIX, the extra names of KELMO1FDB_PORTS (pseudo-terminals,
// rfcomm devices), sorted ignoring letter case as the program's Port menu lists them.
int TCliRunner::ports()
{
    for (const std::string& name : choosablePortNames())
        io_.out << name << '\n';
    io_.out.flush();
    return kCliExitOk;
}

int TCliRunner::raw()
{
    VioDocument doc = newVioDocument();
    VioParamNode root = docRoot(doc);
    VioParamNode request = ensureChild(root, TVioLink::reqNodeName(o_.code));
    bool hasPassword =
        std::any_of(o_.params.begin(), o_.params.end(), [](const auto& p) { return p.first == "Password"; });
    if (!hasPassword)
        writeValue(request, "Password", int64_t(TVioPasIO::defaultPassword()));
    for (const auto& [name, value] : o_.params)
        writeValue(request, name, value);
    if (o_.timeoutA)
        setAttrInt(root, "TimeoutA", *o_.timeoutA);
    if (o_.timeoutC)
        setAttrInt(root, "TimeoutC", *o_.timeoutC);

    VioDocument result = TVioPasIO::execute(port_, 0, doc);
    print(maskedDocumentText(result));
    return kCliExitOk;
}

int TCliRunner::info()
{
    std::vector<std::string> lines;
    for (uint16_t code : {uint16_t(0xFC), uint16_t(0x11)}) {
        VioDocument doc = TVioPasIO::execute(port_, uint8_t(code));
        VioParamNode response = findChild(docRoot(doc), TVioLink::rspNodeName(code));
        for (VioParamNode value = response.first_child(); value; value = value.next_sibling())
            if (value.type() == pugi::node_element)
                lines.push_back(std::string(value.name()) + ": " + nodeText(value));
    }
    for (const std::string& line : lines)
        print(line);
    return kCliExitOk;
}

int TCliRunner::tables()
{
    std::vector<std::string> names;
    TVioTable::getTablesList(port_, names);
    std::vector<std::string> lines;
    for (size_t i = 0; i < names.size(); ++i) {
        TVioResponse info = TVioTable::getTablesInfo(port_, uint8_t(i + 1));
        lines.push_back(strFormat("%.2d\t%s\t%s\t%s", int(i + 1), names[i].c_str(), info.value("RecordsCount").c_str(),
                                  info.value("FieldsCount").c_str()));
    }
    for (const std::string& line : lines)
        print(line);
    return kCliExitOk;
}

int TCliRunner::exportTable()
{
    TableSession table(port_, o_.table);
    table.load(o_.range, progress());
    TDBIO4CSV::saveLinesToFile(table.exportLines(), o_.fileName);
    console_.finish();
    return kCliExitOk;
}

int TCliRunner::importTable()
{
    TStringLines lines;
    TDBIO4CSV::loadLinesFromFile(lines, o_.fileName);
    // Nothing is read: every value of the file is written, the empty ones included.
    TableSession table(port_, o_.table);
    table.load(kNoRecords, progress());
    table.importLines(lines);
    TableSession::Changes changes = table.pendingChanges();
    table.save(progress());
    print(strFormat("Таблица %.2d: изменено записей: %d, записано полей: %d", int(o_.table), changes.records,
                    changes.fields));
    return kCliExitOk;
}

int TCliRunner::writeTemplate()
{
    TDBIO4CSV::saveLinesToFile(TDBIO4CSV::goodsTemplateLines(';'), o_.fileName);
    return kCliExitOk;
}

int TCliRunner::dump()
{
    TVioDumps::readDumpToFile(port_, dumpPassword_, progress(), o_.fileName, o_.dumpKind);
    console_.finish();
    return kCliExitOk;
}

// Both tables are built and filled from the catalogue before anything is written, so a
// catalogue that does not fit the register (a goods code above the goods table's size) leaves
// the register as it was.
int TCliRunner::goodsImport()
{
    TStringLines departments = TDBIO4CSV::splitLines(TioWith1C::makeDepartmentsCSV());
    TStringLines goods = TDBIO4CSV::splitLines(TioWith1C::makeGoodsCSV(o_.fileName, TioWith1C::kNoNameLimit).Text);

    TTraceSession trace(console_, o_.trace);
    TPortSession session(port_);
    std::vector<std::unique_ptr<TableSession>> tables;
    for (auto [number, lines] : {std::pair<uint8_t, const TStringLines*>{3, &departments}, {4, &goods}}) {
        if (lines->size() <= 1)
            continue;
        auto table = std::make_unique<TableSession>(port_, number);
        table->load(kNoRecords, progress());
        table->importLines(*lines);
        tables.push_back(std::move(table));
    }
    for (auto& table : tables) {
        TableSession::Changes changes = table->pendingChanges();
        table->save(progress());
        print(strFormat("Таблица %.2d: изменено записей: %d, записано полей: %d", int(table->table()), changes.records,
                        changes.fields));
    }
    return kCliExitOk;
}

int TCliRunner::salesExport()
{
    TExportSaleTo1C job;
    job.run(port_, o_.fileName, [this](const std::string& log) { console_.showLog(log); });
    console_.finish();
    if (o_.clearSaleLog) {
        kelmo::clearSaleLog(port_);
        print(kSaleLogCleared);
    }
    return kCliExitOk;
}

int TCliRunner::clearSaleLogCommand()
{
    if (!o_.yes) {
        if (!io_.inIsTerminal) {
            console_.line("Журнал продаж не очищен: нет терминала для подтверждения (укажите --yes)");
            return kCliExitUsage;
        }
        console_.prompt("Очистить журнал продаж? [д/Н] ");
        std::string answer;
        std::getline(io_.in, answer);
        if (!isYes(answer)) {
            console_.line("Журнал продаж не очищен");
            return kCliExitFailure;
        }
    }
    TTraceSession trace(console_, o_.trace);
    TPortSession session(port_);
    kelmo::clearSaleLog(port_);
    print(kSaleLogCleared);
    return kCliExitOk;
}

} // namespace

int runCli(const std::vector<std::string>& args, const TCliStreams& io)
{
    TCliOptions options;
    try {
        options = TCliOptions::parse(args);
    } catch (const ECliUsage& e) {
        io.err << e.what() << '\n' << cliUsageText();
        return kCliExitUsage;
    }
    if (options.help) {
        io.out << cliUsageText();
        return kCliExitOk;
    }
    TCliConsole console(io.err, io.errIsTerminal, options.trace);
    // The boundary of the tool: every error ends the command line with its message.
    try {
        TCliRunner runner(options, io, console);
        return runner.run();
    } catch (const ECliUsage& e) {
        console.finish();
        io.err << e.what() << '\n' << cliUsageText();
        return kCliExitUsage;
    } catch (const std::exception& e) {
        console.finish();
        console.line(e.what());
        return kCliExitFailure;
    }
}

} // namespace kelmo
