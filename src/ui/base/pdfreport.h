// PdfReport: a page for the service report made of what a tab shows: a caption, the lines under
// it (the register and its serial number), the date and time it was made, a table of columns
// and rows (a row may be a group's line across the page), and on every page its number
// («Страница 2 из 5»). Written with Qt's own PDF writer (Qt Gui): A4, landscape when the table
// has many columns; cells wrap rather than being cut. The file goes through the one safe writer.
#pragma once

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

class QAbstractItemModel;
class QModelIndex;

namespace kelmo {

class PdfReport {
public:
    struct Row {
        QStringList Cells;
        bool Group = false; // one line across the page (a table's name above its rows)
    };

    QString Title;
    QStringList Lines; // under the caption
    QStringList Headers;
    std::vector<Row> Rows;
    // The moment shown under the caption ("дд.мм.гггг чч:мм:сс"); the current one when empty.
    QString Made;

    // The model's columns (its header texts) and rows, as shown: a tree's parent rows become
    // group lines, each followed by its rows.
    void AddModel(const QAbstractItemModel& model);

    // The pages as PDF bytes, and written to a file (EFileError naming it on failure).
    QByteArray Render() const;
    void Write(const std::string& fileName) const;

private:
    void AddRows(const QAbstractItemModel& model, const QModelIndex& parent);
};

} // namespace kelmo
