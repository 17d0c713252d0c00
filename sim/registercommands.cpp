/*
 * Answers register commands: execute() looks the code up in a static catalogue, checks the
 * password and the parameter length there, and calls the handler the entry points to. Handlers
 * therefore index the parameters without a length check of their own. They share one
 * RegisterModel, whose table() brings the settings and report tables up to date on the way, and
 * build replies from little-endian numbers and fixed-width texts. Dumps keep state between calls:
 * 0x01 picks a kind and rewinds to chunk 1, 0x02 hands out chunks in turn up to the total, and
 * 0x03 drops the dump.
 */
#include "registercommands.h"

#include "cp1251.h"
#include "simsystem.h"

#include <algorithm>
#include <ctime>
#include <limits>

namespace kelmo::sim {
namespace {

// The password, where a command has one, fills the first four parameter bytes, so a handler's own
// parameters start at p[4].
constexpr size_t kPasswordBytes = 4;
constexpr size_t kNameBytes = 40; // table and field names always travel as 40 bytes
// With the kind byte and the two-byte chunk number in front, a full chunk makes 251 bytes of
// values.
constexpr size_t kDumpChunkBytes = 248;

enum class Password {
    None,
    Table,
    Dump
};

// Reads four bytes without a bounds check; the caller must have made sure that at + 3 is inside p.
// The casts come before the shifts because a byte promotes to int, where a shift by 24 could reach
// the sign bit.
uint32_t u32At(const std::vector<uint8_t>& p, size_t at)
{
    return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 24;
}

uint16_t u16At(const std::vector<uint8_t>& p, size_t at)
{
    return uint16_t(p[at] | p[at + 1] << 8);
}

// Writes the low `bytes` bytes of value, lowest first, and drops the rest. Negative numbers go out
// in two's complement: -3600 in four bytes is F0 F1 FF FF. bytes must not exceed 8, as a wider
// shift is undefined.
void putLE(std::vector<uint8_t>& out, int64_t value, size_t bytes)
{
    const auto u = uint64_t(value);
    for (size_t i = 0; i < bytes; ++i)
        out.push_back(uint8_t(u >> (8 * i)));
}

// Windows-1251 text cut to `size` bytes and filled up with zero bytes to exactly `size`.
void putText(std::vector<uint8_t>& out, const std::string& utf8, size_t size)
{
    // The conversion comes before the cut: Windows-1251 has one byte per character, so cutting its
    // bytes cannot split a letter as cutting UTF-8 could.
    const std::string bytes = toCp1251(utf8);
    for (size_t i = 0; i < size; ++i)
        out.push_back(i < bytes.size() ? uint8_t(bytes[i]) : 0);
}

SimReply fail(uint8_t status)
{
    return SimReply{status, {}};
}

// Year, month, day of a count of days since 1970-01-01.
void civilFromDays(int64_t z, int& y, unsigned& m, unsigned& d)
{
    // Moves day 0 to 1 March of year 0, so that the leap day ends the year, and then splits the
    // count into 400-year eras of 146097 days. Day 0 gives z = 719468, era 4, doe 135080, yoe 369,
    // doy 306 and mp 10, which is 1 January; the last line adds one to the year for January and
    // February, making 1970.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = int(int64_t(yoe) + era * 400 + (m <= 2));
}

// The field one read or write (0x1F, 0x1E) addresses: table at 4, record at 5 (two bytes), field
// at 7. status is the register's refusal (no such table, or a record or field outside it), 0 when
// the address holds.
struct FieldAddress {
    int tableNo = 0, recordNo = 0, fieldNo = 0;
    const SimTable* table = nullptr;
    const SimField* field = nullptr;
    uint8_t status = 0;
};

FieldAddress fieldAddress(RegisterModel& model, const std::vector<uint8_t>& p)
{
    FieldAddress a;
    a.tableNo = p[4];
    a.recordNo = u16At(p, 5);
    a.fieldNo = p[7];
    // The table number is checked first because model.table() throws on a number outside the
    // range.
    if (a.tableNo < 1 || a.tableNo > model.tableCount()) {
        a.status = kStatusNoTable;
        return a;
    }
    // table() rebuilds the report tables, so the record count tested below belongs to the report
    // selected now. The pointers returned lead into the model and hold only until its tables are
    // changed.
    const SimTable& t = model.table(a.tableNo);
    if (a.recordNo < 1 || size_t(a.recordNo) > t.records.size() || a.fieldNo < 1 ||
        size_t(a.fieldNo) > t.fields.size()) {
        a.status = kStatusBadParams;
        return a;
    }
    a.table = &t;
    a.field = &t.fields[size_t(a.fieldNo - 1)];
    return a;
}

} // namespace

// One line of the register's catalogue: who may run the command and how long its parameters are.
struct TRegisterCommands::Entry {
    uint16_t code;
    Password password;
    // Handlers rely on this number: one that reads p[7] needs at least 8 here.
    size_t minParams; // parameter bytes the command needs, password included
    SimReply (TRegisterCommands::*run)(const std::vector<uint8_t>&);
};

const TRegisterCommands::Entry* TRegisterCommands::findEntry(uint16_t code)
{
    using R = TRegisterCommands;
    // A new command needs a line here, with minParams covering the highest index its handler
    // reads. Codes that share passwordOnly are accepted and acknowledged without touching the
    // model.
    static const Entry kCatalogue[] = {
        {0x01, Password::Dump, 5, &R::dumpStart},
        {0x02, Password::Dump, 4, &R::dumpChunk},
        {0x03, Password::Dump, 4, &R::dumpPrepare},
        {0x11, Password::Table, 4, &R::deviceStatus},
        {0x13, Password::None, 0, &R::passwordOnly},
        {0x17, Password::Table, 4 + 1 + 40, &R::passwordOnly},
        {0x1E, Password::Table, 8, &R::writeField},
        {0x1F, Password::Table, 8, &R::readField},
        {0x27, Password::Table, 4, &R::clearSales},
        {0x28, Password::Table, 4, &R::passwordOnly},
        {0x2D, Password::Table, 5, &R::tableInfo},
        {0x2E, Password::Table, 6, &R::fieldInfo},
        {0xFC, Password::None, 0, &R::deviceType},
        {0xFF01, Password::Table, 4, &R::passwordOnly},
        {0xFF02, Password::Table, 4, &R::fiscalStorage},
        {0xFF05, Password::Table, 5, &R::passwordOnly},
        {0xFF06, Password::Table, 4 + 12 + 20 + 1 + 1, &R::passwordOnly},
        {0xFF34, Password::Table, 4 + 12 + 20 + 1 + 1 + 1, &R::passwordOnly},
        {0xFF3D, Password::Table, 4, &R::passwordOnly},
        {0xFF3E, Password::Table, 4, &R::passwordOnly},
    };
    for (const Entry& e : kCatalogue)
        if (e.code == code)
            return &e;
    return nullptr;
}

TRegisterCommands::TRegisterCommands(RegisterModel& model) : model_(model)
{
    // Taken once, so a change of the host's offset during the run does not show in the reported
    // clock.
    utcOffset_ = sys::utcOffset(std::time(nullptr));
}

bool TRegisterCommands::known(uint16_t code)
{
    return findEntry(code) != nullptr;
}

SimReply TRegisterCommands::execute(uint16_t code, const std::vector<uint8_t>& params)
{
    const Entry* e = findEntry(code);
    if (!e)
        return fail(kStatusUnknownCommand);
    // The password is judged before the full length: a command with a wrong password and missing
    // parameters answers kStatusBadPassword, while fewer than four bytes answer kStatusBadParams.
    if (e->password != Password::None) {
        if (params.size() < kPasswordBytes)
            return fail(kStatusBadParams);
        const uint32_t expected = e->password == Password::Dump ? model_.config.dumpPassword : model_.config.password;
        if (u32At(params, 0) != expected)
            return fail(kStatusBadPassword);
    }
    if (params.size() < e->minParams)
        return fail(kStatusBadParams);
    return (this->*(e->run))(params);
}

SimReply TRegisterCommands::passwordOnly(const std::vector<uint8_t>&)
{
    // The default reply is kStatusOk without values; execute() has already done the checks.
    return {};
}

SimReply TRegisterCommands::deviceType(const std::vector<uint8_t>&)
{
    const RegisterConfig& c = model_.config;
    SimReply r;
    r.values = {c.deviceType,         c.deviceSubType, c.protocolVersion,
                c.protocolSubVersion, c.deviceModel,   c.deviceLanguage};
    // The name runs to the end of the frame; a frame holds at most 255 bytes after LEN.
    const std::string name = toCp1251(c.deviceName).substr(0, 200);
    r.values.insert(r.values.end(), name.begin(), name.end());
    return r;
}

SimReply TRegisterCommands::deviceStatus(const std::vector<uint8_t>&)
{
    const RegisterConfig& c = model_.config;
    SimReply r;
    // The values have fixed places, 34 bytes in all: the clock starts at offset 23 and the serial
    // number at offset 30, so any change in the number of bytes pushed shifts what follows.
    auto& v = r.values;
    v.push_back(c.userCode);
    v.push_back(c.swVersion.size() > 0 ? uint8_t(c.swVersion[0]) : '0');
    v.push_back(c.swVersion.size() > 1 ? uint8_t(c.swVersion[1]) : '0');
    putLE(v, c.swRevision, 2);
    v.insert(v.end(), {c.swDay, c.swMonth, c.swYear});
    v.insert(v.end(), 15, 0); // document number, flags and mode fields the program skips
    const int64_t local = int64_t(std::time(nullptr)) + utcOffset_;
    // Division rounds toward zero, so times before 1970 are moved down first: local = -1 gives day
    // -1 and second 86399, not day 0 and second -1.
    const int64_t days = (local >= 0 ? local : local - 86399) / 86400, secs = local - days * 86400;
    int year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
    v.insert(v.end(), {uint8_t(day), uint8_t(month), uint8_t(year - 2000), uint8_t(secs / 3600),
                       uint8_t(secs / 60 % 60), uint8_t(secs % 60)});
    v.push_back(0); // skipped by the program
    putLE(v, c.serialNumber, 4);
    return r;
}

SimReply TRegisterCommands::tableInfo(const std::vector<uint8_t>& p)
{
    const int tableNo = p[4];
    if (tableNo < 1 || tableNo > model_.tableCount())
        return fail(kStatusNoTable);
    const SimTable& t = model_.table(tableNo);
    SimReply r;
    putText(r.values, t.name, kNameBytes);
    // The count travels in two bytes; without the cap 65536 records would be reported as 0.
    putLE(r.values, int64_t(std::min<size_t>(t.records.size(), 0xFFFF)), 2);
    putLE(r.values, int64_t(t.fields.size()), 1);
    return r;
}

SimReply TRegisterCommands::fieldInfo(const std::vector<uint8_t>& p)
{
    const int tableNo = p[4], fieldNo = p[5];
    if (tableNo < 1 || tableNo > model_.tableCount())
        return fail(kStatusNoTable);
    const SimTable& t = model_.table(tableNo);
    if (fieldNo < 1 || size_t(fieldNo) > t.fields.size())
        return fail(kStatusBadParams);
    const SimField& f = t.fields[size_t(fieldNo - 1)];
    SimReply r;
    putText(r.values, f.name, kNameBytes);
    r.values.push_back(f.kind);
    r.values.push_back(f.size);
    // Only number fields carry limits, each as wide as the field: a two-byte number answers 46
    // bytes, a text 42.
    if (f.kind == 0) {
        putLE(r.values, f.min, f.size);
        putLE(r.values, f.max, f.size);
    }
    return r;
}

SimReply TRegisterCommands::readField(const std::vector<uint8_t>& p)
{
    const FieldAddress a = fieldAddress(model_, p);
    if (a.status != 0)
        return fail(a.status);
    const int fieldNo = a.fieldNo;
    const SimField& f = *a.field;
    const auto& record = a.table->records[size_t(a.recordNo - 1)];
    // A value missing from a record, or of the other kind, reads as 0 or as an empty text.
    const SimValue value = size_t(fieldNo) <= record.size() ? record[size_t(fieldNo - 1)] : SimValue{};
    SimReply r;
    if (f.kind == 0)
        putLE(r.values, std::holds_alternative<int64_t>(value) ? std::get<int64_t>(value) : 0, f.size);
    else
        putText(r.values, std::holds_alternative<std::string>(value) ? std::get<std::string>(value) : std::string(),
                f.size);
    return r;
}

SimReply TRegisterCommands::writeField(const std::vector<uint8_t>& p)
{
    const FieldAddress a = fieldAddress(model_, p);
    if (a.status != 0)
        return fail(a.status);
    const int tableNo = a.tableNo, recordNo = a.recordNo, fieldNo = a.fieldNo;
    const SimField& f = *a.field;
    // Cannot wrap below zero, since the catalogue demands 8 bytes for this command.
    const size_t valueAt = 8, valueBytes = p.size() - valueAt;
    if (f.kind != 0) {
        // A text ends at its first zero byte and never runs past the field.
        std::string bytes;
        for (size_t i = valueAt; i < p.size() && p[i] != 0 && bytes.size() < f.size; ++i)
            bytes += char(p[i]);
        model_.setValue(tableNo, recordNo, fieldNo, SimValue{fromCp1251(bytes)});
        return {};
    }
    // A number is little-endian in as many bytes as were sent; four bytes are a signed 32-bit value.
    if (valueBytes == 0 || valueBytes > 8)
        return fail(kStatusBadParams);
    uint64_t raw = 0;
    for (size_t i = 0; i < valueBytes; ++i)
        raw |= uint64_t(p[valueAt + i]) << (8 * i);
    // Only the four-byte form is sign-extended: FF FF FF FF is -1, but FF FF is 65535.
    const int64_t value = valueBytes == 4 ? int64_t(int32_t(uint32_t(raw))) : int64_t(raw);
    bool fits;
    // Limits of 0 and 0 mean that none are set, and the field's size decides. One byte then takes
    // 0 to 255, while four bytes or more take both the signed and the unsigned 32-bit range.
    if (f.min != 0 || f.max != 0)
        fits = value >= f.min && value <= f.max;
    else if (f.size >= 4)
        fits = value >= std::numeric_limits<int32_t>::min() && value <= int64_t(std::numeric_limits<uint32_t>::max());
    else
        fits = value >= 0 && value < (int64_t(1) << (8 * f.size));
    if (!fits)
        return fail(kStatusOutOfRange);
    model_.setValue(tableNo, recordNo, fieldNo, SimValue{value});
    return {};
}

SimReply TRegisterCommands::clearSales(const std::vector<uint8_t>&)
{
    model_.clearSales();
    return {};
}

SimReply TRegisterCommands::fiscalStorage(const std::vector<uint8_t>&)
{
    SimReply r;
    putText(r.values, model_.config.fiscalStorageNumber, 16);
    return r;
}

SimReply TRegisterCommands::dumpPrepare(const std::vector<uint8_t>&)
{
    dumpKind_ = 0;
    return {};
}

SimReply TRegisterCommands::dumpStart(const std::vector<uint8_t>& p)
{
    const int kind = p[4];
    // A refused kind returns before any state changes, so a dump already running goes on.
    if (kind != 4 && kind != 8)
        return fail(kStatusBadParams);
    dumpKind_ = kind;
    // The chunk number travels in two bytes, hence the upper bound. A total of 0 is still a
    // successful start, but the first 0x02 then answers kStatusNoDumpData.
    dumpTotal_ = std::min(std::max(model_.dumpChunks(kind), 0), 0xFFFF);
    dumpNext_ = 1;
    SimReply r;
    putLE(r.values, dumpTotal_, 2);
    return r;
}

void TRegisterCommands::setDumpChunkFault(DumpChunkFault kind, int skip, int count)
{
    chunkFault_ = kind;
    chunkFaultSkip_ = skip;
    chunkFaultCount_ = count;
    chunkRequests_ = chunkFaults_ = 0;
}

SimReply TRegisterCommands::dumpChunk(const std::vector<uint8_t>&)
{
    if (dumpKind_ == 0 || dumpNext_ > dumpTotal_)
        return fail(kStatusNoDumpData);
    DumpChunkFault fault = DumpChunkFault::None;
    // Requests are counted only while a fault is set and a chunk is left. With skip 2 and count 1
    // the third request is hit: Repeat gives chunks 1, 2, 3, 3, 4 and Skip gives 1, 2, 4, 5. The
    // counters run on across dumps until the fault is set again.
    if (chunkFault_ != DumpChunkFault::None && ++chunkRequests_ > chunkFaultSkip_ &&
        (chunkFaultCount_ < 0 || chunkFaults_ < chunkFaultCount_)) {
        fault = chunkFault_;
        ++chunkFaults_;
    }
    // The last chunk is never skipped, as no chunk follows it; the fault still counts as applied.
    if (fault == DumpChunkFault::Skip && dumpNext_ < dumpTotal_)
        ++dumpNext_;
    const int chunk = fault == DumpChunkFault::Repeat ? dumpNext_ : dumpNext_++;
    const int lastBytes = std::min(std::max(model_.config.lastChunkBytes, 0), int(kDumpChunkBytes));
    const size_t bytes = chunk == dumpTotal_ ? size_t(lastBytes) : kDumpChunkBytes;
    // Chunks are numbered from 1, so chunk 3 starts at byte 496. A repeated chunk has the same
    // offset and therefore the same bytes.
    const uint64_t offset = uint64_t(chunk - 1) * kDumpChunkBytes;
    SimReply r;
    r.values.reserve(3 + bytes);
    r.values.push_back(uint8_t(dumpKind_));
    putLE(r.values, chunk, 2);
    for (size_t i = 0; i < bytes; ++i)
        r.values.push_back(RegisterModel::dumpByte(dumpKind_, offset + i));
    return r;
}

} // namespace kelmo::sim
