// The grid's view of a dataset: a thin table model over TMemDataset (visible fields as columns,
// records as rows, cells read in O(1) through CellText) that follows the dataset's change
// notifications, and the cell editors that respect each field's type and limits. The rows may be
// shown sorted by a column (SortedOrder): a row of the model is then another row of the dataset
// (DatasetRow, ViewRow); everything the model is told or tells by row number speaks of the
// dataset's rows, but its QModelIndex rows, which are the grid's.
#pragma once

#include "memdataset.h"
#include "models/sortedorder.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QString>
#include <QStyledItemDelegate>

class QLineEdit;

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace kelmo {

class DatasetModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit DatasetModel(QObject* parent = nullptr);
    ~DatasetModel() override;

    // Binds the model to a dataset (nullptr: nothing bound, the grid is empty). The dataset
    // must outlive the binding. GUI thread only.
    void SetDataset(TMemDataset* dataset);
    TMemDataset* Dataset() const { return dataset_; }
    // A read-only model accepts no edits at all.
    void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
    bool ReadOnly() const { return readOnly_; }
    // The first n columns are fixed: shown but not editable.
    void SetFixedColumns(int n) { fixedColumns_ = n; }
    int FixedColumns() const { return fixedColumns_; }

    // The rows sorted by the field of a column (-1 or None: record order). Kept while the same
    // dataset stays bound and across its changes (a reload is sorted again); an edit leaves its
    // row where it is until the next sort. Open editors' cells follow their records.
    void SortBy(int column, SortedOrder::Direction direction);
    // The column sorted by (-1: none) and its direction.
    int SortColumn() const;
    SortedOrder::Direction SortDirection() const
    {
        return sortField_ >= 0 ? sortDirection_ : SortedOrder::Direction::None;
    }
    // The next binding of the dataset last bound, with as many records, keeps the order it had
    // instead of sorting again: after a save the records stay where the operator saw them.
    void KeepOrderOnce() { keepOrder_ = true; }
    // The dataset row a model row shows, and the model row of a dataset row.
    int DatasetRow(int viewRow) const { return order_.empty() ? viewRow : order_[size_t(viewRow)]; }
    int ViewRow(int datasetRow) const { return order_.empty() ? datasetRow : inverse_[size_t(datasetRow)]; }
    // The cell of a dataset row and field, or an invalid index when the field is not shown.
    QModelIndex IndexOf(int datasetRow, int field) const;

    // The dataset field shown in a column, or nullptr.
    TField* FieldAt(int column) const;
    int FieldIndexAt(int column) const;

    // Whether a cell (row, field index) holds a value not yet saved to the register: such cells
    // are marked with kChangedBackground. Empty: none is marked.
    std::function<bool(int row, int field)> CellChanged;
    static QColor changedBackground();
    // The tooltip of a cell (row, field index): empty for none.
    std::function<QString(int row, int field)> CellTip;

    // Writes an edit whose value is not the cell's own field (the record view's rows are the
    // fields of another dataset's record); raises the field's error to refuse it. Empty: the
    // cell's field takes it.
    std::function<void(const QModelIndex& index, const std::string& text)> CellWriter;

    // The one way an edit reaches the data: the text into the cell's field (Edit, SetAsString,
    // Post, or CellWriter), whose own check decides and names the record; on an error the record
    // is cancelled and the error goes to *refusal. An unchanged text writes nothing. True when
    // taken; false with no refusal for a cell that takes no edit.
    bool WriteCell(const QModelIndex& index, const QString& text, std::exception_ptr* refusal = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // Edits go through WriteCell; a refusal's message goes out through editRejected.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

signals:
    void editRejected(const QString& message);
    // WriteCell changed a cell (dataset row, field index) from one text to another.
    void cellWritten(int row, int field, const QString& before, const QString& after);

private:
    void OnDatasetChange(TMemDataset::Change change, int row);
    void RebuildColumns();
    // order_ and inverse_ from the sort field and direction.
    void Resort();

    TMemDataset* dataset_ = nullptr;
    int listenerId_ = -1;
    std::vector<int> columns_; // field index of each visible column
    int rows_ = 0;             // row count the attached views know
    int sortField_ = -1;       // the field sorted by, -1 for record order
    SortedOrder::Direction sortDirection_ = SortedOrder::Direction::None;
    std::vector<int> order_;         // dataset row of each model row (empty: the same)
    std::vector<int> inverse_;       // model row of each dataset row
    bool keepOrder_ = false;         // KeepOrderOnce
    TMemDataset* orderOf_ = nullptr; // the dataset keptOrder_ is of
    std::vector<int> keptOrder_;     // order_ when that dataset was unbound
    // The grid's texts, converted once per cell (by dataset row, one slot per visible column); a
    // cell is converted again after the dataset reports its row changed.
    mutable std::vector<QString> texts_;
    mutable std::vector<bool> converted_;
    void ForgetTexts(int row = -1);
    bool readOnly_ = false;
    int fixedColumns_ = 0;
};

// Cell editors: a line editor per cell; a string field takes at most Size / 4 characters (its
// device character count). A text is handed to the model (DatasetModel::WriteCell) as Enter or
// Tab leaves the editor: the field's own check decides, once, and a value it refuses keeps the
// editor open.
class FieldDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // The field that governs a cell (by default the model's field of the column).
    using FieldResolver = std::function<const TField*(const QModelIndex& index)>;

    explicit FieldDelegate(QObject* parent = nullptr);
    void SetFieldResolver(FieldResolver resolver) { resolver_ = std::move(resolver); }
    const TField* FieldOf(const QModelIndex& index) const;

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Hands the text of an editor still open to the model and closes it (before a job starts,
    // the data is written to a file or the edits are asked about, so that the operator's last
    // typing is not lost). A text the field refuses is not handed over: the operator is warned,
    // the editor stays open on the cell and the result is false. True otherwise (also when no
    // editor is open).
    bool CommitOpenEditor();

protected:
    // Enter and Tab hand the text over only when the field takes it; a refused value is shown
    // as a warning and the editor stays open on the cell.
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    // Hands the editor's text to the model of its cell; a refused text is shown as a warning and
    // the editor keeps the focus with its text selected. False when refused. A text taken is
    // shown as the field holds it, so that the editor's own commit that follows writes nothing.
    bool AcceptsEditorText(QLineEdit* editor) const;

    FieldResolver resolver_;
    mutable QPointer<QWidget> openEditor_;    // the last editor created, while it lives
    mutable QPersistentModelIndex openIndex_; // the cell it edits
};

} // namespace kelmo
