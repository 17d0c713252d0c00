#include "clipboardblock.h"

#include "csvrow.h"

namespace kelmo {

std::string ClipboardBlock::encode(const Rows& rows)
{
    std::string text;
    for (const std::vector<std::string>& row : rows) {
        for (size_t c = 0; c < row.size(); ++c) {
            if (c > 0)
                text += '\t';
            // The quoting of the CSV files is a spreadsheet's own: the same rule with a tab.
            TCsvRow::appendValue(text, row[c], '\t');
        }
        text += "\r\n";
    }
    return text;
}

ClipboardBlock::Rows ClipboardBlock::decode(std::string_view text)
{
    Rows rows;
    if (text.empty())
        return rows;
    std::vector<std::string> row;
    std::string cell;
    size_t i = 0;
    const size_t n = text.size();
    bool cellStart = true;
    auto endRow = [&] {
        row.push_back(std::move(cell));
        cell.clear();
        rows.push_back(std::move(row));
        row.clear();
        cellStart = true;
    };
    while (i < n) {
        const char ch = text[i];
        if (cellStart && ch == '"') {
            // A quoted cell: up to the mark that is not doubled.
            size_t j = i + 1;
            std::string quoted;
            bool closed = false;
            while (j < n) {
                if (text[j] == '"') {
                    if (j + 1 < n && text[j + 1] == '"') {
                        quoted += '"';
                        j += 2;
                        continue;
                    }
                    closed = true;
                    ++j;
                    break;
                }
                quoted += text[j++];
            }
            if (closed) {
                cell = std::move(quoted);
                i = j;
                cellStart = false;
                continue;
            }
            // No closing mark: the text is taken as it is, as a spreadsheet does.
        }
        cellStart = false;
        if (ch == '\t') {
            row.push_back(std::move(cell));
            cell.clear();
            cellStart = true;
            ++i;
        } else if (ch == '\r' && i + 1 < n && text[i + 1] == '\n') {
            endRow();
            i += 2;
        } else if (ch == '\n') {
            endRow();
            ++i;
        } else {
            cell += ch;
            ++i;
        }
    }
    // The last line without its line break.
    if (!cellStart || !row.empty())
        endRow();
    return rows;
}

} // namespace kelmo
