// A whole register read into one backup.
//
// A backup reads the register's identity (RegisterIdentity: 0xFC model and name, 0x11 serial number) and every
// table it lists, from table 1 up to the first number it answers 0x5D to: each table's structure
// and every record, through the table session (one 0x1F per field; nothing is read twice). Its
// file (backupfile.h) is written only once everything is read, through SafeFileWriter, so a failed
// or aborted backup leaves no file (an older file of that name stays as it was). A restore
// (registerrestore.h) reads the register's tables whole the same way.
//
// Threads: every call runs on the caller's thread and sends its commands through the link.
#pragma once

#include "registeridentity.h"
#include "tablesession.h"
#include "transferprogress.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kelmo {

struct BackupField {
    int number = 0; // from 1
    std::string name;
    bool isString = false;
    int size = 0;    // bytes of a number (1, 2, 4), characters of a string
    int64_t min = 0; // limits of a number (0, 0: none)
    int64_t max = 0;
};

struct BackupTable {
    int number = 0; // 1..255
    std::string name;
    std::vector<BackupField> fields;               // field f is fields[f - 1]
    std::vector<std::vector<std::string>> records; // record r, field f: records[r - 1][f - 1]
};

struct RegisterBackup {
    static constexpr int kFormat = 1; // the file format's version

    RegisterIdentity identity;
    std::string created;             // local time of the backup, "YYYY-MM-DDTHH:MM:SS"
    std::string programVersion;      // of the program that made it
    std::vector<BackupTable> tables; // ascending by number

    // nullptr when the file holds no such table.
    const BackupTable* findTable(int number) const;
};

// Reads the whole register. programVersion goes into the backup as it is.
// With `identified`, the register's identity as its caller has just read it is taken, not asked again.
RegisterBackup readRegisterBackup(const std::string& port, const std::string& programVersion,
                                  const TransferProgressEvent& progress = nullptr,
                                  const RegisterIdentity* identified = nullptr);

// Loads a table with progress: its structure, then (unless structureOnly) every record, counted
// as the mirror posts it. False when the register has no such table.
bool loadWholeTable(TableSession& session, const TransferProgressEvent& progress, bool structureOnly = false);
// The column of field f in a table session's datasets.
int backupFieldColumn(TableSession& session, int field);
// The device fields of a loaded table, from its dataset's columns.
std::vector<BackupField> backupFields(TableSession& session);

} // namespace kelmo
