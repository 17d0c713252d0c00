// The command line of kelmo1fdb-cli: global options, the command and its arguments.
//
//   kelmo1fdb-cli [--port NAME]... [--group GROUP]... [--all] [--parallel N] [--results FILE.csv]
//                 [--max-failures N] [--password N] [--dump-password N] [--trace] [--journal URL]
//                 [--job NAME] COMMAND [ARGS]
//
// Global options are accepted before and after the command. Every argument is checked here,
// before the port is opened, so that a mistyped command line never reaches the register.
// --port may be given several times: the command then runs on every port at once; --group and
// --all run it on the registers of the book's inventory, each through its port.
#pragma once

#include "errors.h"
#include "viotable.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmo {

struct TCliCommandRow;

// A command line that cannot be run as written; the tool prints the message and the usage
// text, or only the command's own usage line when the command is known, and ends with status 2.
class ECliUsage : public EKelmoError {
public:
    explicit ECliUsage(const std::string& message, const TCliCommandRow* command = nullptr)
        : EKelmoError(message), command(command)
    {}
    const TCliCommandRow* command; // the command line's command, when it was recognised
};

enum class TCliCommand {
    Ports,
    Raw,
    Info,
    Tables,
    Export,
    Import,
    Template,
    Dump,
    GoodsImport,
    SalesExport,
    ClearSaleLog,
    Backup,
    Restore,
    Journal,
    Registers,
    Check,
    Backups,
    BackupDiff,
    GoodsImportFolder,
    RunJob,
};

struct TCliOptions {
    bool help = false;
    bool version = false;

    // Global options; empty when not given on the command line.
    std::optional<std::string> port; // the first --port
    std::vector<std::string> ports;  // every --port, in command-line order
    std::optional<uint32_t> password;
    std::optional<uint32_t> dumpPassword;
    bool trace = false;

    TCliCommand command = TCliCommand::Ports;
    std::string commandName;

    // raw
    uint16_t code = 0;
    std::vector<std::pair<std::string, std::string>> params; // NAME=VALUE, in command-line order
    std::optional<int> timeoutA;
    std::optional<int> timeoutC;

    // export, import
    uint8_t table = 0;
    // import: the columns by their order, whatever the header's captions
    bool byPosition = false;
    TRecordRange range = kAllRecords;
    // export, import, template, dump, goods-import, sales-export
    std::string fileName;
    // dump
    uint8_t dumpKind = 0;
    // sales-export
    bool clearSaleLog = false;
    // clear-sale-log
    bool yes = false;
    // restore
    std::vector<int> tables; // --tables; empty: every table of the file
    bool dryRun = false;
    bool otherRegister = false;
    // --journal: the register book's location (a file or a postgresql:// URL, "off"); empty: from
    // the settings, else the data folder's file
    std::optional<std::string> journal;
    // journal: its filters (UTC times as the book keeps them) and --csv
    std::string filterSerial;
    std::optional<int> filterTable;
    std::string filterSince;
    std::string filterUntil;
    std::string filterSource;
    int64_t filterOperation = 0;
    std::string csvFile;
    // journal verify [--head | --against HEAD]
    bool verify = false;
    bool verifyHead = false;
    std::string verifyAgainst;

    // The fleet: the registers of these groups of the inventory (or of all of it), at most
    // `parallel` at once; a row per register in the results file; no new register started after
    // maxFailures failures. For `registers`, the groups listed or set.
    std::vector<std::string> groups;
    bool all = false;
    std::optional<int> parallel;
    std::string resultsFile;
    std::optional<int> maxFailures;
    // --job: the unattended job this run is (every operation journaled with its name)
    std::string job;
    // registers set SERIAL | remove SERIAL, with --name and --place
    std::string registersAction;
    std::string serialArg; // also of `backups`
    std::optional<std::string> setName;
    std::optional<std::string> setPlace;
    // backup --keep N: that register's backups beyond the newest N removed
    std::optional<int> keep;
    // backup-diff: the second file
    std::string secondFile;
    // goods-import-folder: seconds a catalogue must stay unchanged to be taken as complete
    int settleSeconds = 5;
    // Whether the command runs over registers of the inventory.
    bool fleet() const { return all || (!groups.empty() && needsPort()); }

    // The command's row in the command table (set by parse).
    const TCliCommandRow* row = nullptr;
    const TCliCommandRow& commandRow() const;
    // Whether the command talks to the register (and so needs a port).
    bool needsPort() const;
    // Whether the command writes the file it names (each register needs a name of its own).
    bool writesFile() const;

    // Parses the arguments after the program name. Raises ECliUsage.
    static TCliOptions parse(const std::vector<std::string>& args);
};

// The usage text (several lines, ending with a line break), made from the command table.
std::string cliUsageText();

// Command code in hexadecimal: "1F", "0x1F", "FF02". 1..FFFF; ECliUsage otherwise.
uint16_t parseCommandCode(const std::string& text);
// Record range "FIRST-LAST", 1 <= FIRST <= LAST <= 2147483647 (records count from 1); ECliUsage
// otherwise.
TRecordRange parseRecordRange(const std::string& text);
// A register's serial number, decimal 0..4294967295, as the book keeps it ("007" -> "7").
// ECliUsage otherwise.
std::string parseSerialNumber(const std::string& text);
// A job's name: Latin letters, digits, '-' and '_', at most 64 (it names a file and a systemd unit).
bool isJobName(const std::string& name);
// "1,3-5" -> {1, 3, 4, 5}: table numbers 1..255, ascending, each once. ECliUsage otherwise.
std::vector<int> parseTableList(const std::string& text);

// A port's name made fit for a file name: "/dev/ttyUSB0" -> "ttyUSB0", "COM3" -> "COM3",
// "tcp://10.0.0.5:4001" -> "tcp_10.0.0.5_4001". Letters, digits, '.', '-' and '_' stay; every
// other run of characters becomes one '_' (none at the ends).
std::string portFileName(const std::string& port);
// A register's name from the inventory made fit for a file name on every system: the characters
// a Windows file name may not hold (\ / : * ? " < > | and control characters) become '_', spaces
// and dots at the ends go; empty when nothing is left.
std::string nameFileName(const std::string& name);
// What a file argument's marks stand for: {port} the port made fit for a file name, {serial} the
// serial number, {name} the register's name in the inventory (its serial number when it has
// none), {date} the run's day, "ГГГГ-ММ-ДД".
struct TFileNameParts {
    std::string port;
    std::string serial;
    std::string name;
    std::string date;
};
std::string expandFileName(const std::string& pattern, const TFileNameParts& parts);
inline std::string expandFileName(const std::string& pattern, const std::string& port, const std::string& serial)
{
    return expandFileName(pattern, TFileNameParts{port, serial, serial, std::string()});
}
// Whether the file argument holds "{port}", "{serial}" or "{name}".
bool namesEachRegister(const std::string& pattern);
// Whether it holds a mark that needs the register's serial number: "{serial}" or "{name}".
bool namesBySerial(const std::string& pattern);

} // namespace kelmo
