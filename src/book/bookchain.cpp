/*
 * Turns a book entry into the hash that ties it to the one before. chainText renders bound values
 * as text, chainHash feeds the previous hash, the entry's kind, number and columns to Sha256, and
 * the hexadecimal result is the previous hash of the next entry; chainGenesisHash starts the row.
 * The table list supplies the kind names and column order. What is fed, byte for byte, is a stored
 * format: changing it makes recorded hashes stop matching.
 */
#include "bookchain.h"

#include "strutil.h"

namespace kelmo {

// Input may arrive in pieces of any size. Bytes gather in block_ and each full 64 are transformed
// at once, so used_ is below 64 whenever this returns; 100 bytes into a fresh object give one
// transform and leave used_ at 36.
void Sha256::update(const void* data, size_t n)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    length_ += n;
    while (n > 0) {
        const size_t take = std::min(n, size_t(64) - used_);
        std::copy(bytes, bytes + take, block_ + used_);
        used_ += take;
        bytes += take;
        n -= take;
        if (used_ == 64) {
            transform();
            used_ = 0;
        }
    }
}

std::string Sha256::hex()
{
    // Taken before the padding, because update also counts the padding bytes in length_.
    const uint64_t bits = length_ * 8;
    const unsigned char pad = 0x80;
    update(&pad, 1);
    const unsigned char zero = 0;
    // Stops 8 bytes short of a full block, leaving room for the length. Three bytes of input and
    // the mark make 4, so 52 zeros follow; with 60 bytes the mark makes 61, so the zeros run
    // through the block's end and on to 56 in the next.
    while (used_ != 56)
        update(&zero, 1);
    unsigned char len[8];
    for (int i = 0; i < 8; ++i)
        len[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    // These 8 bytes fill the block to 64, which sets off the last transform; h_ is final only
    // after this.
    update(len, 8);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (uint32_t v : h_)
        for (int shift = 28; shift >= 0; shift -= 4)
            out += digits[(v >> shift) & 0xF];
    return out;
}

void Sha256::transform()
{
    static constexpr uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    // n must lie between 1 and 31, as a shift by 32 is undefined; the calls below use 2 to 25.
    const auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    uint32_t w[64];
    // Bytes are joined highest first by shifts, so the result does not depend on the machine's
    // byte order: 61 62 63 80 becomes 0x61626380.
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(block_[4 * i]) << 24 | uint32_t(block_[4 * i + 1]) << 16 | uint32_t(block_[4 * i + 2]) << 8 |
               uint32_t(block_[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The shift runs from h down to a so that each variable takes its neighbour's old value;
        // t1 and t2 are computed beforehand for the same reason.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the old state, not replacing it, carries the earlier blocks into the digest; sums
    // wrap modulo 2^32.
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    h_[5] += f;
    h_[6] += g;
    h_[7] += h;
}

const std::vector<ChainTable>& chainTables()
{
    // The order must follow ChainKind, since chainTable uses the kind as an index. Entries that
    // give no last number keep since at 3; the nullptr pairs only fill the fixed column's places
    // to reach it.
    static const std::vector<ChainTable> tables = {
        {ChainKind::Register,
         "register",
         "sightings",
         {"id", "at", "serial", "model", "name", "firmware", "port", "operation_id"}},
        {ChainKind::Operation,
         "operation",
         "operations",
         {"id", "kind", "started", "os_user", "computer", "port", "serial", "file", "pid", "process"},
         "outcome", // NOT NULL in the first version; an operation's end is an entry of its own now
         "'running'"},
        {ChainKind::End, "end", "operation_ends", {"id", "operation_id", "at", "outcome", "message"}},
        {ChainKind::Write,
         "write",
         "writes",
         {"id", "operation_id", "at", "serial", "port", "table_no", "table_name", "record_no", "field_no", "field_name",
          "before_known", "value_before", "value_written", "secret", "state"}},
        {ChainKind::Outcome, "outcome", "write_outcomes", {"id", "operation_id", "first_id", "last_id", "state"}},
        {ChainKind::Backup,
         "backup",
         "backups",
         {"id", "operation_id", "at", "serial", "file", "tables_count", "records_count", "size", "sha256"}},
        {ChainKind::Inventory,
         "inventory",
         "inventory",
         {"id", "at", "serial", "name", "place", "groups_list", "port", "removed", "os_user", "computer"},
         nullptr,
         nullptr,
         4},
        {ChainKind::Job, "job", "operation_jobs", {"id", "operation_id", "job"}, nullptr, nullptr, 4},
    };
    return tables;
}

const ChainTable& chainTable(ChainKind kind)
{
    return chainTables()[size_t(kind)];
}

const std::string& chainGenesisHash()
{
    static const std::string zeros(64, '0');
    return zeros;
}

// Entry 7 of kind "end" with the columns "12", NULL and "" feeds the previous hash, then
// "\nend\n7\n", "2:12\n", "-\n" and "0:\n". The columns must come in the table's order, as their
// names are not hashed.
std::string chainHash(const std::string& previous, const ChainTable& table, int64_t seq,
                      const std::vector<std::optional<std::string>>& columns)
{
    Sha256 sha;
    sha.update(previous);
    sha.update("\n", 1);
    sha.update(table.name, std::char_traits<char>::length(table.name));
    const std::string number = "\n" + std::to_string(seq) + "\n";
    sha.update(number);
    for (const std::optional<std::string>& c : columns) {
        if (!c) {
            sha.update("-\n", 2);
            continue;
        }
        // The byte length keeps column borders distinct even when a text holds a line feed or
        // colon: "ab", "c" gives "2:ab\n1:c\n", while "a", "bc" gives "1:a\n2:bc\n".
        const std::string length = std::to_string(c->size()) + ":";
        sha.update(length);
        sha.update(*c);
        sha.update("\n", 1);
    }
    return sha.hex();
}

// An integer becomes plain decimal text, so 42 hashes the same whether bound as a number or read
// back as "42". An empty text stays a value; only NULL gives an empty optional.
std::optional<std::string> chainText(const BookValue& value)
{
    if (const auto* v = std::get_if<int64_t>(&value))
        return std::to_string(*v);
    if (const auto* t = std::get_if<std::string>(&value))
        return *t;
    return std::nullopt;
}

} // namespace kelmo
