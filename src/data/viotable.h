// Register tables as datasets: the table list, a table's structure as a dataset definition,
// loading records (all or by range, placeholders for the rest) and writing changed fields back.
//
// Every operation is class-level and takes the port name first; each device command goes
// through TVioPasIO::execute on that (already open) port with the link's default time-outs.
#pragma once

#include "memdataset.h"
#include "viodoc.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelmo {

// Where a long device operation stands: the numbers for whoever counts (a view that shows a
// range's share of a load), the text for whoever shows it. Nobody reads the numbers back out of
// the text.
struct TVioProgress {
    enum class Operation {
        Other, // a step that is not counted ("Загрузка информации о таблице", a dump's start)
        Structure, // a table's fields described (0x2E), done of total fields
        Load,      // a table's records read (0x1F), done of total records; fields of a one-record table
        Save,      // a table's records written (0x1E), done of total records; fields of a one-record table
        Dump,      // a memory dump's chunks read, done of total
    };
    Operation operation = Operation::Other;
    int table = 0;       // the table's number; 0 for a dump and for an uncounted step
    long long done = 0;  // steps begun, 0 announcing the loop
    long long total = 0; // steps in all; 0 for an uncounted step
    std::string text;    // "Загрузка данных таблицы 35 / 10000", as the operator sees it

    // A receiver that only shows the step takes it as its text.
    operator const std::string&() const { return text; }
};

// Called before each step of a long device operation. It may throw to abort the operation; the
// error reaches the operation's caller unchanged. May be empty.
using TVioProgressEvent = std::function<void(const TVioProgress& step)>;

// The response element of one command together with the document that holds it.
// Empty (false) when there is no response, e.g. for a table the register does not have.
struct TVioResponse {
    VioDocument Document;
    VioParamNode Node;
    explicit operator bool() const { return bool(Node); }
    std::string value(const char* name) const { return readValue(Node, name); }
    // The value as an integer, or def when it is absent or not a number.
    int64_t intValue(const char* name, int64_t def) const;
};

// A record range (first, last), both inclusive. (0, 2147483647) is every record, (0, 0) none.
struct TRecordRange {
    int32_t First = 0;
    int32_t Last = 2147483647;
    bool contains(int32_t n) const { return First <= n && n <= Last; }
};
inline constexpr TRecordRange kAllRecords{0, 2147483647};
inline constexpr TRecordRange kNoRecords{0, 0};

// Cells that a save writes even when the edited text equals the reference's: values a file set
// into records that were never read from the register (placeholders), where an empty value would
// otherwise look unchanged. Keyed by the register's record number and the column index (the
// same in the edited and the reference dataset); a record's cells are dropped once it is saved.
class ForcedWrites {
public:
    void add(int32_t record, int column);
    bool contains(int32_t record, int column) const;
    void dropRecord(int32_t record) { cells_.erase(record); }
    void clear() { cells_.clear(); }
    bool empty() const { return cells_.empty(); }

private:
    std::unordered_map<int32_t, std::vector<bool>> cells_;
};

// Status of 0x2D for a table number past the last table.
inline constexpr uint8_t kNoSuchTable = 0x5D;

class TVioTable {
public:
    // Fills list with the table names (entry i is table i + 1), stopping at the first table the
    // register rejects with 0x5D or at 255. Returns the count.
    static int getTablesList(const std::string& port, std::vector<std::string>& list);
    // The response of 0x2D for the table, or an empty response when the register answers 0x5D.
    static TVioResponse getTablesInfo(const std::string& port, uint8_t table);
    static TVioResponse getFieldsInfo(const std::string& port, uint8_t table, uint8_t field);

    // Closes the dataset and defines its columns from the register's description of the table.
    // Returns the table-info response (empty when the table does not exist).
    static TVioResponse loadTablesStructure(const std::string& port, uint8_t table, const TVioProgressEvent& progress,
                                            TMemDataset& dataset);
    // "tbl%.2dfld%.4d"
    static std::string makeFieldsName(int table, int field);
    static std::string recordIdFieldName(int table); // "tbl%.2dRecordID"
    static std::string dbStatusFieldName(int table); // "tbl%.2ddbStatus"

    // Formats the text (%d, %.2d...) and calls the event with the step; with two numbers they are
    // the step's done and total. False when the event is empty.
    static bool doProgress(const TVioProgressEvent& progress, TVioProgress::Operation operation, int table,
                           const char* format, std::initializer_list<long long> args = {});

    // Opens the dataset and fills it: records inside the range are read, the others become
    // placeholders (or stay as they are). Returns the dataset's record count.
    static int loadTablesData(const std::string& port, uint8_t table, const TVioProgressEvent& progress,
                              const TRecordRange& range, TMemDataset& dataset);
    // The number a file's empty value of a number field is written as: the register's cleared
    // number, 0. EConvertError naming the field when its limits do not take 0 (the file holds no 0
    // to find). A save refuses a number left empty in the dataset it writes (one emptied by hand):
    // a file's empty number is made this one as its line is taken.
    static int32_t clearedNumber(const TField& field);
    // Writes every field of `edited` that differs from `reference` (and every cell of `forced`)
    // and updates the reference record by record: after an error the records saved whole are
    // in the reference, the one being saved is not, so a later save sends what is left.
    // The calling thread's write observer (writeobserver.h) is told each record's fields before
    // they are sent and how each ended; tableName and recordRead (whether the reference's values
    // of a record were read; by default its dbStatus column) are for what it is told.
    static void saveTablesData(const std::string& port, uint8_t table, const TVioProgressEvent& progress,
                               TMemDataset& edited, TMemDataset& reference, ForcedWrites* forced = nullptr,
                               const std::string& tableName = {},
                               const std::function<bool(int32_t)>& recordRead = nullptr);

    // secret: the field holds a password; the trace hides its value.
    static TVioResponse readFieldsValue(const std::string& port, uint8_t table, int32_t record, uint8_t field,
                                        bool secret = false);
    static TVioResponse writeFieldsValue(const std::string& port, uint8_t table, int32_t record, uint8_t field,
                                         const std::string& valueName, const std::string& value, int dataSize,
                                         bool secret = false);
};

} // namespace kelmo
