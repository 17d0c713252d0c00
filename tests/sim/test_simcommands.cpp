// The register's commands as the program sees them on the line.
#include "rawline.h"
#include "registersim.h"

#include <gtest/gtest.h>

#include <array>
#include <ctime>

namespace kelmo::sim::test {
namespace {

// Each password opens its own group of commands: 30 the register's, 5 the dump commands 0x01 to
// 0x03. Either one is refused with 0x4F in the other group.
constexpr uint32_t kPassword = 30, kDumpPassword = 5;

// Low byte first, as the protocol sends numbers: 10000 = 0x2710 becomes 10 27.
Bytes u16(int v)
{
    return {uint8_t(v), uint8_t(v >> 8)};
}

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Password, table, record, field.
Bytes fieldAddress(int table, int record, int field)
{
    // Eight bytes in all, the record number taking two: table 4, record 1, field 2 gives 1E 00 00
    // 00 04 01 00 02.
    return withPassword(kPassword, cat(cat({uint8_t(table)}, u16(record)), {uint8_t(field)}));
}

// Gives each test a fresh simulator and a raw connection to it, so writes in one test never reach
// another. The read and write helpers wrap a whole exchange, handshake included, and leave judging
// the status to the test.
class SimCommands : public ::testing::Test {
protected:
    // start() returns the name that the line opens, so sim must be declared before line.
    // Destruction runs the other way and closes the line first.
    SimCommands() : sim(options()), line(sim.start()) {}

    static SimOptions options()
    {
        SimOptions o = onTestLine();
        // Small dumps with a short last chunk let a test walk through them to the end.
        o.reg.dumpChunks4 = 3;
        o.reg.dumpChunks8 = 2;
        o.reg.lastChunkBytes = 10;
        return o;
    }

    Response read(int table, int record, int field) { return line.command(0x1F, fieldAddress(table, record, field)); }
    int write(int table, int record, int field, const Bytes& value)
    {
        // Only the status comes back. Without a reply it is Response's initial 0xFF, which cannot
        // pass for success.
        return line.command(0x1E, cat(fieldAddress(table, record, field), value)).status;
    }
    int tableRecords(int table)
    {
        const Response r = line.command(0x2D, withPassword(kPassword, {uint8_t(table)}));
        EXPECT_EQ(r.status, 0);
        // The reply is a 40-byte table name and then the record count in two bytes; -1 stands for
        // a reply too short to hold it.
        return r.values.size() >= 42 ? int(readLE(r.values, 40, 2)) : -1;
    }

    TRegisterSim sim;
    RawLine line;
};

TEST_F(SimCommands, DeviceStatusCarriesEveryFieldOfItsLayout)
{
    const Response r = line.command(0x11, withPassword(kPassword));
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.values.size(), 34u);
    EXPECT_EQ(r.values[0], 30);  // UserCode
    // The version is two characters without the dot.
    EXPECT_EQ(r.values[1], '1'); // SWVersion "1.2"
    EXPECT_EQ(r.values[2], '2');
    EXPECT_EQ(readLE(r.values, 3, 2), 1587);                                          // SWRevision
    EXPECT_EQ(Bytes(r.values.begin() + 5, r.values.begin() + 8), (Bytes{15, 4, 19})); // SWDate
    EXPECT_EQ(readLE(r.values, 30, 4), 123456);                                       // DeviceID
    // DeviceDateTime is the host's local time: compared as seconds since 2000-01-01.
    const std::time_t now = std::time(nullptr);
    const std::tm* at = std::localtime(&now);
    ASSERT_TRUE(at);
    // Copied because localtime() returns a pointer to storage that later calls may overwrite.
    const std::tm local = *at;
    // Counts days by hand, so no time zone or daylight saving rule comes in. (y - 1997) / 4 is the
    // number of leap days in earlier years, and the current year's is added after February:
    // 2024-03-01 gives 8760 + 6 + 59 + 1 + 0 = 8826 days.
    auto seconds = [](int y, int mo, int d, int h, int mi, int s) {
        const int days = (y - 2000) * 365 + (y - 1997) / 4 +
                         std::array{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334}[mo - 1] +
                         (mo > 2 && y % 4 == 0) + d - 1;
        return int64_t(days) * 86400 + h * 3600 + mi * 60 + s;
    };
    // The reply orders the date as day, month, year less 2000, then hour, minute and second.
    const int64_t device =
        seconds(2000 + r.values[25], r.values[24], r.values[23], r.values[26], r.values[27], r.values[28]);
    const int64_t host =
        seconds(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // The host's clock is read after the reply, so the two times may differ a little.
    EXPECT_LT(std::abs(device - host), 120);
}

TEST_F(SimCommands, WrongPasswordsUnknownCodesAndShortRequestsFail)
{
    // Three refusals: 0x4F for a password the command does not accept, 0x37 for an unknown code,
    // 0x33 for missing parameters. A two-byte password gives 0x33 rather than 0x4F, so the length
    // is judged first.
    struct Case {
        uint16_t code;
        Bytes params;
        uint8_t status;
    } cases[] = {
        {0x11, withPassword(31), 0x4F},
        {0x2D, withPassword(kDumpPassword, {1}), 0x4F},
        {0x1F, withPassword(0, {4, 1, 0, 1}), 0x4F},
        {0x27, withPassword(kDumpPassword), 0x4F},
        {0x03, withPassword(kPassword), 0x4F},
        {0x01, withPassword(kPassword, {4}), 0x4F},
        {0x10, withPassword(kPassword), 0x37},
        {0xFF99, withPassword(kPassword), 0x37},
        {0x2D, withPassword(kPassword), 0x33},
        {0x11, {30, 0}, 0x33},
        {0x1F, withPassword(kPassword, {4, 1, 0}), 0x33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const Response r = line.command(c.code, c.params);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.status, c.status);
        // A refusal carries the code and status alone.
        EXPECT_TRUE(r.values.empty());
    }
}

TEST_F(SimCommands, CommandsThatTakeOnlyTheirParametersSucceed)
{
    // Command 0x17 takes exactly one byte and this text after the password, 45 bytes of parameters
    // in all.
    const Bytes text40(40, 'x');
    struct Case {
        uint16_t code;
        Bytes params;
    } cases[] = {
        {0x13, {}},
        {0x28, withPassword(kPassword)},
        {0xFF01, withPassword(kPassword)},
        {0xFF3D, withPassword(kPassword)},
        {0xFF3E, withPassword(kPassword)},
        {0x17, withPassword(kPassword, cat({0}, text40))},
        {0xFF05, withPassword(kPassword, {1})},
        {0xFF06, withPassword(kPassword, cat(Bytes(32, '7'), {1, 0}))},
        {0xFF34, withPassword(kPassword, cat(Bytes(32, '7'), {1, 0, 2}))},
    };
    // All run on one connection, so each command must also leave the line ready for the next
    // handshake.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const Response r = line.command(c.code, c.params);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.values.empty());
    }
}

TEST_F(SimCommands, FieldDescriptions)
{
    // Number field with limits: name, kind, size, then min and max of `size` bytes each.
    Response r = line.command(0x2E, withPassword(kPassword, {1, 22}));
    ASSERT_EQ(r.status, 0);
    // Name, kind and size, then two limits of two bytes: 40 + 2 + 4 = 46.
    ASSERT_EQ(r.values.size(), 40u + 2 + 4);
    EXPECT_EQ(textAt(r.values, 0, 40), "\xCD\xEE\xEC\xE5\xF0 \xEE\xF2\xF7\xB8\xF2\xE0"); // "Номер отчёта"
    EXPECT_EQ(r.values[40], 0);
    EXPECT_EQ(r.values[41], 2);
    EXPECT_EQ(readLE(r.values, 42, 2), 1);
    EXPECT_EQ(readLE(r.values, 44, 2), 5);
    // A negative minimum of a four-byte field.
    r = line.command(0x2E, withPassword(kPassword, {1, 13}));
    ASSERT_EQ(r.values.size(), 50u);
    // readLE() does not extend the sign: the bytes of -3600 read as 4294963696, and the cast to
    // int32_t makes them negative again.
    EXPECT_EQ(int32_t(readLE(r.values, 42, 4)), -3600);
    // A string field: no limits follow.
    r = line.command(0x2E, withPassword(kPassword, {4, 1}));
    ASSERT_EQ(r.values.size(), 42u);
    EXPECT_EQ(r.values[40], 1);
    EXPECT_EQ(r.values[41], 40);
    // Table 4 has four fields, so the fifth is a bad parameter (0x33), while a table past the
    // fourteenth has a status of its own (0x5D).
    EXPECT_EQ(line.command(0x2E, withPassword(kPassword, {4, 5})).status, 0x33);
    EXPECT_EQ(line.command(0x2E, withPassword(kPassword, {15, 1})).status, 0x5D);
}

TEST_F(SimCommands, FieldsReadAsTheirSizeAndWriteBack)
{
    std::string name;
    int64_t price = 0;
    // The expected values come from the model itself, so the replies are compared with what the
    // register really holds.
    sim.withRegister([&](RegisterModel& m) {
        name = std::get<std::string>(m.table(4).records[0][0]);
        price = std::get<int64_t>(m.table(4).records[0][1]);
    });
    Response r = read(4, 1, 1);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.values.size(), 40u); // a string is always its field's size, zero-padded
    EXPECT_FALSE(name.empty());
    r = read(4, 1, 2);
    ASSERT_EQ(r.values.size(), 4u);
    EXPECT_EQ(readLE(r.values, 0, 4), price);

    // A number in as many bytes as sent; a four-byte value is signed.
    EXPECT_EQ(write(4, 2, 2, {0x39, 0x30, 0, 0}), 0);
    // 39 30 00 00, low byte first, is 0x3039 = 12345.
    EXPECT_EQ(readLE(read(4, 2, 2).values, 0, 4), 12345);
    EXPECT_EQ(write(4, 2, 3, {7}), 0);
    EXPECT_EQ(read(4, 2, 3).values, Bytes{7});
    // FB FF FF FF is -5 in two's complement, within the field's minimum of -3600.
    EXPECT_EQ(write(1, 1, 13, {0xFB, 0xFF, 0xFF, 0xFF}), 0);
    EXPECT_EQ(read(1, 1, 13).values, (Bytes{0xFB, 0xFF, 0xFF, 0xFF}));

    // Text: Windows-1251 on the wire, UTF-8 in the register, cut at a zero byte and at the size.
    EXPECT_EQ(write(4, 3, 1, {0xD5, 0xEB, 0xE5, 0xE1, 0x00, 'x'}), 0);
    Response text = read(4, 3, 1);
    EXPECT_EQ(Bytes(text.values.begin(), text.values.begin() + 5), (Bytes{0xD5, 0xEB, 0xE5, 0xE1, 0x00}));
    // Thirty characters go into a field of 20. The write succeeds and the rest is dropped, as the
    // model shows below.
    EXPECT_EQ(write(3, 1, 1, Bytes(30, 'A')), 0);
    sim.withRegister([&](RegisterModel& m) {
        // Only the four letters before the zero byte are kept; the 'x' after it is not.
        EXPECT_EQ(std::get<std::string>(m.table(4).records[2][0]), "Хлеб");
        EXPECT_EQ(std::get<std::string>(m.table(3).records[0][0]), std::string(20, 'A'));
        EXPECT_EQ(std::get<int64_t>(m.table(4).records[1][1]), 12345);
        EXPECT_EQ(std::get<int64_t>(m.table(1).records[0][12]), -5);
    });
}

TEST_F(SimCommands, BadAddressesAndValuesAreRefused)
{
    // The value bytes are low first: 00 F0 FF FF is -4096, and 70 11 01 00 is 70000, which must be
    // refused rather than cut to its low 16 bits, 4464. The 0x00 row shows that 10000 does fit two
    // bytes.
    struct Case {
        const char* what;
        int table, record, field;
        Bytes value;
        uint8_t status;
    } cases[] = {
        {"department above 16", 4, 1, 3, {17}, 0x5E},
        {"department 0", 4, 1, 3, {0}, 0x5E},
        {"time correction below -3600", 1, 1, 13, {0x00, 0xF0, 0xFF, 0xFF}, 0x5E},
        {"goods code of two bytes into the sales log", 13, 1, 2, {0x10, 0x27}, 0x00},
        {"70000 into a two-byte field without limits", 13, 1, 2, {0x70, 0x11, 0x01, 0x00}, 0x5E},
        {"no value for a number", 4, 1, 2, {}, 0x33},
        {"record 0", 3, 0, 1, {'A'}, 0x33},
        {"record past the last", 3, 17, 1, {'A'}, 0x33},
        {"field past the last", 3, 1, 7, {1}, 0x33},
        {"table past the last", 15, 1, 1, {1}, 0x5D},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(write(c.table, c.record, c.field, c.value), c.status);
    }
    // Reading checks the address by the same rules and statuses as writing.
    EXPECT_EQ(read(3, 17, 1).status, 0x33);
    EXPECT_EQ(read(15, 1, 1).status, 0x5D);
    EXPECT_EQ(read(3, 1, 7).status, 0x33);
}

TEST_F(SimCommands, ReportSelectorChoosesTheLogsAndClearingEmptiesThem)
{
    EXPECT_EQ(readLE(read(1, 1, 22).values, 0, 2), 5); // the last report is selected
    // Six elements, so that the report number is the index; element 0 stays unused.
    int sessions[6] = {};
    int lines[6] = {};
    for (int n = 1; n <= 5; ++n) {
        // Selecting comes first, as tables 12 and 13 answer for whichever report is selected at
        // that moment.
        ASSERT_EQ(write(1, 1, 22, u16(n)), 0);
        sessions[n] = int(readLE(read(12, 1, 1).values, 0, 2));
        lines[n] = tableRecords(13);
    }
    EXPECT_EQ(sessions[1], 211);
    EXPECT_EQ(sessions[5], 215);
    EXPECT_EQ(lines[4], 0); // the shift without sales
    EXPECT_GT(lines[1], 0);
    EXPECT_EQ(tableRecords(12), 1);
    // The selector's limits are 1 and 5, so the numbers on either side are refused.
    EXPECT_EQ(write(1, 1, 22, u16(6)), 0x5E);
    EXPECT_EQ(write(1, 1, 22, u16(0)), 0x5E);

    // A return line of report 2: sign 1.
    ASSERT_EQ(write(1, 1, 22, u16(2)), 0);
    EXPECT_EQ(read(13, 3, 1).values, Bytes{1});

    EXPECT_EQ(line.command(0x27, withPassword(kPassword)).status, 0);
    // Each report is selected again, because the clearing has to reach them all and not just
    // report 2, selected above.
    for (int n = 1; n <= 5; ++n) {
        ASSERT_EQ(write(1, 1, 22, u16(n)), 0);
        EXPECT_EQ(tableRecords(13), 0) << "report " << n;
        EXPECT_EQ(tableRecords(12), 1) << "the totals stay";
    }
}

TEST_F(SimCommands, DumpsHandOutTheirChunksInOrder)
{
    // 0x6A means that there is no chunk to give, both before a dump is started and after its last
    // chunk. Command 0x03 succeeds even with no dump running.
    EXPECT_EQ(line.command(0x02, withPassword(kDumpPassword)).status, 0x6A); // nothing started
    EXPECT_EQ(line.command(0x03, withPassword(kDumpPassword)).status, 0);
    EXPECT_EQ(line.command(0x01, withPassword(kDumpPassword, {5})).status, 0x33);
    Response r = line.command(0x01, withPassword(kDumpPassword, {4}));
    ASSERT_EQ(r.status, 0);
    // Starting a dump answers with its number of chunks in two bytes.
    EXPECT_EQ(r.values, u16(3));
    const size_t sizes[] = {248, 248, 10};
    for (int chunk = 1; chunk <= 3; ++chunk) {
        SCOPED_TRACE(chunk);
        r = line.command(0x02, withPassword(kDumpPassword));
        ASSERT_EQ(r.status, 0);
        // Three bytes come before the data: the memory kind and the chunk number, counted from 1,
        // in two bytes.
        ASSERT_EQ(r.values.size(), 3 + sizes[chunk - 1]);
        EXPECT_EQ(r.values[0], 4);
        EXPECT_EQ(readLE(r.values, 1, 2), chunk);
        // Chunks follow each other without gaps: chunk 3 starts at offset 2 * 248 = 496 and its 10
        // bytes end at 505.
        for (size_t i = 0; i < sizes[chunk - 1]; ++i)
            ASSERT_EQ(r.values[3 + i], RegisterModel::dumpByte(4, uint64_t(chunk - 1) * 248 + i)) << i;
    }
    EXPECT_EQ(line.command(0x02, withPassword(kDumpPassword)).status, 0x6A); // past the last chunk

    // The file-system dump starts over with its own count.
    r = line.command(0x01, withPassword(kDumpPassword, {8}));
    EXPECT_EQ(r.values, u16(2));
    r = line.command(0x02, withPassword(kDumpPassword));
    ASSERT_EQ(r.values.size(), 3u + 248);
    EXPECT_EQ(r.values[0], 8);
    // Offset 0 again: a new dump does not go on from where the last one stopped.
    EXPECT_EQ(r.values[3], RegisterModel::dumpByte(8, 0));
}

} // namespace
} // namespace kelmo::sim::test
