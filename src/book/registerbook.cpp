/*
 * Keeps a journal of cash registers, operations on them and field values written, in SQLite or
 * PostgreSQL, as entries linked by hashes. Opening picks the database, brings its schema up to
 * date, then closes operations whose process is gone. Writing methods hold mutex_ and add their
 * rows through one Chain, which numbers and hashes them and records the new head at commit. An
 * operation goes from beginOperation through journalWrites to endOperation; a write's state is
 * never updated but found from outcome entries added later. verify recomputes the hashes in order
 * of number. Moments are UTC text of fixed width, so filters compare them as text.
 */
#include "registerbook.h"

#include "bookchain.h"
#include "bookprocess.h"
#include "fileio.h"
#include "inventory.h"
#include "sqlitedatabase.h"
#include "strutil.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>

namespace kelmo {
namespace {

// PostgreSQL's advisory locks of the book: one migrating writer at a time; one writer of the
// chain at a time (its transactions are short); each running operation's lease, held by the
// session of the process that runs it, so that another computer can tell that process gone.
constexpr int64_t kMigrationLock = 7245101;
// Held by a Chain for the whole of its transaction and freed by the server at commit or rollback,
// unlike the leases below, which belong to the session.
constexpr int64_t kChainLock = 7245102;
// An operation's lease is this base plus the operation's id, so operation 17 locks base + 17. The
// base is far above the two lock numbers before it, which keeps a lease from meeting them.
constexpr int64_t kLeaseLockBase = 0x4B4C000000000000LL;

// Rows inserted by one statement (fewer statements, the same for both databases).
constexpr size_t kInsertChunk = 32;
// Rows read at a time by verify and by the migration that chains an earlier book.
constexpr int kScanPage = 2000;

// The schema, one step per version, as SQL. "{id}" is each dialect's own key that numbers itself
// (the first two versions), "{key}" a key the book gives itself (every entry's id is chosen in
// the transaction that adds it, so that the hash covers it).
const std::vector<std::string>& migrationScripts()
{
    // Entry v of the list takes a book from version v to v + 1, and migrate indexes it up to
    // kSchemaVersion, so the list must have at least that many steps. A book that went through a
    // step never runs it again: a change to the schema needs a new step at the end. The third step
    // is not complete as SQL alone, since chainEarlierEntries must follow it to fill the new
    // tables and to drop registers.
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
        // 3: the chain. Nothing is updated any more: a register's sightings, an operation's end
        // and every outcome are entries of their own, each with its sequence number and hash.
        R"(CREATE TABLE sightings (
               id {key}, seq BIGINT, hash TEXT,
               at TEXT NOT NULL, serial TEXT NOT NULL, model TEXT, name TEXT, firmware TEXT, port TEXT,
               operation_id BIGINT);
           CREATE INDEX sightings_by_serial ON sightings (serial, id);
           CREATE TABLE operation_ends (
               id {key}, seq BIGINT, hash TEXT,
               operation_id BIGINT NOT NULL, at TEXT NOT NULL, outcome TEXT NOT NULL, message TEXT);
           CREATE INDEX operation_ends_by_operation ON operation_ends (operation_id, id);
           CREATE TABLE chained_outcomes (
               id {key}, seq BIGINT, hash TEXT,
               operation_id BIGINT NOT NULL, first_id BIGINT NOT NULL, last_id BIGINT NOT NULL,
               state INTEGER NOT NULL);
           CREATE TABLE chain_heads (
               seq BIGINT PRIMARY KEY, hash TEXT NOT NULL, at TEXT NOT NULL, migrated INTEGER NOT NULL);
           ALTER TABLE operations ADD COLUMN pid BIGINT;
           ALTER TABLE operations ADD COLUMN process TEXT;
           ALTER TABLE operations ADD COLUMN seq BIGINT;
           ALTER TABLE operations ADD COLUMN hash TEXT;
           ALTER TABLE writes ADD COLUMN seq BIGINT;
           ALTER TABLE writes ADD COLUMN hash TEXT;
           ALTER TABLE backups ADD COLUMN seq BIGINT;
           ALTER TABLE backups ADD COLUMN hash TEXT;
           INSERT INTO chained_outcomes (id, operation_id, first_id, last_id, state)
               SELECT ROW_NUMBER() OVER (ORDER BY operation_id, first_id), operation_id, first_id, last_id, state
               FROM write_outcomes;
           DROP TABLE write_outcomes;
           ALTER TABLE chained_outcomes RENAME TO write_outcomes;
           CREATE INDEX write_outcomes_by_operation ON write_outcomes (operation_id, first_id, id);)",
        // 4: the fleet. The inventory (each change of a register's name, place, groups or port an
        // entry with its whole state, a removal too) and the unattended job an operation ran in.
        R"(CREATE TABLE inventory (
               id {key}, seq BIGINT, hash TEXT,
               at TEXT NOT NULL, serial TEXT NOT NULL, name TEXT, place TEXT, groups_list TEXT, port TEXT,
               removed INTEGER NOT NULL, os_user TEXT, computer TEXT);
           CREATE INDEX inventory_by_serial ON inventory (serial, id);
           CREATE TABLE operation_jobs (
               id {key}, seq BIGINT, hash TEXT,
               operation_id BIGINT NOT NULL, job TEXT NOT NULL);
           CREATE INDEX operation_jobs_by_operation ON operation_jobs (operation_id);
           CREATE INDEX operations_by_serial ON operations (serial, kind, id);)",
    };
    return steps;
}

// Puts the dialect's key type in place of each mark. The search starts again from the beginning
// after every replacement, and it ends because neither replacement contains a mark.
std::string dialectSql(std::string sql, BookDatabase::Dialect dialect)
{
    const bool sqlite = dialect == BookDatabase::Dialect::SQLite;
    for (auto [mark, key] :
         {std::pair<const char*, const char*>{"{id}", sqlite ? "INTEGER PRIMARY KEY" : "BIGSERIAL PRIMARY KEY"},
          {"{key}", sqlite ? "INTEGER PRIMARY KEY" : "BIGINT PRIMARY KEY"}})
        for (size_t p; (p = sql.find(mark)) != std::string::npos;)
            sql.replace(p, std::string(mark).size(), key);
    return sql;
}

// NULL and text that is not a number both give 0. Callers count on this: MIN or MAX over no rows
// comes back as NULL and so reads as "no id", and ids given by the book start at 1.
int64_t toInt(const std::optional<std::string>& text)
{
    int64_t v = 0;
    return text && tryStrToInt(*text, v) ? v : 0;
}

// NULL and an empty string become the same here; code that must tell them apart looks at the
// optional itself.
std::string text(const std::optional<std::string>& t)
{
    return t.value_or(std::string());
}

// The opposite of text(): an empty string is stored as NULL. The queries of registers() depend on
// it, as they pass over sightings whose model, name or firmware IS NULL to find the latest one
// that told it.
BookValue nullable(const std::string& s)
{
    return s.empty() ? BookValue(nullptr) : BookValue(s);
}

// Runs fn in a write transaction, rolled back when it throws.
template <class Fn>
void inWriteTransaction(BookDatabase& db, Fn&& fn)
{
    // Begun outside the try, so a transaction that could not start is not rolled back. The commit
    // is inside it, so one that fails is.
    db.beginWrite();
    try {
        fn();
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
}

// "(?, ?, ?), (?, ?, ?)": rows of n values.
std::string placeholders(size_t rows, size_t columns)
{
    std::string one = "(";
    for (size_t c = 0; c < columns; ++c)
        one += c ? ", ?" : "?";
    one += ")";
    std::string all;
    for (size_t r = 0; r < rows; ++r)
        all += (r ? ", " : "") + one;
    return all;
}

// The table's columns in the order the chain hashes them, the id first. Chain::add,
// chainEarlierEntries and verify all build their SQL from this list, so what is read back for
// checking stands in the same order as what was hashed. Changing the order of a table's columns
// changes the hash computed for entries already in a book.
std::string columnList(const ChainTable& t)
{
    std::string list;
    for (const char* c : t.columns)
        list += (list.empty() ? "" : ", ") + std::string(c);
    return list;
}

// The state of a write: the run of outcomes nearest below its id (the latest of those that
// start there), when it reaches the write; else the write's own state. Runs of one batch never
// reach into another.
constexpr const char* kStateOf =
    "COALESCE((SELECT CASE WHEN m.last_id >= w.id THEN m.state END FROM write_outcomes m "
    "WHERE m.operation_id = w.operation_id AND m.first_id <= w.id ORDER BY m.first_id DESC, m.id DESC LIMIT 1), "
    "w.state)";
// For a query in which operations has the alias o. The end with the highest id counts, and an
// operation without an end reads as running, so nothing has to be stored for that state.
constexpr const char* kOutcomeOf = "COALESCE((SELECT e.outcome FROM operation_ends e WHERE e.operation_id = o.id "
                                   "ORDER BY e.id DESC LIMIT 1), 'running')";
// NULL while the operation has no end, as well as when its end carries no message; text() makes
// both empty.
constexpr const char* kMessageOf =
    "(SELECT e.message FROM operation_ends e WHERE e.operation_id = o.id ORDER BY e.id DESC LIMIT 1)";

// The select list that writeOf reads by position, 0 to 19: a column added or moved here must be
// moved there too. The query has to name writes as w and operations as o. The state comes from the
// outcomes: with runs 10–19 planned, then 10–14 written and 15–19 failed, write 17 takes the run
// starting at 15 and is failed, while write 12 finds two runs starting at 10 and takes the later
// one, written.
std::string writeColumns()
{
    return std::string("w.id, w.operation_id, w.at, o.kind, o.os_user, w.serial, w.port, w.table_no, w.table_name, "
                       "w.record_no, w.field_no, w.field_name, w.before_known, w.value_before, w.value_written, "
                       "w.secret, ") +
           kStateOf + ", o.computer, o.file, " + kOutcomeOf;
}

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
    // Planned is taken as the highest state. A number outside the range, such as one stored by a
    // program that knows more states, reads as Pending, whose text is "unknown". A state added
    // after Planned needs this bound moved.
    w.state = state >= 0 && state <= int64_t(WriteState::Planned) ? WriteState(state) : WriteState::Pending;
    w.computer = text(r[17]);
    w.file = text(r[18]);
    w.operationOutcome = text(r[19]);
    return w;
}

// The book's migration step 3 on PostgreSQL: the functions the text filter calls (on SQLite the
// connection defines them): the folding, and whether any of four texts holds a folded needle.
std::string pgFilterFunctions()
{
    // translate() replaces characters by position, the third of one string by the third of the
    // other, so both strings must grow in step and each pair must be one character for one
    // character.
    std::string from, to;
    for (const auto& [capital, small] : bookFoldPairs()) {
        from += capital;
        to += small;
    }
    // The needle n is compared as it comes, so the caller must have folded it already, as
    // whereClause does with bookFoldText. kelmo_contains is not STRICT, so one NULL column does
    // not make the whole answer NULL: the other three can still give TRUE. With no match and a
    // NULL among them the result is NULL, which WHERE takes as no match.
    return "CREATE OR REPLACE FUNCTION kelmo_fold(t TEXT) RETURNS TEXT LANGUAGE sql IMMUTABLE STRICT AS "
           "$$ SELECT translate(t, '" +
           from + "', '" + to +
           "') $$; "
           "CREATE OR REPLACE FUNCTION kelmo_contains(n TEXT, a TEXT, b TEXT, c TEXT, d TEXT) RETURNS BOOLEAN "
           "LANGUAGE sql IMMUTABLE AS $$ SELECT strpos(kelmo_fold(a), n) > 0 OR strpos(kelmo_fold(b), n) > 0 OR "
           "strpos(kelmo_fold(c), n) > 0 OR strpos(kelmo_fold(d), n) > 0 $$";
}

} // namespace

// ---- The chain, as one write transaction adds to it ----

// A write transaction that adds chained entries: it takes the chain (BEGIN IMMEDIATE on SQLite,
// an advisory lock on PostgreSQL, so that entries are numbered in the order they are committed),
// reads its head, gives each new entry its id, sequence number and hash, and records the new head
// with the commit. Dropped without commit: rolled back, nothing numbered.
class RegisterBook::Chain {
public:
    // Starts the transaction, takes the chain and reads its head, in that order. A PostgreSQL
    // writer that read the head before it had the lock could number its entries from a head
    // another writer was just replacing, and two entries would get the same number.
    explicit Chain(BookDatabase& db) : db_(db)
    {
        db_.beginWrite();
        try {
            if (db_.dialect() == BookDatabase::Dialect::PostgreSQL)
                db_.run("SELECT pg_advisory_xact_lock(?)", {kChainLock});
            // A book with no head starts from 0 and the genesis hash, so its first entry gets
            // number 1. verify starts from the same two values.
            seq_ = 0;
            hash_ = chainGenesisHash();
            db_.run("SELECT seq, hash FROM chain_heads ORDER BY seq DESC LIMIT 1", {}, [&](const BookRow& r) {
                seq_ = toInt(r[0]);
                hash_ = text(r[1]);
            });
        } catch (...) {
            // The destructor does not run for an object whose constructor threw, so the
            // transaction must be rolled back here.
            db_.rollback();
            throw;
        }
    }
    // Leaving a method early, by an exception or by a plain return as in removeFromInventory,
    // drops what was added and lets the chain go.
    ~Chain()
    {
        if (!done_)
            db_.rollback();
    }
    // One object stands for one open transaction; a copy would roll it back or commit it a second
    // time.
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;

    // The id the next entry of that kind gets.
    int64_t nextId(ChainKind kind)
    {
        // 0 stands for "not asked yet", since ids start at 1. The table is asked once per kind and
        // transaction, and from then on add() counts up by itself. That is sound only because the
        // chain is held, so no other writer can add rows in between. With a highest id of 41 the
        // next is 42; in an empty table it is 1.
        int64_t& next = nextIds_[kind];
        if (next == 0) {
            db_.run(std::string("SELECT COALESCE(MAX(id), 0) FROM ") + chainTable(kind).table, {},
                    [&](const BookRow& r) { next = toInt(r[0]); });
            ++next;
        }
        return next;
    }
    // Entries of one kind, each its values in the table's column order without the id (given
    // here); their ids in order.
    std::vector<int64_t> add(ChainKind kind, const std::vector<std::vector<BookValue>>& rows)
    {
        // Each row must give its values in the order of the table's columns, without the id,
        // because the same sequence is both bound to the statement and hashed. Rows go in chunks:
        // 70 rows become statements of 32, 32 and 6. The ids returned follow the order of the
        // rows, and as the chain is held they are consecutive.
        const ChainTable& t = chainTable(kind);
        std::vector<int64_t> ids;
        ids.reserve(rows.size());
        std::vector<BookValue> values;
        std::vector<std::optional<std::string>> texts;
        for (size_t start = 0; start < rows.size();) {
            const size_t n = std::min(kInsertChunk, rows.size() - start);
            values.clear();
            for (size_t i = start; i < start + n; ++i) {
                const int64_t id = nextId(kind);
                nextIds_[kind] = id + 1;
                ids.push_back(id);
                // Two lists grow side by side: values, bound to the statement for the whole chunk,
                // and texts, the fields of this one entry as the hash sees them. The id comes
                // first in both.
                texts.clear();
                texts.push_back(std::to_string(id));
                values.emplace_back(id);
                for (const BookValue& v : rows[i]) {
                    texts.push_back(chainText(v));
                    values.push_back(v);
                }
                // Each entry's hash takes in the hash of the one before, whatever table that one
                // went to. So the order of calls to add() within a transaction becomes part of the
                // chain, and changing or removing an entry later no longer fits its successors.
                hash_ = chainHash(hash_, t, ++seq_, texts);
                values.emplace_back(seq_);
                values.emplace_back(hash_);
            }
            // One group of values: the table's columns, then two more for seq and hash. A fixed
            // column follows as literal SQL, not as a parameter; it is not among the texts, so the
            // hash does not cover it.
            std::string rowText = "(";
            for (size_t c = 0; c < t.columns.size() + 2; ++c)
                rowText += c ? ", ?" : "?";
            if (t.fixedColumn)
                rowText += std::string(", ") + t.fixedValue;
            rowText += ")";
            std::string sql = std::string("INSERT INTO ") + t.table + " (" + columnList(t) + ", seq, hash" +
                              (t.fixedColumn ? std::string(", ") + t.fixedColumn : std::string()) + ") VALUES ";
            for (size_t r = 0; r < n; ++r)
                sql += (r ? ", " : "") + rowText;
            db_.run(sql, values);
            start += n;
            // Set once a statement has run, so that commit() knows whether there is a new head to
            // record.
            added_ = true;
        }
        return ids;
    }
    // For a single entry; its id is returned so that later entries of the same transaction can
    // refer to it, as a job does to its operation.
    int64_t addOne(ChainKind kind, std::vector<BookValue> row) { return add(kind, {std::move(row)}).at(0); }
    void commit()
    {
        // One head for the transaction, not one for each entry: after 33 new entries on top of
        // number 100 a single row with seq 133 is added. With nothing added there must be none,
        // because seq is the primary key of chain_heads and the old head already has that number.
        if (added_)
            db_.run("INSERT INTO chain_heads (seq, hash, at, migrated) VALUES (?, ?, ?, 0)", {seq_, hash_, bookNow()});
        db_.commit();
        // Set only after the commit returned. If the commit throws, the destructor still rolls
        // back.
        done_ = true;
    }

private:
    BookDatabase& db_;
    // Number of the last entry, from the head at first and then counted up by add().
    int64_t seq_ = 0;
    // Hash of the last entry, which the next one is chained to.
    std::string hash_;
    // The next free id of each kind, valid for this transaction alone.
    std::map<ChainKind, int64_t> nextIds_;
    bool added_ = false;
    bool done_ = false;
};

namespace {

// The outcomes of a batch's writes: one entry for each run of the same state over ids that follow
// each other (a whole batch written is one). A run never reaches from one batch into another.
void addOutcomes(RegisterBook::Chain& chain, int64_t operation,
                 const std::vector<std::vector<std::pair<int64_t, WriteState>>>& batches)
{
    // Marks 10 and 11 written, 12 and 13 failed give two rows, 10–11 and 12–13. A run ends where
    // the state changes or an id does not rise, so first_id is never above last_id. Batches are
    // gone through separately, which keeps equal states on both sides of a border in two rows.
    std::vector<std::vector<BookValue>> rows;
    for (const auto& marks : batches)
        for (size_t i = 0; i < marks.size();) {
            size_t j = i + 1;
            while (j < marks.size() && marks[j].second == marks[i].second && marks[j].first > marks[j - 1].first)
                ++j;
            rows.push_back({operation, marks[i].first, marks[j - 1].first, int64_t(marks[i].second)});
            i = j;
        }
    if (!rows.empty())
        chain.add(ChainKind::Outcome, rows);
}

// A batch recorded ahead starts: «неизвестно» from its first id to its last (the ids of one
// batch follow each other).
void addStart(RegisterBook::Chain& chain, int64_t operation, const std::vector<int64_t>& ids)
{
    // Added after the batch's planned run and starting at the same id, so it has the higher entry
    // id and takes that run's place when the state is looked up. If the program stops before the
    // outcome is known, the writes stay "unknown" rather than "planned".
    if (!ids.empty())
        chain.addOne(ChainKind::Outcome, {operation, ids.front(), ids.back(), int64_t(WriteState::Pending)});
}

// Values in the column order of operation_ends without the id, as Chain::add wants them. An empty
// message is stored as NULL.
std::vector<BookValue> endRow(int64_t operation, const std::string& outcome, const std::string& message)
{
    return {operation, bookNow(), outcome, nullable(message)};
}

} // namespace

// Check is not in this list, though bookSourceText names it and registers() looks up operations of
// that kind.
const std::vector<std::string>& bookSources()
{
    static const std::vector<std::string> all = {
        BookSource::Save, BookSource::Import, BookSource::Import1C, BookSource::Restore,     BookSource::Raw,
        BookSource::Load, BookSource::Backup, BookSource::Dump,     BookSource::SalesExport, BookSource::ClearSaleLog,
    };
    return all;
}

// A kind missing from the table is returned as it is, so an operation recorded with an unfamiliar
// kind still shows something.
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
        {BookSource::Check, "проверка"},
    };
    for (const auto& [c, name] : names)
        if (code == c)
            return name;
    return code;
}

// Works like bookSourceText: an outcome that is not in the table comes back unchanged.
std::string bookOutcomeText(const std::string& outcome)
{
    static const std::pair<const char*, const char*> names[] = {
        {BookOutcome::Running, "выполняется"},  {BookOutcome::Ok, "выполнена"},
        {BookOutcome::Failed, "с ошибкой"},     {BookOutcome::Aborted, "отменена"},
        {BookOutcome::Interrupted, "прервана"}, {BookOutcome::Differs, "есть отличия"},
    };
    for (const auto& [c, name] : names)
        if (outcome == c)
            return name;
    return outcome;
}

std::string writeStateText(WriteState state)
{
    switch (state) {
    case WriteState::Pending: return "неизвестно";
    case WriteState::Written: return "записано";
    case WriteState::Failed: return "не записано";
    case WriteState::Uncertain: return "неизвестно (связь прервана)";
    case WriteState::NotSent: return "не отправлено";
    case WriteState::Planned: return "запланировано";
    }
    // Reached only with a number that is no enumerator. The switch has no default, so a compiler
    // that warns about missing cases can point at a state added later.
    return "";
}

// "Not read" is tested before "secret", so a password that was never read says so. journalWrites
// stores NULL in both cases, and the two flags alone tell them apart from a value that was empty.
std::string BookWrite::beforeText() const
{
    if (!beforeKnown)
        return "не прочитано";
    return secret ? "не хранится" : before;
}

std::string BookWrite::valueText() const
{
    // The value of a secret field is never in the book. With a field name known the text says that
    // a password was changed; without one it says only that the value is not kept.
    if (secret)
        return fieldName.empty() ? "не хранится" : "пароль изменён";
    return value;
}

std::string BookWrite::serialText() const
{
    return serial.empty() ? "не опознана" : serial;
}

// The number and the hash with a colon between them, the form parse() reads back. The time of the
// head is not part of it.
std::string BookHead::text() const
{
    return std::to_string(seq) + ":" + hash;
}

// Accepts "42:" followed by 64 hexadecimal digits and returns nothing for anything else. Number 0
// is refused, since entries start at 1, and so is a leading plus sign. The time stays unset.
std::optional<BookHead> BookHead::parse(const std::string& t)
{
    const size_t colon = t.find(':');
    BookHead h;
    if (colon == std::string::npos || !tryStrToInt(t.substr(0, colon), h.seq) || h.seq < 1 || t[0] == '+')
        return std::nullopt;
    h.hash = t.substr(colon + 1);
    // Lowered before the check of the digits, so a hash typed in capitals is accepted. verify
    // compares it with the stored one as plain text.
    for (char& c : h.hash)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (h.hash.size() != 64 || h.hash.find_first_not_of("0123456789abcdef") != std::string::npos)
        return std::nullopt;
    return h;
}

// ---- Opening ----

std::unique_ptr<RegisterBook> RegisterBook::open(const std::string& location, std::string* movedAside)
{
    BookLocation l = parseBookLocation(location);
    // A location that cannot be used is the user's input error, while a journal switched off is
    // reported as another kind, so the caller can treat the two differently.
    if (l.kind == BookLocation::Kind::Refused)
        throw EBookError(l.refusal, ErrorKind::Input);
    if (l.kind == BookLocation::Kind::Off)
        throw EBookError("Журнал изменений выключен", ErrorKind::Other);
    return open(l, movedAside);
}

// Opens, migrates, then ends dead operations. The order matters: endDeadOperations reads the
// process columns and operation_ends, which only the third migration step creates. A PostgreSQL
// book is never moved aside, so movedAside is left untouched for it.
std::unique_ptr<RegisterBook> RegisterBook::open(const BookLocation& location, std::string* movedAside)
{
    if (location.kind == BookLocation::Kind::Postgres) {
        auto book = std::make_unique<RegisterBook>(openPostgresDatabase(location), location.shown);
        book->migrate();
        book->endDeadOperations();
        return book;
    }
    const std::string& file = location.target;
    // The hold goes into the connection, which shares it with the loop below: the file stays held
    // while the book is open, and also between a failed opening and the move.
    const auto opened = [&](std::shared_ptr<SqliteFileHold> hold) {
        auto book = std::make_unique<RegisterBook>(openSqliteDatabase(file, std::move(hold)), file);
        book->migrate();
        return book;
    };
    // A damaged file is moved aside once: a program that finds another moving it waits, then
    // opens the new book that one started.
    for (int attempt = 0;; ++attempt) {
        // Made before the file is opened and kept outside the try, so it outlives the connection
        // that fails.
        auto hold = std::make_shared<SqliteFileHold>(file);
        try {
            std::unique_ptr<RegisterBook> book = opened(hold);
            // Inside the try as well, so damage first met while reading the operations also leads
            // to moving the file aside.
            book->endDeadOperations();
            return book;
        } catch (const EBookError& e) {
            // Errors other than damage go straight to the caller. For damage the attempts 0, 1 and
            // 2 go on to the move, and the fourth failure is thrown, which keeps the loop from
            // running for ever.
            if (!e.Damaged || attempt >= 3)
                throw;
        }
        // The connection that found it damaged is closed by now; the hold is not.
        std::unique_ptr<RegisterBook> started;
        // The callback opens the fresh book, with a hold of its own, as part of the move. An empty
        // result means that this program moved nothing, and the loop tries the file again.
        const std::string movedTo =
            moveDamagedSqliteAside(*hold, file, [&] { started = opened(std::make_shared<SqliteFileHold>(file)); });
        if (!movedTo.empty()) {
            // Told only to the program that did the move, and only if it asked by passing a
            // pointer.
            if (movedAside)
                *movedAside = movedTo;
            return started;
        }
    }
}

// Only takes over the connection; the book is usable once migrate() has run, which open() sees to.
RegisterBook::RegisterBook(std::unique_ptr<BookDatabase> db, std::string location)
    : db_(std::move(db)), location_(std::move(location))
{}

// Closing ends no operation. One still running stays without an end until a later opening finds
// its process gone.
RegisterBook::~RegisterBook() = default;

int RegisterBook::schemaVersion()
{
    // The mutex is not recursive: a method that holds it must not call another that takes it. The
    // private helpers operationWriteIds, whereClause and chainEarlierEntries therefore take no
    // lock and expect the caller to have it.
    std::lock_guard<std::mutex> lock(mutex_);
    int version = 0;
    db_->run("SELECT version FROM book_schema", {}, [&](const BookRow& r) { version = int(toInt(r[0])); });
    return version;
}

void RegisterBook::migrate()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // −1 means that the table is there but has no row. If the table itself is missing the query
    // throws instead.
    auto current = [&] {
        int version = -1;
        db_->run("SELECT version FROM book_schema", {}, [&](const BookRow& r) { version = int(toInt(r[0])); });
        return version;
    };
    const auto newer = [&](int version) {
        return EBookError(strFormat("Журнал изменений «%s» создан более новой версией программы (схема %d, "
                                    "эта версия знает схему до %d)",
                                    location_.c_str(), version, kSchemaVersion),
                          ErrorKind::Other);
    };
    // A book already at this version needs no writer's lock (nor rights to change the schema: a
    // team's role that may only add entries opens it too).
    int found = -1;
    try {
        found = current();
    } catch (const EBookError& e) {
        // A damaged file or one that is no book must not be taken for an empty one and given a
        // schema, so these errors go on to open().
        if (e.Damaged || e.NotABook)
            throw;
        db_->rollback(); // no such table yet (PostgreSQL ends the transaction it failed in)
    }
    if (found == kSchemaVersion)
        return;
    if (found > kSchemaVersion)
        throw newer(found);
    // Every step and the new version number go in one transaction, so a failure halfway leaves the
    // book at its old version. The first look at the version was made without a lock, so it is
    // read again here: another program may have migrated the book while this one waited.
    inWriteTransaction(*db_, [&] {
        if (db_->dialect() == BookDatabase::Dialect::PostgreSQL)
            db_->run("SELECT pg_advisory_xact_lock(?)", {kMigrationLock});
        db_->script("CREATE TABLE IF NOT EXISTS book_schema (version INTEGER NOT NULL)");
        int version = current();
        // A new book gets its single row with version 0 and then goes through all the steps like
        // any old one.
        if (version < 0) {
            db_->run("INSERT INTO book_schema (version) VALUES (0)");
            version = 0;
        }
        if (version > kSchemaVersion)
            throw newer(version);
        const auto& steps = migrationScripts();
        // A book at version 2 runs steps[2], gets its chain, then runs steps[3]. The chaining has
        // to come between them: it works on the tables as the third step leaves them, before those
        // of the fourth exist.
        for (int v = version; v < kSchemaVersion; ++v) {
            db_->script(dialectSql(steps[size_t(v)], db_->dialect()));
            if (v + 1 == 3) {
                if (db_->dialect() == BookDatabase::Dialect::PostgreSQL)
                    db_->script(pgFilterFunctions());
                chainEarlierEntries();
            }
        }
        db_->run("UPDATE book_schema SET version = ?", {int64_t(kSchemaVersion)});
    });
}

// A book of an earlier version gets its chain: its registers become sightings (the first and the
// last), the ends of its operations entries of their own (one still running then counts as
// interrupted: no program of this version will end it), and every entry, in the order of its
// table and id, a sequence number and a hash. The head then made is marked as the migration's:
// verify says that the chain proves those entries unchanged from then on.
void RegisterBook::chainEarlierEntries()
{
    // Runs inside migrate(), which holds the mutex and the transaction, so a failure here undoes
    // the whole migration. No Chain is used: the entries are there already and only need numbers
    // and hashes.
    BookDatabase& db = *db_;
    const std::string now = bookNow();
    // Registers → sightings.
    std::vector<std::vector<BookValue>> sightings;
    db.run("SELECT serial, model, name, firmware, first_seen, last_seen, last_port FROM registers ORDER BY id", {},
           [&](const BookRow& r) {
               // Copies the column with NULL kept as NULL, without going through text().
               const auto v = [&](size_t i) { return r[i] ? BookValue(*r[i]) : BookValue(nullptr); };
               // The columns read are 0 serial, 1 model, 2 name, 3 firmware, 4 first seen, 5 last
               // seen, 6 last port. The first sighting gets no port, because the old table kept
               // only the last one.
               sightings.push_back({v(4), v(0), v(1), v(2), v(3), BookValue(nullptr), BookValue(nullptr)});
               // A register seen once and without a port gives one sighting. If the times differ
               // or a port is known, a second one carries the last time and the port. It follows
               // the first, so it has the higher id, and registers() finds the port in the
               // sighting with the highest id.
               if (r[5] != r[4] || r[6])
                   sightings.push_back({v(5), v(0), v(1), v(2), v(3), v(6), BookValue(nullptr)});
           });
    int64_t id = 0;
    for (auto& s : sightings) {
        std::vector<BookValue> values{++id};
        values.insert(values.end(), s.begin(), s.end());
        db.run("INSERT INTO sightings (" + columnList(chainTable(ChainKind::Register)) + ") VALUES " +
                   placeholders(1, values.size()),
               values);
    }
    // Dropped only when its rows have been copied to sightings, within the same transaction.
    db.script("DROP TABLE registers");
    // Operations' ends.
    std::vector<std::vector<BookValue>> ends;
    db.run("SELECT id, started, finished, outcome, message FROM operations ORDER BY id", {}, [&](const BookRow& r) {
        // An operation of an earlier version has no process number, so endDeadOperations could
        // never decide that it is over. Giving each one an end here settles it. The end takes the
        // finishing time, or the starting time if none was stored.
        const bool running = text(r[3]) == BookOutcome::Running;
        ends.push_back({toInt(r[0]), BookValue(text(r[2]).empty() ? text(r[1]) : text(r[2])),
                        BookValue(running ? std::string(BookOutcome::Interrupted) : text(r[3])),
                        running ? BookValue(std::string("не завершена к обновлению журнала")) : nullable(text(r[4]))});
    });
    id = 0;
    for (auto& e : ends) {
        std::vector<BookValue> values{++id};
        values.insert(values.end(), e.begin(), e.end());
        db.run("INSERT INTO operation_ends (" + columnList(chainTable(ChainKind::End)) + ") VALUES " +
                   placeholders(1, values.size()),
               values);
    }
    // Every entry, table by table, in the order of its ids.
    int64_t seq = 0;
    std::string hash = chainGenesisHash();
    // Numbers run on from one table to the next: with 5 entries in the first table, the second
    // starts at 6. Each table is taken in the order of its ids, which verify needs when it merges
    // the tables by number.
    for (const ChainTable& t : chainTables()) {
        if (t.since > 3)
            continue; // made later: empty in a book chained now
        // Pages go by id and not by offset: every page starts after the last id of the one before,
        // and an empty page ends the table.
        for (int64_t after = 0;;) {
            std::vector<std::pair<int64_t, std::pair<int64_t, std::string>>> chained; // id → (seq, hash)
            db.run(std::string("SELECT ") + columnList(t) + " FROM " + t.table + " WHERE id > ? ORDER BY id LIMIT ?",
                   {after, int64_t(kScanPage)}, [&](const BookRow& r) {
                       // Hashes the row exactly as read back by columnList, the same call on the
                       // same columns that verify makes.
                       hash = chainHash(hash, t, ++seq, r);
                       chained.push_back({toInt(r[0]), {seq, hash}});
                   });
            if (chained.empty())
                break;
            after = chained.back().first;
            // At most 500 rows of three values in a statement, so a full page of 2000 takes four
            // updates.
            for (size_t start = 0; start < chained.size(); start += 500) {
                const size_t n = std::min<size_t>(500, chained.size() - start);
                std::vector<BookValue> values;
                for (size_t i = start; i < start + n; ++i) {
                    values.emplace_back(chained[i].first);
                    values.emplace_back(chained[i].second.first);
                    values.emplace_back(chained[i].second.second);
                }
                // Both databases name the columns of a VALUES list column1, column2 and column3,
                // which lets one statement join the ids with their new numbers and hashes.
                db.run(std::string("UPDATE ") + t.table + " SET seq = CAST(v.column2 AS BIGINT), hash = v.column3 " +
                           "FROM (VALUES " + placeholders(n, 3) + ") AS v WHERE " + t.table +
                           ".id = CAST(v.column1 AS BIGINT)",
                       values);
            }
        }
    }
    // An empty book gets no head and starts its chain with the first entry added. The 1 marks this
    // head as the migration's, and verify looks for it to tell from when on the entries are
    // covered.
    if (seq > 0)
        db.run("INSERT INTO chain_heads (seq, hash, at, migrated) VALUES (?, ?, ?, 1)", {seq, hash, now});
}

// ---- Writing ----

void RegisterBook::holdLeases()
{
    // Session locks go away with the session, so a changed connection number means that no lease
    // is held any more. On an unchanged connection nothing may be locked again: PostgreSQL counts
    // repeated locks of one session, and endOperation unlocks only once. Called before a Chain is
    // made, so waiting for a lease does not keep the chain from others.
    if (db_->dialect() != BookDatabase::Dialect::PostgreSQL || leasesOfConnection_ == db_->connectionNumber())
        return;
    // A new session (the server went away and came back): the leases are taken again.
    for (int64_t op : running_)
        db_->run("SELECT pg_advisory_lock(?)", {kLeaseLockBase + op});
    // Set only after all the leases are taken; if one fails, the next call tries again.
    leasesOfConnection_ = db_->connectionNumber();
}

void RegisterBook::noteRegister(const BookRegister& r, const std::string& port, int64_t operation)
{
    // Without a serial number there is nothing to file the sighting under.
    if (r.serial.empty())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    holdLeases();
    Chain chain(*db_);
    // What this sighting does not tell (a backup reads no firmware version) stays as known.
    chain.addOne(ChainKind::Register, {bookNow(), r.serial, nullable(r.model), nullable(r.name), nullable(r.firmware),
                                       nullable(port), operation ? BookValue(operation) : BookValue(nullptr)});
    // Every call adds a sighting, even if nothing changed; first and last seen are worked out from
    // these rows in registers().
    chain.commit();
}

// Returns the id that the later calls for this operation need. The entry holds the process number
// and key, by which a later opening on the same computer can tell whether the process still runs.
int64_t RegisterBook::beginOperation(const OperationStart& s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    holdLeases();
    Chain chain(*db_);
    const int64_t id = chain.addOne(ChainKind::Operation, {s.kind, bookNow(), nullable(s.user), nullable(s.computer),
                                                           nullable(s.port), nullable(s.serial), nullable(s.file),
                                                           bookProcessId(), nullable(bookProcessKey())});
    // In the same transaction as the operation, so a job's operation is never in the book without
    // its job.
    if (!s.job.empty())
        chain.addOne(ChainKind::Job, {id, s.job});
    chain.commit();
    // Remembered for two purposes: endDeadOperations leaves these operations alone, and holdLeases
    // knows which leases to take again in a new session.
    running_.insert(id);
    if (db_->dialect() == BookDatabase::Dialect::PostgreSQL)
        db_->run("SELECT pg_advisory_lock(?)", {kLeaseLockBase + id});
    return id;
}

// The outcomes of the last batch and the end are committed together, so no reader sees the
// operation finished while that batch still lacks its results. Only the outcomes of `last` are
// used here, not its planned or starting writes.
void RegisterBook::endOperation(int64_t operation, const std::string& outcome, const std::string& message,
                                const BookBatch& last)
{
    std::lock_guard<std::mutex> lock(mutex_);
    holdLeases();
    Chain chain(*db_);
    addOutcomes(chain, operation, last.outcomes);
    chain.addOne(ChainKind::End, endRow(operation, outcome, message));
    chain.commit();
    // Only after the commit: if it throws, the operation still counts as running here. The lease
    // goes last, so whoever can take it finds the end already in the book.
    running_.erase(operation);
    if (db_->dialect() == BookDatabase::Dialect::PostgreSQL)
        db_->run("SELECT pg_advisory_unlock(?)", {kLeaseLockBase + operation});
}

// One call does three things in one transaction: it stores the outcomes of batches already sent,
// marks a batch recorded earlier as starting, and records the next writes before they are carried
// out. The ids returned are in the order of b.planned; the caller gives them back later as the
// outcomes or the starting ids of a batch.
std::vector<int64_t> RegisterBook::journalWrites(int64_t operation, const std::string& serial, const BookBatch& b)
{
    std::lock_guard<std::mutex> lock(mutex_);
    holdLeases();
    const std::string now = bookNow();
    Chain chain(*db_);
    addOutcomes(chain, operation, b.outcomes);
    addStart(chain, operation, b.starting);
    std::vector<std::vector<BookValue>> rows;
    rows.reserve(b.planned.size());
    // Writes recorded ahead of their turn start as planned and become "unknown" when addStart
    // marks their batch. Others start as "unknown" at once, so a program that stops in the middle
    // leaves no claim that they were or were not made.
    const int64_t state = int64_t(b.ahead ? WriteState::Planned : WriteState::Pending);
    for (const FieldWrite& w : b.planned)
        rows.push_back({operation, now, nullable(serial), nullable(w.port), int64_t(w.table), nullable(w.tableName),
                        int64_t(w.record), int64_t(w.field), nullable(w.fieldName), int64_t(w.beforeKnown ? 1 : 0),
                        // A password's values are never kept: the row itself marks that it was changed.
                        w.secret || !w.beforeKnown ? BookValue(nullptr) : BookValue(w.before),
                        w.secret ? BookValue(nullptr) : BookValue(w.value), int64_t(w.secret ? 1 : 0), state});
    // With 120 as the highest id, three writes get 121, 122 and 123, and the run added below is
    // 121–123.
    std::vector<int64_t> ids = rows.empty() ? std::vector<int64_t>() : chain.add(ChainKind::Write, rows);
    // The batch's run, in the same transaction as its writes: the state they start in, and where
    // the operation's writes lie (its runs' ids bound the search for one operation's writes).
    if (!ids.empty())
        chain.addOne(ChainKind::Outcome, {operation, ids.front(), ids.back(), state});
    chain.commit();
    return ids;
}

// Operation 0 means a backup made outside any operation and is stored as NULL. A backup with a
// time of its own keeps it; otherwise the present moment is taken.
void RegisterBook::noteBackup(int64_t operation, const BookBackup& b)
{
    std::lock_guard<std::mutex> lock(mutex_);
    holdLeases();
    Chain chain(*db_);
    chain.addOne(ChainKind::Backup,
                 {operation ? BookValue(operation) : BookValue(nullptr), b.at.empty() ? bookNow() : b.at,
                  nullable(b.serial), b.file, int64_t(b.tables), b.records, b.size, b.sha256});
    chain.commit();
}

// Gives an end to operations whose process is gone. It first collects those without an end, then
// decides for each: on this computer by asking whether the process runs, elsewhere by trying its
// lease, which only PostgreSQL has. Where neither can tell, the operation is left open.
void RegisterBook::endDeadOperations()
{
    std::lock_guard<std::mutex> lock(mutex_);
    struct Candidate {
        int64_t id;
        std::string computer;
        int64_t pid;
        std::string key;
    };
    std::vector<Candidate> open;
    db_->run("SELECT o.id, o.computer, o.pid, o.process FROM operations o WHERE NOT EXISTS "
             "(SELECT 1 FROM operation_ends e WHERE e.operation_id = o.id)",
             {}, [&](const BookRow& r) {
                 open.push_back({toInt(r[0]), text(r[1]), toInt(r[2]), text(r[3])});
             });
    const std::string here = bookComputerName();
    const bool pg = db_->dialect() == BookDatabase::Dialect::PostgreSQL;
    std::vector<std::pair<int64_t, std::string>> dead;
    for (const Candidate& c : open) {
        // PostgreSQL grants a session a lock that it already holds, so the lease test could not
        // show that this process's own operations are alive.
        if (running_.count(c.id))
            continue;
        // The key goes along with the process number, because the system may give the number of a
        // finished process to a new one. On the same computer this answer is final, and the lease
        // is not tried.
        if (c.pid > 0 && c.computer == here) {
            if (!bookProcessRuns(c.pid, c.key))
                dead.emplace_back(c.id, strFormat("процесс %lld на компьютере %s завершился, не закончив операцию",
                                                  (long long)c.pid, c.computer.c_str()));
            continue;
        }
        if (!pg || c.pid <= 0)
            continue; // another computer's file: nothing tells whether its process runs
        // The process's session holds the operation's lease while it runs.
        bool taken = false;
        // Tries without waiting. Getting the lock means that no other session holds the lease; not
        // getting it means that the process is still connected.
        db_->run("SELECT pg_try_advisory_lock(?)", {kLeaseLockBase + c.id},
                 [&](const BookRow& r) { taken = text(r[0]) == "t" || text(r[0]) == "true"; });
        if (!taken)
            continue;
        // Only the answer was wanted. Kept, the lock would stay with this session as long as it is
        // open.
        db_->run("SELECT pg_advisory_unlock(?)", {kLeaseLockBase + c.id});
        dead.emplace_back(c.id, strFormat("процесс %lld на компьютере %s завершился или потерял связь с сервером, не "
                                          "закончив операцию",
                                          (long long)c.pid, c.computer.c_str()));
    }
    // The usual case: the chain is not taken, so opening a book with nothing to end adds nothing
    // and waits for no writer.
    if (dead.empty())
        return;
    Chain chain(*db_);
    for (const auto& [id, why] : dead) {
        // Another program may have ended it meanwhile (the chain is held now: nobody else adds).
        bool ended = false;
        // Looked up again under the chain because the list was made without it. Two programs
        // opening the book together may find the same dead operation, and the second must not add
        // another end. If none is left to end, the commit adds no head.
        db_->run("SELECT 1 FROM operation_ends WHERE operation_id = ?", {id}, [&](const BookRow&) { ended = true; });
        if (!ended)
            chain.addOne(ChainKind::End, endRow(id, BookOutcome::Interrupted, why));
    }
    chain.commit();
}

// ---- Reading ----

std::pair<int64_t, int64_t> RegisterBook::operationWriteIds(int64_t operation)
{
    // Runs 121–123 and 124–130 give {121, 130}. MIN and MAX over no runs come back as NULL, so
    // both stay 0, which whereClause takes as "no bound".
    int64_t first = 0, last = 0;
    bool chained = false;
    db_->run("SELECT MIN(m.first_id), MAX(m.last_id), (SELECT o.pid FROM operations o WHERE o.id = ?) "
             "FROM write_outcomes m WHERE m.operation_id = ?",
             {operation, operation}, [&](const BookRow& r) {
                 first = toInt(r[0]);
                 last = toInt(r[1]);
                 chained = r[2].has_value();
             });
    // The process number exists only for operations recorded since the chain was introduced. For
    // an older one the upper end is not certain, so only the lower bound is given.
    return {first, chained ? last : 0};
}

// Builds the condition for writes (w) and operations (o) and appends to values in the order of the
// question marks. A condition and its value must be added together; the caller may append more of
// both afterwards, but only at the end. An empty filter gives an empty string, without WHERE.
std::string RegisterBook::whereClause(const WriteFilter& f, std::vector<BookValue>& values)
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
    // Both limits include their own second. Comparing text works because every moment has the same
    // width and runs from year to second.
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
    if (f.operation > 0) {
        add("w.operation_id = ?");
        values.push_back(f.operation);
        // Its writes lie within its runs of outcomes (each batch has one from the start, in the
        // transaction of its writes): the search needs no index of its own. An operation of an
        // earlier version, whose runs came later or not at all, is searched below its last run
        // only from its first.
        const auto [first, last] = operationWriteIds(f.operation);
        if (first > 0) {
            add("w.id >= ?");
            values.push_back(first);
        }
        if (last > 0) {
            add("w.id <= ?");
            values.push_back(last);
        }
    }
    if (!f.text.empty()) {
        add("kelmo_contains(?, w.field_name, w.table_name, w.value_written, w.value_before)");
        // Folded here with the same pairs of letters that the database function applies to the
        // columns, so the search ignores case on both sides.
        values.push_back(bookFoldText(f.text));
    }
    return where;
}

// A page of writes, newest first. beforeId is not included: if a page ends with id 501, passing
// 501 gives the next one from 500 down. 0 or less starts at the newest.
std::vector<BookWrite> RegisterBook::writes(const WriteFilter& filter, int64_t beforeId, int limit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<BookValue> values;
    std::string where = whereClause(filter, values);
    if (beforeId > 0) {
        where += (where.empty() ? " WHERE " : " AND ") + std::string("w.id < ?");
        values.push_back(beforeId);
    }
    // Bound last, as LIMIT holds the last question mark of the statement.
    values.push_back(int64_t(limit));
    std::vector<BookWrite> out;
    db_->run("SELECT " + writeColumns() + " FROM writes w JOIN operations o ON o.id = w.operation_id" + where +
                 " ORDER BY w.id DESC LIMIT ?",
             values, [&](const BookRow& r) { out.push_back(writeOf(r)); });
    return out;
}

int64_t RegisterBook::countWrites(const WriteFilter& filter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<BookValue> values;
    // Of the conditions made there only the one on the source names o, which is why the join below
    // may be left out. A new filter on a column of operations has to bring the join back here too.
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

// Results follow the order of the ids given. An id that is not in the book is passed over, so the
// result can be shorter than the list and must not be matched to it by position.
std::vector<BookWrite> RegisterBook::writesById(const std::vector<int64_t>& ids)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<BookWrite> out;
    for (int64_t id : ids)
        db_->run("SELECT " + writeColumns() +
                     " FROM writes w JOIN operations o ON o.id = w.operation_id WHERE w.id = ?",
                 {id}, [&](const BookRow& r) { out.push_back(writeOf(r)); });
    return out;
}

// The join picks the end with the highest id. Without one its columns are NULL, and the outcome is
// set to running. An id that is not in the book gives nothing.
std::optional<BookOperation> RegisterBook::operation(int64_t id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<BookOperation> op;
    db_->run("SELECT o.id, o.kind, o.started, o.os_user, o.computer, o.port, o.file, e.at, e.outcome, e.message "
             "FROM operations o LEFT JOIN operation_ends e ON e.id = (SELECT MAX(x.id) FROM operation_ends x "
             "WHERE x.operation_id = o.id) WHERE o.id = ?",
             {id}, [&](const BookRow& r) {
                 BookOperation o;
                 o.id = toInt(r[0]);
                 o.kind = text(r[1]);
                 o.started = text(r[2]);
                 o.user = text(r[3]);
                 o.computer = text(r[4]);
                 o.port = text(r[5]);
                 o.file = text(r[6]);
                 o.finished = text(r[7]);
                 o.outcome = r[8] ? *r[8] : std::string(BookOutcome::Running);
                 o.message = text(r[9]);
                 op = o;
             });
    return op;
}

// Puts the list together in stages: registers from the sightings, then the inventory's names,
// places and groups, then the last check and job, then backups for registers never seen here.
// bySerial gives the later stages the position of each register in out, so nothing may be erased
// or moved before the last of them.
std::vector<BookRegister> RegisterBook::registers()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<BookRegister> out;
    std::map<std::string, size_t> bySerial;
    // Each register from its sightings: the latest one that tells its model, name and firmware,
    // its first and last sighting, the last port.
    const auto latest = [](const char* column) {
        // Looks past sightings that left the column NULL: if the last one told no firmware, the
        // one before it is used. The port in the query below is different: it is that of the very
        // last sighting, even when that is empty.
        return strFormat("(SELECT x.%s FROM sightings x WHERE x.serial = s.serial AND x.%s IS NOT NULL "
                         "ORDER BY x.id DESC LIMIT 1)",
                         column, column);
    };
    db_->run("SELECT s.serial, " + latest("model") + ", " + latest("name") + ", " + latest("firmware") +
                 ", MIN(s.at), MAX(s.at), (SELECT x.port FROM sightings x WHERE x.serial = s.serial ORDER BY x.id "
                 "DESC LIMIT 1), "
                 "(SELECT b.at FROM backups b WHERE b.serial = s.serial ORDER BY b.id DESC LIMIT 1), "
                 "(SELECT b.file FROM backups b WHERE b.serial = s.serial ORDER BY b.id DESC LIMIT 1) "
                 "FROM sightings s GROUP BY s.serial ORDER BY MAX(s.at) DESC, s.serial",
             {}, [&](const BookRow& r) {
                 BookRegister reg;
                 reg.serial = text(r[0]);
                 reg.model = text(r[1]);
                 reg.name = text(r[2]);
                 reg.firmware = text(r[3]);
                 reg.firstSeen = text(r[4]);
                 reg.lastSeen = text(r[5]);
                 reg.lastPort = text(r[6]);
                 reg.lastBackupAt = text(r[7]);
                 reg.lastBackupFile = text(r[8]);
                 bySerial[reg.serial] = out.size();
                 out.push_back(std::move(reg));
             });
    // The inventory's latest entry of each register: registers not seen yet come after those seen;
    // one removed since it was last seen is left out.
    std::set<std::string> removed;
    db_->run(
        "SELECT i.serial, i.name, i.place, i.groups_list, i.port, i.removed, i.at FROM inventory i "
        "JOIN (SELECT serial, MAX(id) AS id FROM inventory GROUP BY serial) l ON l.id = i.id ORDER BY i.serial",
        {}, [&](const BookRow& r) {
            const std::string serial = text(r[0]);
            auto it = bySerial.find(serial);
            if (toInt(r[5]) != 0) {
                // A register removed at 10:00 and seen again at 10:05 stays in the list, only
                // without its inventory. Seen last at or before the removal it is left out. One
                // that is in neither list is simply not added.
                if (it != bySerial.end() && out[it->second].lastSeen <= text(r[6]))
                    removed.insert(serial);
                return;
            }
            // In the inventory but never seen: added with its serial alone, so lastSeen stays
            // empty, and the backup lookup further down recognises such registers by that.
            if (it == bySerial.end()) {
                it = bySerial.emplace(serial, out.size()).first;
                out.push_back(BookRegister{});
                out.back().serial = serial;
            }
            // Taken only after the possible push_back above, which may move the elements of out.
            BookRegister& reg = out[it->second];
            reg.inInventory = true;
            reg.inventory = BookInventoryEntry{serial, text(r[1]), text(r[2]), inventoryGroups(text(r[3])), text(r[4])};
        });
    // The last check and the last operation of a job, each register's at once.
    db_->run(std::string("SELECT o.serial, o.started, ") + kOutcomeOf + ", " + kMessageOf +
                 " FROM operations o JOIN (SELECT serial, MAX(id) AS id FROM operations WHERE kind = ? AND serial IS "
                 "NOT NULL GROUP BY serial) l ON l.id = o.id",
             {std::string(BookSource::Check)}, [&](const BookRow& r) {
                 // A check of a register that is neither seen nor in the inventory finds no place
                 // in the list and is passed over.
                 if (auto it = bySerial.find(text(r[0])); it != bySerial.end()) {
                     out[it->second].lastCheckAt = text(r[1]);
                     out[it->second].lastCheckOutcome = text(r[2]);
                     out[it->second].lastCheckMessage = text(r[3]);
                 }
             });
    // The highest id among the operations that have a job, for each register. Operations started
    // by hand do not take part, so the last job may be older than the register's last operation.
    db_->run(std::string("SELECT o.serial, j.job, o.started, ") + kOutcomeOf + ", " + kMessageOf +
                 " FROM operations o JOIN operation_jobs j ON j.operation_id = o.id JOIN (SELECT o2.serial, "
                 "MAX(o2.id) AS id FROM operations o2 JOIN operation_jobs j2 ON j2.operation_id = o2.id WHERE "
                 "o2.serial IS NOT NULL GROUP BY o2.serial) l ON l.id = o.id",
             {}, [&](const BookRow& r) {
                 if (auto it = bySerial.find(text(r[0])); it != bySerial.end()) {
                     out[it->second].lastJob = text(r[1]);
                     out[it->second].lastJobAt = text(r[2]);
                     out[it->second].lastJobOutcome = text(r[3]);
                     out[it->second].lastJobMessage = text(r[4]);
                 }
             });
    // A register in the inventory alone has its backups all the same (made under another book's eye).
    for (BookRegister& reg : out)
        if (reg.lastSeen.empty())
            db_->run("SELECT at, file FROM backups WHERE serial = ? ORDER BY id DESC LIMIT 1", {reg.serial},
                     [&](const BookRow& r) {
                         reg.lastBackupAt = text(r[0]);
                         reg.lastBackupFile = text(r[1]);
                     });
    // Done last, because erasing shifts the positions kept in bySerial.
    if (!removed.empty())
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [&](const BookRegister& reg) { return removed.count(reg.serial) > 0; }),
                  out.end());
    return out;
}

// The latest entry decides: if it is a removal, the register has no inventory entry, whatever
// stood there before.
std::optional<BookInventoryEntry> RegisterBook::inventoryEntry(const std::string& serial)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<BookInventoryEntry> entry;
    db_->run(
        "SELECT name, place, groups_list, port, removed FROM inventory WHERE serial = ? ORDER BY id DESC LIMIT 1",
        {serial}, [&](const BookRow& r) {
            if (toInt(r[4]) == 0)
                entry = BookInventoryEntry{serial, text(r[0]), text(r[1]), inventoryGroups(text(r[2])), text(r[3])};
        });
    return entry;
}

void RegisterBook::setInventory(const BookInventoryEntry& e, const std::string& user, const std::string& computer)
{
    // Checked before the lock and the chain are taken, so bad input holds up nobody and leaves no
    // trace in the book.
    if (const std::string problem = inventoryProblem(e); !problem.empty())
        throw EKelmoError(problem, ErrorKind::Input);
    std::lock_guard<std::mutex> lock(mutex_);
    holdLeases();
    Chain chain(*db_);
    // The entry carries the whole state and is not merged with the one before: a field left empty
    // is empty from now on. To change only one, the caller must start from inventoryEntry(). The 0
    // says "not removed".
    chain.addOne(ChainKind::Inventory,
                 {bookNow(), e.serial, nullable(e.name), nullable(e.place), nullable(inventoryGroupsText(e.groups)),
                  nullable(e.port), int64_t(0), nullable(user), nullable(computer)});
    chain.commit();
}

bool RegisterBook::removeFromInventory(const std::string& serial, const std::string& user, const std::string& computer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    holdLeases();
    // Taken before the lookup, so the check and the entry that depends on it belong to one
    // transaction.
    Chain chain(*db_);
    bool known = false;
    // A register that was only ever seen can be removed too: the entry hides it from registers()
    // until it is seen again.
    for (const char* table : {"inventory", "sightings"})
        if (!known)
            db_->run(std::string("SELECT 1 FROM ") + table + " WHERE serial = ? LIMIT 1", {serial},
                     [&](const BookRow&) { known = true; });
    // Nothing was added; the destructor of chain rolls the transaction back.
    if (!known)
        return false;
    chain.addOne(ChainKind::Inventory, {bookNow(), serial, BookValue(nullptr), BookValue(nullptr), BookValue(nullptr),
                                        BookValue(nullptr), int64_t(1), nullable(user), nullable(computer)});
    chain.commit();
    return true;
}

// Newest first, by id and not by time, as a backup may be entered with an earlier time of its own.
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

// ---- The chain, verified ----

BookHead RegisterBook::head()
{
    // Takes the mutex itself, so it must not be called by code that already holds it; verify calls
    // it before taking its own locks.
    std::lock_guard<std::mutex> lock(mutex_);
    BookHead h;
    db_->run("SELECT seq, hash, at FROM chain_heads ORDER BY seq DESC LIMIT 1", {}, [&](const BookRow& r) {
        h.seq = toInt(r[0]);
        h.hash = text(r[1]);
        h.at = text(r[2]);
    });
    return h;
}

namespace {

// One table's entries, read a page at a time in the order of their ids (the order in which they
// were numbered, as every writer numbers them holding the chain).
struct ChainStream {
    const ChainTable* table = nullptr;
    // The last id read; the next page starts after it.
    int64_t after = 0;
    // Set when a read brings nothing, so a finished table is not asked again at every step of the
    // merge.
    bool done = false;
    struct Entry {
        // Empty for a row without a number, one that did not go through the chain.
        std::optional<int64_t> seq;
        std::optional<std::string> hash;
        BookRow columns;
    };
    std::deque<Entry> page;
};

// Names an entry for a message about a problem. The positions are those of columnList, the id at
// 0, so a change of a table's columns must be followed here. For a write the field reads as table,
// record and field: table 1, record 5, field 3 gives 01.0005.03.
std::string entryName(const ChainTable& t, const BookRow& c)
{
    const std::string id = text(c.at(0));
    switch (t.kind) {
    case ChainKind::Register: return "ККТ " + text(c.at(2)) + " замечена (№ " + id + ")";
    case ChainKind::Operation: return "операция " + id + " (" + bookSourceText(text(c.at(1))) + ")";
    case ChainKind::End: return "окончание операции " + text(c.at(1));
    case ChainKind::Write:
        return strFormat("запись в ККТ № %s, поле %.2d.%.4d.%.2d, операция %s", id.c_str(), int(toInt(c.at(5))),
                         int(toInt(c.at(7))), int(toInt(c.at(8))), text(c.at(1)).c_str());
    case ChainKind::Outcome:
        return "исход записей " + text(c.at(2)) + "–" + text(c.at(3)) + " операции " + text(c.at(1));
    case ChainKind::Backup: return "резервная копия № " + id;
    case ChainKind::Inventory: return "учёт ККТ " + text(c.at(2)) + " (№ " + id + ")";
    case ChainKind::Job: return "задание операции " + text(c.at(1));
    }
    return id;
}

} // namespace

// Goes through all the tables at once in the order of the numbers: each table is a stream read by
// id, and the front entry with the lowest number is next. Every entry's hash is computed again
// from its columns and the hash before it. Differences are gathered, not thrown, and the walk goes
// on after each. The lock is taken only for single reads, so progress is called without it.
BookVerification RegisterBook::verify(const std::optional<BookHead>& against,
                                      const std::function<void(int64_t, int64_t)>& progress)
{
    BookVerification v;
    v.against = against;
    // Fixes where the check ends. Other programs may go on adding, and what they add is numbered
    // after this head and counted apart.
    v.head = head();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        db_->run("SELECT seq, at FROM chain_heads WHERE migrated = 1 ORDER BY seq DESC LIMIT 1", {},
                 [&](const BookRow& r) {
                     v.chainedAtMigration = toInt(r[0]);
                     v.migratedAt = text(r[1]);
                 });
    }
    std::vector<ChainStream> streams;
    for (const ChainTable& t : chainTables())
        streams.push_back(ChainStream{&t, 0, false, {}});
    const auto fill = [&](ChainStream& s) {
        // Asks for a new page only when the last one is used up, so at most one page of each table
        // is in memory.
        if (s.done || !s.page.empty())
            return;
        std::lock_guard<std::mutex> lock(mutex_); // a page at a time: the book's other work goes on
        db_->run(std::string("SELECT seq, hash, ") + columnList(*s.table) + " FROM " + s.table->table +
                     " WHERE id > ? ORDER BY id LIMIT ?",
                 {s.after, int64_t(kScanPage)}, [&](const BookRow& r) {
                     ChainStream::Entry e;
                     if (r[0])
                         e.seq = toInt(r[0]);
                     e.hash = r[1];
                     e.columns.assign(r.begin() + 2, r.end());
                     // Moves on with each row, so the next page starts after the last one read.
                     s.after = toInt(e.columns[0]);
                     s.page.push_back(std::move(e));
                 });
        s.done = s.page.empty();
    };
    const auto problem = [&](int64_t seq, const std::string& what) {
        // The first problem reported sets how far the journal is whole: a first one at number 57
        // makes it 56. Later ones do not change it.
        if (v.problems.empty())
            v.wholeUpTo = seq - 1;
        // Fifty are listed, the next adds one closing line, and any more are dropped, so a badly
        // damaged book does not fill the memory with messages.
        if (v.problems.size() < 50)
            v.problems.push_back(what);
        else if (v.problems.size() == 50)
            v.problems.push_back("… и другие расхождения");
    };
    // The number the next entry must have; previous is the hash that this entry must have been
    // chained to.
    int64_t expected = 1;
    std::string previous = chainGenesisHash();
    // False right after a gap, when the hash of the missing entry before is not known.
    bool previousKnown = true;
    std::map<int64_t, std::string> stored; // the hashes of the entries asked about (the head, `against`)
    int64_t beyond = 0;                    // entries numbered after the head read at the start
    for (;;) {
        ChainStream* next = nullptr;
        for (ChainStream& s : streams) {
            fill(s);
            if (s.page.empty())
                continue;
            // An entry outside the chain (no number) is said at once, wherever it lies.
            if (!s.page.front().seq) {
                problem(expected, strFormat("%s добавлена в журнал мимо программы: у неё нет номера в цепочке",
                                            entryName(*s.table, s.page.front().columns).c_str()));
                s.page.pop_front();
                fill(s);
                if (s.page.empty())
                    continue;
            }
            if (!next || *s.page.front().seq < *next->page.front().seq)
                next = &s;
        }
        if (!next)
            break;
        ChainStream::Entry e = std::move(next->page.front());
        next->page.pop_front();
        const int64_t seq = *e.seq;
        // Counted and not checked, since the head that covers these entries was not the one read
        // at the start.
        if (seq > v.head.seq) {
            ++beyond;
            continue;
        }
        const std::string name = entryName(*next->table, e.columns);
        // A number already passed, either used twice or out of its table's order. It is reported
        // and left aside, and previous and expected stay, so the true chain goes on undisturbed.
        if (seq < expected) {
            problem(seq, strFormat("Запись журнала %lld (%s) вставлена не по порядку: этот номер уже занят или "
                                   "идёт раньше предыдущей",
                                   (long long)seq, name.c_str()));
            continue;
        }
        // Waiting for 5 and finding 8 means that 5–7 are missing after 4. The report is filed
        // under the first missing number, so the journal counts as whole up to 4.
        if (seq > expected) {
            problem(expected,
                    seq == expected + 1
                        ? strFormat("Запись журнала %lld удалена (после %lld идёт %lld)", (long long)expected,
                                    (long long)expected - 1, (long long)seq)
                        : strFormat("Записи журнала %lld–%lld удалены (после %lld идёт %lld)", (long long)expected,
                                    (long long)seq - 1, (long long)expected - 1, (long long)seq));
            previousKnown = false;
        }
        const std::string hash = chainHash(previous, *next->table, seq, e.columns);
        // After a gap there is nothing to compare with, so only the missing entries are reported
        // and not also the one that follows them.
        if (previousKnown && hash != e.hash.value_or(""))
            problem(seq, strFormat("Запись журнала %lld (%s) изменена: её содержимое не совпадает с её хешем",
                                   (long long)seq, name.c_str()));
        ++v.checked;
        // The chain goes on from the hash the entry holds: one changed entry is one problem.
        previous = e.hash.value_or(hash);
        previousKnown = true;
        expected = seq + 1;
        // Keeps just the one or two hashes that are needed after the loop.
        if (seq == v.head.seq || (against && seq == against->seq))
            stored[seq] = previous;
        if (progress && v.checked % 10000 == 0)
            progress(v.checked, v.head.seq);
    }
    // Entries missing at the end leave no gap between numbers, and only the head shows them: with
    // head 100 and 97 as the last one found, 98–100 are gone.
    if (expected <= v.head.seq)
        problem(expected, expected == v.head.seq
                              ? strFormat("Запись журнала %lld удалена (последняя)", (long long)expected)
                              : strFormat("Записи журнала %lld–%lld удалены (последние)", (long long)expected,
                                          (long long)v.head.seq));
    else if (v.head.seq > 0 && stored[v.head.seq] != v.head.hash)
        problem(v.head.seq,
                strFormat("Голова журнала (запись %lld) не совпадает с хешем этой записи", (long long)v.head.seq));
    // Entries after the head: another program's work meanwhile, unless the head does not reach
    // them even now.
    if (beyond > 0) {
        // Read before the lock below, because head() takes the same mutex. Entries up to this
        // newer head are another writer's ordinary work; those above it have no head at all.
        const BookHead now = head();
        int64_t outside = 0;
        std::lock_guard<std::mutex> lock(mutex_);
        for (const ChainTable& t : chainTables())
            db_->run(std::string("SELECT COUNT(*) FROM ") + t.table + " WHERE seq > ?", {now.seq},
                     [&](const BookRow& r) { outside += toInt(r[0]); });
        if (outside > 0)
            problem(now.seq + 1, strFormat("После последней записи журнала %lld есть ещё %lld: они добавлены мимо "
                                           "программы",
                                           (long long)now.seq, (long long)outside));
    }
    // wholeUpTo is otherwise set by the first problem, so a journal without any gets it here.
    if (v.problems.empty())
        v.wholeUpTo = v.head.seq;
    if (against) {
        const auto it = stored.find(against->seq);
        // Needs both the same hash at that number and a chain without problems up to it. The hash
        // alone would not do, since the walk goes on from stored hashes even after a changed
        // entry. A head beyond the journal's end is never in `stored` and so does not match.
        v.againstMatches = it != stored.end() && it->second == against->hash && v.wholeUpTo >= against->seq;
    }
    // A last call with the final count, as the calls in the loop come only at every 10000th entry.
    if (progress)
        progress(v.checked, v.head.seq);
    return v;
}

std::vector<std::string> BookVerification::lines() const
{
    std::vector<std::string> out;
    // An empty journal is good news only without problems: entries that have no head over them
    // also leave the head at 0.
    if (head.seq == 0 && problems.empty()) {
        out.push_back("Журнал изменений пуст: проверять нечего");
        return out;
    }
    if (problems.empty())
        out.push_back(strFormat("Журнал изменений цел: записи 1–%lld не изменены, не удалены и не вставлены; "
                                "голова %s от %s",
                                (long long)head.seq, head.text().c_str(), bookLocalTime(head.at).c_str()));
    else
        out.push_back(wholeUpTo > 0 ? strFormat("Журнал изменений изменён: записи 1–%lld целы, дальше расхождения:",
                                                (long long)wholeUpTo)
                                    : std::string("Журнал изменений изменён:"));
    for (const std::string& p : problems)
        out.push_back("  " + p);
    // Stands in the report whatever the result, because the chain says nothing about what happened
    // to these entries before they were taken into it.
    if (chainedAtMigration > 0)
        out.push_back(strFormat("Записи 1–%lld сделаны прежней версией программы и внесены в цепочку при обновлении "
                                "журнала %s: их неизменность подтверждается с этого времени",
                                (long long)chainedAtMigration, bookLocalTime(migratedAt).c_str()));
    // Three answers: the given head matches, it lies beyond the journal's end, or the journal up
    // to it differs. The second is told apart because it points to entries lost at the end or to
    // another journal.
    if (against) {
        if (againstMatches)
            out.push_back(
                strFormat("Голова %s совпадает: ничего из записанного до неё не изменено", against->text().c_str()));
        else if (against->seq > head.seq)
            out.push_back(strFormat("Головы %s в журнале нет: в нём только %lld записей (последние удалены?)",
                                    against->text().c_str(), (long long)head.seq));
        else
            out.push_back(strFormat("Голова %s не совпадает: журнал до записи %lld изменён или подменён",
                                    against->text().c_str(), (long long)against->seq));
    }
    return out;
}

// ---- Times ----

namespace {

// A date and time of the calendar as std::tm holds it.
std::tm calendarTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0: December 2026 becomes 126 and 11.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return tm;
}

// A moment as the book keeps it: UTC, "2026-12-15T03:52:00Z".
std::string utcText(std::time_t t)
{
    std::tm tm{};
#ifdef _WIN32
    // The Windows call takes the result first, the POSIX one takes it last. Both write into the
    // caller's tm and not into a buffer shared between threads.
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[32];
    // Years of four digits make every text 20 characters long, and comparing two as text then
    // compares the moments. The filters and the sorting of registers() depend on that.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// A moment in local time.
std::tm localTm(std::time_t t)
{
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    return local;
}

// 2024 and 2000 are leap years, 1900 is not.
bool leapYear(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be 1 to 12, as it is used as an index; bookTimeOf checks it first.
int daysInMonth(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

// Digits, between min and max of them, at p; their value.
bool digits(const std::string& t, size_t& p, size_t min, size_t max, int& value)
{
    // Stops at max digits, so the value cannot overflow for the short numbers read here. p moves
    // on even when the result is false, so a caller must give up then and not try another reading
    // from the same place.
    size_t n = 0;
    value = 0;
    while (p < t.size() && n < max && t[p] >= '0' && t[p] <= '9') {
        value = value * 10 + (t[p++] - '0');
        ++n;
    }
    // A digit that follows makes the number too long: "123" read with a maximum of 2 fails and is
    // not taken as 12 with a 3 left over.
    return n >= min && !(p < t.size() && t[p] >= '0' && t[p] <= '9');
}

// Steps over the character only if it is there. Otherwise p stays, so it also serves for parts
// that may be missing, such as the seconds.
bool literal(const std::string& t, size_t& p, char c)
{
    if (p < t.size() && t[p] == c) {
        ++p;
        return true;
    }
    return false;
}

} // namespace

std::string bookNow()
{
    return utcText(std::time(nullptr));
}

std::string bookTimeAt(std::time_t moment)
{
    return utcText(moment);
}

std::optional<std::time_t> bookMomentOf(const std::string& utc)
{
    int y, mo, d, h, mi, s;
    // All six numbers must be read, or there is no moment. The widths in the format keep each
    // number within its own digits.
    if (std::sscanf(utc.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &y, &mo, &d, &h, &mi, &s) != 6)
        return std::nullopt;
    std::tm tm = calendarTime(y, mo, d, h, mi, s);
#ifdef _WIN32
    // Takes the fields as UTC, where mktime would take them as local time and shift the moment by
    // the zone's offset.
    return _mkgmtime(&tm);
#else
    return timegm(&tm);
#endif
}

std::string bookLocalTime(const std::string& utc)
{
    const std::optional<std::time_t> moment = bookMomentOf(utc);
    // Text that is not a moment of the book is shown as it is and does not raise an error.
    if (!moment)
        return utc;
    const std::tm local = localTm(*moment);
    char buf[32];
    std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &local);
    return buf;
}

// Turns a date typed in local time, with or without a time of day, into the book's UTC text. It
// first reads the form, then checks that the date exists, then converts and checks that the clocks
// showed that time. With endOfDay and no time, 15.12.2026 at UTC+3 gives 2026-12-15T20:59:59Z.
// Every failure is thrown as an input error naming the text as it was typed.
std::string bookTimeOf(const std::string& localText, bool endOfDay)
{
    const auto unreadable = [&] {
        return EKelmoError("Дата «" + localText + "» не распознана: укажите ДД.ММ.ГГГГ или ГГГГ-ММ-ДД (и ЧЧ:ММ)",
                           ErrorKind::Input);
    };
    std::string t = localText;
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    // find_first_not_of gives npos for an empty text, and min turns that into the length, so
    // nothing is erased beyond the end.
    t.erase(0, std::min(t.find_first_not_of(' '), t.size()));
    // Digits and the separators alone: no sign, no offset, no second time or date.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    size_t p = 0;
    // A dash in fifth place means year, month, day; anything else must be day, month, year with
    // dots. Days and months may have one digit, the year always four.
    if (t.size() > 4 && t[4] == '-') {
        if (!digits(t, p, 4, 4, y) || !literal(t, p, '-') || !digits(t, p, 1, 2, mo) || !literal(t, p, '-') ||
            !digits(t, p, 1, 2, d))
            throw unreadable();
    } else if (!digits(t, p, 1, 2, d) || !literal(t, p, '.') || !digits(t, p, 1, 2, mo) || !literal(t, p, '.') ||
               !digits(t, p, 4, 4, y)) {
        throw unreadable();
    }
    bool timeGiven = false;
    if (p < t.size()) {
        // At least one space must separate the date from the time, and more are passed over.
        if (!literal(t, p, ' '))
            throw unreadable();
        while (literal(t, p, ' ')) {
        }
        if (!digits(t, p, 1, 2, h) || !literal(t, p, ':') || !digits(t, p, 2, 2, mi))
            throw unreadable();
        // Seconds may be left out, but a second colon must be followed by two digits.
        if (literal(t, p, ':') && !digits(t, p, 2, 2, s))
            throw unreadable();
        // Anything left over, such as a zone or a second time, makes the whole text unreadable.
        if (p != t.size())
            throw unreadable();
        timeGiven = true;
    }
    // Month names in the form that follows "в" in the message about a day that does not exist.
    static const char* const months[] = {"январе", "феврале", "марте",    "апреле",  "мае",    "июне",
                                         "июле",   "августе", "сентябре", "октябре", "ноябре", "декабре"};
    if (y < 1970 || y > 9999)
        throw EKelmoError(strFormat("Дата «%s» невозможна: год %d вне 1970–9999", localText.c_str(), y),
                          ErrorKind::Input);
    // Must come before the day is checked, since the month is the index into the tables of days
    // and names.
    if (mo < 1 || mo > 12)
        throw EKelmoError(strFormat("Дата «%s» невозможна: месяца %d нет", localText.c_str(), mo), ErrorKind::Input);
    if (d < 1 || d > daysInMonth(y, mo)) {
        const int days = daysInMonth(y, mo);
        // For 30.02.2026 the message says that February 2026 has 28 days. Only 31 takes the form
        // "день"; 28, 29 and 30 take "дней".
        throw EKelmoError(strFormat("Дата «%s» невозможна: в %s %d года %d %s", localText.c_str(), months[mo - 1], y,
                                    days, days == 31 ? "день" : "дней"),
                          ErrorKind::Input);
    }
    if (h > 23 || mi > 59 || s > 59)
        throw EKelmoError(strFormat("Время в «%s» невозможно: часы 0–23, минуты и секунды 0–59", localText.c_str()),
                          ErrorKind::Input);
    // A limit given as a date alone must take in that whole day; as whereClause includes the limit
    // itself, its last second is enough. A time that was typed is kept, even 00:00.
    if (!timeGiven && endOfDay) {
        h = 23;
        mi = 59;
        s = 59;
    }
    std::tm tm = calendarTime(y, mo, d, h, mi, s);
    // Lets mktime find out whether summer time applied on that date; the 0 left by calendarTime
    // would claim that it did not.
    tm.tm_isdst = -1;
    const std::time_t moment = std::mktime(&tm);
    // A local time the clocks skipped (a change to summer time) is made another hour by mktime.
    const std::tm back = localTm(moment);
    // Converts back and compares: where the clocks went from 02:00 to 03:00, 02:30 comes back as
    // another time and is refused, not silently moved by an hour.
    if (moment == std::time_t(-1) || back.tm_year != y - 1900 || back.tm_mon != mo - 1 || back.tm_mday != d ||
        back.tm_hour != h || back.tm_min != mi)
        throw EKelmoError(strFormat("Время «%s» невозможно: в этот день часы переводились, такого времени не было",
                                    localText.c_str()),
                          ErrorKind::Input);
    return utcText(moment);
}

} // namespace kelmo
