// The "1C ККМ Offline" exchange: the 1C goods catalogue turned into the register's department
// and goods tables (as CSV text for the table import), and the register's stored shift
// reports turned into the 1C sales report document.
#pragma once

#include "dbio4csv.h"
#include "errors.h"
#include "memdataset.h"
#include "viodoc.h"

#include <string>
#include <vector>

namespace kelmo {

class EioWith1C : public EKelmoError {
public:
    explicit EioWith1C(const std::string& message) : EKelmoError(message) {}
};

inline constexpr const char* k1CExchangeNamespace = "http://www.1c.ru/EquipmentService/1.0.0.6";

class TioWith1C {
public:
    // The department table text: header and six rows, ";"-separated, CR LF after each line.
    static std::string makeDepartmentsCSV(const std::string& fileName);
    // The goods table text of a catalogue file: header and one row per leaf record.
    static std::string makeGoodsCSV(const std::string& fileName);
    // Appends the rows of a record and its sub-records. inheritedTax is -1 for none; names are
    // the names of the enclosing records.
    static void addGoodsRecord(TStringLines& lines, VioParamNode record, int inheritedTax,
                               const std::vector<std::string>& names);

    // A new sales report document: declaration, root SalesReports with FormatVersion and xmlns.
    static VioDocument newSalesReports();
    // Appends one Report built from a loaded sales log (table 13) and totals (table 12);
    // nothing when the sales log is empty.
    static void addSalesReport(const VioDocument& document, TMemDataset& sales, TMemDataset& totals);

    // Text split into lines at CR LF, LF or CR (no empty last line for a final line break).
    static TStringLines splitLines(const std::string& text);
};

} // namespace kelmo
