// What the register book does with its SQLite file beyond the database interface: a damaged file
// moved aside once, however many programs find it damaged at the same moment.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kelmo {

// How long a program waits for another that is moving the same damaged file aside.
inline constexpr int kSqliteMoveAsideMs = 5000;

// The file under the book's name, held open from before SQLite opens it, so that the file SQLite
// finds damaged is known again after another program renamed it and started a new book.
class SqliteFileHold {
public:
    explicit SqliteFileHold(const std::string& fileName);
    ~SqliteFileHold();
    SqliteFileHold(const SqliteFileHold&) = delete;
    SqliteFileHold& operator=(const SqliteFileHold&) = delete;

    // Whether the name no longer names the file held (another program moved it aside meanwhile:
    // what SQLite said of it may be about the file going away, and the name is opened again).
    bool replaced(const std::string& fileName) const;

    struct Impl;

private:
    friend std::string moveDamagedSqliteAside(SqliteFileHold& held, const std::string& fileName,
                                              const std::function<void()>& startNewBook);
    std::unique_ptr<Impl> impl_;
};

// The held file, which SQLite found damaged, renamed to "NAME.damaged-YYYY-MM-DD-HHMMSS" (a free
// name: another file is never replaced), its -wal and -shm with it, and startNewBook run while
// the file's lock is held, so that every program that waits for it then finds the one new book.
// Returns the new name, or empty when another program moved the file first (the caller opens
// what is under the name now). EBookError when it cannot be renamed.
std::string moveDamagedSqliteAside(SqliteFileHold& held, const std::string& fileName,
                                   const std::function<void()>& startNewBook);

} // namespace kelmo
