// The register book in an SQLite file: WAL, so that the program, several tools and the threads
// of a many-port run write at once (each waits for the others' short transactions up to the
// busy time-out instead of failing).
#include "bookdatabase.h"

#include "fileio.h"
#include "strutil.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>
#include <unordered_map>

namespace kelmo {
namespace {

// How long a writer waits for another's transaction before it gives up.
constexpr int kBusyTimeoutMs = 10000;

// The Russian reason of an SQLite result code.
std::string reasonText(int code, sqlite3* db)
{
    switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "база данных занята другой программой";
    case SQLITE_CANTOPEN: return "файл не открывается (нет папки или доступа к ней)";
    case SQLITE_READONLY: return "файл или его папка только для чтения";
    case SQLITE_PERM: return "нет доступа к файлу";
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return "файл повреждён или не является базой данных";
    case SQLITE_FULL: return "нет места на диске";
    case SQLITE_IOERR: return "ошибка ввода-вывода";
    case SQLITE_NOMEM: return "недостаточно памяти";
    default: return strFormat("ошибка SQLite %d (%s)", code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
    }
}

bool isDamage(int code)
{
    return (code & 0xFF) == SQLITE_NOTADB || (code & 0xFF) == SQLITE_CORRUPT;
}

class SqliteDatabase final : public BookDatabase {
public:
    explicit SqliteDatabase(std::string fileName) : fileName_(std::move(fileName))
    {
        const int rc = sqlite3_open_v2(fileName_.c_str(), &db_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            const std::string why = reasonText(rc, db_);
            sqlite3_close(db_);
            db_ = nullptr;
            throw EBookError(message(why), isDamage(rc));
        }
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        sqlite3_extended_result_codes(db_, 1);
        try {
            // The first statements read the file's header: a file that is no database fails here.
            // Two programs opening a new file at once may both try to make it WAL; SQLite answers
            // one of them "busy" at once instead of waiting (it would deadlock): that one tries
            // again within the busy time-out.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
            int rc = SQLITE_OK;
            while ((rc = sqlite3_exec(db_,
                                      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
                                      "PRAGMA temp_store=MEMORY;",
                                      nullptr, nullptr, nullptr)) != SQLITE_OK &&
                   (rc & 0xFF) == SQLITE_BUSY && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            check(rc);
            // WAL needs the -wal and -shm files beside the database: a read-only folder refuses them.
            std::string mode;
            run("PRAGMA journal_mode", {}, [&](const BookRow& row) { mode = row.at(0).value_or(""); });
            if (mode != "wal")
                throw EBookError(message("не удаётся включить журнал WAL (папка только для чтения?)"));
        } catch (...) {
            closeAll();
            throw;
        }
    }
    ~SqliteDatabase() override { closeAll(); }

    Dialect dialect() const override { return Dialect::SQLite; }

    void run(const std::string& sql, const std::vector<BookValue>& values,
             const std::function<void(const BookRow&)>& onRow) override
    {
        sqlite3_stmt* stmt = prepared(sql);
        struct Reset {
            sqlite3_stmt* s;
            ~Reset()
            {
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
            }
        } reset{stmt};
        for (size_t i = 0; i < values.size(); ++i) {
            const int n = int(i + 1);
            int rc = SQLITE_OK;
            if (const auto* v = std::get_if<int64_t>(&values[i]))
                rc = sqlite3_bind_int64(stmt, n, *v);
            else if (const auto* t = std::get_if<std::string>(&values[i]))
                rc =
                    sqlite3_bind_text(stmt, n, t->data(), int(t->size()), SQLITE_STATIC); // alive until the reset below
            else
                rc = sqlite3_bind_null(stmt, n);
            check(rc);
        }
        const int columns = sqlite3_column_count(stmt);
        BookRow row(size_t(columns > 0 ? columns : 0));
        for (;;) {
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW)
                check(rc);
            if (!onRow)
                continue;
            for (int c = 0; c < columns; ++c) {
                const unsigned char* text = sqlite3_column_text(stmt, c);
                if (text)
                    row[size_t(c)] =
                        std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(stmt, c)));
                else
                    row[size_t(c)].reset();
            }
            onRow(row);
        }
    }

    int64_t insert(const std::string& sql, const std::vector<BookValue>& values) override
    {
        run(sql, values, nullptr);
        return sqlite3_last_insert_rowid(db_); // this connection's own, whatever the others do
    }

    void beginWrite() override { run("BEGIN IMMEDIATE", {}, nullptr); }
    void commit() override { run("COMMIT", {}, nullptr); }
    void rollback() noexcept override
    {
        if (!sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void script(const std::string& sql) override
    {
        char* error = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
        sqlite3_free(error);
        check(rc);
    }

private:
    void closeAll() noexcept
    {
        for (auto& [sql, stmt] : statements_)
            sqlite3_finalize(stmt);
        statements_.clear();
        sqlite3_close(db_);
        db_ = nullptr;
    }
    std::string message(const std::string& why) const
    {
        return strFormat("Журнал изменений «%s»: %s", fileName_.c_str(), why.c_str());
    }
    void check(int rc)
    {
        if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
            throw EBookError(message(reasonText(rc, db_)), isDamage(rc));
    }
    sqlite3_stmt* prepared(const std::string& sql)
    {
        if (auto it = statements_.find(sql); it != statements_.end())
            return it->second;
        sqlite3_stmt* stmt = nullptr;
        check(sqlite3_prepare_v3(db_, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr));
        statements_.emplace(sql, stmt);
        return stmt;
    }

    std::string fileName_;
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> statements_; // by their text
};

} // namespace

std::unique_ptr<BookDatabase> openSqliteDatabase(const std::string& fileName)
{
    return std::make_unique<SqliteDatabase>(fileName);
}

} // namespace kelmo
