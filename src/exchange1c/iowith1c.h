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
    explicit EioWith1C(const std::string& message) : EKelmoError(message, ErrorKind::Input) {}
};

inline constexpr const char* k1CExchangeNamespace = "http://www.1c.ru/EquipmentService/1.0.0.6";
// A catalogue is read as every XML document of the program, but for the white space between its
// elements, which is not kept as text: the conversion reads elements and attributes only, and the
// indentation of a catalogue would be as many nodes again. The reader takes and refuses the same
// documents either way, with the same place for each error.
inline constexpr unsigned kCatalogueParseOptions = kXmlParseOptions & ~pugi::parse_ws_pcdata;

// The goods table text of a catalogue, and how many names were cut to fit the goods table.
struct TGoodsCSV {
    std::string Text;
    int NamesCut = 0;
    // A warning for each good whose name, once cut, is the same as another good's: "Товар 110:
    // после укорочения название «…» совпадает с названием товара 104".
    std::vector<std::string> SameNames;
};

class TioWith1C {
public:
    // A goods name size for makeGoodsCSV that cuts no name.
    static constexpr int kNoNameLimit = 0;
    // The largest goods code of the format; a register's goods table may hold fewer records.
    static constexpr int kMaxGoodsCode = 10000;

    // The department table text: header and six rows, ";"-separated, CR LF after each line.
    static std::string makeDepartmentsCSV();
    // The goods table text of a catalogue file: header and one row per leaf record, ";"-separated,
    // CR LF after each line. A name longer than nameSize characters (the goods table's name field:
    // its column's Size() / 4) is cut to that many, so that the text fits the table as it is;
    // NamesCut counts those names. A characteristic's or a packing's name keeps its own part
    // whole where it fits and the good's name before it is cut. kNoNameLimit cuts none.
    // A code must lie in 1..maxCode (the goods table's record count when the register's table is
    // known), so that a catalogue the table cannot take is refused before any table is touched.
    // The document's root must be a catalogue: an element named Catalog or Catalogue, or one that
    // holds the Goods list; any other file (a backup of the register, a sales report) is refused.
    // Every error names the file, and a good's error the good (its code and name).
    static TGoodsCSV makeGoodsCSV(const std::string& fileName, int nameSize, int maxCode = kMaxGoodsCode);
    // The name size to give makeGoodsCSV for the goods table as loaded (its structure at least):
    // the characters of its name field, the second column of the goods text; kNoNameLimit when
    // that column is not a text.
    static int goodsNameSize(TMemDataset& goods);
    // The line that tells the operator how many names were cut, e.g. "Названий товаров укорочено
    // до 40 символов: 12"; empty when none was.
    static std::string namesCutText(const TGoodsCSV& goods, int nameSize);

    // A new sales report document: declaration, root SalesReports with FormatVersion and xmlns.
    static VioDocument newSalesReports();
    // Appends one Report built from a loaded sales log (table 13) and totals (table 12);
    // nothing when the sales log is empty.
    static void addSalesReport(const VioDocument& document, TMemDataset& sales, TMemDataset& totals);
};

} // namespace kelmo
