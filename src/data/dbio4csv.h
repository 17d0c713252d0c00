// CSV exchange of table datasets: export to lines and files, import from them, the goods-list
// template. Files are written as UTF-8 with a byte-order mark and CR LF line ends.
#pragma once

#include "csvrow.h"
#include "errors.h"
#include "memdataset.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmo {

class EDBIO4CSV : public EKelmoError {
public:
    explicit EDBIO4CSV(const std::string& message) : EKelmoError(message, ErrorKind::Input) {}
};

using TStringLines = std::vector<std::string>;

class TDBIO4CSV {
public:
    static constexpr char kNoSeparator = '\0'; // "detect the separator"

    // Appends the header line and one line per record (visible fields only).
    static void exportToLines(TStringLines& lines, TMemDataset& dataset, char separator);
    // Updates existing records of the dataset from lines 2.. (line 1 is the header), all or
    // nothing: a file that cannot be taken whole (a record that is not there, a value its field
    // refuses, a quoted value that does not close or that joins lines into a record of another
    // number of values than the header's, a line with a value that is not empty past the
    // header's last column) raises an error whose message begins with the line,
    // "строка N: ", and leaves the dataset as it was.
    static void importFromLines(const TStringLines& lines, TMemDataset& dataset, char separator);
    // The same, with a check of each line's values of its own: called with the dataset's cursor on
    // the line's record before the values are taken, and the line's number (from 1); what it
    // raises refuses the file, at that line.
    using LineCheck =
        std::function<void(TMemDataset& dataset, const std::vector<std::string_view>& values, size_t line)>;
    static void importFromLines(const TStringLines& lines, TMemDataset& dataset, char separator,
                                const LineCheck& check);
    // Writes the lines (UTF-8 with byte-order mark, CR LF after every line), replacing the file
    // only once the new content is complete. A file whose header (line 1) names a password field
    // (the cashiers' table) is created readable by its owner alone (0600 on POSIX).
    static void saveLinesToFile(const TStringLines& lines, const std::string& fileName);
    // Whether a value is a number in the short form a spreadsheet writes a long one in
    // ("4,60311E+12", "4.6E+12"): its last digits are lost.
    static bool isSpreadsheetNumber(std::string_view value);
    // Whether a register's field name names a password ("Пароль", "Пароль администратора").
    static bool isPasswordFieldName(std::string_view name);
    // Replaces lines with the file's lines converted to UTF-8.
    static void loadLinesFromFile(TStringLines& lines, const std::string& fileName);
    static std::vector<TField*> getVisibleFields(TMemDataset& dataset);
    // Whether the header (line 1) holds the dataset's own captions, those exportToLines writes:
    // each of the first values, one per visible field, the caption of the field at its place
    // (compared without the spaces around them, ignoring letter case). Empty when it does; what is
    // wrong with the first that is not otherwise: "«Разрешить сдачу» — нет такого поля", "«Цена»
    // — столбец 2, а в таблице это поле 3". A header of fewer values is left to the import's own
    // message.
    static std::string headerMismatch(const TStringLines& lines, TMemDataset& dataset);
    // ",", ";" or TAB, the last candidate whose split of line 1 gives at least as many values as
    // there are visible fields; kNoSeparator when none fits.
    static char detectDelimiter(TMemDataset& dataset, const TStringLines& lines);
    // Text split into lines at CR LF, LF or CR (a line break at the very end ends the last line,
    // not a new one).
    static TStringLines splitLines(std::string_view text);
    // A row parsed from text with the strict splitting rules; empty text gives an empty row.
    static TCsvRow newRowList(std::string_view text, char separator);

    // The goods-list template: header and three example rows.
    static TStringLines goodsTemplateLines(char separator);
};

} // namespace kelmo
