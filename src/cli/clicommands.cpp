/*
 * Defines the tool's command line in two constant tables, one row per option and one per command,
 * and builds the usage text and the bash completion script from them. An option's row can carry a
 * function that checks the typed text and stores it in TCliOptions, throwing ECliUsage when the
 * text is wrong; a command's row carries the TCliRunner method that does the work. The find
 * functions return pointers into these tables. Command rows refer to their options by name, and
 * the synopsis looks those names up, so the two tables have to agree. Nothing here runs a command
 * or opens a port.
 */
#include "clicommands.h"

#include "clirunner.h"
#include "registerbook.h"
#include "strutil.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

namespace kelmo {
namespace {

// A password given on the command line. Its text is never repeated in a message.
uint32_t parsePassword(const std::string& option, const std::string& text)
{
    int64_t v = 0;
    // The sign is refused on its own because the range check alone would let "-0" or "+5" through
    // if the parser takes them. The first character is looked at only after the text has parsed as
    // a number.
    if (!tryStrToInt(text, v) || v < 0 || v > 0xFFFFFFFFLL || text[0] == '+' || text[0] == '-')
        throw ECliUsage(
            strFormat("Неверное значение %s: ожидается десятичное число от 0 до 4294967295", option.c_str()));
    // Loses nothing: the check above has kept the value within 32 bits.
    return uint32_t(v);
}

// Takes 1 up to the largest int, so zero is an error and not a way to say "no timeout". Unlike a
// password, the wrong text is quoted back in the message.
int parseTimeout(const std::string& option, const std::string& text)
{
    int64_t v = 0;
    if (!tryStrToInt(text, v) || v < 1 || v > std::numeric_limits<int>::max())
        throw ECliUsage(strFormat("Неверное значение %s: «%s» (ожидается время в миллисекундах, больше 0)",
                                  option.c_str(), text.c_str()));
    return int(v);
}

// Called once for each --port. o.ports collects every name in the order given and o.port keeps the
// first: "--port A --port B" leaves port A and ports {A, B}.
void applyPort(TCliOptions& o, const std::string& value)
{
    if (value.empty())
        throw ECliUsage("Параметр --port требует имени порта");
    // The comparison is sameTextAscii and not ==, and it runs before anything is stored, so a
    // refused name leaves the options as they were.
    for (const std::string& given : o.ports)
        if (sameTextAscii(given, value))
            throw ECliUsage(strFormat("Порт %s указан дважды", value.c_str()));
    if (!o.port)
        o.port = value;
    o.ports.push_back(value);
}

// Only an empty value is refused here. Whether the text is a file name, an address or "off" is not
// looked at, so a mistake in it is not reported by this function.
void applyJournal(TCliOptions& o, const std::string& value)
{
    if (value.empty())
        throw ECliUsage("Параметр --journal требует имени файла, адреса postgresql:// или off");
    o.journal = value;
}

// Accepts an unsigned 32-bit number without a sign and keeps it as text, because the filter's
// serial is a string.
void applySerialFilter(TCliOptions& o, const std::string& value)
{
    int64_t v = 0;
    if (!tryStrToInt(value, v) || v < 0 || v > 0xFFFFFFFFLL || value[0] == '+' || value[0] == '-')
        throw ECliUsage(strFormat("Неверное значение --serial: «%s» (ожидается серийный номер ККТ)", value.c_str()));
    // Written back from the number and not copied as typed, so that different spellings of one
    // number give the same filter text.
    o.filterSerial = std::to_string(v);
}

// Zero is refused along with everything above 255. No separate sign check is made here, and the
// number itself is what is stored.
void applyTableFilter(TCliOptions& o, const std::string& value)
{
    int64_t v = 0;
    if (!tryStrToInt(value, v) || v < 1 || v > 255)
        throw ECliUsage(
            strFormat("Неверное значение --table: «%s» (ожидается номер таблицы от 1 до 255)", value.c_str()));
    o.filterTable = int(v);
}

// The endOfDay flag goes on to bookTimeOf: --since passes false and --until passes true, so the
// two ends of a period are read differently from the same kind of text.
std::string parseDateOption(const char* option, const std::string& value, bool endOfDay)
{
    try {
        return bookTimeOf(value, endOfDay);
    } catch (const EKelmoError& e) {
        // The book's own error is turned into a usage error that names the option, since
        // bookTimeOf does not know which option the text came from.
        throw ECliUsage(strFormat("Неверное значение %s: %s", option, e.what()));
    }
}

// The value must equal one of bookSources() exactly, letter case included. The list of known names
// is built during the search, so by the time the loop ends without a match it is complete and
// ready for the message.
void applySourceFilter(TCliOptions& o, const std::string& value)
{
    std::string known;
    for (const std::string& s : bookSources()) {
        if (s == value) {
            o.filterSource = value;
            return;
        }
        // The separator goes before every name but the first, giving "a, b, c" with no comma left
        // at the end.
        known += (known.empty() ? "" : ", ") + s;
    }
    throw ECliUsage(
        strFormat("Неверное значение --source: «%s» (ожидается одно из: %s)", value.c_str(), known.c_str()));
}

// Both bounds are inclusive. The caller must keep max within int, because the result is narrowed
// at the end; the largest passed in this table is 1000000. A negative number needs no check of its
// own, as callers pass a min of 0 or 1.
int parseCount(const char* option, const std::string& text, int64_t min, int64_t max)
{
    int64_t v = 0;
    if (!tryStrToInt(text, v) || v < min || v > max || text[0] == '+')
        throw ECliUsage(strFormat("Неверное значение %s: «%s» (ожидается число от %lld до %lld)", option, text.c_str(),
                                  (long long)min, (long long)max));
    return int(v);
}

// An empty value is deliberately not refused, unlike in --port or --journal: the help of registers
// gives --group "" a meaning of its own, to clear the groups. Repeated options add up in the order
// given.
void applyGroup(TCliOptions& o, const std::string& value)
{
    o.groups.push_back(value);
}

// A second call replaces the file name, as there is one results file for the whole run.
void applyResults(TCliOptions& o, const std::string& value)
{
    if (value.empty())
        throw ECliUsage("Параметр --results требует имени файла");
    o.resultsFile = value;
}

// The rule is kept in isJobName and only described in the message, so a change to one needs a
// change to the other.
void applyJob(TCliOptions& o, const std::string& value)
{
    if (!isJobName(value))
        throw ECliUsage(
            strFormat("Неверное имя задания: «%s» (латинские буквы, цифры, «-» и «_», до 64 знаков)", value.c_str()));
    o.job = value;
}

// A row holds the name, the placeholder of its value (null for a switch that takes none), whether
// the option is global, the function that stores it and the help. --help and --version have no
// function, so code that applies rows must deal with them before calling it. Options that are not
// global have empty help, because the usage text prints them only inside the synopsis of their
// commands; describe them in the command's help instead.
const TCliOptionRow kOptions[] = {
    {"--port", "ИМЯ", true, applyPort,
     "порт устройства (иначе порт, выбранный в программе); можно\n"
     "указать несколько раз: команда выполняется на всех портах\n"
     "сразу, строки вывода начинаются с «ПОРТ: »; в имени файла\n"
     "{port} заменяется именем порта, {serial} серийным номером ККТ"},
    {"--password", "N", true, [](TCliOptions& o, const std::string& v) { o.password = parsePassword("--password", v); },
     "пароль команд (иначе из настроек программы)"},
    {"--dump-password", "N", true,
     [](TCliOptions& o, const std::string& v) { o.dumpPassword = parsePassword("--dump-password", v); },
     "пароль чтения дампа (иначе из настроек программы)"},
    {"--trace", nullptr, true, [](TCliOptions& o, const std::string&) { o.trace = true; },
     "показывать байты обмена в stderr ('>' передано, '<' принято)"},
    {"--journal", "URL", true, applyJournal,
     "журнал изменений: файл SQLite, postgresql://… (общий журнал)\n"
     "или off (иначе ключ Journal настроек программы, по умолчанию\n"
     "journal.sqlite в папке данных программы); его ведут все\n"
     "команды, работающие с ККТ; journal verify проверяет его цепочку"},
    {"--group", "ГРУППА", true, applyGroup,
     "ККТ этой группы учёта (можно указать несколько раз): команда\n"
     "выполняется на каждой через её порт, сначала ККТ опознаётся и\n"
     "сверяется с серийным номером; в имени файла {serial}, {name}\n"
     "(название ККТ в учёте) и {date} (день запуска); для registers:\n"
     "группы ККТ"},
    {"--all", nullptr, true, [](TCliOptions& o, const std::string&) { o.all = true; }, "все ККТ учёта, как --group"},
    {"--parallel", "N", true,
     [](TCliOptions& o, const std::string& v) { o.parallel = parseCount("--parallel", v, 1, 256); },
     "не больше N ККТ одновременно (по умолчанию 4; для --port все\nпорты сразу)"},
    {"--results", "ФАЙЛ.csv", true, applyResults,
     "строка на каждую ККТ по её окончании: серийный номер,\n"
     "название, порт, исход, сообщение, секунды, записанный файл"},
    {"--max-failures", "N", true,
     [](TCliOptions& o, const std::string& v) { o.maxFailures = parseCount("--max-failures", v, 1, 1000000); },
     "после N неудач новые ККТ не начинаются («не начато»)"},
    {"--job", "ИМЯ", true, applyJob, "имя задания: каждая операция записывается в журнал с ним"},
    {"--help", nullptr, true, nullptr, "эта справка"},
    {"--version", nullptr, true, nullptr, "версия программы"},

    {"--timeout-a", "МС", false,
     [](TCliOptions& o, const std::string& v) { o.timeoutA = parseTimeout("--timeout-a", v); }, ""},
    {"--timeout-c", "МС", false,
     [](TCliOptions& o, const std::string& v) { o.timeoutC = parseTimeout("--timeout-c", v); }, ""},
    {"--range", "ПЕРВАЯ-ПОСЛЕДНЯЯ", false, [](TCliOptions& o, const std::string& v) { o.range = parseRecordRange(v); },
     ""},
    {"--clear-sale-log", nullptr, false, [](TCliOptions& o, const std::string&) { o.clearSaleLog = true; }, ""},
    {"--yes", nullptr, false, [](TCliOptions& o, const std::string&) { o.yes = true; }, ""},
    {"--tables", "СПИСОК", false, [](TCliOptions& o, const std::string& v) { o.tables = parseTableList(v); }, ""},
    {"--dry-run", nullptr, false, [](TCliOptions& o, const std::string&) { o.dryRun = true; }, ""},
    {"--by-position", nullptr, false, [](TCliOptions& o, const std::string&) { o.byPosition = true; }, ""},
    {"--other-register", nullptr, false, [](TCliOptions& o, const std::string&) { o.otherRegister = true; }, ""},
    {"--serial", "N", false, applySerialFilter, ""},
    {"--table", "T", false, applyTableFilter, ""},
    {"--since", "ДАТА", false,
     [](TCliOptions& o, const std::string& v) { o.filterSince = parseDateOption("--since", v, false); }, ""},
    {"--until", "ДАТА", false,
     [](TCliOptions& o, const std::string& v) { o.filterUntil = parseDateOption("--until", v, true); }, ""},
    {"--source", "ИСТОЧНИК", false, applySourceFilter, ""},
    {"--operation", "N", false,
     [](TCliOptions& o, const std::string& v) {
         // Kept as 64 bits, so no upper bound is needed. A minus sign is caught by the n < 1 test,
         // a plus sign by its own.
         int64_t n = 0;
         if (!tryStrToInt(v, n) || n < 1 || v[0] == '+')
             throw ECliUsage(strFormat("Неверное значение --operation: «%s» (ожидается номер операции)", v.c_str()));
         o.filterOperation = n;
     },
     ""},
    {"--head", nullptr, false, [](TCliOptions& o, const std::string&) { o.verifyHead = true; }, ""},
    {"--against", "ГОЛОВА", false,
     [](TCliOptions& o, const std::string& v) {
         // Parsed here only to refuse a malformed head as a usage error. The text itself is
         // stored, and verifyJournal parses it again when it runs.
         if (!BookHead::parse(v))
             throw ECliUsage(strFormat("Неверное значение --against: «%s» (ожидается голова журнала НОМЕР:ХЕШ, как её "
                                       "выводит journal verify --head)",
                                       v.c_str()));
         o.verifyAgainst = v;
     },
     ""},
    {"--name", "НАЗВАНИЕ", false, [](TCliOptions& o, const std::string& v) { o.setName = v; }, ""},
    {"--place", "МЕСТО", false, [](TCliOptions& o, const std::string& v) { o.setPlace = v; }, ""},
    {"--keep", "N", false, [](TCliOptions& o, const std::string& v) { o.keep = parseCount("--keep", v, 1, 100000); },
     ""},
    {"--settle", "СЕКУНДЫ", false,
     [](TCliOptions& o, const std::string& v) { o.settleSeconds = parseCount("--settle", v, 0, 3600); }, ""},
    {"--csv", "ФАЙЛ", false,
     [](TCliOptions& o, const std::string& v) {
         // An empty name cannot be allowed through: journalCommand takes an empty csvFile to mean
         // that no file was asked for, and would print the list instead.
         if (v.empty())
             throw ECliUsage("Параметр --csv требует имени файла");
         o.csvFile = v;
     },
     ""},
};

using A = TCliArg;

// The order of rows is the order of the usage text. Every name in a row's option list must have a
// row in kOptions, since the synopsis uses the result of the lookup without testing it. The order
// of arguments matters too, as completion goes by their place. The file type, such as "csv",
// selects the files offered by completion; an empty one offers none for a file argument.
const TCliCommandRow kCommands[] = {
    {"ports",
     TCliCommand::Ports,
     {},
     {},
     TCliPort::None,
     false,
     "",
     &TCliRunner::ports,
     "список последовательных портов"},
    {"raw",
     TCliCommand::Raw,
     {{A::CommandCode, "КОД"}, {A::CommandParameters, "ИМЯ=ЗНАЧЕНИЕ"}},
     {"--timeout-a", "--timeout-c"},
     TCliPort::Opened,
     false,
     "",
     &TCliRunner::raw,
     "выполнить одну команду (КОД шестнадцатеричный: 1F, 0x1F, FF02)\n"
     "и вывести документ команды"},
    {"info",
     TCliCommand::Info,
     {},
     {},
     TCliPort::Opened,
     false,
     "",
     &TCliRunner::info,
     "информация об устройстве (команды FC и 11)"},
    {"tables",
     TCliCommand::Tables,
     {},
     {},
     TCliPort::Opened,
     false,
     "",
     &TCliRunner::tables,
     "таблицы устройства: номер, название, записей, полей"},
    {"export",
     TCliCommand::Export,
     {{A::TableNumber, "ТАБЛИЦА"}, {A::File, "ФАЙЛ"}},
     {"--range"},
     TCliPort::Opened,
     true,
     "csv",
     &TCliRunner::exportTable,
     "сохранить данные таблицы в CSV файл"},
    {"import",
     TCliCommand::Import,
     {{A::TableNumber, "ТАБЛИЦА"}, {A::File, "ФАЙЛ"}},
     {"--by-position"},
     TCliPort::Opened,
     false,
     "csv",
     &TCliRunner::importTable,
     "загрузить данные из CSV файла в таблицу устройства (заголовок\n"
     "файла должен называть поля таблицы; --by-position: столбцы\n"
     "по порядку, какой бы ни был заголовок)"},
    {"template",
     TCliCommand::Template,
     {{A::File, "ФАЙЛ"}},
     {},
     TCliPort::None,
     false,
     "csv",
     &TCliRunner::writeTemplate,
     "сохранить шаблон списка товаров (CSV)"},
    {"dump",
     TCliCommand::Dump,
     {{A::DumpKind, "nvram|fs"}, {A::File, "ФАЙЛ"}},
     {},
     TCliPort::Opened,
     true,
     "bin",
     &TCliRunner::dump,
     "дамп энергонезависимой памяти или файловой системы"},
    {"goods-import",
     TCliCommand::GoodsImport,
     {{A::File, "ФАЙЛ.xml"}},
     {},
     TCliPort::ByCommand,
     false,
     "xml",
     &TCliRunner::goodsImport,
     "загрузить товары из каталога 1С ККМ Offline в таблицы 3 и 4"},
    {"sales-export",
     TCliCommand::SalesExport,
     {{A::File, "ФАЙЛ.xml"}},
     {"--clear-sale-log"},
     TCliPort::Opened,
     true,
     "xml",
     &TCliRunner::salesExport,
     "сохранить отчёт о продажах 1С ККМ Offline"},
    {"clear-sale-log",
     TCliCommand::ClearSaleLog,
     {},
     {"--yes"},
     TCliPort::ByCommand,
     false,
     "",
     &TCliRunner::clearSaleLogCommand,
     "очистить журнал продаж"},
    {"backup",
     TCliCommand::Backup,
     {{A::File, "ФАЙЛ.xml"}},
     {"--keep"},
     TCliPort::Opened,
     true,
     "xml",
     &TCliRunner::backup,
     "сохранить все таблицы ККТ в один файл (--keep N: удалить её\n"
     "копии старше N последних, записанные в журнале как её копии\n"
     "и не изменённые с тех пор)"},
    {"restore",
     TCliCommand::Restore,
     {{A::File, "ФАЙЛ.xml"}},
     {"--tables", "--dry-run", "--other-register"},
     TCliPort::Opened,
     false,
     "xml",
     &TCliRunner::restore,
     "записать в ККТ значения из файла, которые отличаются\n"
     "(СПИСОК таблиц: 1,3-5; --dry-run: только показать отличия;\n"
     "--other-register: файл другой ККТ, серийный номер отличается)"},
    {"journal",
     TCliCommand::Journal,
     {{A::JournalAction, "verify"}},
     {"--serial", "--table", "--since", "--until", "--source", "--operation", "--csv", "--head", "--against"},
     TCliPort::None,
     false,
     "",
     &TCliRunner::journalCommand,
     "записи в ККТ из журнала изменений, новые первыми (ДАТА:\n"
     "ДД.ММ.ГГГГ или ГГГГ-ММ-ДД [ЧЧ:ММ]; ИСТОЧНИК: save, import,\n"
     "1c-import, restore, raw; --operation: записи одной операции;\n"
     "--csv: сохранить в CSV файл). verify: проверить, что в журнале\n"
     "ничего не изменено и не удалено; --head: вывести голову журнала\n"
     "(сохраните её в отчёте или письме); --against ГОЛОВА: проверить,\n"
     "что до этой головы ничего не изменилось"},
    {"registers",
     TCliCommand::Registers,
     {{A::RegistersAction, "set|remove СЕРИЙНЫЙ_НОМЕР"}},
     {"--name", "--place"},
     TCliPort::None,
     false,
     "",
     &TCliRunner::registersCommand,
     "учёт ККТ: серийный номер, название, место, группы, порт, когда\n"
     "видна, последняя резервная копия, последняя проверка (--group:\n"
     "только этих групп); set: задать название, место, группы\n"
     "(--group, можно несколько; --group \"\" убирает все) и порт\n"
     "(--port; для ККТ, которой ещё не было, обязателен);\n"
     "remove: убрать ККТ из учёта"},
    {"check",
     TCliCommand::Check,
     {{A::File, "ФАЙЛ.xml"}},
     {"--tables"},
     TCliPort::Opened,
     false,
     "xml",
     &TCliRunner::check,
     "сравнить ККТ с резервной копией или шаблоном, ничего не\n"
     "записывая: отличия, как restore --dry-run; код выхода 0 —\n"
     "отличий нет, 3 — есть отличия, 1 — проверка не выполнена"},
    {"backups",
     TCliCommand::Backups,
     {{A::Serial, "СЕРИЙНЫЙ_НОМЕР"}},
     {},
     TCliPort::None,
     false,
     "",
     &TCliRunner::backupsCommand,
     "резервные копии ККТ из журнала: время, файл, размер, SHA-256,\n"
     "на месте ли файл и не изменён ли"},
    {"backup-diff",
     TCliCommand::BackupDiff,
     {{A::File, "A.xml"}, {A::SecondFile, "B.xml"}},
     {},
     TCliPort::None,
     false,
     "xml",
     &TCliRunner::backupDiff,
     "что изменилось между двумя резервными копиями, поле за полем\n"
     "(код выхода 0 — одинаковы, 3 — отличаются)"},
    {"goods-import-folder",
     TCliCommand::GoodsImportFolder,
     {{A::Folder, "ПАПКА"}},
     {"--settle"},
     TCliPort::ByCommand,
     false,
     "",
     &TCliRunner::goodsImportFolder,
     "загрузить каждый каталог 1С из папки, когда он дописан\n"
     "(переименован в папку или не меняется СЕКУНДЫ, по умолчанию 5),\n"
     "и перенести его в ПАПКА/done или ПАПКА/failed с файлом итога"},
    {"run-job",
     TCliCommand::RunJob,
     {{A::JobName, "ИМЯ"}},
     {},
     TCliPort::None,
     false,
     "",
     &TCliRunner::runJob,
     "выполнить задание из файла /etc/kelmo1fdb/jobs/ИМЯ.conf (так\n"
     "его запускает kelmo1fdb-job@ИМЯ.service)"},
};

// Characters on the screen, not bytes: the texts are UTF-8.
size_t shownWidth(const std::string& text)
{
    // Counts every byte that does not continue a character, that is, whose top two bits are not
    // 10. "ИМЯ" is 6 bytes, of which 3 are continuation bytes, so the width is 3; size() would
    // push the help column out of line for Russian placeholders.
    return size_t(std::count_if(text.begin(), text.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}

// Always returns at least one item: a text with n line breaks gives n + 1 lines, and an empty text
// gives one empty line. appendEntry relies on this to finish its first row.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    // What follows the last line break, or the whole text when there is none.
    out.push_back(text.substr(start));
    return out;
}

// Help lines in the usage's second column.
constexpr size_t kHelpColumn = 28;

// Puts the left part two spaces in and the help from kHelpColumn on. "--port ИМЯ" is 10 characters
// wide, so 12 columns are used and 16 spaces follow. A left part wider than 24 characters leaves
// no gap of two spaces, and its help starts on the next line.
void appendEntry(std::string& out, const std::string& left, const std::string& help)
{
    out += "  " + left;
    const size_t used = 2 + shownWidth(left);
    const std::vector<std::string> helpLines = lines(help);
    for (size_t i = 0; i < helpLines.size(); ++i) {
        // Besides keeping the gap, this test guards the subtraction below, which is unsigned and
        // would wrap to a huge length if used were greater than kHelpColumn.
        if (i == 0 && used + 2 <= kHelpColumn)
            out += std::string(kHelpColumn - used, ' ');
        else
            out += "\n" + std::string(kHelpColumn, ' ');
        out += helpLines[i];
    }
    out += '\n';
}

// Gives "--port ИМЯ" for an option with a value and "--trace" for a switch. The placeholder of a
// switch is null and must not be added to a string.
std::string optionSynopsis(const TCliOptionRow& option)
{
    return option.value ? std::string(option.name) + " " + option.value : std::string(option.name);
}

// Words of a bash "case" pattern: "--port | --password".
std::string casePattern(const std::vector<std::string>& words)
{
    // An empty list would give an empty pattern, which bash rejects as a syntax error, so the
    // lists passed here must have at least one word.
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : " | ") + w;
    return out;
}

// The result becomes a word list for compgen -W, which splits it at spaces, so a name containing a
// space would be offered as two words.
std::string joined(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

} // namespace

std::span<const TCliCommandRow> cliCommands()
{
    return kCommands;
}

std::span<const TCliOptionRow> cliOptionRows()
{
    return kOptions;
}

// An exact, case-sensitive match. The pointer is into the constant table, so the caller does not
// free it; null means there is no such command.
const TCliCommandRow* findCliCommand(std::string_view name)
{
    for (const TCliCommandRow& c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// Searches all options, global or not. Whether a found option is allowed with the command at hand
// is for the caller to check.
const TCliOptionRow* findCliOption(std::string_view name)
{
    for (const TCliOptionRow& o : kOptions)
        if (name == o.name)
            return &o;
    return nullptr;
}

// For raw this gives "raw КОД [ИМЯ=ЗНАЧЕНИЕ ...] [--timeout-a МС] [--timeout-c МС]". Global
// options are left out, as they are not in the command's list.
std::string cliCommandSynopsis(const TCliCommandRow& command)
{
    std::string out = command.name;
    // Square brackets mark what may be omitted: the repeated parameters of raw and the action
    // words of journal and registers. Other kinds are shown bare, as required, so a new optional
    // kind has to be added to this choice.
    for (const TCliArgRow& arg : command.args)
        out += arg.kind == TCliArg::CommandParameters ? std::string(" [") + arg.shown + " ...]"
               : arg.kind == TCliArg::JournalAction || arg.kind == TCliArg::RegistersAction
                   ? std::string(" [") + arg.shown + "]"
                   : std::string(" ") + arg.shown;
    // The lookup is dereferenced without a test: a name in a command's list that kOptions lacks
    // would be a null pointer here.
    for (const char* name : command.options)
        out += " [" + optionSynopsis(*findCliOption(name)) + "]";
    return out;
}

// One complete line with its line break, so it can be written out as it is after an error about
// the command.
std::string cliCommandAdvice(const TCliCommandRow& command)
{
    return "Использование: kelmo1fdb-cli " + cliCommandSynopsis(command) + " (справка: kelmo1fdb-cli --help)\n";
}

std::string cliUsageText()
{
    // This first line is typed by hand and does not follow kOptions: a new global option appears
    // by itself in the list below, but has to be added here as well.
    std::string out = "Использование: kelmo1fdb-cli [--port ИМЯ]... [--group ГРУППА]... [--all] [--parallel N] "
                      "[--results ФАЙЛ.csv] [--max-failures N] [--password N] [--dump-password N] [--trace] "
                      "[--journal URL] [--job ИМЯ] КОМАНДА [АРГУМЕНТЫ]\n\nКоманды:\n";
    for (const TCliCommandRow& c : kCommands)
        appendEntry(out, cliCommandSynopsis(c), c.help);
    out += "\nПараметры:\n";
    // The short form "-h" has no row of its own in the table, so it is put in here for --help.
    for (const TCliOptionRow& o : kOptions)
        if (o.global)
            appendEntry(out, std::string_view(o.name) == "--help" ? "-h, --help" : optionSynopsis(o), o.help);
    out += "\n"
           "Файлы, в которых есть пароли (резервная копия, CSV таблицы с полем пароля), создаются\n"
           "доступными только владельцу (rw-------); входной файл больше 64 МиБ не читается.\n";
    return out;
}

// Returns a script whose words are fixed when it is made, so it has to be made again after either
// table changes; only the port names are asked for while completing. The script first completes
// the value of an option, then finds the command, then offers options, and last completes
// arguments by place. Names go into it unquoted, so they must stay plain words without characters
// special to the shell.
std::string cliBashCompletion()
{
    // "valued" takes in the options of commands as well as the global ones, because the search for
    // the command must step over the value of either.
    std::vector<std::string> commands, globals, valued;
    for (const TCliCommandRow& c : kCommands)
        commands.push_back(c.name);
    for (const TCliOptionRow& o : kOptions) {
        if (o.global)
            globals.push_back(o.name);
        if (o.value)
            valued.push_back(o.name);
    }
    std::vector<std::string> quietValues; // options whose values are not completed
    // --port is left out because it has a branch of its own, which offers real port names.
    for (const std::string& v : valued)
        if (v != "--port")
            quietValues.push_back(v);

    std::string s;
    // _init_completion comes from the bash-completion package and fills cur, prev, words and
    // cword; when it fails, the function gives up.
    s += "# bash completion for kelmo1fdb-cli                                    -*- shell-script -*-\n"
         "# Made by kelmo1fdb-cli from its command table.\n\n"
         "_kelmo1fdb_cli()\n{\n"
         "    local cur prev words cword\n"
         "    _init_completion || return\n\n";
    s += "    local commands=\"" + joined(commands) + "\"\n";
    s += "    local globals=\"" + joined(globals) + "\"\n\n";
    // This comes first because the word after an option with a value is never a command or an
    // argument. For values other than a port the script returns with no suggestions, instead of
    // offering command names there. Errors of the ports command are dropped so that they do not
    // spoil the line being typed.
    s += "    case $prev in\n"
         "        --port)\n"
         "            local ports\n"
         "            ports=$(kelmo1fdb-cli ports 2>/dev/null)\n"
         "            COMPREPLY=($(compgen -W \"$ports\" -- \"$cur\"))\n"
         "            return\n"
         "            ;;\n"
         "        " +
         casePattern(quietValues) +
         ")\n"
         "            return\n"
         "            ;;\n"
         "    esac\n\n";
    // For "--port X export 5" with the cursor on the next word, --port makes the loop skip X,
    // export becomes the command and 5 brings args to 1, which is the place of the file name. The
    // pattern of options with values must stay above "-*", since bash takes the first branch that
    // matches and would otherwise count X as the command.
    s += "    # The command is the first word that is neither an option nor an option's value.\n"
         "    local i command=\"\" args=0\n"
         "    for ((i = 1; i < cword; i++)); do\n"
         "        case ${words[i]} in\n"
         "            " +
         casePattern(valued) +
         ")\n"
         "                ((i++))\n"
         "                ;;\n"
         "            -*) ;;\n"
         "            *)\n"
         "                if [[ -z $command ]]; then\n"
         "                    command=${words[i]}\n"
         "                else\n"
         "                    ((args++))\n"
         "                fi\n"
         "                ;;\n"
         "        esac\n"
         "    done\n\n"
         "    if [[ -z $command ]]; then\n"
         "        if [[ $cur == -* ]]; then\n"
         "            COMPREPLY=($(compgen -W \"$globals\" -- \"$cur\"))\n"
         "        else\n"
         "            COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
         "        fi\n"
         "        return\n"
         "    fi\n\n";
    s += "    local options=\"\"\n    case $command in\n";
    // A command without options of its own gets no branch: "options" then stays empty and only the
    // global ones are offered.
    for (const TCliCommandRow& c : kCommands)
        if (c.options.size())
            s += std::string("        ") + c.name + ") options=\"" +
                 joined(std::vector<std::string>(c.options.begin(), c.options.end())) + "\" ;;\n";
    s += "    esac\n"
         "    if [[ $cur == -* ]]; then\n"
         "        COMPREPLY=($(compgen -W \"$options $globals\" -- \"$cur\"))\n"
         "        return\n"
         "    fi\n\n";
    // Each argument by its place; the last one also stands for any after it.
    s += "    case $command in\n";
    // Builds one branch per argument. For dump these are "0)" offering nvram and fs, and "*)"
    // offering .bin files.
    for (const TCliCommandRow& c : kCommands) {
        std::vector<std::string> branches;
        bool anyCompleted = false;
        size_t index = 0;
        for (const TCliArgRow& arg : c.args) {
            const bool last = index + 1 == c.args.size();
            std::string what;
            // The file type is tested for being non-empty first, as a pattern made from an empty
            // one would be of no use.
            if (arg.kind == TCliArg::File && *c.fileTypes) {
                std::string upper = c.fileTypes;
                // toupper is undefined for negative values, which a plain char can hold, hence the
                // cast to an unsigned byte.
                for (char& ch : upper)
                    ch = char(std::toupper(uint8_t(ch)));
                what = std::string("_filedir '@(") + c.fileTypes + "|" + upper + ")'";
            } else if ((arg.kind == TCliArg::File || arg.kind == TCliArg::SecondFile) && *c.fileTypes) {
                std::string upper = c.fileTypes;
                for (char& ch : upper)
                    ch = char(std::toupper(uint8_t(ch)));
                what = std::string("_filedir '@(") + c.fileTypes + "|" + upper + ")'";
            } else if (arg.kind == TCliArg::Folder) {
                what = "_filedir -d";
            } else if (arg.kind == TCliArg::RegistersAction) {
                // The words are written out because the text shown for this argument also contains
                // a placeholder for the serial number, which must not be offered.
                what = "COMPREPLY=($(compgen -W \"set remove\" -- \"$cur\"))";
            } else if (arg.kind == TCliArg::JournalAction) {
                // The text shown in the synopsis serves directly as the word offered, so it must
                // remain a literal word and not a placeholder.
                what = "COMPREPLY=($(compgen -W \"" + std::string(arg.shown) + "\" -- \"$cur\"))";
            } else if (arg.kind == TCliArg::DumpKind) {
                std::string kinds = arg.shown;
                // "nvram|fs" becomes "nvram fs", the form compgen splits into words; a kind added
                // to the shown text is thus completed too.
                std::replace(kinds.begin(), kinds.end(), '|', ' ');
                what = "COMPREPLY=($(compgen -W \"" + kinds + "\" -- \"$cur\"))";
            }
            if (!what.empty())
                anyCompleted = true;
            // An argument with nothing to offer still gets its empty branch. Without "0) ;;" for
            // export, the table number would fall to "*)" and be completed with CSV file names.
            branches.push_back((last ? std::string("*") : std::to_string(index)) + ") " +
                               (what.empty() ? std::string() : what + " ") + ";;");
            ++index;
        }
        // Commands such as raw or run-job, where no argument can be completed, and those without
        // arguments get no block in the script.
        if (!anyCompleted)
            continue;
        s += std::string("        ") + c.name + ")\n            case $args in\n";
        for (const std::string& b : branches)
            s += "                " + b + "\n";
        s += "            esac\n            ;;\n";
    }
    // Closes the function and registers it for the tool's name; the definition itself succeeds, so
    // "complete" runs after it.
    s += "    esac\n"
         "} &&\n"
         "    complete -F _kelmo1fdb_cli kelmo1fdb-cli\n\n"
         "# ex: filetype=sh\n";
    return s;
}

} // namespace kelmo
