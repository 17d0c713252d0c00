// The register book in an SQLite file: WAL, so that the program, several tools and the threads
// of a many-port run write at once (each waits for the others' short transactions up to the
// busy time-out instead of failing).
//
// A file named as the book is looked at before SQLite opens it: one that is not an SQLite
// database, or is another program's database, is refused and left exactly as it is. Only a file
// that SQLite itself finds damaged is moved aside (moveDamagedSqliteAside), once, however many
// programs find it at the same moment.
#include "bookdatabase.h"
#include "sqlitebook.h"

#include "fileio.h"
#include "strutil.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelmo {
namespace {

using Clock = std::chrono::steady_clock;

// The Russian reason of an SQLite result code.
std::string reasonText(int code, sqlite3* db)
{
    switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return strFormat("база данных занята другой программой дольше %d с", kSqliteBusyMs / 1000);
    case SQLITE_CANTOPEN: return "файл не открывается (нет папки или доступа к ней)";
    case SQLITE_READONLY: return "файл или его папка только для чтения";
    case SQLITE_PERM: return "нет доступа к файлу";
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return "файл повреждён";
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

// kelmo_contains(needle, text, ...): whether any of the texts holds the needle (folded by the
// caller) with its letters folded, as PostgreSQL's kelmo_contains does it. The folding keeps every
// byte length, so each text is folded into one buffer of the thread and searched there: the text
// filter looks at every write of a large book, and nothing is allocated per row.
void containsFunction(sqlite3_context* context, int count, sqlite3_value** args)
{
    thread_local std::string folded;
    const unsigned char* needle = sqlite3_value_text(args[0]);
    const size_t needleSize = needle ? size_t(sqlite3_value_bytes(args[0])) : 0;
    for (int i = 1; needle && i < count; ++i) {
        const unsigned char* text = sqlite3_value_text(args[i]);
        if (!text)
            continue;
        bookFoldTextInto(std::string_view(reinterpret_cast<const char*>(text), size_t(sqlite3_value_bytes(args[i]))),
                         folded);
        if (folded.find(std::string_view(reinterpret_cast<const char*>(needle), needleSize)) != std::string::npos) {
            sqlite3_result_int(context, 1);
            return;
        }
    }
    sqlite3_result_int(context, 0);
}

// kelmo_fold(text): the book's letter folding, as PostgreSQL's kelmo_fold does it.
void foldFunction(sqlite3_context* context, int, sqlite3_value** args)
{
    const unsigned char* text = sqlite3_value_text(args[0]);
    if (!text) {
        sqlite3_result_null(context);
        return;
    }
    const std::string folded =
        bookFoldText(std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_value_bytes(args[0]))));
    sqlite3_result_text(context, folded.data(), int(folded.size()), SQLITE_TRANSIENT);
}

// Whether a file SQLite would not read as a database is one at all: its header says so. (Read
// only after SQLite refused it: a descriptor of a book that this process has open in SQLite must
// never be closed here, as that drops SQLite's locks on it.)
bool hasSqliteHeader(const std::string& fileName)
{
    FileHandle file = openFile(fileName, "rb");
    if (!file)
        return true; // not readable: SQLite says why
    char header[16] = {};
    const size_t n = std::fread(header, 1, sizeof header, file.get());
    return n == sizeof header && std::memcmp(header, "SQLite format 3", 16) == 0;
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
            throw EBookError(message(why), isDamage(rc) ? EBookError::Fault::Damaged : EBookError::Fault::Other);
        }
        sqlite3_busy_handler(db_, &SqliteDatabase::onBusy, this);
        sqlite3_extended_result_codes(db_, 1);
        try {
            check(sqlite3_create_function_v2(db_, "kelmo_fold", 1,
                                             SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                             &foldFunction, nullptr, nullptr, nullptr));
            check(sqlite3_create_function_v2(db_, "kelmo_contains", -1,
                                             SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                             &containsFunction, nullptr, nullptr, nullptr));
            // The first read (nothing is written before it, nothing made beside the file) finds a
            // file that is no database, a damaged one, and another program's database (tables,
            // none of them the book's); each is left as it is.
            bool tables = false, book = false;
            try {
                run("SELECT name FROM sqlite_master WHERE type = 'table'", {}, [&](const BookRow& row) {
                    tables = true;
                    book = book || row.at(0).value_or("") == "book_schema";
                });
            } catch (const EBookError& e) {
                if (e.Damaged && !hasSqliteHeader(fileName_))
                    throw EBookError(message("это не журнал изменений и не база данных SQLite; файл оставлен как "
                                             "есть, журнал не ведётся (укажите другое имя журнала)"),
                                     EBookError::Fault::NotABook);
                throw;
            }
            if (tables && !book)
                throw EBookError(message("это база данных SQLite другой программы, а не журнал изменений; файл "
                                         "оставлен как есть, журнал не ведётся (укажите другое имя журнала)"),
                                 EBookError::Fault::NotABook);
            // Two programs opening a new file at once may both try to make it WAL; SQLite answers
            // one of them "busy" at once instead of waiting (it would deadlock): that one tries
            // again within the busy time-out.
            const auto deadline = Clock::now() + std::chrono::milliseconds(kSqliteBusyMs);
            int rc = SQLITE_OK;
            while ((rc = sqlite3_exec(db_,
                                      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
                                      "PRAGMA temp_store=MEMORY;",
                                      nullptr, nullptr, nullptr)) != SQLITE_OK &&
                   (rc & 0xFF) == SQLITE_BUSY && Clock::now() < deadline && !bookWaitInterrupted())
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
    // Another program's transaction: waited for in short steps up to the busy time-out, and not
    // at all once the process is asked to stop.
    static int onBusy(void* self, int count)
    {
        auto* db = static_cast<SqliteDatabase*>(self);
        const auto now = Clock::now();
        if (count == 0)
            db->busyDeadline_ = now + std::chrono::milliseconds(kSqliteBusyMs);
        if (bookWaitInterrupted()) {
            db->interrupted_ = true;
            return 0;
        }
        if (now >= db->busyDeadline_)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(count < 10 ? 1 : 5));
        return 1;
    }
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
        if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW)
            return;
        if (std::exchange(interrupted_, false) && (rc & 0xFF) == SQLITE_BUSY)
            throw EBookError(message("ожидание журнала прервано"));
        throw EBookError(message(reasonText(rc, db_)),
                         isDamage(rc) ? EBookError::Fault::Damaged : EBookError::Fault::Other);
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
    Clock::time_point busyDeadline_{};
    bool interrupted_ = false; // the busy handler gave up because the process is stopping
};

// ---- Moving a damaged file aside, once ----

// The identity of a file: the same file whatever its name (device and inode, or volume and
// file index).
struct FileIdentity {
    bool known = false;
    uint64_t device = 0;
    uint64_t index = 0;
    bool operator==(const FileIdentity& o) const { return known && o.known && device == o.device && index == o.index; }
};

// A file of the book opened to lock it. The lock is not one of SQLite's (those are fcntl locks,
// or other bytes on Windows), so it never meets them; and it is taken on a damaged file only,
// whose connections are closed already (closing a descriptor drops the process's fcntl locks on
// its file).
class LockedFile {
public:
    explicit LockedFile(const std::string& fileName)
    {
#ifdef _WIN32
        handle_ = CreateFileW(utf8Path(fileName).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
#else
        fd_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    }
    ~LockedFile()
    {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
#else
        if (fd_ >= 0)
            ::close(fd_); // the lock goes with it
#endif
    }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    FileIdentity identity() const
    {
        FileIdentity id;
#ifdef _WIN32
        BY_HANDLE_FILE_INFORMATION info{};
        if (handle_ != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle_, &info)) {
            id.known = true;
            id.device = info.dwVolumeSerialNumber;
            id.index = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        }
#else
        struct stat st {};
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
            id.known = true;
            id.device = uint64_t(st.st_dev);
            id.index = uint64_t(st.st_ino);
        }
#endif
        return id;
    }
    // The exclusive lock, waited for (in steps, up to the bound) while another program holds it.
    bool lock(int boundMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(boundMs);
        for (;;) {
#ifdef _WIN32
            OVERLAPPED place{};
            place.Offset = 0xFFFFFFF0u; // far beyond SQLite's own lock bytes
            place.OffsetHigh = 0x7FFFFFFFu;
            if (LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &place))
                return true;
#else
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0)
                return true;
            if (errno != EWOULDBLOCK && errno != EINTR)
                return false;
#endif
            if (Clock::now() >= deadline || bookWaitInterrupted())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

// By the name alone: on POSIX without opening the file (closing a descriptor of a book that this
// process has open in SQLite would drop SQLite's locks on it).
FileIdentity identityOf(const std::string& fileName)
{
#ifdef _WIN32
    return LockedFile(fileName).identity();
#else
    FileIdentity id;
    struct stat st {};
    if (::stat(fileName.c_str(), &st) == 0) {
        id.known = true;
        id.device = uint64_t(st.st_dev);
        id.index = uint64_t(st.st_ino);
    }
    return id;
#endif
}

} // namespace

struct SqliteFileHold::Impl {
    FileIdentity identity;
};

SqliteFileHold::SqliteFileHold(const std::string& fileName) : impl_(std::make_unique<Impl>())
{
    impl_->identity = identityOf(fileName);
}
SqliteFileHold::~SqliteFileHold() = default;

bool SqliteFileHold::replaced(const std::string& fileName) const
{
    const FileIdentity now = identityOf(fileName);
    return impl_->identity.known && !(now == impl_->identity);
}

namespace {

// Renames the file without ever replacing another one. False when `to` exists.
bool renameWithoutReplacing(const std::string& from, const std::string& to, std::error_code& error)
{
#ifdef _WIN32
    if (MoveFileExW(utf8Path(from).c_str(), utf8Path(to).c_str(), 0))
        return true;
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
        return false;
    error = std::error_code(int(code), std::system_category());
    return false;
#else
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST)
        return false;
    // A file system without hard links: every program that moves books aside does so under the
    // lock, so a plain rename to a name found free replaces nothing.
    std::error_code ec;
    if (std::filesystem::exists(utf8Path(to), ec))
        return false;
    std::filesystem::rename(utf8Path(from), utf8Path(to), error);
    return !error;
#endif
}

} // namespace

std::unique_ptr<BookDatabase> openSqliteDatabase(const std::string& fileName)
{
    return std::make_unique<SqliteDatabase>(fileName);
}

std::string moveDamagedSqliteAside(SqliteFileHold& hold, const std::string& fileName,
                                   const std::function<void()>& startNewBook)
{
    // The file found damaged is the one under the name still, and this program is the one that
    // moves it: the others wait for the lock and then find another file there.
    LockedFile file(fileName);
    if (!(file.identity() == hold.impl_->identity))
        return std::string();
    if (!file.lock(kSqliteMoveAsideMs))
        throw EBookError(strFormat("Журнал изменений «%s» повреждён, и другая программа не отпускает его дольше %d с",
                                   fileName.c_str(), kSqliteMoveAsideMs / 1000));
    if (!(identityOf(fileName) == hold.impl_->identity))
        return std::string();                    // moved aside by another program while this one waited for the lock
    const std::string stamp = nowDateTimeText(); // "2026-12-15T14:03:07"
    const std::string base = fileName + ".damaged-" + stamp.substr(0, 10) + "-" + stamp.substr(11, 2) +
                             stamp.substr(14, 2) + stamp.substr(17, 2);
    std::string movedTo;
    for (int n = 1; movedTo.empty(); ++n) {
        const std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
        std::error_code error;
        if (renameWithoutReplacing(fileName, candidate, error))
            movedTo = candidate;
        else if (error || n > 1000)
            throw EBookError(strFormat("Журнал изменений «%s» повреждён и не переименовывается: %s", fileName.c_str(),
                                       osErrorText(error).c_str()));
    }
    // The write-ahead log and its index belong to the damaged file.
    for (const char* extra : {"-wal", "-shm"}) {
        std::error_code ignored;
        if (std::filesystem::exists(utf8Path(fileName + extra), ignored))
            renameWithoutReplacing(fileName + extra, movedTo + extra, ignored);
    }
    // The new book is made while the lock is held: a program that waited for it finds a whole
    // book under the name, never a file it could take for the damaged one.
    startNewBook();
    return movedTo;
}

} // namespace kelmo
