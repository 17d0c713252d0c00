// A backup's file, written and read back strictly: UTF-8 XML, a plain subset of it (see README for
// the format), every element checked as it is read, and the template a check compares with.
#pragma once

#include "registerbackup.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmo {

// The backup as the file holds it: UTF-8 XML, indented (see README for the format).
std::string backupFileText(const RegisterBackup& backup);
// Writes the file safely (temporary file, flushed, renamed over the target).
void saveBackupFile(const RegisterBackup& backup, const std::string& fileName);
// Reads and checks a whole file. EKelmoError naming the file and the element that is wrong (the
// table, record and field, and the line) for anything malformed.
RegisterBackup loadBackupFile(const std::string& fileName);
// The same from the file's text; fileName is for messages.
RegisterBackup parseBackupFile(const std::string& text, const std::string& fileName);

// One field a restore puts back to a value (earlier values from the register book).
struct RestoreTarget {
    int table = 0;
    int32_t record = 0;
    int field = 0;
    std::string value;
};

// A template: a backup file that holds only what is to be compared, its root marked
// template="1". Tables, records and fields may each be left out: a table needs no records
// attribute and no Fields (its Fields, when given, are not compared), a record holds the values of
// the fields it names, each `Value` with its `field`; tables, records and fields ascending.
struct RegisterTemplate {
    RegisterIdentity identity;
    std::vector<RestoreTarget> values; // by table, record and field
};
// A backup file or a template, checked whole as loadBackupFile does: exactly one of the two is set.
struct BackupOrTemplate {
    std::optional<RegisterBackup> backup;
    std::optional<RegisterTemplate> templ;
};
BackupOrTemplate loadBackupOrTemplate(const std::string& fileName);
BackupOrTemplate parseBackupOrTemplate(const std::string& text, const std::string& fileName);

} // namespace kelmo
