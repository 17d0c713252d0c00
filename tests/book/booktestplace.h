// Where a test's register book lives: an SQLite file in the test's folder, or a database of its
// own in the PostgreSQL cluster the test run started (tests/book/pgcluster.sh writes what the
// tests need to the file named by KELMO_TEST_PG_INFO: the socket folder, the user, the password,
// the server's programs; or why there is no cluster).
#pragma once

#include "scratchdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <string>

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

// The book's location for this backend; empty with `skip` set when the backend is not there.
inline std::string bookLocation(BookBackend backend, const TScratchDir& dir, std::string& skip)
{
    if (backend == BookBackend::SQLite)
        return dir.file("journal.sqlite");
    return pgTestDatabase(skip);
}

} // namespace kelmo::test
