// One command of kelmo1fdb-cli on one port: the functions the command table's rows name.
#pragma once

#include "cliconsole.h"
#include "clioptions.h"
#include "inifile.h"
#include "journal.h"
#include "kelmocli.h"
#include "registerbackup.h"
#include "tablesession.h"
#include "violink.h"
#include "viotable.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmo {

// What the command line and the program's settings give every port alike.
struct TCliSettings {
    std::vector<std::string> ports;
    uint32_t password = TVioPasIO::kFactoryPassword;
    uint32_t dumpPassword = TKelmoSettings::kFactoryDumpPassword;
    // The register book every port's operations are journaled in (one for the whole run).
    Journal* journal = nullptr;
    // Where a failed command leaves what the book has to say, for its caller to print after the
    // command's error.
    std::string* journalNote = nullptr;
};

// The files the ports of one run write: no two ports may write one file. A name known only once
// the register answers ({serial}) is claimed by the first port that gives it; another port that
// gives the same name fails, naming the first, and writes nothing.
class TFileClaims {
public:
    // Empty when the file is now the port's (or was already); otherwise the port that has it.
    std::string claim(const std::string& file, const std::string& port);

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> claimed_;
};

// A 0x1E sent with `raw`, as the register book is told it: the table, record and field of its
// parameters, the value it writes, the field's name as the register describes it (0x2E; a field
// whose name cannot be read is taken for a password, whose value is never kept).
FieldWrite rawFieldWrite(const std::string& port, const std::vector<std::pair<std::string, std::string>>& params);

// One command on one port. With several ports, one runner per port on a thread of its own; key
// is then the port's name, which begins each of its lines (empty for the only port).
class TCliRunner {
public:
    TCliRunner(const TCliOptions& options, const TCliStreams& io, TCliConsole& console, const TCliSettings& settings,
               std::string port, std::string key, TFileClaims* claims = nullptr)
        : o_(options), io_(io), console_(console), port_(std::move(port)), key_(std::move(key)),
          dumpPassword_(settings.dumpPassword), claims_(claims), journal_(settings.journal),
          journalNote_(settings.journalNote)
    {}

    // Runs the command of the options' row, opening the port for it when the row says so.
    int run();

    // The commands (the rows of the command table name them).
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
    int backup();
    int restore();
    // The register book's commands (bookcommands.cpp).
    int journalCommand();
    int verifyJournal(RegisterBook& book);
    int registersCommand();

private:
    // Runs the command's handler as one operation of the register book.
    int runJournaled(const char* source);
    TVioProgressEvent progress();
    TransferProgressEvent transferProgress();
    void print(const std::string& line);
    // Saves the table; a save that stops says first what it wrote and where it stopped.
    void saveTelling(TableSession& table);
    // The file argument with {port} and {serial} filled in (0x11 is asked for {serial}). A file the
    // command writes is checked the first time: its folder takes a new file, it is no folder and
    // no other port of the run writes it.
    std::string fileName();

    const TCliOptions& o_;
    const TCliStreams& io_;
    TCliConsole& console_;
    std::string port_;
    std::string key_;
    uint32_t dumpPassword_;
    std::optional<uint32_t> serial_;  // the register's serial number, once known
    TFileClaims* claims_;             // with several ports
    std::optional<std::string> file_; // fileName(), once known
    Journal* journal_;
    JournalOperation* operation_ = nullptr; // the running command's, when it is journaled
    std::string* journalNote_;
};

} // namespace kelmo
