// The register book's chain: every entry (a register seen, an operation begun, an operation's end,
// a field written, the outcome of a run of writes, a backup, a change of the inventory, an
// operation's job) has a sequence number without gaps
// and a SHA-256 hash over the previous entry's hash and its own content, written in the
// transaction that adds it. Recomputing the chain shows an entry changed, removed or put in out
// of order; a head (sequence and hash) kept elsewhere shows that nothing before it changed since.
#pragma once

#include "bookdatabase.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kelmo {

// SHA-256 (FIPS 180-4).
class Sha256 {
public:
    void update(const void* data, size_t n);
    void update(const std::string& s) { update(s.data(), s.size()); }
    // The digest in lower-case hexadecimal; the object is spent afterwards.
    std::string hex();

private:
    void transform();
    std::array<uint32_t, 8> h_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    unsigned char block_[64] = {};
    size_t used_ = 0;
    uint64_t length_ = 0;
};

// The kinds of entries, each kept in a table of its own. The columns are those the hash covers,
// the id first; a table also has the columns seq and hash.
enum class ChainKind {
    Register,  // sightings: a register seen on a port
    Operation, // operations: an operation begun
    End,       // operation_ends: how an operation ended (or that its process died)
    Write,     // writes: a field to be written
    Outcome,   // write_outcomes: how a run of writes ended
    Backup,    // backups: a backup made
    Inventory, // inventory: a register's name, place, groups and port as set (or its removal)
    Job,       // operation_jobs: the unattended job an operation ran in
};
struct ChainTable {
    ChainKind kind;
    const char* name;  // "write": in the hash, and in what verify says
    const char* table; // "writes"
    std::vector<const char*> columns;
    // A column outside the hash that the first version's schema requires, and its value.
    const char* fixedColumn = nullptr;
    const char* fixedValue = nullptr;
    // The schema version that made the table: an earlier book chained at its migration holds
    // only the tables of that version.
    int since = 3;
};
const std::vector<ChainTable>& chainTables();
const ChainTable& chainTable(ChainKind kind);

// The hash before the first entry.
const std::string& chainGenesisHash();
// The hash of one entry: SHA-256 over the previous hash, the kind, the sequence number and each
// column's text (length-prefixed; NULL apart from an empty text).
std::string chainHash(const std::string& previous, const ChainTable& table, int64_t seq,
                      const std::vector<std::optional<std::string>>& columns);
// A bound value as the database gives it back as text.
std::optional<std::string> chainText(const BookValue& value);

} // namespace kelmo
