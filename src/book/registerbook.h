// The register book: every register seen, every operation, every field written, every backup
// made, in one database (an SQLite file on this computer, or a team's PostgreSQL database).
//
// This is the one interface to the book's database: nothing else in the program holds SQL. Its
// schema is versioned and migrated forward when the book is opened (one writer migrates, the
// others wait). Writes are journaled in batches (one transaction per record of a save, with the
// previous record's outcome), so that a journal costs little on the line.
//
// Times are kept in UTC as "YYYY-MM-DDTHH:MM:SSZ" (they compare as text in both databases);
// bookLocalTime shows one in local time.
//
// Threads: one book may be used by several threads (the ports of a many-port run); a lock
// serialises its statements. Several processes share one database: SQLite in WAL mode with a
// busy time-out, PostgreSQL by its own transactions.
#pragma once

#include "bookdatabase.h"
#include "writeobserver.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelmo {

// A register as seen by the program.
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
inline constexpr const char* Raw = "raw"; // a command sent as given
} // namespace BookSource
// Every code, in the order shown.
const std::vector<std::string>& bookSources();
// "сохранение", "импорт CSV"...; the code itself for an unknown one.
std::string bookSourceText(const std::string& code);

// One field written, as the book holds it.
struct BookWrite {
    int64_t id = 0;
    int64_t operation = 0;
    std::string at;
    std::string source;
    std::string user;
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

    // «не прочитано», «пароль», or the value
    std::string beforeText() const;
    // «пароль изменён»; «не хранится» for a field the writer could not name (a raw command's,
    // which may be a password); or the value
    std::string valueText() const;
    // The serial number, or «не опознана» when the writer did not know the register (a raw
    // command sent before anything identified it)
    std::string serialText() const;
};
// «записано», «не записано», «неизвестно» (no answer recorded yet: it may or may not be on the
// register), «неизвестно (связь прервана)», «не отправлено».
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
    std::string text; // in a field's or table's name or a value
};

class RegisterBook {
public:
    static constexpr int kSchemaVersion = 2;

    // Opens the book at a location: a file name (SQLite) or a postgresql:// URL; creates and
    // migrates its schema. A damaged SQLite file is moved aside and a new one started; its new
    // name is then in movedAside. EBookError when the book cannot be opened.
    static std::unique_ptr<RegisterBook> open(const std::string& location, std::string* movedAside = nullptr);
    explicit RegisterBook(std::unique_ptr<BookDatabase> db, std::string location);

    const std::string& location() const { return location_; } // masked
    BookDatabase::Dialect dialect() const { return db_->dialect(); }

    // ---- Writing (EBookError on failure) ----
    // The register seen now on a port: added, or its description and last sighting updated.
    void noteRegister(const BookRegister& r, const std::string& port);
    struct OperationStart {
        std::string kind; // a BookSource code
        std::string port;
        std::string serial;
        std::string file;
        std::string user;
        std::string computer;
    };
    int64_t beginOperation(const OperationStart& start);
    void setOperationSerial(int64_t operation, const std::string& serial);
    // outcome: "ok", "failed"
    void endOperation(int64_t operation, const std::string& outcome, const std::string& message,
                      const std::vector<std::pair<int64_t, WriteState>>& marks = {});
    // In one transaction: the outcome of earlier writes, then the new planned writes (state
    // Pending), whose ids are returned in order. A password field's values are not kept.
    std::vector<int64_t> journalWrites(int64_t operation, const std::string& serial,
                                       const std::vector<std::pair<int64_t, WriteState>>& marks,
                                       const std::vector<FieldWrite>& planned);
    void noteBackup(int64_t operation, const BookBackup& backup);

    // ---- Reading ----
    // Writes newest first: those with an id below beforeId (0: from the newest), at most limit.
    std::vector<BookWrite> writes(const WriteFilter& filter, int64_t beforeId, int limit);
    int64_t countWrites(const WriteFilter& filter);
    std::vector<BookWrite> writesById(const std::vector<int64_t>& ids);
    std::vector<BookRegister> registers();
    std::vector<BookBackup> backups(const std::string& serial);
    int schemaVersion();

private:
    void migrate();
    std::string whereClause(const WriteFilter& filter, std::vector<BookValue>& values) const;

    std::unique_ptr<BookDatabase> db_;
    std::string location_;
    std::mutex mutex_; // guards db_: one statement or transaction at a time
};

// Now, as the book keeps times.
std::string bookNow();
// A kept time in local time, "15.12.2026 14:03:07"; the text as it is when it is not one.
std::string bookLocalTime(const std::string& utc);
// A date given by the operator, in local time: "ДД.ММ.ГГГГ", "ГГГГ-ММ-ДД", either with " ЧЧ:ММ"
// or " ЧЧ:ММ:СС"; a day alone is its start, or with endOfDay its last second. As the book keeps
// it (UTC); EKelmoError (ErrorKind::Input) for anything else.
std::string bookTimeOf(const std::string& localText, bool endOfDay = false);

} // namespace kelmo
