// The database under the register book: SQL text with "?" for every value, values bound, never
// spliced into the text. SQLite and PostgreSQL implement it; the book's own statements are the
// only SQL of the program and are written once for both (a PostgreSQL connection numbers the
// placeholders itself).
//
// Every wait of a database is bounded, and ends at once when the process is asked to stop
// (setBookInterruptFlag):
//   SQLite       another program's transaction: kSqliteBusyMs, then «занята другой программой»;
//   PostgreSQL   the connection kPgConnectMs, each statement kPgStatementMs (measured here, so a
//                server that accepts and never answers, or freezes mid-save, is left after it),
//                TCP keep-alive on the socket (kPgKeepAliveIdleS, then a probe every
//                kPgKeepAliveIntervalS, kPgKeepAliveCount of them).
// A connection left this way is closed; the next statement connects again.
//
// Threads: one connection is used by one thread at a time; the book holds a lock around it.
#pragma once

#include "errors.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelmo {

inline constexpr int kSqliteBusyMs = 2000;
inline constexpr int kPgConnectMs = 5000;
inline constexpr int kPgStatementMs = 5000;
inline constexpr int kPgKeepAliveIdleS = 10;
inline constexpr int kPgKeepAliveIntervalS = 5;
inline constexpr int kPgKeepAliveCount = 3;

// A failure of the book's database: it could not be opened, read or written. The message is
// Russian and never holds a password; the kind is decided where it is raised (a file, a server
// that cannot be reached or does not answer, a book another program holds, a role's rights, a
// wait ended on the process's request to stop...).
class EBookError : public EKelmoError {
public:
    enum class Fault {
        Other,
        Damaged,  // an SQLite file that SQLite itself finds damaged
        NotABook, // an existing file that is not a register book: left exactly as it is
    };
    EBookError(const std::string& message, ErrorKind kind, Fault fault = Fault::Other)
        : EKelmoError(message, kind), Damaged(fault == Fault::Damaged), NotABook(fault == Fault::NotABook)
    {}
    bool Damaged;
    bool NotABook;
};

// A bound value: NULL, an integer or a text.
using BookValue = std::variant<std::nullptr_t, int64_t, std::string>;
// A result row, every column as text (NULL: empty optional).
using BookRow = std::vector<std::optional<std::string>>;

class BookDatabase {
public:
    enum class Dialect {
        SQLite,
        PostgreSQL
    };
    virtual ~BookDatabase() = default;
    virtual Dialect dialect() const = 0;
    // Runs one statement; each row (if any) goes to onRow. EBookError on failure.
    virtual void run(const std::string& sql, const std::vector<BookValue>& values = {},
                     const std::function<void(const BookRow&)>& onRow = nullptr) = 0;
    // A transaction that writes: taken at once (SQLite: BEGIN IMMEDIATE, waiting for another
    // writer up to the busy time-out), so two writers never both hold a read lock to upgrade.
    virtual void beginWrite() = 0;
    virtual void commit() = 0;
    virtual void rollback() noexcept = 0;
    // Runs statements without values (the schema's), for migrations alone.
    virtual void script(const std::string& sql) = 0;
    // Counts the connections made (PostgreSQL: a new one after the server went away); what a
    // session held (its locks) is gone when this changes. SQLite: always 1.
    virtual int connectionNumber() const { return 1; }
};

// What a location given by the operator (--journal, the key Journal of the settings) names.
struct BookLocation {
    enum class Kind {
        Off,      // "off" in any letter case: no book
        File,     // an SQLite file (target: its name, "~/" expanded)
        Postgres, // a postgresql:// URL in any letter case, or a libpq keyword string
        Refused,  // looks like a database address but is not one the book takes: never a path
    };
    Kind kind = Kind::File;
    std::string target;               // File: the file's name; Postgres: what libpq is given
    std::string shown;                // for messages: the password masked
    std::string refusal;              // Refused: why, masked
    std::vector<std::string> secrets; // Postgres: the password's forms, masked in any message
};
BookLocation parseBookLocation(const std::string& text);
// The location with every password in it replaced by "***": a URL's user part up to its last
// «@», a "password" parameter however spelled or percent-encoded, a keyword string's password.
std::string maskedLocation(const std::string& location);
// A message with every one of the secrets in it replaced by "***".
std::string maskedText(std::string message, const std::vector<std::string>& secrets);

// Opens (creating it when missing) the SQLite file: WAL, a busy time-out, foreign keys.
// EBookError with Damaged set when SQLite finds the file damaged; with NotABook when the file
// exists and is no database, or another program's database (the file is then left untouched,
// nothing is made beside it).
std::unique_ptr<BookDatabase> openSqliteDatabase(const std::string& fileName);
// Connects to PostgreSQL (a location of kind Postgres). EBookError when the build has no
// PostgreSQL or it fails.
std::unique_ptr<BookDatabase> openPostgresDatabase(const BookLocation& location);

// The process's request to stop (the tool sets its Ctrl+C flag here): every wait of the book
// looks at it several times a second and gives up at once once it is set.
void setBookInterruptFlag(const std::atomic<bool>* flag) noexcept;
bool bookWaitInterrupted() noexcept;

// How the book folds letters for its text filter: A–Z and the Cyrillic capitals (Ё, Є, І, Ї, Ў
// and Ґ too) to small letters, everything else as it is; the same on both databases (SQLite: a
// function of the connection; PostgreSQL: the function kelmo_fold made with the schema).
std::string bookFoldText(std::string_view text);
// The same into `out` (its room kept: no allocation once it is large enough). The folding keeps
// every byte length.
void bookFoldTextInto(std::string_view text, std::string& out);
// The pairs of that folding (capital, small), in UTF-8.
const std::vector<std::pair<std::string, std::string>>& bookFoldPairs();

} // namespace kelmo
