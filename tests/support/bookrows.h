// The register book's operations and registers as a test reads them back: straight from its
// database (the book itself lists only writes), so that a test sees what an inspector's query
// would.
#pragma once

#include "bookdatabase.h"
#include "registerbook.h"

#include <memory>
#include <string>
#include <vector>

namespace kelmo::test {

struct BookOperationRow {
    std::string kind;
    std::string port;
    std::string serial;
    std::string file;
    std::string outcome;
};

inline std::unique_ptr<BookDatabase> openBookDatabase(const std::string& location)
{
    const BookLocation l = parseBookLocation(location);
    return l.kind == BookLocation::Kind::Postgres ? openPostgresDatabase(l) : openSqliteDatabase(location);
}

// Every operation, oldest first. Entries are only added: an operation's register is its last
// sighting (or the one known at its start), its outcome its last end (none: still running).
inline std::vector<BookOperationRow> bookOperations(const std::string& location)
{
    std::vector<BookOperationRow> rows;
    openBookDatabase(location)->run("SELECT o.kind, o.port, COALESCE((SELECT s.serial FROM sightings s WHERE "
                                    "s.operation_id = o.id ORDER BY s.id DESC LIMIT 1), o.serial), o.file, "
                                    "COALESCE((SELECT e.outcome FROM operation_ends e WHERE e.operation_id = o.id "
                                    "ORDER BY e.id DESC LIMIT 1), 'running') FROM operations o ORDER BY o.id",
                                    {}, [&](const BookRow& r) {
                                        rows.push_back({r[0].value_or(""), r[1].value_or(""), r[2].value_or(""),
                                                        r[3].value_or(""), r[4].value_or("")});
                                    });
    return rows;
}

// The registers the book has seen.
inline std::vector<BookRegister> bookRegisters(const std::string& location)
{
    return RegisterBook::open(location)->registers();
}

} // namespace kelmo::test
