// The register book: every register seen, every operation, every field written, every backup
// made, in one database (an SQLite file on this computer, or a team's PostgreSQL database).
//
// This is the one interface to the book's database: nothing else in the program holds SQL. Its
// schema is versioned and migrated forward when the book is opened (one writer migrates, the
// others wait). Writes are journaled in batches (one transaction per batch of a save, with the
// previous batch's outcome), so that a journal costs little on the line.
//
// Entries are only ever added, never changed: an operation's end, the outcome of its writes and
// each sighting of a register are entries of their own. Every entry is chained (bookchain.h): a
// sequence number without gaps and a SHA-256 hash, written in the transaction that adds it, so
// verify() proves that nothing in the book was changed, removed or put in out of order. A team's
// PostgreSQL role may therefore have SELECT and INSERT alone.
//
// Times are kept in UTC as "YYYY-MM-DDTHH:MM:SSZ" (they compare as text in both databases);
// bookLocalTime shows one in local time.
//
// Threads: one book may be used by several threads (the ports of a many-port run); a lock
// serialises its statements. Several processes share one database: SQLite in WAL mode with a
// busy time-out, PostgreSQL by its own transactions (and one advisory lock for the chain).
#pragma once

#include "bookdatabase.h"
#include "writeobserver.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelmo {

// A register as the inventory describes it: what the operator set (the fleet's own names).
struct BookInventoryEntry {
    std::string serial;
    std::string name;  // «Магазин 3, касса 2»
    std::string place; // «ул. Ленина, 5»
    std::vector<std::string> groups;
    std::string port; // the port it is reached by; empty: the port it was last seen on
};

// A register as seen by the program, with what the inventory says of it.
struct BookRegister {
    std::string serial;
    std::string model;    // "0.2.192"
    std::string name;     // the register's name (0xFC)
    std::string firmware; // "1.4 ред. 25"
    std::string firstSeen;
    std::string lastSeen;
    std::string lastPort;
    // The last backup of the register, when there is one.
    std::string lastBackupAt;
    std::string lastBackupFile;

    // The inventory (registers(): empty when the register is not in it).
    bool inInventory = false;
    BookInventoryEntry inventory = {};
    // The last check against a backup or a template: when, how it ended (a BookOutcome), its message.
    std::string lastCheckAt = {};
    std::string lastCheckOutcome = {};
    std::string lastCheckMessage = {};
    // The last operation of an unattended job on it: the job, when, how it ended, its message.
    std::string lastJob = {};
    std::string lastJobAt = {};
    std::string lastJobOutcome = {};
    std::string lastJobMessage = {};

    // The port it is reached by: the inventory's, else the last one it was seen on.
    const std::string& port() const { return inventory.port.empty() ? lastPort : inventory.port; }
};

// The operations the book knows, by the code kept in the database (and given to --source).
namespace BookSource {
inline constexpr const char* Load = "load";
inline constexpr const char* Save = "save";
inline constexpr const char* Import = "import";      // a CSV file into a table
inline constexpr const char* Import1C = "1c-import"; // a 1C goods catalogue
inline constexpr const char* Restore = "restore";    // a backup, or earlier values from the book
inline constexpr const char* Backup = "backup";
inline constexpr const char* Dump = "dump";
inline constexpr const char* SalesExport = "sales-export";
inline constexpr const char* ClearSaleLog = "clear-sale-log";
inline constexpr const char* Raw = "raw";     // a command sent as given
inline constexpr const char* Check = "check"; // the register compared with a backup or a template
} // namespace BookSource
// Every code, in the order shown.
const std::vector<std::string>& bookSources();
// "сохранение", "импорт CSV"...; the code itself for an unknown one.
std::string bookSourceText(const std::string& code);

// How an operation ended, as the book keeps it.
namespace BookOutcome {
inline constexpr const char* Running = "running"; // no end in the book (yet)
inline constexpr const char* Ok = "ok";
inline constexpr const char* Failed = "failed";
inline constexpr const char* Aborted = "aborted";         // the operator stopped it
inline constexpr const char* Interrupted = "interrupted"; // its process ended without ending it
inline constexpr const char* Differs = "differs";         // a check that found differences
} // namespace BookOutcome
// «выполняется», «выполнена», «с ошибкой», «отменена», «прервана», «есть отличия».
std::string bookOutcomeText(const std::string& outcome);

// One operation, as the book holds it.
struct BookOperation {
    int64_t id = 0;
    std::string kind;
    std::string started;
    std::string finished; // empty while it runs
    std::string user;
    std::string computer;
    std::string port;
    std::string file;
    std::string outcome = BookOutcome::Running;
    std::string message;
};

// One field written, as the book holds it.
struct BookWrite {
    int64_t id = 0;
    int64_t operation = 0;
    std::string at;
    std::string source;
    std::string user;
    std::string computer;
    std::string file; // the operation's file
    std::string operationOutcome = BookOutcome::Running;
    std::string serial;
    std::string port;
    int table = 0;
    std::string tableName;
    int32_t record = 0;
    int field = 0;
    std::string fieldName;
    bool beforeKnown = false;
    std::string before; // empty for a password field
    std::string value;  // empty for a password field
    bool secret = false;
    WriteState state = WriteState::Pending;

    // «не прочитано», «не хранится» for a password field (the book keeps neither of its values;
    // valueText says «пароль изменён»), or the value
    std::string beforeText() const;
    // «пароль изменён»; «не хранится» for a field the writer could not name (a raw command's,
    // which may be a password); or the value
    std::string valueText() const;
    // The serial number, or «не опознана» when the writer did not know the register (a raw
    // command sent before anything identified it)
    std::string serialText() const;
};
// «записано», «не записано», «неизвестно» (no answer recorded yet: it may or may not be on the
// register), «неизвестно (связь прервана)», «не отправлено», «запланировано» (recorded ahead;
// its batch never started).
std::string writeStateText(WriteState state);

struct BookBackup {
    int64_t id = 0;
    std::string at;
    std::string serial;
    std::string file;
    int tables = 0;
    int64_t records = 0;
    int64_t size = 0;
    std::string sha256;
};

// Which writes to list. Empty members do not filter.
struct WriteFilter {
    std::string serial;
    std::optional<int> table;
    std::string since; // UTC texts as the book keeps them (bookTimeOf)
    std::string until;
    std::string source;
    std::string text;      // in a field's or table's name or a value, letters folded (bookFoldText)
    int64_t operation = 0; // one operation's writes
};

// The last entry of the chain: what is kept elsewhere to prove later that nothing before it
// changed. Its text is "SEQ:HASH".
struct BookHead {
    int64_t seq = 0;
    std::string hash;
    std::string at; // UTC, as the book keeps times
    std::string text() const;
    // "SEQ:HASH" read back; nullopt when it is not one.
    static std::optional<BookHead> parse(const std::string& text);
};

// What verify found.
struct BookVerification {
    BookHead head;                     // the last entry when the check began
    int64_t checked = 0;               // entries whose hash was recomputed
    int64_t chainedAtMigration = 0;    // entries made before the book had its chain: 1..this
    std::string migratedAt;            // when they were chained
    std::vector<std::string> problems; // empty: the book is whole
    int64_t wholeUpTo = 0;             // every entry up to this one is whole
    std::optional<BookHead> against;
    bool againstMatches = false; // the book holds that head, unchanged
    bool whole() const { return problems.empty() && (!against || againstMatches); }
    // What the tool prints and the program shows, line by line.
    std::vector<std::string> lines() const;
};

// One batch as the journal records it, in one transaction: how earlier batches' writes ended
// (each batch its own states, in order), the start of a batch recorded ahead (its writes
// «неизвестно» from now on: its first command goes next), and the writes of a new batch.
struct BookBatch {
    std::vector<std::vector<std::pair<int64_t, WriteState>>> outcomes;
    std::vector<int64_t> starting;
    std::vector<FieldWrite> planned;
    bool ahead = false; // planned is the batch told ahead: «запланировано» until it starts
};

class RegisterBook {
public:
    static constexpr int kSchemaVersion = 4;

    // Opens the book at a location (kind File or Postgres); creates and migrates its schema, and
    // ends as interrupted every operation whose process is known to have died. A damaged SQLite
    // file is moved aside (once, whatever the number of programs that find it at the same time)
    // and a new one started; its new name is then in movedAside. EBookError when the book cannot
    // be opened (NotABook set for a file that is no book, which is left untouched).
    static std::unique_ptr<RegisterBook> open(const BookLocation& location, std::string* movedAside = nullptr);
    static std::unique_ptr<RegisterBook> open(const std::string& location, std::string* movedAside = nullptr);
    RegisterBook(std::unique_ptr<BookDatabase> db, std::string location);
    ~RegisterBook();

    const std::string& location() const { return location_; } // masked
    BookDatabase::Dialect dialect() const { return db_->dialect(); }

    // ---- Writing (EBookError on failure) ----
    // The register seen now on a port, by an operation (0: by none).
    void noteRegister(const BookRegister& r, const std::string& port, int64_t operation = 0);
    struct OperationStart {
        std::string kind; // a BookSource code
        std::string port;
        std::string serial;
        std::string file;
        std::string user;
        std::string computer;
        std::string job = {}; // the unattended job it runs in (an entry of its own); empty: none
    };
    // The operation begun; it carries this process's id and key, by which a later process tells
    // that it died unfinished.
    int64_t beginOperation(const OperationStart& start);
    // outcome: a BookOutcome. The outcomes given go in the same transaction.
    void endOperation(int64_t operation, const std::string& outcome, const std::string& message,
                      const BookBatch& last = {});
    // The batch's entries in one transaction; the new writes' ids, in order. A password
    // field's values are not kept.
    std::vector<int64_t> journalWrites(int64_t operation, const std::string& serial, const BookBatch& batch);
    void noteBackup(int64_t operation, const BookBackup& backup);
    // The inventory: the register's whole entry as it is now (checked: inventoryProblem), and
    // who set it. A register removed is no longer listed, until it is seen again or set again.
    void setInventory(const BookInventoryEntry& entry, const std::string& user, const std::string& computer);
    // False when the book knows no such register (nothing is added then).
    bool removeFromInventory(const std::string& serial, const std::string& user, const std::string& computer);
    // Every operation without an end whose process is known to have died (this computer: its
    // process is gone; PostgreSQL: its session is gone) ends as «прервана». Done by open().
    void endDeadOperations();

    // ---- Reading ----
    // Writes newest first: those with an id below beforeId (0: from the newest), at most limit.
    std::vector<BookWrite> writes(const WriteFilter& filter, int64_t beforeId, int limit);
    int64_t countWrites(const WriteFilter& filter);
    std::vector<BookWrite> writesById(const std::vector<int64_t>& ids);
    std::optional<BookOperation> operation(int64_t id);
    // Every register seen or in the inventory, but those removed since they were last seen; the
    // last seen first.
    std::vector<BookRegister> registers();
    // The register's inventory entry; nullopt when it has none (or was removed).
    std::optional<BookInventoryEntry> inventoryEntry(const std::string& serial);
    std::vector<BookBackup> backups(const std::string& serial);
    int schemaVersion();

    // ---- The chain ----
    BookHead head();
    // Recomputes the whole chain (a page at a time: other work on the book goes on meanwhile);
    // with `against`, also whether the book holds that head unchanged. progress(done, total).
    BookVerification verify(const std::optional<BookHead>& against = std::nullopt,
                            const std::function<void(int64_t, int64_t)>& progress = nullptr);

    // A write transaction that adds chained entries (registerbook.cpp).
    class Chain;

private:
    void migrate();
    void chainEarlierEntries();
    // Runs under the lock: the one query an operation's filter needs first.
    std::string whereClause(const WriteFilter& filter, std::vector<BookValue>& values);
    // The first and last id of an operation's writes as its runs of outcomes tell (0: not known).
    std::pair<int64_t, int64_t> operationWriteIds(int64_t operation);
    void holdLeases(); // PostgreSQL: the sessions' locks of this book's running operations

    std::unique_ptr<BookDatabase> db_;
    std::string location_;
    std::mutex mutex_;          // guards db_: one statement or transaction at a time; and the two below
    std::set<int64_t> running_; // operations this book began and has not ended
    int leasesOfConnection_ = 0;
};

// Now, as the book keeps times.
std::string bookNow();
// A moment as the book keeps times.
std::string bookTimeAt(std::time_t moment);
// A kept time in local time, "15.12.2026 14:03:07"; the text as it is when it is not one.
std::string bookLocalTime(const std::string& utc);
// A kept time as a moment; nullopt when the text is not one.
std::optional<std::time_t> bookMomentOf(const std::string& utc);
// A date given by the operator, in local time: "ДД.ММ.ГГГГ", "ГГГГ-ММ-ДД", either with " ЧЧ:ММ"
// or " ЧЧ:ММ:СС"; a day alone is its start, or with endOfDay its last second. As the book keeps
// it (UTC). EKelmoError (ErrorKind::Input) for anything else, and for a day or time the calendar
// does not have (31.02, 29.02 of a year that is not a leap year, a local time the clocks skip),
// naming it.
std::string bookTimeOf(const std::string& localText, bool endOfDay = false);

} // namespace kelmo
