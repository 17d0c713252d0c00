// The register book in a team's PostgreSQL database, through libpq. The connection is made from a
// postgresql:// URL or a keyword string as libpq reads them: the password in it, or PGPASSFILE,
// or the service file; the program never writes a password anywhere and masks it in every
// message, libpq's own included.
//
// libpq is used without its blocking calls: the connection (PQconnectStartParams and
// PQconnectPoll) and every statement (PQsend…, then the socket waited for in short steps) have a
// deadline of their own and look at the process's request to stop, so that a server that accepts
// and never answers, or stops in the middle of a save, costs a few seconds and a warning, and
// Ctrl+C acts at once.
#include "bookdatabase.h"

#include "strutil.h"

#ifdef KELMO_BOOK_POSTGRESQL
#include <libpq-fe.h>

#include <poll.h>
#endif

#include <chrono>
#include <unordered_map>
#include <utility>

namespace kelmo {

#ifdef KELMO_BOOK_POSTGRESQL
namespace {

using Clock = std::chrono::steady_clock;
// How often a wait looks at the process's request to stop.
constexpr int kWaitStepMs = 100;

class PgResult {
public:
    explicit PgResult(PGresult* r = nullptr) : r_(r) {}
    ~PgResult() { PQclear(r_); }
    PgResult(PgResult&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
    PgResult& operator=(PgResult&& o) noexcept
    {
        std::swap(r_, o.r_);
        return *this;
    }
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

// What the server's refusal of a statement is, by its SQLSTATE: a right the role lacks; the
// connection failing, the server shutting down or taking no more connections; otherwise a fault
// its message says.
ErrorKind refusalKind(const PGresult* result)
{
    const char* field = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::string state = field ? field : "";
    if (state == "42501") // insufficient_privilege
        return ErrorKind::BookRights;
    if (state.rfind("08", 0) == 0 || state.rfind("57P", 0) == 0 || state == "53300")
        return ErrorKind::BookServer;
    return ErrorKind::Other;
}

std::string oneLine(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    for (char& c : text)
        if (c == '\n' || c == '\t')
            c = ' ';
    return text;
}

class PgDatabase final : public BookDatabase {
public:
    explicit PgDatabase(const BookLocation& location)
        : target_(location.target), shown_(location.shown), secrets_(location.secrets)
    {
        connect();
    }
    ~PgDatabase() override { PQfinish(conn_); }

    Dialect dialect() const override { return Dialect::PostgreSQL; }
    int connectionNumber() const override { return connections_; }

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
        if (!PQsendQueryPrepared(conn_, name.c_str(), int(params.size()), params.data(), nullptr, nullptr, 0))
            fail("соединение с сервером потеряно: " + lastError());
        PgResult r = awaitResult();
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

    void beginWrite() override { script("BEGIN"); }
    void commit() override { script("COMMIT"); }
    void rollback() noexcept override
    {
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) == PQTRANS_IDLE)
            return;
        try {
            script("ROLLBACK");
        } catch (const std::exception&) {
            // The connection is closed then: the server rolls the transaction back itself.
        }
    }
    void script(const std::string& sql) override
    {
        reconnectIfLost();
        if (!PQsendQuery(conn_, sql.c_str()))
            fail("соединение с сервером потеряно: " + lastError());
        awaitResult();
    }

private:
    std::string lastError() const { return conn_ ? maskedText(oneLine(PQerrorMessage(conn_)), secrets_) : ""; }
    std::string message(const std::string& why) const
    {
        return strFormat("Журнал изменений «%s»: %s", shown_.c_str(), maskedText(why, secrets_).c_str());
    }
    // The connection is given up (the server does not answer, the process stops): closed, so that
    // the next statement connects again; the error says why.
    [[noreturn]] void drop(const std::string& why, ErrorKind kind = ErrorKind::BookServer)
    {
        PQfinish(conn_);
        conn_ = nullptr;
        statements_.clear();
        throw EBookError(message(why), kind);
    }
    [[noreturn]] void fail(const std::string& why, ErrorKind kind = ErrorKind::BookServer)
    {
        throw EBookError(message(why), kind);
    }

    // Waits until the socket can be read (or written, when `writing`), up to the deadline, in
    // steps that look at the process's request to stop.
    void waitSocket(bool writing, Clock::time_point deadline, const char* what)
    {
        for (;;) {
            if (bookWaitInterrupted())
                drop("ожидание сервера прервано", ErrorKind::Aborted);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                drop(what);
            pollfd p{};
            p.fd = PQsocket(conn_);
            p.events = short(writing ? POLLOUT : POLLIN);
            if (p.fd < 0)
                drop("соединение с сервером потеряно");
            const int n = ::poll(&p, 1, int(std::min<long long>(left, kWaitStepMs)));
            if (n > 0)
                return;
        }
    }

    void connect()
    {
        // Keep-alive on the socket, so that a server gone silent between statements is noticed;
        // the location's own settings come after these and win.
        const std::string idle = std::to_string(kPgKeepAliveIdleS), interval = std::to_string(kPgKeepAliveIntervalS),
                          count = std::to_string(kPgKeepAliveCount),
                          userTimeout = std::to_string(kPgStatementMs + kPgConnectMs),
                          connectTimeout = std::to_string(kPgConnectMs / 1000);
        const char* keys[] = {"keepalives",
                              "keepalives_idle",
                              "keepalives_interval",
                              "keepalives_count",
                              "tcp_user_timeout",
                              "connect_timeout",
                              "dbname",
                              nullptr};
        const char* vals[] = {"1",
                              idle.c_str(),
                              interval.c_str(),
                              count.c_str(),
                              userTimeout.c_str(),
                              connectTimeout.c_str(),
                              target_.c_str(),
                              nullptr};
        conn_ = PQconnectStartParams(keys, vals, 1);
        if (!conn_)
            fail("нет соединения с сервером: недостаточно памяти", ErrorKind::Memory);
        ++connections_;
        if (PQstatus(conn_) == CONNECTION_BAD)
            connectFailed();
        const auto deadline = Clock::now() + std::chrono::milliseconds(kPgConnectMs);
        for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
            if (state == PGRES_POLLING_OK)
                break;
            if (state == PGRES_POLLING_FAILED)
                connectFailed();
            waitSocket(state == PGRES_POLLING_WRITING, deadline,
                       strFormat("нет соединения с сервером: он не ответил за %d с", kPgConnectMs / 1000).c_str());
            state = PQconnectPoll(conn_);
        }
        PQsetnonblocking(conn_, 1);
        statements_.clear();
        script("SET client_min_messages TO warning");
    }
    [[noreturn]] void connectFailed()
    {
        const std::string why = lastError();
        PQfinish(conn_);
        conn_ = nullptr;
        fail("нет соединения с сервером: " + why);
    }
    // A server that went away and came back: the next statement connects again (prepared
    // statements are the old session's and are made again).
    void reconnectIfLost()
    {
        if (conn_ && PQstatus(conn_) == CONNECTION_OK)
            return;
        PQfinish(conn_);
        conn_ = nullptr;
        connect();
    }
    // The statement sent: its whole result, waited for up to the statement's deadline.
    PgResult awaitResult()
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kPgStatementMs);
        const std::string silent = strFormat("сервер не ответил за %d с", kPgStatementMs / 1000);
        // What the library could not hand to the system yet goes first.
        for (int left; (left = PQflush(conn_)) != 0;) {
            if (left < 0)
                drop("соединение с сервером потеряно: " + lastError());
            waitSocket(true, deadline, silent.c_str());
        }
        PgResult last;
        for (;;) {
            while (PQisBusy(conn_)) {
                waitSocket(false, deadline, silent.c_str());
                if (!PQconsumeInput(conn_))
                    drop("соединение с сервером потеряно: " + lastError());
            }
            PgResult r(PQgetResult(conn_));
            if (!r.get())
                break;
            // The first failure is the one that says why; the rest of the results are read all
            // the same, so that the connection is ready for the next statement.
            if (!last.get() || PQresultStatus(last.get()) == PGRES_COMMAND_OK ||
                PQresultStatus(last.get()) == PGRES_TUPLES_OK)
                last = std::move(r);
        }
        const ExecStatusType status = last.get() ? PQresultStatus(last.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            return last;
        std::string why = last.get() ? oneLine(PQresultErrorMessage(last.get())) : lastError();
        if (PQstatus(conn_) != CONNECTION_OK)
            fail("соединение с сервером потеряно: " + why);
        fail(why, refusalKind(last.get()));
    }
    const std::string& prepared(const std::string& sql, int count)
    {
        if (auto it = statements_.find(sql); it != statements_.end())
            return it->second;
        std::string name = "kelmo_" + std::to_string(++made_);
        if (!PQsendPrepare(conn_, name.c_str(), numbered(sql).c_str(), count, nullptr))
            fail("соединение с сервером потеряно: " + lastError());
        awaitResult();
        return statements_.emplace(sql, std::move(name)).first->second;
    }

    std::string target_;
    std::string shown_;
    std::vector<std::string> secrets_;
    PGconn* conn_ = nullptr;
    std::unordered_map<std::string, std::string> statements_; // the prepared statement's name, by text
    int made_ = 0;
    int connections_ = 0;
};

} // namespace

std::unique_ptr<BookDatabase> openPostgresDatabase(const BookLocation& location)
{
    return std::make_unique<PgDatabase>(location);
}
#else
std::unique_ptr<BookDatabase> openPostgresDatabase(const BookLocation& location)
{
    throw EBookError(strFormat("Журнал изменений «%s»: эта сборка программы работает только с журналом в файле "
                               "SQLite (PostgreSQL не поддерживается)",
                               location.shown.c_str()),
                     ErrorKind::Other);
}
#endif

} // namespace kelmo
