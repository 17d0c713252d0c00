// ClipboardBlock: a block of cells as spreadsheets put it on the clipboard and take it from
// there: one line per row, the cells of a row separated by tabs; a cell that holds a tab, a line
// break or a quotation mark is quoted, its quotation marks doubled. Lines end with CR LF when
// written; a block read may end its lines with LF or CR LF, and its last line break is not a row.
// Pure text: the grid's copy and paste and the tool can share it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelmo {

class ClipboardBlock {
public:
    using Rows = std::vector<std::vector<std::string>>;

    // The rows as a spreadsheet takes them (every line ended by CR LF).
    static std::string encode(const Rows& rows);
    // The rows of a block copied from a spreadsheet (or encoded above). A quoted cell runs to its
    // closing mark and may hold tabs and line breaks; a quotation mark inside a bare cell is its
    // own character. Rows may differ in length (a spreadsheet leaves none out, other programs
    // may). An empty text is no rows.
    static Rows decode(std::string_view text);
};

} // namespace kelmo
