// The simulated register's contents: identity, tables, stored shift reports, dumps.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace kelmo::sim {

struct SimField {
    std::string name; // caption reported by 0x2E (UTF-8 here, Windows-1251 on the wire)
    uint8_t kind = 0; // 0 number, 1 string
    uint8_t size = 1; // bytes of a number (1, 2, 4), characters of a string
    int64_t min = 0;  // limits of a number field (0, 0: none)
    int64_t max = 0;
};

using SimValue = std::variant<int64_t, std::string>; // number or text (UTF-8)

struct SimTable {
    std::string name;
    std::vector<SimField> fields;
    std::vector<std::vector<SimValue>> records; // records[r][f], r from 0
};

struct SimReport {
    int number = 0;
    std::vector<SimValue> totals;             // table 12 record: the six fields
    std::vector<std::vector<SimValue>> sales; // table 13 records: sign, code, price, quantity, amount
};

struct RegisterConfig {
    uint8_t deviceType = 0;
    uint8_t deviceSubType = 2;
    uint8_t deviceModel = 192;
    std::string deviceName = "КЕЛЬМО-1Ф";
    uint32_t serialNumber = 123456;
    uint32_t password = 30;    // table commands, 0x11, 0x27
    uint32_t dumpPassword = 5; // 0x03, 0x01, 0x02
    int goodsCount = 10000;    // records of table 4
    int dumpChunks4 = 300;     // chunks of the non-volatile memory dump (kind 4)
    int dumpChunks8 = 200;     // chunks of the file-system dump (kind 8)
    int lastChunkBytes = 10;   // bytes of the last chunk of each dump (the others hold 248)

    // Further identity, as 0xFC, 0x11 and 0xFF02 report it.
    uint8_t protocolVersion = 1;
    uint8_t protocolSubVersion = 6;
    uint8_t deviceLanguage = 0;   // 0: Russian
    uint8_t userCode = 30;        // the operator the default password belongs to
    std::string swVersion = "12"; // two characters, shown as "1.2"
    uint16_t swRevision = 1587;
    uint8_t swDay = 15, swMonth = 4, swYear = 19;         // software date, year - 2000
    std::string fiscalStorageNumber = "9960440300123456"; // 16 characters
};

class RegisterModel {
public:
    explicit RegisterModel(const RegisterConfig& config = {});

    RegisterConfig config;
    std::vector<SimTable> tables;   // table n is tables[n - 1]
    std::vector<SimReport> reports; // stored shift reports, by number ascending
    int selectedReport = 0;         // the number written to table 1 field 22

    // Tables 12 and 13 always show the selected report.
    SimTable& table(int number);
    // The byte at a position of a dump (deterministic).
    static uint8_t dumpByte(int kind, uint64_t offset);

    // Number of tables; tables 1..tableCount() exist.
    int tableCount() const { return int(tables.size()); }
    // The stored report of that number, or nullptr.
    SimReport* findReport(int number);
    // Writes one field (record and field from 1). Table 1 field 22 selects a report; tables 12
    // and 13 write through to the selected report. The caller has checked the numbers and limits.
    void setValue(int table, int record, int field, const SimValue& value);
    // 0x27: the sale lines of every stored report become empty (the totals stay).
    void clearSales();
    // Chunks of a dump kind (4 or 8), 0 for any other kind.
    int dumpChunks(int kind) const;

    static constexpr int kSettingsTable = 1;
    static constexpr int kReportSelectorField = 22;
    static constexpr int kTotalsTable = 12;
    static constexpr int kSalesTable = 13;
};

} // namespace kelmo::sim
