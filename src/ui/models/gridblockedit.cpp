/*
 * Turns blocks of grid cells into clipboard text and clipboard text or a clearing request into
 * lists of cell edits. Positions arrive as grid rows and columns and are translated to dataset
 * rows and field indexes before the undo stack is given the whole list in one call. Nothing is
 * written here directly, and a refusal comes back as a message for the operator.
 */
#include "models/gridblockedit.h"

#include "clipboardblock.h"
#include "models/datasetmodel.h"
#include "models/gridundostack.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace kelmo {

namespace {

// The starting values lose to any real range in min and max, so a selection without ranges leaves
// Bottom at -1, which is what empty() tests.
struct Rect {
    int Top = INT_MAX;
    int Left = INT_MAX;
    int Bottom = -1;
    int Right = -1;
    bool empty() const { return Bottom < 0; }
};

// Ranges at rows 2 to 3, column 1, and row 6, column 4, give rows 2 to 6 and columns 1 to 4.
Rect boundsOf(const QItemSelection& selection)
{
    Rect r;
    for (const QItemSelectionRange& range : selection) {
        r.Top = std::min(r.Top, range.top());
        r.Left = std::min(r.Left, range.left());
        r.Bottom = std::max(r.Bottom, range.bottom());
        r.Right = std::max(r.Right, range.right());
    }
    return r;
}

// The model must have a dataset bound; both callers check that first.
QString refusalText(const DatasetModel& model, const GridUndoStack::Refusal& refusal,
                    const GridBlockEdit::RecordOf& recordOf, const QString& what)
{
    const TField* field = refusal.Field >= 0 && refusal.Field < model.Dataset()->FieldCount()
                              ? &model.Dataset()->Field(refusal.Field)
                              : nullptr;
    const int record = recordOf ? recordOf(refusal.Row) : refusal.Row + 1;
    // Text and Why go in by one arg call, so a percent sign followed by a digit in the typed value
    // is not taken for a placeholder.
    return QStringLiteral("%1: запись %2, поле «%3», значение «%4»: %5")
        .arg(what)
        .arg(record)
        .arg(field ? QString::fromStdString(field->DisplayName()) : QString())
        .arg(refusal.Text, refusal.Why);
}

} // namespace

// Unselected cells inside the rectangle are copied too, which keeps the columns aligned. Rows come
// in the order the grid shows.
QString GridBlockEdit::copyText(const DatasetModel& model, const QItemSelection& selection)
{
    const Rect r = boundsOf(selection);
    if (r.empty())
        return QString();
    ClipboardBlock::Rows rows;
    for (int row = r.Top; row <= r.Bottom; ++row) {
        std::vector<std::string> cells;
        for (int column = r.Left; column <= r.Right; ++column)
            cells.push_back(model.data(model.index(row, column), Qt::DisplayRole).toString().toStdString());
        rows.push_back(std::move(cells));
    }
    return QString::fromStdString(ClipboardBlock::encode(rows));
}

QString GridBlockEdit::paste(DatasetModel& model, GridUndoStack& undo, const QModelIndex& at, const QString& text,
                             const RecordOf& recordOf)
{
    if (!model.Dataset() || !at.isValid())
        return QStringLiteral("Вставка: выберите ячейку, с которой вставить");
    const ClipboardBlock::Rows rows = ClipboardBlock::decode(text.toStdString());
    if (rows.empty())
        return QStringLiteral("Вставка: в буфере обмена нет ячеек");
    // Rows of the block may differ in length; the widest decides whether it fits, and cells a
    // short row lacks are left as they are.
    size_t width = 0;
    for (const auto& row : rows)
        width = std::max(width, row.size());
    // In a table of 10 rows with the current cell in row 7, there is room for 3: rows 7, 8 and 9.
    const int roomRows = model.rowCount() - at.row();
    const int roomColumns = model.columnCount() - at.column();
    if (int(rows.size()) > roomRows || int(width) > roomColumns) {
        return QStringLiteral("Вставка отменена: блок (строк: %1, столбцов: %2) выходит за %3 таблицы "
                              "(от текущей ячейки записей: %4, полей: %5); ничего не вставлено")
            .arg(rows.size())
            .arg(width)
            .arg(int(rows.size()) > roomRows ? QStringLiteral("последнюю запись") : QStringLiteral("последнее поле"))
            .arg(roomRows)
            .arg(roomColumns);
    }
    std::vector<GridUndoStack::CellEdit> edits;
    for (size_t i = 0; i < rows.size(); ++i)
        for (size_t j = 0; j < rows[i].size(); ++j) {
            // Neighbouring rows of a sorted grid may lie far apart in the dataset, so each row is
            // translated separately.
            const int row = model.DatasetRow(at.row() + int(i));
            const int field = model.FieldIndexAt(at.column() + int(j));
            edits.push_back({row, field, QString::fromStdString(rows[i][j])});
        }
    if (const auto refusal = undo.Apply(edits))
        return refusalText(model, *refusal, recordOf, QStringLiteral("Вставка отменена, ничего не вставлено"));
    return QString();
}

QString GridBlockEdit::clear(DatasetModel& model, GridUndoStack& undo, const QItemSelection& selection,
                             const RecordOf& recordOf)
{
    if (!model.Dataset())
        return QString();
    std::vector<GridUndoStack::CellEdit> edits;
    // Unlike copying, this takes only the cells really selected, not their bounding rectangle.
    for (const QModelIndex& index : selection.indexes()) {
        if (!(model.flags(index) & Qt::ItemIsEditable))
            continue; // the record number stays
        // A text is emptied, a number becomes 0: what the register is sent for an empty number.
        const TField* field = model.FieldAt(index.column());
        const bool number = field && field->DataType() == TFieldType::Integer;
        edits.push_back({model.DatasetRow(index.row()), model.FieldIndexAt(index.column()),
                         number ? QStringLiteral("0") : QString()});
    }
    // The selection lists cells in its own order; sorting brings the edits of one record together:
    // (3,1), (1,4), (1,2) become (1,2), (1,4), (3,1).
    std::sort(edits.begin(), edits.end(),
              [](const auto& a, const auto& b) { return a.Row != b.Row ? a.Row < b.Row : a.Field < b.Field; });
    if (const auto refusal = undo.Apply(edits))
        return refusalText(model, *refusal, recordOf, QStringLiteral("Очистка отменена, ничего не очищено"));
    return QString();
}

} // namespace kelmo
