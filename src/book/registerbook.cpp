#include "registerbook.h"

#include "fileio.h"
#include "strutil.h"

#include <cstdio>
#include <ctime>
#include <filesystem>

namespace kelmo {
namespace {

// The schema, one step per version. "{id}" is each dialect's own key that numbers itself.
const std::vector<std::string>& migrations()
{
    static const std::vector<std::string> steps = {
        // 1: registers, operations, writes, backups
        R"(CREATE TABLE registers (
               id {id},
               serial TEXT NOT NULL UNIQUE,
               model TEXT, name TEXT, firmware TEXT,
               first_seen TEXT NOT NULL, last_seen TEXT NOT NULL, last_port TEXT);
           CREATE TABLE operations (
               id {id},
               kind TEXT NOT NULL,
               started TEXT NOT NULL, finished TEXT,
               os_user TEXT, computer TEXT, port TEXT, serial TEXT, file TEXT,
               outcome TEXT NOT NULL, message TEXT);
           CREATE TABLE writes (
               id {id},
               operation_id BIGINT NOT NULL REFERENCES operations(id),
               at TEXT NOT NULL, serial TEXT, port TEXT,
               table_no INTEGER NOT NULL, table_name TEXT, record_no INTEGER NOT NULL,
               field_no INTEGER NOT NULL, field_name TEXT,
               before_known INTEGER NOT NULL, value_before TEXT, value_written TEXT,
               secret INTEGER NOT NULL, state INTEGER NOT NULL);
           CREATE INDEX writes_by_serial ON writes (serial, id);
           CREATE INDEX writes_by_table ON writes (table_no, id);
           CREATE TABLE backups (
               id {id},
               operation_id BIGINT REFERENCES operations(id),
               at TEXT NOT NULL, serial TEXT, file TEXT,
               tables_count INTEGER, records_count BIGINT, size BIGINT, sha256 TEXT);
           CREATE INDEX backups_by_serial ON backups (serial, id);)",
        // 2: the outcomes of writes as runs of ids (a batch written is one row, not an update of
        // each of its writes); a write without one keeps the state in its own row.
        R"(CREATE TABLE write_outcomes (
               operation_id BIGINT NOT NULL REFERENCES operations(id),
               first_id BIGINT NOT NULL, last_id BIGINT NOT NULL, state INTEGER NOT NULL);
           CREATE INDEX write_outcomes_by_operation ON write_outcomes (operation_id, first_id);)",
    };
    return steps;
}

std::string dialectSql(std::string sql, BookDatabase::Dialect dialect)
{
    const std::string key = dialect == BookDatabase::Dialect::SQLite ? "INTEGER PRIMARY KEY" : "BIGSERIAL PRIMARY KEY";
    for (size_t p; (p = sql.find("{id}")) != std::string::npos;)
        sql.replace(p, 4, key);
    return sql;
}

int64_t toInt(const std::optional<std::string>& text)
{
    int64_t v = 0;
    return text && tryStrToInt(*text, v) ? v : 0;
}

std::string text(const std::optional<std::string>& t)
{
    return t.value_or(std::string());
}

BookValue nullable(const std::string& s)
{
    return s.empty() ? BookValue(nullptr) : BookValue(s);
}

// Runs fn in a write transaction, rolled back when it throws.
template <class Fn>
void inWriteTransaction(BookDatabase& db, Fn&& fn)
{
    db.beginWrite();
    try {
        fn();
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
}

constexpr const char* kWriteColumns =
    "w.id, w.operation_id, w.at, o.kind, o.os_user, w.serial, w.port, w.table_no, w.table_name, w.record_no, "
    "w.field_no, w.field_name, w.before_known, w.value_before, w.value_written, w.secret, "
    // The run of outcomes nearest below the write's id, when it reaches the write (runs never overlap).
    "COALESCE((SELECT CASE WHEN m.last_id >= w.id THEN m.state END FROM write_outcomes m "
    "WHERE m.operation_id = w.operation_id AND m.first_id <= w.id ORDER BY m.first_id DESC LIMIT 1), w.state)";

BookWrite writeOf(const BookRow& r)
{
    BookWrite w;
    w.id = toInt(r[0]);
    w.operation = toInt(r[1]);
    w.at = text(r[2]);
    w.source = text(r[3]);
    w.user = text(r[4]);
    w.serial = text(r[5]);
    w.port = text(r[6]);
    w.table = int(toInt(r[7]));
    w.tableName = text(r[8]);
    w.record = int32_t(toInt(r[9]));
    w.field = int(toInt(r[10]));
    w.fieldName = text(r[11]);
    w.beforeKnown = toInt(r[12]) != 0;
    w.before = text(r[13]);
    w.value = text(r[14]);
    w.secret = toInt(r[15]) != 0;
    const int64_t state = toInt(r[16]);
    w.state = state >= 0 && state <= int64_t(WriteState::NotSent) ? WriteState(state) : WriteState::Pending;
    return w;
}

void moveAside(const std::string& fileName, std::string& movedTo)
{
    namespace fs = std::filesystem;
    const std::string stamp = bookNow();
    std::string suffix =
        ".damaged-" + stamp.substr(0, 10) + "-" + stamp.substr(11, 2) + stamp.substr(14, 2) + stamp.substr(17, 2);
    std::error_code ec;
    fs::rename(utf8Path(fileName), utf8Path(fileName + suffix), ec);
    if (ec)
        throw EBookError(strFormat("Журнал изменений «%s» повреждён и не переименовывается: %s", fileName.c_str(),
                                   systemErrorText(ec.value()).c_str()));
    // The write-ahead log and its index belong to the damaged file.
    for (const char* extra : {"-wal", "-shm"}) {
        std::error_code ignored;
        if (fs::exists(utf8Path(fileName + extra), ignored))
            fs::rename(utf8Path(fileName + extra), utf8Path(fileName + suffix + extra), ignored);
    }
    movedTo = fileName + suffix;
}

} // namespace

const std::vector<std::string>& bookSources()
{
    static const std::vector<std::string> all = {
        BookSource::Save, BookSource::Import, BookSource::Import1C, BookSource::Restore,     BookSource::Raw,
        BookSource::Load, BookSource::Backup, BookSource::Dump,     BookSource::SalesExport, BookSource::ClearSaleLog,
    };
    return all;
}

std::string bookSourceText(const std::string& code)
{
    static const std::pair<const char*, const char*> names[] = {
        {BookSource::Load, "загрузка"},
        {BookSource::Save, "сохранение"},
        {BookSource::Import, "импорт CSV"},
        {BookSource::Import1C, "импорт из 1С"},
        {BookSource::Restore, "восстановление"},
        {BookSource::Backup, "резервная копия"},
        {BookSource::Dump, "дамп памяти"},
        {BookSource::SalesExport, "выгрузка продаж"},
        {BookSource::ClearSaleLog, "очистка журнала продаж"},
        {BookSource::Raw, "команда"},
    };
    for (const auto& [c, name] : names)
        if (code == c)
            return name;
    return code;
}

std::string writeStateText(WriteState state)
{
    switch (state) {
    case WriteState::Pending: return "неизвестно";
    case WriteState::Written: return "записано";
    case WriteState::Failed: return "не записано";
    case WriteState::Uncertain: return "неизвестно (связь прервана)";
    case WriteState::NotSent: return "не отправлено";
    }
    return "";
}

std::string BookWrite::beforeText() const
{
    if (!beforeKnown)
        return "не прочитано";
    return secret ? "пароль" : before;
}

std::string BookWrite::valueText() const
{
    if (secret)
        return fieldName.empty() ? "не хранится" : "пароль изменён";
    return value;
}

std::string BookWrite::serialText() const
{
    return serial.empty() ? "не опознана" : serial;
}

std::unique_ptr<RegisterBook> RegisterBook::open(const std::string& location, std::string* movedAside)
{
    if (isPostgresLocation(location)) {
        auto book = std::make_unique<RegisterBook>(openPostgresDatabase(location), maskedLocation(location));
        book->migrate();
        return book;
    }
    for (int attempt = 0;; ++attempt) {
        try {
            auto book = std::make_unique<RegisterBook>(openSqliteDatabase(location), location);
            book->migrate();
            return book;
        } catch (const EBookError& e) {
            if (!e.Damaged || attempt > 0)
                throw;
            std::string movedTo;
            moveAside(location, movedTo);
            if (movedAside)
                *movedAside = movedTo;
        }
    }
}

RegisterBook::RegisterBook(std::unique_ptr<BookDatabase> db, std::string location)
    : db_(std::move(db)), location_(std::move(location))
{}

int RegisterBook::schemaVersion()
{
    std::lock_guard<std::mutex> lock(mutex_);
    int version = 0;
    db_->run("SELECT version FROM book_schema", {}, [&](const BookRow& r) { version = int(toInt(r[0])); });
    return version;
}

void RegisterBook::migrate()
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto current = [&] {
        int version = -1;
        db_->run("SELECT version FROM book_schema", {}, [&](const BookRow& r) { version = int(toInt(r[0])); });
        return version;
    };
    // A book already at this version needs no writer's lock.
    try {
        if (current() == kSchemaVersion)
            return;
    } catch (const EBookError& e) {
        if (e.Damaged)
            throw;
        db_->rollback(); // no such table yet (PostgreSQL ends the transaction it failed in)
    }
    inWriteTransaction(*db_, [&] {
        if (db_->dialect() == BookDatabase::Dialect::PostgreSQL)
            db_->run("SELECT pg_advisory_xact_lock(7245101)"); // one migrating writer at a time
        db_->script("CREATE TABLE IF NOT EXISTS book_schema (version INTEGER NOT NULL)");
        int version = current();
        if (version < 0) {
            db_->run("INSERT INTO book_schema (version) VALUES (0)");
            version = 0;
        }
        if (version > kSchemaVersion)
            throw EBookError(strFormat("Журнал изменений «%s» создан более новой версией программы (схема %d, "
                                       "эта версия знает схему до %d)",
                                       location_.c_str(), version, kSchemaVersion));
        const auto& steps = migrations();
        for (int v = version; v < kSchemaVersion; ++v)
            db_->script(dialectSql(steps[size_t(v)], db_->dialect()));
        db_->run("UPDATE book_schema SET version = ?", {int64_t(kSchemaVersion)});
    });
}

void RegisterBook::noteRegister(const BookRegister& r, const std::string& port)
{
    if (r.serial.empty())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string now = bookNow();
    inWriteTransaction(*db_, [&] {
        db_->run("INSERT INTO registers (serial, model, name, firmware, first_seen, last_seen, last_port) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?) "
                 // What this sighting does not tell (a backup reads no firmware version) stays as known.
                 "ON CONFLICT (serial) DO UPDATE SET model = COALESCE(excluded.model, registers.model), "
                 "name = COALESCE(excluded.name, registers.name), "
                 "firmware = COALESCE(excluded.firmware, registers.firmware), last_seen = excluded.last_seen, "
                 "last_port = excluded.last_port",
                 {r.serial, nullable(r.model), nullable(r.name), nullable(r.firmware), now, now, port});
    });
}

int64_t RegisterBook::beginOperation(const OperationStart& s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t id = 0;
    inWriteTransaction(*db_, [&] {
        id = db_->insert("INSERT INTO operations (kind, started, os_user, computer, port, serial, file, outcome) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, 'running')",
                         {s.kind, bookNow(), nullable(s.user), nullable(s.computer), nullable(s.port),
                          nullable(s.serial), nullable(s.file)});
    });
    return id;
}

void RegisterBook::setOperationSerial(int64_t operation, const std::string& serial)
{
    std::lock_guard<std::mutex> lock(mutex_);
    inWriteTransaction(*db_, [&] { db_->run("UPDATE operations SET serial = ? WHERE id = ?", {serial, operation}); });
}

namespace {
// The outcomes of an operation's writes: one row of write_outcomes for each run of the same state
// over ids that follow each other in the operation (a whole batch written is one row). Other
// operations' rows between those ids (PostgreSQL numbers rows of all sessions from one sequence)
// are not reached: a run belongs to its operation. Each write is marked once.
void markWrites(BookDatabase& db, int64_t operation, const std::vector<std::pair<int64_t, WriteState>>& marks)
{
    for (size_t i = 0; i < marks.size();) {
        size_t j = i + 1;
        while (j < marks.size() && marks[j].second == marks[i].second && marks[j].first > marks[j - 1].first)
            ++j;
        db.run("INSERT INTO write_outcomes (operation_id, first_id, last_id, state) VALUES (?, ?, ?, ?)",
               {operation, marks[i].first, marks[j - 1].first, int64_t(marks[i].second)});
        i = j;
    }
}
} // namespace

void RegisterBook::endOperation(int64_t operation, const std::string& outcome, const std::string& message,
                                const std::vector<std::pair<int64_t, WriteState>>& marks)
{
    std::lock_guard<std::mutex> lock(mutex_);
    inWriteTransaction(*db_, [&] {
        markWrites(*db_, operation, marks);
        db_->run("UPDATE operations SET finished = ?, outcome = ?, message = ? WHERE id = ?",
                 {bookNow(), outcome, nullable(message), operation});
    });
}

std::vector<int64_t> RegisterBook::journalWrites(int64_t operation, const std::string& serial,
                                                 const std::vector<std::pair<int64_t, WriteState>>& marks,
                                                 const std::vector<FieldWrite>& planned)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int64_t> ids;
    ids.reserve(planned.size());
    const std::string now = bookNow();
    inWriteTransaction(*db_, [&] {
        markWrites(*db_, operation, marks);
        for (const FieldWrite& w : planned)
            ids.push_back(db_->insert(
                "INSERT INTO writes (operation_id, at, serial, port, table_no, table_name, record_no, field_no, "
                "field_name, before_known, value_before, value_written, secret, state) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {operation, now, nullable(serial), nullable(w.port), int64_t(w.table), nullable(w.tableName),
                 int64_t(w.record), int64_t(w.field), nullable(w.fieldName), int64_t(w.beforeKnown ? 1 : 0),
                 // A password's values are never kept: the row itself marks that it was changed.
                 w.secret || !w.beforeKnown ? BookValue(nullptr) : BookValue(w.before),
                 w.secret ? BookValue(nullptr) : BookValue(w.value), int64_t(w.secret ? 1 : 0),
                 int64_t(WriteState::Pending)}));
    });
    return ids;
}

void RegisterBook::noteBackup(int64_t operation, const BookBackup& b)
{
    std::lock_guard<std::mutex> lock(mutex_);
    inWriteTransaction(*db_, [&] {
        db_->run("INSERT INTO backups (operation_id, at, serial, file, tables_count, records_count, size, sha256) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                 {operation ? BookValue(operation) : BookValue(nullptr), b.at.empty() ? bookNow() : b.at,
                  nullable(b.serial), b.file, int64_t(b.tables), b.records, b.size, b.sha256});
    });
}

std::string RegisterBook::whereClause(const WriteFilter& f, std::vector<BookValue>& values) const
{
    std::string where;
    auto add = [&](const std::string& condition) { where += (where.empty() ? " WHERE " : " AND ") + condition; };
    if (!f.serial.empty()) {
        add("w.serial = ?");
        values.push_back(f.serial);
    }
    if (f.table) {
        add("w.table_no = ?");
        values.push_back(int64_t(*f.table));
    }
    if (!f.since.empty()) {
        add("w.at >= ?");
        values.push_back(f.since);
    }
    if (!f.until.empty()) {
        add("w.at <= ?");
        values.push_back(f.until);
    }
    if (!f.source.empty()) {
        add("o.kind = ?");
        values.push_back(f.source);
    }
    if (!f.text.empty()) {
        add("(w.field_name LIKE ? OR w.table_name LIKE ? OR w.value_written LIKE ? OR w.value_before LIKE ?)");
        const std::string pattern = "%" + f.text + "%";
        for (int i = 0; i < 4; ++i)
            values.push_back(pattern);
    }
    return where;
}

std::vector<BookWrite> RegisterBook::writes(const WriteFilter& filter, int64_t beforeId, int limit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<BookValue> values;
    std::string where = whereClause(filter, values);
    if (beforeId > 0) {
        where += (where.empty() ? " WHERE " : " AND ") + std::string("w.id < ?");
        values.push_back(beforeId);
    }
    values.push_back(int64_t(limit));
    std::vector<BookWrite> out;
    db_->run(std::string("SELECT ") + kWriteColumns + " FROM writes w JOIN operations o ON o.id = w.operation_id" +
                 where + " ORDER BY w.id DESC LIMIT ?",
             values, [&](const BookRow& r) { out.push_back(writeOf(r)); });
    return out;
}

int64_t RegisterBook::countWrites(const WriteFilter& filter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<BookValue> values;
    const std::string where = whereClause(filter, values);
    int64_t count = 0;
    // The operations are joined only for a filter on their kind: a count of a million writes
    // stays one pass over one table.
    const std::string from = filter.source.empty()
                                 ? std::string(" FROM writes w")
                                 : std::string(" FROM writes w JOIN operations o ON o.id = w.operation_id");
    db_->run("SELECT COUNT(*)" + from + where, values, [&](const BookRow& r) { count = toInt(r[0]); });
    return count;
}

std::vector<BookWrite> RegisterBook::writesById(const std::vector<int64_t>& ids)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<BookWrite> out;
    for (int64_t id : ids)
        db_->run(std::string("SELECT ") + kWriteColumns +
                     " FROM writes w JOIN operations o ON o.id = w.operation_id WHERE w.id = ?",
                 {id}, [&](const BookRow& r) { out.push_back(writeOf(r)); });
    return out;
}

std::vector<BookRegister> RegisterBook::registers()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<BookRegister> out;
    db_->run("SELECT r.serial, r.model, r.name, r.firmware, r.first_seen, r.last_seen, r.last_port, "
             "(SELECT b.at FROM backups b WHERE b.serial = r.serial ORDER BY b.id DESC LIMIT 1), "
             "(SELECT b.file FROM backups b WHERE b.serial = r.serial ORDER BY b.id DESC LIMIT 1) "
             "FROM registers r ORDER BY r.last_seen DESC, r.serial",
             {}, [&](const BookRow& r) {
                 out.push_back(BookRegister{text(r[0]), text(r[1]), text(r[2]), text(r[3]), text(r[4]), text(r[5]),
                                            text(r[6]), text(r[7]), text(r[8])});
             });
    return out;
}

std::vector<BookBackup> RegisterBook::backups(const std::string& serial)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<BookBackup> out;
    db_->run("SELECT id, at, serial, file, tables_count, records_count, size, sha256 FROM backups "
             "WHERE serial = ? ORDER BY id DESC",
             {serial}, [&](const BookRow& r) {
                 out.push_back(BookBackup{toInt(r[0]), text(r[1]), text(r[2]), text(r[3]), int(toInt(r[4])),
                                          toInt(r[5]), toInt(r[6]), text(r[7])});
             });
    return out;
}

// A date and time of the calendar as std::tm holds it.
static std::tm calendarTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return tm;
}

// A moment as the book keeps it: UTC, "2026-12-15T03:52:00Z".
static std::string utcText(std::time_t t)
{
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string bookNow()
{
    return utcText(std::time(nullptr));
}

std::string bookLocalTime(const std::string& utc)
{
    int y, mo, d, h, mi, s;
    if (std::sscanf(utc.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &y, &mo, &d, &h, &mi, &s) != 6)
        return utc;
    std::tm tm = calendarTime(y, mo, d, h, mi, s);
#ifdef _WIN32
    const std::time_t t = _mkgmtime(&tm);
    std::tm local{};
    localtime_s(&local, &t);
#else
    const std::time_t t = timegm(&tm);
    std::tm local{};
    localtime_r(&t, &local);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &local);
    return buf;
}

std::string bookTimeOf(const std::string& localText, bool endOfDay)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    int n = 0;
    char tail = 0;
    const char* t = localText.c_str();
    int fields = std::sscanf(t, "%4d-%2d-%2d%n", &y, &mo, &d, &n);
    if (fields != 3) {
        fields = std::sscanf(t, "%2d.%2d.%4d%n", &d, &mo, &y, &n);
        if (fields != 3)
            n = 0;
    }
    bool ok = n > 0;
    bool timeGiven = false;
    if (ok && t[n] != '\0') {
        int m = 0;
        if (std::sscanf(t + n, " %2d:%2d%n", &h, &mi, &m) == 2) {
            timeGiven = true;
            int m2 = 0;
            if (std::sscanf(t + n + m, ":%2d%n", &s, &m2) == 1)
                m += m2;
            ok = std::sscanf(t + n + m, "%c", &tail) != 1;
        } else {
            ok = false;
        }
    }
    ok = ok && y >= 1970 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h <= 23 && mi <= 59 && s <= 59 && h >= 0 &&
         mi >= 0 && s >= 0;
    if (!ok)
        throw EKelmoError("Дата «" + localText + "» не распознана: укажите ДД.ММ.ГГГГ или ГГГГ-ММ-ДД (и ЧЧ:ММ)",
                          ErrorKind::Input);
    if (!timeGiven && endOfDay) {
        h = 23;
        mi = 59;
        s = 59;
    }
    std::tm tm = calendarTime(y, mo, d, h, mi, s);
    tm.tm_isdst = -1;
    return utcText(std::mktime(&tm));
}

} // namespace kelmo
