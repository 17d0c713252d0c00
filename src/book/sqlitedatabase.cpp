// The register book in an SQLite file: WAL, so that the program, several tools and the threads
// of a many-port run write at once (each waits for the others' short transactions up to the
// busy time-out instead of failing).
//
// A file named as the book is looked at before SQLite opens it: one that is not an SQLite
// database, or is another program's database, is refused and left exactly as it is. Only a file
// that SQLite itself finds damaged is moved aside (moveDamagedSqliteAside), once, however many
// programs find it at the same moment, and never while a connection of any program has it open
// (SqliteFileHold).
#include "sqlitedatabase.h"
#include "bookdatabase.h"

#include "fileio.h"
#include "strutil.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelmo {
namespace {

using Clock = std::chrono::steady_clock;

// What an SQLite result code says: its Russian reason and the failure's kind.
struct SqliteReason {
    std::string text;
    ErrorKind kind;
};
SqliteReason reasonOf(int code, sqlite3* db)
{
    switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return {strFormat("база данных занята другой программой дольше %d с", kSqliteBusyMs / 1000),
                ErrorKind::BookBusy};
    case SQLITE_CANTOPEN: return {"файл не открывается (нет папки или доступа к ней)", ErrorKind::File};
    case SQLITE_READONLY: return {"файл или его папка только для чтения", ErrorKind::File};
    case SQLITE_PERM: return {"нет доступа к файлу", ErrorKind::File};
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return {"файл повреждён", ErrorKind::File};
    case SQLITE_FULL: return {"нет места на диске", ErrorKind::File};
    case SQLITE_IOERR: return {"ошибка ввода-вывода", ErrorKind::File};
    case SQLITE_NOMEM: return {"недостаточно памяти", ErrorKind::Memory};
    default:
        return {strFormat("ошибка SQLite %d (%s)", code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code)),
                ErrorKind::Other};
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

// ---- The book's file held by each connection ----
//
// SQLite keeps a database open by its descriptor, but finds the database's -journal, -wal and
// -shm by the name. A connection to a file that was moved aside meanwhile goes on with the new
// book's journal and log against the old file: it takes the new book's half-made journal for one
// left by a crash and rolls it back into the damaged file (which is emptied so), or checkpoints
// the new book's log into it and deletes that log. So every connection holds its file with a
// shared lock of the program's own, from before SQLite opens it until it is closed, and a file is
// moved aside only under the exclusive lock: when no connection of any program has it open.

// The identity of a file: the same file whatever its name (device and inode, or volume and
// file index).
struct FileIdentity {
    bool known = false;
    uint64_t device = 0;
    uint64_t index = 0;
    bool operator==(const FileIdentity& o) const { return known && o.known && device == o.device && index == o.index; }
};

#ifndef _WIN32
// Closing any descriptor of a file drops every fcntl lock the process holds on it: SQLite's
// locks of another connection to the same book too. A hold's descriptor, its own lock given up,
// is kept open until no hold of the process is left on that file; each hold outlives its
// connection, so SQLite has nothing open on the file by then.
class HeldDescriptors {
public:
    static HeldDescriptors& instance()
    {
        static auto* descriptors = new HeldDescriptors; // never destroyed: a hold may end at exit
        return *descriptors;
    }
    void opened(const FileIdentity& id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++files_[key(id)].holds;
    }
    void closing(const FileIdentity& id, int fd)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = files_.find(key(id));
        it->second.kept.push_back(fd);
        if (--it->second.holds > 0)
            return;
        for (int kept : it->second.kept)
            ::close(kept);
        files_.erase(it);
    }

private:
    struct File {
        int holds = 0;
        std::vector<int> kept; // the descriptors of holds that ended
    };
    static std::pair<uint64_t, uint64_t> key(const FileIdentity& id) { return {id.device, id.index}; }
    std::mutex mutex_; // guards files_
    std::map<std::pair<uint64_t, uint64_t>, File> files_;
};
#endif

// By the name alone: on POSIX without opening the file (see HeldDescriptors).
FileIdentity identityOf(const std::string& fileName)
{
    FileIdentity id;
#ifdef _WIN32
    const HANDLE handle =
        CreateFileW(utf8Path(fileName).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info)) {
        id.known = true;
        id.device = info.dwVolumeSerialNumber;
        id.index = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    }
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
#else
    struct stat st {};
    if (::stat(fileName.c_str(), &st) == 0) {
        id.known = true;
        id.device = uint64_t(st.st_dev);
        id.index = uint64_t(st.st_ino);
    }
#endif
    return id;
}

std::string bookFileMessage(const std::string& fileName, const std::string& why)
{
    return strFormat("Журнал изменений «%s»: %s", fileName.c_str(), why.c_str());
}

} // namespace

struct SqliteFileHold::Impl {
    FileIdentity identity;
#ifdef _WIN32
    HANDLE handle = INVALID_HANDLE_VALUE;
#else
    int fd = -1;
#endif

    // Opens the file, making an empty one when there is none (as SQLite would). False when it
    // cannot be opened: SQLite then says why.
    bool open(const std::string& fileName)
    {
#ifdef _WIN32
        handle = CreateFileW(utf8Path(fileName).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        BY_HANDLE_FILE_INFORMATION info{};
        if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info)) {
            close();
            return false;
        }
        identity.known = true;
        identity.device = info.dwVolumeSerialNumber;
        identity.index = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
#else
        // Not blocking: a FIFO named as the book is not waited on.
        fd = ::open(fileName.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) != 0) {
            ::close(fd); // nothing of this process can be open on a file it cannot name
            fd = -1;
        }
        if (fd < 0)
            return false;
        identity.known = true;
        identity.device = uint64_t(st.st_dev);
        identity.index = uint64_t(st.st_ino);
        HeldDescriptors::instance().opened(identity);
#endif
        return true;
    }
    void close() noexcept
    {
#ifdef _WIN32
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle); // its lock goes with it
        handle = INVALID_HANDLE_VALUE;
#else
        if (fd >= 0) {
            ::flock(fd, LOCK_UN);
            HeldDescriptors::instance().closing(identity, fd);
        }
        fd = -1;
#endif
        identity = FileIdentity();
    }
    ~Impl()
    {
        close();
    }
    bool held() const
    {
        return identity.known;
    }

    // The lock, shared or exclusive, waited for in steps while another program holds it, until
    // the deadline or the process's request to stop. A file system without such locks gives
    // nothing to wait for: true.
    bool lock(bool exclusive, Clock::time_point deadline)
    {
        for (;;) {
#ifdef _WIN32
            OVERLAPPED place{};
            place.Offset = 0xFFFFFFF0u; // far beyond SQLite's own lock bytes
            place.OffsetHigh = 0x7FFFFFFFu;
            if (LockFileEx(handle, (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                           &place))
                return true;
            const DWORD code = GetLastError();
            if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING)
                return true;
#else
            if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0)
                return true;
            if (errno != EWOULDBLOCK && errno != EINTR)
                return true;
#endif
            if (Clock::now() >= deadline || bookWaitInterrupted())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void unlock()
    {
#ifdef _WIN32
        OVERLAPPED place{};
        place.Offset = 0xFFFFFFF0u;
        place.OffsetHigh = 0x7FFFFFFFu;
        UnlockFileEx(handle, 0, 1, 0, &place);
#else
        ::flock(fd, LOCK_UN);
#endif
    }
    // What a wait for the lock that ended without it says.
    EBookError notHad(const std::string& fileName, const char* what) const
    {
        if (bookWaitInterrupted())
            return EBookError(bookFileMessage(fileName, "ожидание журнала прервано"), ErrorKind::Aborted);
        return EBookError(strFormat("Журнал изменений «%s» повреждён, и другая программа %s дольше %d с",
                                    fileName.c_str(), what, kSqliteMoveAsideMs / 1000),
                          ErrorKind::BookBusy);
    }
};

SqliteFileHold::SqliteFileHold(const std::string& fileName) : impl_(std::make_unique<Impl>())
{
    // Only a program moving the file aside holds it exclusively; once it is done the name holds
    // the new book, which is opened then.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kSqliteMoveAsideMs);
    for (;;) {
        if (!impl_->open(fileName))
            return;
        if (!impl_->lock(false, deadline)) {
            impl_->close();
            throw impl_->notHad(fileName, "переносит его в сторону");
        }
        if (identityOf(fileName) == impl_->identity)
            return;
        impl_->close();
        if (Clock::now() >= deadline)
            throw impl_->notHad(fileName, "переносит его в сторону");
    }
}

SqliteFileHold::~SqliteFileHold() = default;

std::optional<std::string> SqliteFileHold::firstBytes(size_t count) const
{
    if (!impl_->held())
        return std::nullopt;
    std::string bytes(count, '\0');
#ifdef _WIN32
    OVERLAPPED at{}; // from the start, whatever the handle's position
    DWORD n = 0;
    if (!ReadFile(impl_->handle, bytes.data(), DWORD(count), &n, &at))
        n = 0;
#else
    const ssize_t n = ::pread(impl_->fd, bytes.data(), count, 0);
#endif
    bytes.resize(n > 0 ? size_t(n) : 0);
    return bytes;
}

namespace {

class SqliteDatabase final : public BookDatabase {
public:
    SqliteDatabase(std::string fileName, std::shared_ptr<SqliteFileHold> hold)
        : fileName_(std::move(fileName)), hold_(std::move(hold))
    {
        const int rc = sqlite3_open_v2(fileName_.c_str(), &db_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            const SqliteReason why = reasonOf(rc, db_);
            sqlite3_close(db_);
            db_ = nullptr;
            throw EBookError(message(why.text), why.kind,
                             isDamage(rc) ? EBookError::Fault::Damaged : EBookError::Fault::Other);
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
                if (e.Damaged && !hasSqliteHeader())
                    throw EBookError(message("это не журнал изменений и не база данных SQLite; файл оставлен как "
                                             "есть, журнал не ведётся (укажите другое имя журнала)"),
                                     ErrorKind::File, EBookError::Fault::NotABook);
                throw;
            }
            if (tables && !book)
                throw EBookError(message("это база данных SQLite другой программы, а не журнал изменений; файл "
                                         "оставлен как есть, журнал не ведётся (укажите другое имя журнала)"),
                                 ErrorKind::File, EBookError::Fault::NotABook);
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
                throw EBookError(message("не удаётся включить журнал WAL (папка только для чтения?)"), ErrorKind::File);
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
            throw EBookError(message("ожидание журнала прервано"), ErrorKind::Aborted);
        const SqliteReason why = reasonOf(rc, db_);
        throw EBookError(message(why.text), why.kind,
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

    // Whether a file SQLite would not read as a database is one at all: its header says so. Read
    // through the hold (closing a descriptor of its own here would drop SQLite's locks).
    bool hasSqliteHeader() const
    {
        const std::optional<std::string> header = hold_->firstBytes(16);
        return !header || *header == std::string("SQLite format 3\0", 16); // not readable: SQLite says why
    }

    std::string fileName_;
    std::shared_ptr<SqliteFileHold> hold_; // from before SQLite opened the file until after it closed it
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> statements_; // by their text
    Clock::time_point busyDeadline_{};
    bool interrupted_ = false; // the busy handler gave up because the process is stopping
};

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
    return openSqliteDatabase(fileName, std::make_shared<SqliteFileHold>(fileName));
}

std::unique_ptr<BookDatabase> openSqliteDatabase(const std::string& fileName, std::shared_ptr<SqliteFileHold> hold)
{
    return std::make_unique<SqliteDatabase>(fileName, std::move(hold));
}

std::string moveDamagedSqliteAside(SqliteFileHold& hold, const std::string& fileName,
                                   const std::function<void()>& startNewBook)
{
    SqliteFileHold::Impl& held = *hold.impl_;
    if (!held.held())
        return std::string();
    // Each program that found the file damaged gives its shared lock up before it asks for the
    // exclusive one, so that two of them never wait for each other. The one that gets it first
    // moves the file; the others find the new book under the name once it is done.
    held.unlock();
    if (!held.lock(true, Clock::now() + std::chrono::milliseconds(kSqliteMoveAsideMs)))
        throw held.notHad(fileName, "не отпускает его");
    if (!(identityOf(fileName) == held.identity))
        return std::string();                    // moved aside by another program while this one waited for the lock
    const std::string stamp = nowDateTimeText(); // "2026-12-15T14:03:07"
    const std::string base = fileName + ".damaged-" + stamp.substr(0, 10) + "-" + stamp.substr(11, 2) +
                             stamp.substr(14, 2) + stamp.substr(17, 2);
    // The file's journal, log and log index belong to it, and go first: the new book must never
    // find them under its own names.
    const char* const sideFiles[] = {"-journal", "-wal", "-shm"};
    const auto exists = [](const std::string& name) {
        std::error_code ignored;
        return std::filesystem::exists(utf8Path(name), ignored);
    };
    std::string movedTo;
    for (int n = 1; movedTo.empty(); ++n) {
        const std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
        bool free = !exists(candidate);
        for (const char* side : sideFiles)
            free = free && !exists(candidate + side);
        if (free)
            movedTo = candidate;
        else if (n > 1000)
            throw EBookError(strFormat("Журнал изменений «%s» повреждён и не переименовывается: %s", fileName.c_str(),
                                       osErrorText(EEXIST).c_str()),
                             ErrorKind::File);
    }
    std::vector<std::string> moved;
    const auto move = [&](const std::string& side) {
        std::error_code error;
        if (renameWithoutReplacing(fileName + side, movedTo + side, error)) {
            moved.push_back(side);
            return;
        }
        for (const std::string& back : moved) {
            std::error_code ignored;
            renameWithoutReplacing(movedTo + back, fileName + back, ignored);
        }
        throw EBookError(strFormat("Журнал изменений «%s» повреждён и не переименовывается: %s", fileName.c_str(),
                                   osErrorText(error ? error : std::make_error_code(std::errc::file_exists)).c_str()),
                         ErrorKind::File);
    };
    for (const char* side : sideFiles)
        if (exists(fileName + side))
            move(side);
    move("");
    // The new book is made while the lock is held: a program that waited for it finds a whole
    // book under the name.
    startNewBook();
    return movedTo;
}

} // namespace kelmo
