// TableSession: one register table as the table editor and the command-line tool hold it, and
// the one place that loads it, imports into it, compares it with the register and saves it.
//
// The three datasets:
//   mdData  mirror of the register: every record 1..RecordsCount in record-number order, read
//           (dbStatus 1) or a placeholder that carries only its number (dbStatus 0);
//   mdUser  what the operator sees and edits: the records read from the register and the
//           records a file set, in record-number order, never a wall of blank placeholders;
//   mdView  for a table of a single record: one row per field of mdUser's record (number, name,
//           value); a change posted here goes straight into mdUser's record.
// A save writes every field whose text differs between mdUser and mdData, and every value a
// file set into a record that was never read (an empty text is written empty, an empty number
// as 0), and updates mdData record by record: after a failure or an abort what was not written
// is still pending, and saving again finishes the job.
//
// Threads: a session is used by one thread at a time (the GUI thread, or a worker while the grid
// is unbound from the datasets). Its own rebuilds of mdUser do not call mdUser.AfterPost;
// mdView.AfterPost belongs to the session.
#pragma once

#include "dbio4csv.h"
#include "memdataset.h"
#include "viotable.h"
#include "writeobserver.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kelmo {

// The record a save stopped inside (TableSession::SaveStop::partial). A struct of its own, not
// nested: a nested struct with member initialisers cannot be made inside std::optional while its
// enclosing class is still being defined, which clang refuses.
struct SaveStopPartial {
    int32_t record = 0;
    std::vector<int32_t> written; // its fields written, ascending
    int stoppedField = 0;         // the field whose command failed (0: the save was stopped between two)
    WriteState stoppedState = WriteState::NotSent; // Failed or Uncertain
};

class TableSession {
public:
    // Tables of more records than this are not read on opening: the operator loads ranges.
    static constexpr int kRangeLoadThreshold = 250;
    // Where record n sits (0-based) in a dataset filled in record-number order: the mirror, a
    // copy of it, mdUser after a whole load. The one place that knows it is row n - 1.
    static int rowOf(int32_t record) { return record - 1; }

    TableSession() = default;
    TableSession(std::string port, uint8_t table);
    TableSession(const TableSession&) = delete;
    TableSession& operator=(const TableSession&) = delete;

    // The port and the table; changing the table drops what is loaded.
    void setPort(std::string port) { port_ = std::move(port); }
    void setTable(uint8_t table);
    const std::string& port() const { return port_; }
    uint8_t table() const { return table_; }

    // ---- Loading ----
    // A fresh start: the structure, then every record, or for a table of more than 250 records
    // none (placeholders only; rangeNeeded() tells). EKelmoError "Таблица N отсутствует в
    // устройстве" when the register has no such table.
    void open(const TVioProgressEvent& progress = nullptr);
    // The records of the range are read (the structure first when none is loaded yet); records
    // read before stay, and the operator's values of records outside the range stay too. After
    // an error mdUser shows what it showed before.
    void load(const TRecordRange& range, const TVioProgressEvent& progress = nullptr);
    // As load, for a table the register may not have: false, with nothing loaded, when the
    // register answers that it has no such table (one 0x2D, the same the load sends first).
    bool loadIfPresent(const TRecordRange& range, const TVioProgressEvent& progress = nullptr);
    // The structure alone (0x2D, 0x2E per field), without records; a load afterwards reads the
    // records. False, with nothing loaded, when the register has no such table.
    bool loadStructureIfPresent(const TVioProgressEvent& progress = nullptr);
    // Drops everything loaded.
    void reset();

    bool loaded() const { return bool(info_); }
    // The table's description (0x2D) of the last structure load; empty before.
    const TVioResponse& tableInfo() const { return info_; }
    const std::string& tableName() const { return tableName_; }
    int recordsCount() const;
    bool rangeNeeded() const { return recordsCount() > kRangeLoadThreshold; }
    // A table of one record, shown and exchanged one row per field (mdView).
    bool singleRecord() const;
    // What the grid shows and CSV files exchange: mdView for a single-record table, else mdUser.
    TMemDataset& gridDataset() { return singleRecord() ? mdView : mdUser; }
    // Whether the register's values of record n were read (not a placeholder).
    bool recordRead(int32_t n) const;

    // ---- Import and export ----
    // Applies CSV lines (separator detected) on top of what mdUser holds: records read stay
    // with their values, records the file names are added to mdUser. Either every line is taken
    // or, on an error, nothing (mdUser stays as it was). Needs a loaded structure (load
    // kNoRecords for an import without reading). Returns the number of records the file set.
    int importLines(const TStringLines& lines);
    // The same from a file (loadLinesFromFile).
    int importFile(const std::string& fileName);
    // What the last importLines took but the operator should look at, one text each, naming the
    // lines: values in the short form a spreadsheet gives long numbers («4,60311E+12», each quoted),
    // and empty numbers, which are written as 0. Empty when there is nothing.
    const std::vector<std::string>& importNotes() const { return importNotes_; }
    // Whether the lines' header holds this table's own captions (TDBIO4CSV::headerMismatch for
    // the dataset an import fills): empty when it does, else what is wrong. The import itself
    // matches columns by position whatever the header says.
    std::string headerMismatch(const TStringLines& lines);
    // The header and one line per record of gridDataset(), separator ";".
    TStringLines exportLines();

    // ---- Changes ----
    struct Changes {
        int records = 0; // records with at least one field to write
        int fields = 0;  // fields to write, one 0x1E command each
        bool empty() const { return fields == 0; }
        // "Таблица 04: изменено записей: 2, записано полей: 3": what a save of the table wrote,
        // as the tool's import and restore and the program's restore report it.
        std::string text(int table) const;
    };
    // What a save that stopped (an error or an abort) wrote of what it had to write, and the
    // records it left pending; saving again writes those. Its fields are counted as the register
    // book is told them: a field whose command got no answer is neither written nor not written.
    struct SaveStop {
        int recordsWritten = 0; // records written whole
        int recordsTotal = 0;
        int fieldsWritten = 0; // fields the register acknowledged
        int fieldsTotal = 0;
        // The records still pending, ascending, but the one the save stopped inside.
        std::vector<int32_t> unwritten;
        // The record the save stopped inside, when some of its fields were written or the field
        // on the line got no answer (it stays pending too).
        using Partial = SaveStopPartial;
        std::optional<Partial> partial;
        // "Записано 37 из 200 записей (полей: 150 из 800); запись 38 записана частично (поля 1–2
        // записаны, поле 3 — неизвестно); не записаны записи 39–200": what the window and the tool
        // say of a save that stopped.
        std::string text() const;
    };
    // What save would write now.
    Changes pendingChanges() const;
    // Whether save would write field `field` of mdUser's row `row` (an edit, or a value a file set).
    bool fieldPending(int row, int field) const;
    bool modified() const { return !pendingChanges().empty(); }
    // The value the register held, as last read, of field `field` of mdUser's row `row`; none
    // when the record was never read (a placeholder a file set) or there is no such cell.
    std::optional<std::string> registerText(int row, int field) const;
    // Writes the pending fields (saveTablesData, mdUser against mdData) with progress; the
    // progress event may throw to abort. mdUser keeps its current record.
    void save(const TVioProgressEvent& progress = nullptr);
    // «Записать поле»: only field `field` of mdUser's row `row`, when it is pending, written as a
    // save writes it (the register book told); the other edits stay pending.
    void saveField(int row, int field, const TVioProgressEvent& progress = nullptr);
    // «Прочитать поле»: field `field` of the row's record read from the register (0x1F) into the
    // mirror and into mdUser's row: the operator's value of that cell is replaced by the register's.
    void readField(int row, int field);
    // After a save that stopped: what it wrote and what it left. Empty before any save and after
    // one that wrote everything.
    const std::optional<SaveStop>& lastStop() const { return lastStop_; }
    // mdUser back to the register's values as last read; what files set is forgotten.
    void discardChanges();
    // The operator's value of field `field` (from 0) of a single-record table's record, typed into
    // its row of mdView: the field takes it by its own rules (EConvertError naming the record for
    // one it refuses, nothing changed), and the row shows what it holds.
    void setRecordValue(int field, const std::string& text);

    // ---- The datasets (see above) ----
    TMemDataset mdData;
    TMemDataset mdUser;
    TMemDataset mdView;

private:
    void requireLoaded() const;
    void loadStructure(const TVioProgressEvent& progress);
    // The structure, or false when the register has no such table.
    bool tryLoadStructure(const TVioProgressEvent& progress);
    // mdUser from mdData: the records shown (read, or set by a file); with keepValues the values
    // of records shown before are kept unless `renewed` re-read them.
    void rebuildEdited(const TRecordRange* renewed, bool keepValues);
    // mdView from mdUser's single record.
    void buildRecordView();
    int importRows(const TStringLines& lines);
    int importRecords(const TStringLines& lines);
    int32_t recordIdAt(const TMemDataset& ds, int row) const;
    // The records save would write now, ascending, with their number of fields to write.
    std::vector<std::pair<int32_t, int>> pendingRecords() const;
    // The position (0-based) of record n in mdData, -1 when it is not there.
    int mirrorRow(int32_t n) const;

    std::string port_;
    uint8_t table_ = 0;
    TVioResponse info_;
    std::string tableName_;
    int idColumn_ = -1;                       // the RecordID column (absent in a single-record table)
    int statusColumn_ = -1;                   // the dbStatus column
    bool singleRead_ = false;                 // a single-record table's record was read
    std::unordered_set<int32_t> fileRecords_; // placeholders a file set: shown in mdUser
    ForcedWrites forced_;                     // values a file set into placeholders
    std::optional<SaveStop> lastStop_;        // what the last save left, when it stopped
    std::vector<std::string> importNotes_;    // of the last import
};

// Record numbers as runs: "5, 7, 119–300"; after `runs` runs, "… и ещё N".
std::string recordRunsText(const std::vector<int32_t>& records, size_t runs = 8);

} // namespace kelmo
