// The simulated register's contents: identity, tables, stored shift reports, dumps.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace kelmo::sim {

struct SimField {
    std::string name;   // caption reported by 0x2E (UTF-8 here, Windows-1251 on the wire)
    uint8_t kind = 0;   // 0 number, 1 string
    uint8_t size = 1;   // bytes of a number (1, 2, 4), characters of a string
    int64_t min = 0;    // limits of a number field (0, 0: none)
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
};

} // namespace kelmo::sim
