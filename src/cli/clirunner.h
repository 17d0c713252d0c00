// One command of kelmo1fdb-cli on one port: the functions the command table's rows name.
#pragma once

#include "cliconsole.h"
#include "clioptions.h"
#include "inifile.h"
#include "journal.h"
#include "kelmocli.h"
#include "tablesession.h"
#include "transferprogress.h"
#include "violink.h"
#include "viotable.h"

#include <atomic>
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
    // The run's day ({date} in file names), "ГГГГ-ММ-ДД" in local time, one for the whole run.
    std::string runDate;
};

// One register of a run over the fleet: its port, and the serial number and name the inventory
// gives it (empty for a run over ports).
struct TCliTarget {
    std::string port;
    std::string serial;
    std::string name;
};

// Ctrl+C was pressed: the operator's abort, as the program's own abort raises it.
void stopIfInterrupted();

// The port is open for the life of the session and closed whatever way the command ends.
class TPortSession {
public:
    explicit TPortSession(std::string port);
    ~TPortSession();
    TPortSession(const TPortSession&) = delete;
    TPortSession& operator=(const TPortSession&) = delete;

private:
    std::string port_;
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

// "kelmo1fdb-cli 1.0.2.18": what --version prints and what a backup file names as its maker.
const char* cliProgramVersion();
// Set by Ctrl+C (requestCliInterrupt): every port's command stops at its next step, and the
// register book's waits end.
const std::atomic<bool>& cliInterrupted();
// Whether a file can be written under this name: a temporary file is made beside it and removed
// (the target itself is not touched). EFileError as the write itself would say it: the target
// is a folder, its folder does not exist or may not be written.
void checkFileTarget(const std::string& file);

// A 0x1E sent with `raw`, as the register book is told it: the port, the table, record and field
// of its parameters, nothing read before. Nothing else is sent, so the field's name is not known
// and its value (a password, maybe) is not kept.
FieldWrite rawFieldWrite(const std::string& port, const std::vector<std::pair<std::string, std::string>>& params);

// One command on one port. With several ports, one runner per port on a thread of its own; key
// is then the port's name, which begins each of its lines (empty for the only port).
class TCliRunner {
public:
    TCliRunner(const TCliOptions& options, const TCliStreams& io, TCliConsole& console, const TCliSettings& settings,
               std::string port, std::string key, TFileClaims* claims = nullptr)
        : o_(options), io_(io), console_(console), port_(std::move(port)), key_(std::move(key)),
          dumpPassword_(settings.dumpPassword), claims_(claims), journal_(settings.journal),
          journalNote_(settings.journalNote), runDate_(settings.runDate)
    {}

    // The register the inventory expects on the port: it is identified first and checked against
    // that serial number (another register there fails the command before anything is written).
    void expect(const TCliTarget& target)
    {
        expectedSerial_ = target.serial;
        name_ = target.name;
    }

    // Runs the command of the options' row, opening the port for it when the row says so.
    int run();
    // The file the command wrote, once it has (empty for a command that writes none).
    std::string writtenFile() const { return o_.writesFile() && file_ && written_ ? *file_ : std::string(); }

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
    // The register book's commands (clirunner_book.cpp).
    int journalCommand();
    int verifyJournal(RegisterBook& book);
    int registersCommand();
    int backupsCommand();
    // The fleet's commands (fleetcommands.cpp).
    int check();
    int backupDiff();
    int goodsImportFolder();
    int runJob();

private:
    // The register's identity (0xFC, 0x11), read once. Over the fleet, EKelmoError
    // (ErrorKind::OtherRegister) whenever it is another register than the inventory expects.
    const RegisterIdentity& identify();
    bool otherRegisterOnPort() const
    {
        return identity_ && !expectedSerial_.empty() && std::to_string(identity_->serialNumber) != expectedSerial_;
    }
    // Where the command reaches the register, right after its port is opened: the register is
    // identified (identifiesFirst) and the command's operation begun in the register book with it,
    // or the register noted as seen for a command that is no operation (tables). Once.
    void reachRegister();
    // Begins an operation of the book on the port with the register known, and the file (by
    // default the command's, {port} and {serial} filled in).
    void beginOperation(const char* source, std::optional<std::string> file = std::nullopt);
    // After the operation's finish or fail: what the book had to say is kept for the end.
    void endOperation();
    // The register seen on the port, once known: the operation's, or noted in the book.
    void registerSeen(const BookRegister& r);
    // What the book has to say (a notice, a warning), kept to be said once the command ends.
    void bookSays(const std::string& notice, const std::string& warning);
    TVioProgressEvent progress();
    TransferProgressEvent transferProgress();
    void print(const std::string& line);
    // Saves the table; a save that stops says first what it wrote and where it stopped.
    void saveTelling(TableSession& table);
    // backup --keep N: the register's backup files beyond the newest N that the book recorded as
    // its backups and whose SHA-256 still matches, removed; each one said.
    void keepNewestBackups(int keep);
    // The register's name in the inventory (the run's, or the book's for a run over ports).
    std::string registerName();
    // The register book, for a command that needs it; EKelmoError when there is none.
    RegisterBook& needBook();
    // One 1C catalogue of goods-import-folder into the register: its result lines.
    std::vector<std::string> importCatalogue(const std::string& file);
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
    std::optional<RegisterIdentity> identity_;  // once identify() has read it
    BookRegister register_;                     // the register seen, as the book describes it
    bool reached_ = false;                      // reachRegister() has run
    std::optional<JournalOperation> operation_; // the running operation, when the command is journaled
    std::string bookSaid_;                      // what the book had to say (warnings), said at the end
    std::string* journalNote_;
    std::string expectedSerial_; // the inventory's serial number for the port (a run over the fleet)
    std::string name_;           // and its name
    std::string runDate_;
    bool written_ = false; // the command's file is written
};

} // namespace kelmo
