#include "clioptions.h"

#include "clicommands.h"
#include "strutil.h"
#include "viodumps.h"
#include "violink.h"

#include <algorithm>
#include <limits>
#include <set>
#include <sstream>

namespace kelmo {
namespace {

uint8_t parseTableNumber(const std::string& text)
{
    int64_t v = 0;
    // The range is checked on the 64-bit value; after the cast, 256 would pass for 0.
    if (!tryStrToInt(text, v) || v < 1 || v > 255)
        throw ECliUsage(strFormat("Неверный номер таблицы: «%s» (ожидается число от 1 до 255)", text.c_str()));
    return uint8_t(v);
}

// An element name the command document can hold: a letter or "_" first, then letters,
// digits, "_", "-" or ".".
bool isParameterName(const std::string& name)
{
    if (name.empty())
        return false;
    // Explicit ranges keep the test independent of the locale and refuse the bytes of non-ASCII
    // letters.
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(name[0]))
        return false;
    for (char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.')
            return false;
    return true;
}

} // namespace

uint16_t parseCommandCode(const std::string& text)
{
    std::string_view hex = text;
    // A bare "0x" keeps its prefix and is then refused at the "x", which is no hexadecimal digit.
    if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X'))
        hex.remove_prefix(2);
    uint32_t value = 0;
    bool ok = !hex.empty();
    for (char c : hex) {
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                         : -1;
        // Testing value before the multiplication keeps it from overflowing: at most 0xFFFF * 16 +
        // 15 = 0xFFFFF is reached. "1F" gives 1, then 1 * 16 + 15 = 31; "10000" leaves the loop as
        // 0x10000 and is refused below.
        if (d < 0 || value > 0xFFFF) {
            ok = false;
            break;
        }
        value = value * 16 + uint32_t(d);
    }
    if (!ok || value == 0 || value > 0xFFFF)
        throw ECliUsage(
            strFormat("Неверный код команды: «%s» (ожидается шестнадцатеричное число от 1 до FFFF)", text.c_str()));
    return uint16_t(value);
}

TRecordRange parseRecordRange(const std::string& text)
{
    size_t dash = text.find('-');
    int64_t first = 0, last = 0;
    if (dash == std::string::npos || dash == 0 || !tryStrToInt(text.substr(0, dash), first) ||
        !tryStrToInt(text.substr(dash + 1), last) || text[dash + 1] == '-' || text[dash + 1] == '+' || text[0] == '+' ||
        first < 1 || last > 2147483647 || first > last)
        throw ECliUsage(strFormat("Неверный диапазон записей: «%s» (ожидается ПЕРВАЯ-ПОСЛЕДНЯЯ, записи с 1, например "
                                  "1-100)",
                                  text.c_str()));
    return TRecordRange{int32_t(first), int32_t(last)};
}

std::vector<int> parseTableList(const std::string& text)
{
    // The set gives ascending order and drops repeats: "4,1,3-5" ends as 1, 3, 4, 5.
    std::set<int> tables;
    auto bad = [&text]() {
        return ECliUsage(
            strFormat("Неверный список таблиц: «%s» (ожидается, например, 1,3-5; номера от 1 до 255)", text.c_str()));
    };
    auto number = [&](const std::string& part) {
        int64_t v = 0;
        if (part.empty() || part[0] == '+' || part[0] == '-' || !tryStrToInt(part, v) || v < 1 || v > 255)
            throw bad();
        return int(v);
    };
    std::stringstream in(text);
    std::string item;
    // getline yields no empty item after a final comma, so "1," has to be refused here. An empty
    // item elsewhere, as in "1,,2", is refused by number().
    if (text.empty() || text.back() == ',')
        throw bad();
    while (std::getline(in, item, ',')) {
        const size_t dash = item.find('-');
        if (dash == std::string::npos) {
            tables.insert(number(item));
            continue;
        }
        // Both ends pass number(), so the loop below covers at most 255 tables.
        const int first = number(item.substr(0, dash));
        const int last = number(item.substr(dash + 1));
        if (first > last)
            throw bad();
        for (int n = first; n <= last; ++n)
            tables.insert(n);
    }
    return std::vector<int>(tables.begin(), tables.end());
}

std::string portFileName(const std::string& port)
{
    std::string name = port;
    // rfind with position 0 matches at the start of the name alone, so "/dev/" further inside is
    // left to the replacement below.
    if (name.rfind("/dev/", 0) == 0)
        name.erase(0, 5);
    else if (name.rfind("\\\\.\\", 0) == 0) // a Windows device path, \\.\COM10
        name.erase(0, 4);
    std::string out;
    for (char c : name) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_';
        if (keep)
            out += c;
        else if (out.empty() || out.back() != '_')
            out += '_';
    }
    // Underscores at the ends are removed even when the port's own name had them; a name made of
    // nothing else becomes empty and turns into "port" below.
    while (!out.empty() && out.front() == '_')
        out.erase(0, 1);
    while (!out.empty() && out.back() == '_')
        out.pop_back();
    // "." and ".." would name a folder.
    if (out.empty() || out.find_first_not_of('.') == std::string::npos)
        out = "port" + out;
    return out;
}

std::string nameFileName(const std::string& name)
{
    std::string out;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7F || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) ? '_' : c;
    }
    while (!out.empty() && (out.front() == ' ' || out.front() == '.'))
        out.erase(0, 1);
    while (!out.empty() && (out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out;
}

std::string expandFileName(const std::string& pattern, const TFileNameParts& parts)
{
    static const std::pair<std::string_view, int> marks[] = {
        {"{port}", 0}, {"{serial}", 1}, {"{name}", 2}, {"{date}", 3}};
    std::string out;
    for (size_t i = 0; i < pattern.size();) {
        bool replaced = false;
        for (const auto& [mark, which] : marks) {
            if (pattern.compare(i, mark.size(), mark) != 0)
                continue;
            switch (which) {
            case 0: out += portFileName(parts.port); break;
            case 1: out += parts.serial; break;
            case 2: {
                const std::string name = nameFileName(parts.name);
                out += name.empty() ? parts.serial : name;
                break;
            }
            default: out += parts.date; break;
            }
            i += mark.size();
            replaced = true;
            break;
        }
        if (!replaced)
            out += pattern[i++];
    }
    return out;
}

bool namesEachRegister(const std::string& pattern)
{
    return pattern.find("{port}") != std::string::npos || namesBySerial(pattern);
}

bool namesBySerial(const std::string& pattern)
{
    return pattern.find("{serial}") != std::string::npos || pattern.find("{name}") != std::string::npos;
}

const TCliCommandRow& TCliOptions::commandRow() const
{
    // Options left by --help or --version have no row, and the row of "ports" stands in for it.
    // The command table must keep a command of that name, as the result is dereferenced without a
    // test.
    static const TCliCommandRow& none = *findCliCommand("ports");
    return row ? *row : none;
}

bool TCliOptions::needsPort() const
{
    return commandRow().port != TCliPort::None;
}

bool TCliOptions::writesFile() const
{
    return commandRow().writesFile;
}

namespace {

// The command's arguments and options, by its row.
void parseCommand(TCliOptions& o, const std::vector<std::string>& positional,
                  const std::vector<std::pair<const TCliOptionRow*, std::string>>& commandOptions)
{
    const TCliCommandRow& command = *o.row;
    const bool anyCount = command.args.size() && std::prev(command.args.end())->kind == TCliArg::CommandParameters;
    const TCliArg lastKind = command.args.size() ? std::prev(command.args.end())->kind : TCliArg::File;
    const bool optionalLast = command.args.size() && lastKind == TCliArg::JournalAction;
    const bool actionLast = command.args.size() && lastKind == TCliArg::RegistersAction;
    const size_t fixed = command.args.size() - (anyCount || optionalLast || actionLast ? 1 : 0);
    if (positional.size() < fixed || (!anyCount && !actionLast && positional.size() > fixed + (optionalLast ? 1 : 0)))
        throw ECliUsage(strFormat("Неверное число аргументов команды %s", command.name));
    if (actionLast && positional.size() != fixed && positional.size() != fixed + 2)
        throw ECliUsage(strFormat("Неверное число аргументов команды %s: укажите set СЕРИЙНЫЙ_НОМЕР или remove "
                                  "СЕРИЙНЫЙ_НОМЕР",
                                  command.name));

    for (const auto& [option, value] : commandOptions) {
        if (std::none_of(command.options.begin(), command.options.end(),
                         [&](const char* name) { return std::string_view(name) == option->name; }))
            throw ECliUsage(strFormat("Параметр %s не применим к команде %s", option->name, command.name));
        option->apply(o, value);
    }

    size_t next = 0;
    for (const TCliArgRow& arg : command.args) {
        switch (arg.kind) {
        case TCliArg::TableNumber: o.table = parseTableNumber(positional[next++]); break;
        case TCliArg::File:
            o.fileName = positional[next++];
            if (o.fileName.empty())
                throw ECliUsage("Не указано имя файла");
            break;
        case TCliArg::DumpKind: {
            const std::string& kind = positional[next++];
            if (kind == "nvram")
                o.dumpKind = kDumpNvram;
            else if (kind == "fs")
                o.dumpKind = kDumpFileSystem;
            else
                throw ECliUsage(strFormat("Неверный вид дампа: «%s» (ожидается nvram или fs)", kind.c_str()));
            break;
        }
        case TCliArg::CommandCode: o.code = parseCommandCode(positional[next++]); break;
        case TCliArg::Serial: o.serialArg = parseSerialNumber(positional[next++]); break;
        case TCliArg::SecondFile:
            o.secondFile = positional[next++];
            if (o.secondFile.empty())
                throw ECliUsage("Не указано имя файла");
            break;
        case TCliArg::Folder:
            o.fileName = positional[next++];
            if (o.fileName.empty())
                throw ECliUsage("Не указана папка");
            break;
        case TCliArg::JobName:
            o.job = positional[next++];
            if (!isJobName(o.job))
                throw ECliUsage(strFormat("Неверное имя задания: «%s» (латинские буквы, цифры, «-» и «_», до 64 "
                                          "знаков)",
                                          o.job.c_str()));
            break;
        case TCliArg::RegistersAction:
            if (next < positional.size()) {
                o.registersAction = positional[next++];
                if (o.registersAction != "set" && o.registersAction != "remove")
                    throw ECliUsage(strFormat("Неверный аргумент команды %s: «%s» (ожидается set или remove)",
                                              command.name, o.registersAction.c_str()));
                o.serialArg = parseSerialNumber(positional[next++]);
            }
            if ((o.setName || o.setPlace) && o.registersAction != "set")
                throw ECliUsage("Параметры --name и --place применимы только к registers set");
            if (o.registersAction == "remove" && (!o.groups.empty() || o.port))
                throw ECliUsage("registers remove принимает только серийный номер");
            break;
        case TCliArg::JournalAction:
            if (next < positional.size()) {
                if (positional[next] != "verify")
                    throw ECliUsage(strFormat("Неверный аргумент команды %s: «%s» (ожидается verify)", command.name,
                                              positional[next].c_str()));
                o.verify = true;
                ++next;
            }
            if ((o.verifyHead || !o.verifyAgainst.empty()) && !o.verify)
                throw ECliUsage("Параметры --head и --against применимы только к journal verify");
            if (o.verifyHead && !o.verifyAgainst.empty())
                throw ECliUsage("Укажите либо --head, либо --against");
            break;
        case TCliArg::CommandParameters:
            for (; next < positional.size(); ++next) {
                const std::string& p = positional[next];
                size_t eq = p.find('=');
                std::string name = eq == std::string::npos ? p : p.substr(0, eq);
                if (eq == std::string::npos || !isParameterName(name))
                    throw ECliUsage(
                        strFormat("Неверный параметр команды: «%s» (ожидается ИМЯ=ЗНАЧЕНИЕ)", name.c_str()));
                // A value typed here goes to the register as typed or not at all.
                const std::string problem = TVioLink::requestParameterProblem(o.code, name, p.substr(eq + 1));
                if (!problem.empty())
                    throw ECliUsage(problem);
                o.params.push_back({name, p.substr(eq + 1)});
            }
            break;
        }
    }

    // The fleet's options: over the registers of the inventory, for a command that reaches one.
    if (o.all && !o.groups.empty() && o.needsPort())
        throw ECliUsage("Укажите либо --group, либо --all");
    if (o.fleet() && !o.ports.empty())
        throw ECliUsage("--group и --all выбирают ККТ по учёту, каждую через её порт: --port с ними не указывается");
    if (o.all && !o.needsPort())
        throw ECliUsage(strFormat("Параметр --all не применим к команде %s: она не работает с ККТ", command.name));
    if (!o.groups.empty() && !o.needsPort() && o.command != TCliCommand::Registers)
        throw ECliUsage(strFormat("Параметр --group не применим к команде %s: она не работает с ККТ", command.name));
    if ((o.parallel || o.maxFailures || !o.resultsFile.empty()) && !o.needsPort())
        throw ECliUsage(strFormat("Параметры --parallel, --max-failures и --results не применимы к команде %s: она "
                                  "не работает с ККТ",
                                  command.name));
    if (o.command == TCliCommand::GoodsImportFolder && (o.fleet() || o.ports.size() > 1))
        throw ECliUsage("goods-import-folder загружает папку в одну ККТ: укажите один --port");
    // Several registers at once: nobody can answer a question for each, and no two may write
    // one file.
    if (o.fleet() && o.needsPort()) {
        if (o.command == TCliCommand::ClearSaleLog && !o.yes)
            throw ECliUsage("Команда clear-sale-log на нескольких ККТ выполняется только с --yes: подтвердить "
                            "очистку с терминала можно для одной ККТ");
        if (o.writesFile() && !namesEachRegister(o.fileName))
            throw ECliUsage("На нескольких ККТ имя файла должно содержать {serial}, {name} или {port}, иначе все ККТ "
                            "запишут один файл");
    }
    if (o.ports.size() > 1 && o.needsPort()) {
        if (o.command == TCliCommand::ClearSaleLog && !o.yes)
            throw ECliUsage("Команда clear-sale-log на нескольких портах выполняется только с --yes: "
                            "подтвердить очистку с терминала можно для одного порта");
        if (o.writesFile() && !namesEachRegister(o.fileName))
            throw ECliUsage(strFormat("На нескольких портах имя файла должно содержать {port} или {serial}, "
                                      "иначе все ККТ запишут один файл (порты %s и %s)",
                                      o.ports[0].c_str(), o.ports[1].c_str()));
        // Names known now are checked now: two ports whose names give one file name ("a/kkt"
        // and "a_kkt") would write one file. Letter case is ignored: some file systems do.
        if (o.writesFile() && !namesBySerial(o.fileName))
            for (size_t i = 0; i < o.ports.size(); ++i)
                for (size_t j = i + 1; j < o.ports.size(); ++j) {
                    const std::string name = expandFileName(o.fileName, o.ports[i], std::string());
                    if (sameTextAscii(name, expandFileName(o.fileName, o.ports[j], std::string())))
                        throw ECliUsage(strFormat("Порты %s и %s дают одно имя файла «%s»: каждая ККТ должна "
                                                  "записать свой файл (добавьте в имя {serial})",
                                                  o.ports[i].c_str(), o.ports[j].c_str(), name.c_str()));
                }
    }
}

} // namespace

std::string parseSerialNumber(const std::string& text)
{
    int64_t v = 0;
    if (!tryStrToInt(text, v) || v < 0 || v > 0xFFFFFFFFLL || text.empty() || text[0] == '+' || text[0] == '-')
        throw ECliUsage(strFormat("Неверный серийный номер ККТ: «%s» (ожидается десятичное число от 0 до 4294967295)",
                                  text.c_str()));
    return std::to_string(v);
}

bool isJobName(const std::string& name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

TCliOptions TCliOptions::parse(const std::vector<std::string>& args)
{
    TCliOptions o;
    std::vector<std::string> positional;
    std::vector<std::pair<const TCliOptionRow*, std::string>> commandOptions;
    bool optionsEnded = false;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty word and a single "-" are positional, as is everything after "--".
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Returns at once, so mistakes later on the line go unreported and no command is needed; a
        // mistake before this word has already been raised.
        if (arg == "-h" || arg == "--help") {
            o.help = true;
            return o;
        }
        if (arg == "--version") {
            o.version = true;
            return o;
        }
        if (arg.rfind("--", 0) != 0) {
            positional.push_back(arg); // "-5" and the like are values, not options
            continue;
        }
        std::string name = arg, value;
        bool hasValue = false;
        // "--range=1-100" and "--range 1-100" give the same name and value. "--range=" counts as
        // having a value, an empty one, and does not take the next word.
        if (size_t eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        const TCliOptionRow* option = findCliOption(name);
        // Rows without apply are those of --help and --version. Their plain forms returned above,
        // so only a form with a value, such as "--help=x", is refused here.
        if (!option || !option->apply)
            throw ECliUsage(strFormat("Неизвестный параметр: %s", name.c_str()));
        if (option->value) {
            if (!hasValue) {
                if (i + 1 >= args.size())
                    throw ECliUsage(strFormat("Параметр %s требует значения", name.c_str()));
                // The next word is taken whatever it looks like, even if it begins with a dash.
                value = args[++i];
            }
        } else if (hasValue) {
            throw ECliUsage(strFormat("Параметр %s не принимает значения", name.c_str()));
        }
        // A global option needs no command to be understood; the others wait in order for
        // parseCommand.
        if (option->global)
            option->apply(o, value);
        else
            commandOptions.push_back({option, value});
    }

    if (positional.empty())
        throw ECliUsage("Не указана команда");
    o.commandName = positional.front();
    // From here on positional holds the arguments alone, which is what parseCommand counts.
    positional.erase(positional.begin());
    o.row = findCliCommand(o.commandName);
    if (!o.row)
        throw ECliUsage(strFormat("Неизвестная команда: %s", o.commandName.c_str()));
    o.command = o.row->command;
    try {
        parseCommand(o, positional, commandOptions);
    } catch (const ECliUsage& e) {
        // parseCommand raises its errors without a row; adding it here lets the caller show the
        // usage of this command alone. Errors raised earlier, a bad global value included, carry
        // no row even if the command's name is on the line.
        throw ECliUsage(e.what(), o.row);
    }
    return o;
}

} // namespace kelmo
