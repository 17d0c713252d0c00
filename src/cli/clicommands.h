// The tool's commands and options, one row each. Everything the tool knows about a command is in
// its row: its arguments, the options it takes, whether it talks to the register, which argument
// names the file it writes, the function that runs it and its line of help. The parser, the
// usage text and the bash completion are all read from these rows, so they cannot disagree.
#pragma once

#include "clioptions.h"

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kelmo {

class TCliRunner;

// What a positional argument holds; the parser checks it and fills TCliOptions from it.
enum class TCliArg {
    TableNumber,       // 1..255
    File,              // the command's file (TCliOptions::fileName)
    DumpKind,          // nvram | fs
    CommandCode,       // hexadecimal command code
    CommandParameters, // NAME=VALUE, any number of them (last argument only)
    JournalAction,     // "verify", or nothing (last argument only, may be left out)
    RegistersAction,   // "set SERIAL", "remove SERIAL", or nothing (last argument only)
    Serial,            // a register's serial number (TCliOptions::serialArg)
    SecondFile,        // a second file read (TCliOptions::secondFile)
    Folder,            // a folder (TCliOptions::fileName)
    JobName,           // a job's name (TCliOptions::job)
};

struct TCliArgRow {
    TCliArg kind;
    const char* shown; // in the usage: "ТАБЛИЦА", "ФАЙЛ.xml"
};

struct TCliOptionRow {
    const char* name;  // "--range"
    const char* value; // the value's name in the usage; nullptr: a flag
    bool global;       // accepted with every command; otherwise only where a command's row lists it
    // Checks the value and stores it; raises ECliUsage. nullptr: handled before the command
    // (--help, --version).
    void (*apply)(TCliOptions& options, const std::string& value);
    const char* help; // global options: their lines in the usage
};

// How a command reaches the register.
enum class TCliPort {
    None,      // it does not (ports, template)
    Opened,    // the port is opened for it, after its file is checked
    ByCommand, // it opens the port itself, after checks of its own (goods-import, clear-sale-log)
};

struct TCliCommandRow {
    const char* name;
    TCliCommand command;
    std::initializer_list<TCliArgRow> args;
    std::initializer_list<const char*> options; // the command's own options, by name
    TCliPort port;
    bool writesFile;       // the file argument is written (each register needs a name of its own)
    const char* fileTypes; // extensions the completion offers for the file argument ("csv")
    int (TCliRunner::*handler)();
    const char* help; // one or more lines
};

std::span<const TCliCommandRow> cliCommands();
std::span<const TCliOptionRow> cliOptionRows();
// nullptr when there is no such command or option.
const TCliCommandRow* findCliCommand(std::string_view name);
const TCliOptionRow* findCliOption(std::string_view name);

// "export ТАБЛИЦА ФАЙЛ [--range ПЕРВАЯ-ПОСЛЕДНЯЯ]"
std::string cliCommandSynopsis(const TCliCommandRow& command);
// One line of advice after a refused command line of a known command: its synopsis and where
// the whole help is.
std::string cliCommandAdvice(const TCliCommandRow& command);
// The bash completion script (installed as the completion of kelmo1fdb-cli).
std::string cliBashCompletion();

} // namespace kelmo
