// The database under the register book: SQL text with "?" for every value, values bound, never
// spliced into the text. SQLite and PostgreSQL implement it; the book's own statements are the
// only SQL of the program and are written once for both (a PostgreSQL connection numbers the
// placeholders itself).
//
// Threads: one connection is used by one thread at a time; the book holds a lock around it.
#pragma once

#include "errors.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelmo {

// A failure of the book's database: it could not be opened, read or written. The message is
// Russian and never holds a password.
class EBookError : public EKelmoError {
public:
    explicit EBookError(const std::string& message, bool damaged = false)
        : EKelmoError(message, ErrorKind::File), Damaged(damaged)
    {}
    bool Damaged; // an SQLite file that is not a database or is corrupt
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
    // Runs one INSERT into a table keyed by "id" and answers the new row's id.
    virtual int64_t insert(const std::string& sql, const std::vector<BookValue>& values) = 0;
    // A transaction that writes: taken at once (SQLite: BEGIN IMMEDIATE, waiting for another
    // writer up to the busy time-out), so two writers never both hold a read lock to upgrade.
    virtual void beginWrite() = 0;
    virtual void commit() = 0;
    virtual void rollback() noexcept = 0;
    // Runs statements without values (the schema's), for migrations alone.
    virtual void script(const std::string& sql) = 0;
};

// Opens (creating it when missing) the SQLite file: WAL, a busy time-out, foreign keys.
// EBookError with Damaged set when the file is not a database.
std::unique_ptr<BookDatabase> openSqliteDatabase(const std::string& fileName);
// Connects to PostgreSQL by a postgresql:// (or postgres://) URL, as libpq reads it (its password,
// PGPASSFILE, the service file). EBookError when the build has no PostgreSQL or it fails.
std::unique_ptr<BookDatabase> openPostgresDatabase(const std::string& url);
// The URL with its password replaced by "***", for any message that names it.
std::string maskedLocation(const std::string& location);
// Whether the location is a PostgreSQL URL.
bool isPostgresLocation(const std::string& location);

} // namespace kelmo
