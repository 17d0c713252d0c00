// The register book in a team's PostgreSQL database, through libpq. The connection is made from a
// postgresql:// URL as libpq reads it: the password in the URL, or PGPASSFILE, or the service
// file; the program never writes a password anywhere and masks it in every message.
#include "bookdatabase.h"

#include "strutil.h"

#ifdef KELMO_BOOK_POSTGRESQL
#include <libpq-fe.h>
#endif

#include <unordered_map>

namespace kelmo {

bool isPostgresLocation(const std::string& location)
{
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::string maskedLocation(const std::string& location)
{
    if (!isPostgresLocation(location))
        return location;
    std::string out = location;
    // scheme://user:password@host... : the text between the first ':' after the scheme and '@'.
    const size_t start = out.find("://") + 3;
    const size_t at = out.find('@', start);
    if (at != std::string::npos) {
        const size_t colon = out.find(':', start);
        if (colon != std::string::npos && colon < at)
            out.replace(colon + 1, at - colon - 1, "***");
    }
    // A password given as a parameter (?password=...).
    for (const char* key : {"?password=", "&password="}) {
        const size_t p = out.find(key);
        if (p == std::string::npos)
            continue;
        const size_t value = p + std::string(key).size();
        const size_t end = out.find('&', value);
        out.replace(value, (end == std::string::npos ? out.size() : end) - value, "***");
    }
    return out;
}

#ifdef KELMO_BOOK_POSTGRESQL
namespace {

class PgResult {
public:
    explicit PgResult(PGresult* r) : r_(r) {}
    ~PgResult() { PQclear(r_); }
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;
    PGresult* get() const { return r_; }

private:
    PGresult* r_;
};

// "?" placeholders numbered as PostgreSQL wants them: $1, $2, ... (the book's statements have no
// "?" inside a literal).
std::string numbered(const std::string& sql)
{
    std::string out;
    int n = 0;
    for (char c : sql) {
        if (c == '?')
            out += "$" + std::to_string(++n);
        else
            out += c;
    }
    return out;
}

class PgDatabase final : public BookDatabase {
public:
    explicit PgDatabase(std::string url) : url_(std::move(url))
    {
        conn_ = PQconnectdb(url_.c_str());
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
            const std::string why = conn_ ? lastError() : std::string("недостаточно памяти");
            PQfinish(conn_);
            conn_ = nullptr;
            throw EBookError(message("нет соединения с сервером: " + why));
        }
        PgResult r(PQexec(conn_, "SET client_min_messages TO warning"));
    }
    ~PgDatabase() override { PQfinish(conn_); }

    Dialect dialect() const override { return Dialect::PostgreSQL; }

    void run(const std::string& sql, const std::vector<BookValue>& values,
             const std::function<void(const BookRow&)>& onRow) override
    {
        reconnectIfLost();
        const std::string& name = prepared(sql, int(values.size()));
        std::vector<std::string> texts(values.size());
        std::vector<const char*> params(values.size(), nullptr);
        for (size_t i = 0; i < values.size(); ++i) {
            if (const auto* v = std::get_if<int64_t>(&values[i])) {
                texts[i] = std::to_string(*v);
                params[i] = texts[i].c_str();
            } else if (const auto* t = std::get_if<std::string>(&values[i])) {
                params[i] = t->c_str();
            }
        }
        PgResult r(PQexecPrepared(conn_, name.c_str(), int(params.size()), params.data(), nullptr, nullptr, 0));
        checkResult(r.get());
        if (!onRow || PQresultStatus(r.get()) != PGRES_TUPLES_OK)
            return;
        const int rows = PQntuples(r.get());
        const int columns = PQnfields(r.get());
        BookRow row(static_cast<size_t>(columns));
        for (int i = 0; i < rows; ++i) {
            for (int c = 0; c < columns; ++c) {
                if (PQgetisnull(r.get(), i, c))
                    row[size_t(c)].reset();
                else
                    row[size_t(c)] = std::string(PQgetvalue(r.get(), i, c), size_t(PQgetlength(r.get(), i, c)));
            }
            onRow(row);
        }
    }

    int64_t insert(const std::string& sql, const std::vector<BookValue>& values) override
    {
        int64_t id = 0;
        run(sql + " RETURNING id", values, [&](const BookRow& row) {
            if (!row.empty() && row[0])
                tryStrToInt(*row[0], id);
        });
        return id;
    }

    void beginWrite() override { script("BEGIN"); }
    void commit() override { script("COMMIT"); }
    void rollback() noexcept override
    {
        if (conn_ && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
            PgResult r(PQexec(conn_, "ROLLBACK"));
        }
    }
    void script(const std::string& sql) override
    {
        reconnectIfLost();
        PgResult r(PQexec(conn_, sql.c_str()));
        checkResult(r.get());
    }

private:
    std::string lastError() const
    {
        std::string text = PQerrorMessage(conn_);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        for (char& c : text)
            if (c == '\n' || c == '\t')
                c = ' ';
        return text;
    }
    std::string message(const std::string& why) const
    {
        return strFormat("Журнал изменений «%s»: %s", maskedLocation(url_).c_str(), why.c_str());
    }
    // A server that went away and came back: the next statement connects again (prepared
    // statements are the old session's and are made again).
    void reconnectIfLost()
    {
        if (PQstatus(conn_) == CONNECTION_OK)
            return;
        PQreset(conn_);
        statements_.clear();
        if (PQstatus(conn_) != CONNECTION_OK)
            throw EBookError(message("нет соединения с сервером: " + lastError()));
    }
    void checkResult(PGresult* r)
    {
        const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            return;
        std::string why = r ? std::string(PQresultErrorMessage(r)) : lastError();
        while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
            why.pop_back();
        if (PQstatus(conn_) != CONNECTION_OK)
            why = "соединение с сервером потеряно: " + why;
        throw EBookError(message(why));
    }
    const std::string& prepared(const std::string& sql, int count)
    {
        if (auto it = statements_.find(sql); it != statements_.end())
            return it->second;
        std::string name = "kelmo_" + std::to_string(++made_);
        PgResult r(PQprepare(conn_, name.c_str(), numbered(sql).c_str(), count, nullptr));
        checkResult(r.get());
        return statements_.emplace(sql, std::move(name)).first->second;
    }

    std::string url_;
    PGconn* conn_ = nullptr;
    std::unordered_map<std::string, std::string> statements_; // the prepared statement's name, by text
    int made_ = 0;
};

} // namespace

std::unique_ptr<BookDatabase> openPostgresDatabase(const std::string& url)
{
    return std::make_unique<PgDatabase>(url);
}
#else
std::unique_ptr<BookDatabase> openPostgresDatabase(const std::string& url)
{
    throw EBookError(strFormat("Журнал изменений «%s»: эта сборка программы работает только с журналом в файле "
                               "SQLite (PostgreSQL не поддерживается)",
                               maskedLocation(url).c_str()));
}
#endif

} // namespace kelmo
