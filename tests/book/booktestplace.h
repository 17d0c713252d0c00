// Where a test's register book lives: an SQLite file in the test's folder, or a database of its
// own in the PostgreSQL cluster the test run started (tests/book/pgcluster.sh writes what the
// tests need to the file named by KELMO_TEST_PG_INFO: the socket folder, the user, the password,
// the server's programs; or why there is no cluster).
#pragma once

#include "bookdatabase.h"
#include "registerbook.h"
#include "scratchdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kelmo::test {

enum class BookBackend {
    SQLite,
    PostgreSQL
};

inline void PrintTo(BookBackend b, std::ostream* os)
{
    *os << (b == BookBackend::SQLite ? "SQLite" : "PostgreSQL");
}

inline std::string bookBackendName(const ::testing::TestParamInfo<BookBackend>& info)
{
    return info.param == BookBackend::SQLite ? "SQLite" : "PostgreSQL";
}

// The cluster's description, key=value per line; empty when the run has none.
inline std::map<std::string, std::string> pgClusterInfo()
{
    std::map<std::string, std::string> info;
    const char* file = std::getenv("KELMO_TEST_PG_INFO");
    if (!file) {
        info["skip"] = "KELMO_TEST_PG_INFO не задан: набор запущен без кластера PostgreSQL (его запускает ctest)";
        return info;
    }
    std::ifstream in(file);
    if (!in) {
        info["skip"] = std::string("нет файла кластера PostgreSQL ") + file;
        return info;
    }
    for (std::string line; std::getline(in, line);)
        if (const size_t eq = line.find('='); eq != std::string::npos)
            info[line.substr(0, eq)] = line.substr(eq + 1);
    return info;
}

// A fresh database of the cluster for the calling test, made with the cluster's createdb; its
// URL (with the password when withPassword). Empty with `skip` set when there is no cluster.
inline std::string pgTestDatabase(std::string& skip, bool withPassword = true)
{
    const auto info = pgClusterInfo();
    if (auto s = info.find("skip"); s != info.end()) {
        skip = s->second;
        return std::string();
    }
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "t";
    for (char c : std::string(t->test_suite_name()) + "_" + t->name())
        name += std::isalnum(static_cast<unsigned char>(c)) ? char(std::tolower(static_cast<unsigned char>(c))) : '_';
    if (name.size() > 60)
        name = name.substr(name.size() - 60);
    const std::string host = info.at("host"), user = info.at("user"), password = info.at("password");
    const std::string command = "PGPASSWORD='" + password + "' '" + info.at("bindir") + "/dropdb' --if-exists -h '" +
                                host + "' -U " + user + " " + name + " && PGPASSWORD='" + password + "' '" +
                                info.at("bindir") + "/createdb' -h '" + host + "' -U " + user + " " + name;
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "createdb failed: " << command;
        return std::string();
    }
    return "postgresql://" + user + (withPassword ? ":" + password : std::string()) + "@/" + name + "?host=" + host;
}

// Runs one statement of the cluster's own psql against the database of the URL's name, as the
// cluster's user (roles and rights are the cluster's business, not the book's). True on success.
inline bool pgAdmin(const std::string& databaseUrl, const std::string& sql)
{
    const auto info = pgClusterInfo();
    const size_t from = databaseUrl.find("@/") + 2; // postgresql://USER:PASSWORD@/DB?host=FOLDER
    const std::string db = databaseUrl.substr(from, databaseUrl.find('?') - from);
    const std::string command = "PGPASSWORD='" + info.at("password") + "' '" + info.at("bindir") + "/psql' -q -X -h '" +
                                info.at("host") + "' -U " + info.at("user") + " -d " + db +
                                " -v ON_ERROR_STOP=1 -c \"" + sql + "\" >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The first page of an SQLite file overwritten after the file's header, in place: SQLite finds it
// damaged. The file's bytes, as damaged.
inline std::string damageFirstPage(const std::string& file)
{
    std::string bytes = kelmo::readFileBytes(file);
    for (size_t i = 100; i < 4096 && i < bytes.size(); ++i)
        bytes[i] = char(0xA5);
    std::ofstream(kelmo::utf8Path(file), std::ios::binary | std::ios::trunc) << bytes;
    return bytes;
}

// A book whose first page SQLite finds damaged: made as a book, some entries in it, then the
// page after the file's header overwritten. The file's bytes, as damaged.
inline std::string damageBook(const std::string& file)
{
    {
        std::unique_ptr<kelmo::RegisterBook> b = kelmo::RegisterBook::open(file);
        b->beginOperation({kelmo::BookSource::Save, "/dev/x", "1", "", "op", "pc"});
    }
    return damageFirstPage(file);
}

// A server that takes connections on the loopback address and never says a word: what a
// database server that hangs looks like from the client. POSIX only (port() 0 elsewhere).
class SilentServer {
public:
    SilentServer()
    {
#ifndef _WIN32
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
#endif
    }
    ~SilentServer()
    {
#ifndef _WIN32
        if (fd_ >= 0)
            ::close(fd_); // the connections in its backlog go with it
#endif
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    int port() const
    {
        return port_;
    }
    // Whether a client has connected (its connection waits, unanswered).
    bool waiting() const
    {
#ifndef _WIN32
        pollfd p{fd_, POLLIN, 0};
        return fd_ >= 0 && ::poll(&p, 1, 0) > 0;
#else
        return false;
#endif
    }
    // A book there: the system accepts the connection (it waits in the backlog), nothing answers.
    std::string url() const
    {
        return "postgresql://kelmo@127.0.0.1:" + std::to_string(port_) + "/kkt";
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The book's location for this backend; empty with `skip` set when the backend is not there.
inline std::string bookLocation(BookBackend backend, const TScratchDir& dir, std::string& skip)
{
    if (backend == BookBackend::SQLite)
        return dir.file("journal.sqlite");
    return pgTestDatabase(skip);
}

} // namespace kelmo::test
