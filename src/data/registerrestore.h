// A restore of a backup, or of single fields, onto a register.
//
// A restore runs in three steps, each of which a worker may run with progress and abort:
//   identify()  0xFC and 0x11; refuses another model; tells whether the serial number differs
//               (the operator decides: allowOtherRegister());
//   compare()   reads the chosen tables whole (every record, also in tables of more than 250),
//               leaves out a table whose record count differs from the file's (saying so),
//               refuses when a table's structure differs otherwise, and lists every field whose
//               value differs, each already checked as a save checks it (a value the register
//               cannot hold is refused here, before anything is written);
//   write()     writes the differing fields of the chosen tables through the table session's
//               save: only what differs, record by record; after a failure or an abort the
//               register keeps what was written and write() again finishes the job.
// Nothing is written before write(), and write() refuses another register's serial number unless
// the operator allowed it.
//
// Tables 12 and 13 show the shift report that field 22 of table 1 selects. Their records in a
// file belong to the report selected when the backup was made; a restore refuses them while the
// register has another report selected, so that one report's log is never written into another.
//
// Threads: every call runs on the caller's thread and sends its commands through the link; one
// object is used by one thread at a time (a worker, or the GUI thread between the steps).
#pragma once

#include "backupfile.h"
#include "registerbackup.h"
#include "registeridentity.h"
#include "tablesession.h"
#include "transferprogress.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmo {

// One field whose value on the register differs from the file's.
struct RestoreDifference {
    int table = 0;
    int32_t record = 0;
    int field = 0;
    std::string fieldName;
    bool isString = false;
    std::string onRegister; // the value's text on the register
    std::string inFile;     // and in the file

    // "04.0017.02 Цена товара: 8990 -> 9990"; texts in double quotes, with \" \\ and \xHH for a
    // quotation mark, a backslash and control characters, so that an empty or blank text shows.
    std::string text() const;
    // The two values as text() shows them: a text in double quotes with its escapes, a number
    // as it is.
    std::string registerText() const;
    std::string fileText() const;
};

// A table of the file that a restore leaves out, and why: its record count on the register is not
// the file's (the sale log after a day of sales, cleared in the evening).
struct RestoreSkippedTable {
    int table = 0;
    std::string name;
    std::string reason; // "записей на ККТ 0, в файле 3"
    // "Таблица 13 «Журнал продаж» не восстанавливается: записей на ККТ 0, в файле 3"
    std::string text() const;
};

// What a restore writes, or wrote, into one table.
struct RestoreTableSummary {
    int table = 0;
    std::string name;
    int records = 0; // records with at least one field to write
    int fields = 0;  // fields to write, one 0x1E each
    // "Таблица 04: изменено записей: 2, записано полей: 3" (the form of a CSV import)
    std::string text() const;
};

// Where a write that stopped (an error or an abort) stopped: the table, what it wrote there, and
// what the whole write wrote. Writing again writes the rest.
struct RestoreStop {
    int table = 0;
    std::string name;
    TableSession::SaveStop inTable;
    int fieldsWritten = 0; // over every table of the write
    int fieldsTotal = 0;
    std::vector<int> tablesLeft; // the chosen tables after it, not written
    // "Запись остановлена в таблице 04 «Товары»: записано 20 из 400 записей (полей: 50 из 1000);
    // не записаны записи 21–400; не записаны таблицы: 05, 07; всего записано полей: 70 из 1020"
    std::string text() const;
};

class RegisterRestore {
public:
    RegisterRestore(std::string port, RegisterBackup backup);
    // A restore of single fields to the given values on the register `expected` (its model and
    // serial number as known): compare() reads only the records of the targets and lists the
    // fields whose value still differs; identify() and write() are as for a file.
    RegisterRestore(std::string port, RegisterIdentity expected, std::vector<RestoreTarget> targets);
    ~RegisterRestore();
    RegisterRestore(const RegisterRestore&) = delete;
    RegisterRestore& operator=(const RegisterRestore&) = delete;

    const std::string& port() const { return port_; }
    const RegisterBackup& backup() const { return backup_; }

    // ---- 1. Identify ----
    // Reads the register's identity. EKelmoError when its model differs from the file's (nothing
    // is read beyond that).
    const RegisterIdentity& identify(const TransferProgressEvent& progress = nullptr);
    const RegisterIdentity& registerIdentity() const { return register_; }
    // The register's serial number differs from the file's: the file comes from another register.
    bool otherRegister() const;
    // The operator agrees to put another register's set-up on this one.
    void allowOtherRegister() { otherAllowed_ = true; }
    // The refusal's text: "Серийный номер ККТ (N) отличается от серийного номера в файле (M)".
    std::string otherRegisterText() const;

    // ---- 2. Compare ----
    // Tables of the file to restore: empty means every table of the file. EKelmoError for a
    // number the file does not hold.
    // Reads each chosen table whole and compares it with the file. A table whose record count
    // alone differs is left out (skipped()) and the others are compared. EKelmoError, listing every
    // table that differs otherwise in structure (its name, a field's number, kind or size: one line
    // each), before any record is read; EConvertError for a file value the register cannot hold
    // (naming the table, record and field).
    void compare(const std::vector<int>& tables = {}, const TransferProgressEvent& progress = nullptr);
    // The chosen tables the last compare() left out, in table order.
    const std::vector<RestoreSkippedTable>& skipped() const { return skipped_; }
    // Every differing field, by table, record and field.
    const std::vector<RestoreDifference>& differences() const { return differences_; }
    // One summary per compared table, in table order (tables without differences included).
    std::vector<RestoreTableSummary> summary() const;
    // What differs but does not stop a restore: a field's limits (values are checked against the
    // register's). One line each.
    const std::vector<std::string>& notes() const { return notes_; }
    // The compared tables, ascending.
    std::vector<int> comparedTables() const;

    // ---- 3. Write ----
    // Called after each record is written, with that record's differences.
    using WrittenEvent = std::function<void(const std::vector<const RestoreDifference*>& record)>;
    // Writes the differing fields of the chosen compared tables (empty: all), in table order.
    // Refuses (EKelmoError otherRegisterText(), nothing written) when the serial number differs
    // and allowOtherRegister() was not called. Returns what each table wrote.
    std::vector<RestoreTableSummary> write(const std::vector<int>& tables = {},
                                           const TransferProgressEvent& progress = nullptr,
                                           const WrittenEvent& written = nullptr);
    // After a write that stopped: where, and what it wrote. Empty after one that wrote everything.
    const std::optional<RestoreStop>& lastStop() const { return lastStop_; }

private:
    struct Compared;
    Compared& compared(int table);
    void compareTables(const std::vector<int>& tables, const TransferProgressEvent& progress);
    void compareTargets(const TransferProgressEvent& progress);

    std::string port_;
    RegisterBackup backup_;
    RegisterIdentity register_;
    bool identified_ = false;
    bool otherAllowed_ = false;
    std::vector<std::unique_ptr<Compared>> tables_; // ascending by number
    std::vector<RestoreDifference> differences_;
    std::vector<std::string> notes_;
    std::vector<RestoreSkippedTable> skipped_;
    std::vector<RestoreTarget> targets_; // a restore of single fields
    std::optional<RestoreStop> lastStop_;
};

} // namespace kelmo
