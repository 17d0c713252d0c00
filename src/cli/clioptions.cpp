#include "clioptions.h"

#include "registerbackup.h"
#include "strutil.h"
#include "viodumps.h"
#include "violink.h"

#include <limits>

namespace kelmo {
namespace {

struct CommandName {
    const char* name;
    TCliCommand command;
    size_t minArgs;
    size_t maxArgs;
};

constexpr size_t kAnyCount = std::numeric_limits<size_t>::max();

constexpr CommandName kCommands[] = {
    {"ports", TCliCommand::Ports, 0, 0},
    {"raw", TCliCommand::Raw, 1, kAnyCount},
    {"info", TCliCommand::Info, 0, 0},
    {"tables", TCliCommand::Tables, 0, 0},
    {"export", TCliCommand::Export, 2, 2},
    {"import", TCliCommand::Import, 2, 2},
    {"template", TCliCommand::Template, 1, 1},
    {"dump", TCliCommand::Dump, 2, 2},
    {"goods-import", TCliCommand::GoodsImport, 1, 1},
    {"sales-export", TCliCommand::SalesExport, 1, 1},
    {"clear-sale-log", TCliCommand::ClearSaleLog, 0, 0},
    {"backup", TCliCommand::Backup, 1, 1},
    {"restore", TCliCommand::Restore, 1, 1},
};

// Options that take a value, global ones and those of a single command.
bool takesValue(const std::string& name)
{
    return name == "--port" || name == "--password" || name == "--dump-password" || name == "--range" ||
           name == "--timeout-a" || name == "--timeout-c" || name == "--tables";
}

// A password given on the command line. Its text is never repeated in a message.
uint32_t parsePassword(const std::string& option, const std::string& text)
{
    int64_t v = 0;
    if (!tryStrToInt(text, v) || v < 0 || v > 0xFFFFFFFFLL || text[0] == '+' || text[0] == '-')
        throw ECliUsage(
            strFormat("Неверное значение %s: ожидается десятичное число от 0 до 4294967295", option.c_str()));
    return uint32_t(v);
}

int parseTimeout(const std::string& option, const std::string& text)
{
    int64_t v = 0;
    if (!tryStrToInt(text, v) || v < 1 || v > std::numeric_limits<int>::max())
        throw ECliUsage(strFormat("Неверное значение %s: «%s» (ожидается время в миллисекундах, больше 0)",
                                  option.c_str(), text.c_str()));
    return int(v);
}

uint8_t parseTableNumber(const std::string& text)
{
    int64_t v = 0;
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
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(name[0]))
        return false;
    for (char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.')
            return false;
    return true;
}

} // namespace

std::string cliUsageText()
{
    return "Использование: kelmo1fdb-cli [--port ИМЯ]... [--password N] [--dump-password N] [--trace] КОМАНДА "
           "[АРГУМЕНТЫ]\n"
           "\n"
           "Команды:\n"
           "  ports                     список последовательных портов\n"
           "  raw КОД [ИМЯ=ЗНАЧЕНИЕ ...] [--timeout-a МС] [--timeout-c МС]\n"
           "                            выполнить одну команду (КОД шестнадцатеричный: 1F, 0x1F, FF02)\n"
           "                            и вывести документ команды\n"
           "  info                      информация об устройстве (команды FC и 11)\n"
           "  tables                    таблицы устройства: номер, название, записей, полей\n"
           "  export ТАБЛИЦА ФАЙЛ [--range ПЕРВАЯ-ПОСЛЕДНЯЯ]\n"
           "                            сохранить данные таблицы в CSV файл\n"
           "  import ТАБЛИЦА ФАЙЛ       загрузить данные из CSV файла в таблицу устройства\n"
           "  template ФАЙЛ             сохранить шаблон списка товаров (CSV)\n"
           "  dump nvram|fs ФАЙЛ        дамп энергонезависимой памяти или файловой системы\n"
           "  goods-import ФАЙЛ.xml     загрузить товары из каталога 1С ККМ Offline в таблицы 3 и 4\n"
           "  sales-export ФАЙЛ.xml [--clear-sale-log]\n"
           "                            сохранить отчёт о продажах 1С ККМ Offline\n"
           "  clear-sale-log [--yes]    очистить журнал продаж\n"
           "  backup ФАЙЛ.xml           сохранить все таблицы ККТ в один файл\n"
           "  restore ФАЙЛ.xml [--tables СПИСОК] [--dry-run] [--other-register]\n"
           "                            записать в ККТ значения из файла, которые отличаются\n"
           "                            (СПИСОК таблиц: 1,3-5; --dry-run: только показать отличия;\n"
           "                            --other-register: файл другой ККТ, серийный номер отличается)\n"
           "\n"
           "Параметры:\n"
           "  --port ИМЯ                порт устройства (иначе порт, выбранный в программе); можно\n"
           "                            указать несколько раз: команда выполняется на всех портах\n"
           "                            сразу, строки вывода начинаются с «ПОРТ: »; в имени файла\n"
           "                            {port} заменяется именем порта, {serial} серийным номером ККТ\n"
           "  --password N              пароль команд (иначе из настроек программы)\n"
           "  --dump-password N         пароль чтения дампа (иначе из настроек программы)\n"
           "  --trace                   показывать байты обмена в stderr ('>' передано, '<' принято)\n"
           "  -h, --help                эта справка\n"
           "  --version                 версия программы\n"
           "\n"
           "Файлы, в которых есть пароли (резервная копия, CSV таблицы с полем пароля), создаются\n"
           "доступными только владельцу (rw-------); входной файл больше 64 МиБ не читается.\n";
}

uint16_t parseCommandCode(const std::string& text)
{
    std::string_view hex = text;
    if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X'))
        hex.remove_prefix(2);
    uint32_t value = 0;
    bool ok = !hex.empty();
    for (char c : hex) {
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                         : -1;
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
        first < 0 || last > 2147483647 || first > last)
        throw ECliUsage(
            strFormat("Неверный диапазон записей: «%s» (ожидается ПЕРВАЯ-ПОСЛЕДНЯЯ, например 1-100)", text.c_str()));
    return TRecordRange{int32_t(first), int32_t(last)};
}

std::string portFileName(const std::string& port)
{
    std::string name = port;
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
    while (!out.empty() && out.front() == '_')
        out.erase(0, 1);
    while (!out.empty() && out.back() == '_')
        out.pop_back();
    // "." and ".." would name a folder.
    if (out.empty() || out.find_first_not_of('.') == std::string::npos)
        out = "port" + out;
    return out;
}

std::string expandFileName(const std::string& pattern, const std::string& port, const std::string& serial)
{
    std::string out;
    for (size_t i = 0; i < pattern.size();) {
        if (pattern.compare(i, 6, "{port}") == 0) {
            out += portFileName(port);
            i += 6;
        } else if (pattern.compare(i, 8, "{serial}") == 0) {
            out += serial;
            i += 8;
        } else {
            out += pattern[i++];
        }
    }
    return out;
}

bool namesEachRegister(const std::string& pattern)
{
    return pattern.find("{port}") != std::string::npos || pattern.find("{serial}") != std::string::npos;
}

TCliOptions TCliOptions::parse(const std::vector<std::string>& args)
{
    TCliOptions o;
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> commandOptions; // option, value ("" for flags)
    bool optionsEnded = false;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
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
        if (size_t eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        if (takesValue(name)) {
            if (!hasValue) {
                if (i + 1 >= args.size())
                    throw ECliUsage(strFormat("Параметр %s требует значения", name.c_str()));
                value = args[++i];
            }
        } else if (hasValue) {
            throw ECliUsage(strFormat("Параметр %s не принимает значения", name.c_str()));
        }

        if (name == "--port") {
            if (value.empty())
                throw ECliUsage("Параметр --port требует имени порта");
            for (const std::string& given : o.ports)
                if (sameTextAscii(given, value))
                    throw ECliUsage(strFormat("Порт %s указан дважды", value.c_str()));
            if (!o.port)
                o.port = value;
            o.ports.push_back(value);
        } else if (name == "--password") {
            o.password = parsePassword(name, value);
        } else if (name == "--dump-password") {
            o.dumpPassword = parsePassword(name, value);
        } else if (name == "--trace") {
            o.trace = true;
        } else if (name == "--range" || name == "--timeout-a" || name == "--timeout-c" || name == "--yes" ||
                   name == "--clear-sale-log" || name == "--tables" || name == "--dry-run" ||
                   name == "--other-register") {
            commandOptions.push_back({name, value});
        } else {
            throw ECliUsage(strFormat("Неизвестный параметр: %s", name.c_str()));
        }
    }

    if (positional.empty())
        throw ECliUsage("Не указана команда");
    o.commandName = positional.front();
    positional.erase(positional.begin());
    const CommandName* found = nullptr;
    for (const CommandName& c : kCommands)
        if (o.commandName == c.name)
            found = &c;
    if (!found)
        throw ECliUsage(strFormat("Неизвестная команда: %s", o.commandName.c_str()));
    o.command = found->command;
    if (positional.size() < found->minArgs || positional.size() > found->maxArgs)
        throw ECliUsage(strFormat("Неверное число аргументов команды %s", found->name));

    for (const auto& [name, value] : commandOptions) {
        bool fits = (name == "--range" && o.command == TCliCommand::Export) ||
                    ((name == "--timeout-a" || name == "--timeout-c") && o.command == TCliCommand::Raw) ||
                    (name == "--yes" && o.command == TCliCommand::ClearSaleLog) ||
                    (name == "--clear-sale-log" && o.command == TCliCommand::SalesExport) ||
                    ((name == "--tables" || name == "--dry-run" || name == "--other-register") &&
                     o.command == TCliCommand::Restore);
        if (!fits)
            throw ECliUsage(strFormat("Параметр %s не применим к команде %s", name.c_str(), found->name));
        if (name == "--range")
            o.range = parseRecordRange(value);
        else if (name == "--timeout-a")
            o.timeoutA = parseTimeout(name, value);
        else if (name == "--timeout-c")
            o.timeoutC = parseTimeout(name, value);
        else if (name == "--yes")
            o.yes = true;
        else if (name == "--clear-sale-log")
            o.clearSaleLog = true;
        else if (name == "--dry-run")
            o.dryRun = true;
        else if (name == "--other-register")
            o.otherRegister = true;
        else if (name == "--tables") {
            try {
                o.tables = parseTableList(value);
            } catch (const EKelmoError& e) {
                throw ECliUsage(e.what());
            }
        }
    }

    switch (o.command) {
    case TCliCommand::Raw:
        o.code = parseCommandCode(positional[0]);
        for (size_t i = 1; i < positional.size(); ++i) {
            const std::string& p = positional[i];
            size_t eq = p.find('=');
            std::string name = eq == std::string::npos ? p : p.substr(0, eq);
            if (eq == std::string::npos || !isParameterName(name))
                throw ECliUsage(strFormat("Неверный параметр команды: «%s» (ожидается ИМЯ=ЗНАЧЕНИЕ)", name.c_str()));
            // A value typed here goes to the register as typed or not at all.
            const std::string problem = TVioLink::requestParameterProblem(o.code, name, p.substr(eq + 1));
            if (!problem.empty())
                throw ECliUsage(problem);
            o.params.push_back({name, p.substr(eq + 1)});
        }
        break;
    case TCliCommand::Export:
    case TCliCommand::Import:
        o.table = parseTableNumber(positional[0]);
        o.fileName = positional[1];
        break;
    case TCliCommand::Dump:
        if (positional[0] == "nvram")
            o.dumpKind = kDumpNvram;
        else if (positional[0] == "fs")
            o.dumpKind = kDumpFileSystem;
        else
            throw ECliUsage(strFormat("Неверный вид дампа: «%s» (ожидается nvram или fs)", positional[0].c_str()));
        o.fileName = positional[1];
        break;
    case TCliCommand::Template:
    case TCliCommand::GoodsImport:
    case TCliCommand::SalesExport:
    case TCliCommand::Backup:
    case TCliCommand::Restore: o.fileName = positional[0]; break;
    default: break;
    }
    if (o.fileName.empty() && (o.command == TCliCommand::Export || o.command == TCliCommand::Import ||
                               o.command == TCliCommand::Template || o.command == TCliCommand::Dump ||
                               o.command == TCliCommand::GoodsImport || o.command == TCliCommand::SalesExport ||
                               o.command == TCliCommand::Backup || o.command == TCliCommand::Restore))
        throw ECliUsage("Не указано имя файла");

    // Several registers at once: nobody can answer a question for each, and no two may write
    // one file.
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
        if (o.writesFile() && o.fileName.find("{serial}") == std::string::npos)
            for (size_t i = 0; i < o.ports.size(); ++i)
                for (size_t j = i + 1; j < o.ports.size(); ++j) {
                    const std::string name = expandFileName(o.fileName, o.ports[i], std::string());
                    if (sameTextAscii(name, expandFileName(o.fileName, o.ports[j], std::string())))
                        throw ECliUsage(strFormat("Порты %s и %s дают одно имя файла «%s»: каждая ККТ должна "
                                                  "записать свой файл (добавьте в имя {serial})",
                                                  o.ports[i].c_str(), o.ports[j].c_str(), name.c_str()));
                }
    }
    return o;
}

} // namespace kelmo
