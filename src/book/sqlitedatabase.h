// What the register book does with its SQLite file beyond the database interface: the file held
// by each connection, and a damaged file moved aside once, however many programs find it damaged
// at the same moment, and never from under a connection that has it open.
#pragma once

#include "bookdatabase.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelmo {

// How long a program waits for another that is moving the same damaged file aside, or that has
// it open while this one would move it.
inline constexpr int kSqliteMoveAsideMs = 5000;

// The file under the book's name, opened (made empty when there is none, as SQLite would) and
// locked shared with a lock of the program's own, which never meets SQLite's; the name is looked
// at again once the lock is had, so that the file held is the one SQLite then opens by it. Held
// from before SQLite opens the file until its connection is closed. Waits while another program
// moves the file aside (kSqliteMoveAsideMs, or until the process is asked to stop), then
// EBookError. A file that cannot be opened is not held, and SQLite says why.
class SqliteFileHold {
public:
    explicit SqliteFileHold(const std::string& fileName);
    ~SqliteFileHold();
    SqliteFileHold(const SqliteFileHold&) = delete;
    SqliteFileHold& operator=(const SqliteFileHold&) = delete;

    // The file's first bytes (fewer when it is shorter); none when the file is not held.
    std::optional<std::string> firstBytes(size_t count) const;

    struct Impl;

private:
    friend std::string moveDamagedSqliteAside(SqliteFileHold& held, const std::string& fileName,
                                              const std::function<void()>& startNewBook);
    std::unique_ptr<Impl> impl_;
};

// openSqliteDatabase on the file the hold holds; the connection keeps the hold until it is closed.
std::unique_ptr<BookDatabase> openSqliteDatabase(const std::string& fileName, std::shared_ptr<SqliteFileHold> hold);

// The held file, which SQLite found damaged and whose connection is closed, renamed to
// "NAME.damaged-YYYY-MM-DD-HHMMSS" (a free name: another file is never replaced), its -journal,
// -wal and -shm with it, once no other connection of any program has it open (the hold's lock
// exclusive, waited for kSqliteMoveAsideMs); startNewBook is run while that lock is held.
// Returns the new name, or empty when another program moved the file first or the file is not
// held (the caller opens what is under the name now). EBookError when it cannot be renamed, or
// another program keeps it open.
std::string moveDamagedSqliteAside(SqliteFileHold& held, const std::string& fileName,
                                   const std::function<void()>& startNewBook);

} // namespace kelmo
