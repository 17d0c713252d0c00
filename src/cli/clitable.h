// One register table held the way the program's table editor holds it, for the CSV exchange
// of the command-line tool: mdData mirrors the register, mdUser is what the CSV file is read
// from or written to, and a single-record table is exchanged as one row per field (number,
// name, value), the layout in which the editor shows and exchanges such a table, so that a
// file written by either program can be read back by both.
#pragma once

#include "dbio4csv.h"
#include "memdataset.h"
#include "viotable.h"

#include <cstdint>
#include <string>

namespace kelmo {

class TCliTable {
public:
    TCliTable(std::string port, uint8_t table, TVioProgressEvent progress);

    // Structure, then the records of the range; mdUser keeps the records read from the register
    // (placeholders outside the range are left out). EKelmoError when the register has no such table.
    void load(const TRecordRange& range);
    // Structure, then a placeholder for every record (nothing read): the start of an import.
    void loadPlaceholders();

    // The header and one line per record, separator ";".
    TStringLines exportLines();
    // Applies the lines (separator detected) to mdUser. Nothing is written to the register: an
    // error in any line leaves the register untouched.
    void importLines(const TStringLines& lines);

    struct TChanges {
        int records = 0; // records with at least one field to write
        int fields = 0;  // fields to write, one 0x1E command each
    };
    // What save will write: every field whose text differs between mdUser and mdData.
    TChanges pendingChanges() const;
    // Writes the changed fields (saveTablesData, edited = mdUser, reference = mdData).
    void save();

    uint8_t table() const { return table_; }
    const std::string& tableName() const { return tableName_; }

private:
    void loadStructure();
    bool singleRecord() const { return mdData.RecordCount() == 1; }
    // mdView: one row per mdUser column of the single record (number, name, value).
    void buildRecordView();
    // Takes mdView's values back into mdUser's single record.
    void applyRecordView();

    std::string port_;
    uint8_t table_;
    TVioProgressEvent progress_;
    std::string tableName_;
    TMemDataset mdData;
    TMemDataset mdUser;
    TMemDataset mdView;
};

} // namespace kelmo
