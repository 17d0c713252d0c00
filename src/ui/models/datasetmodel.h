// The grid's view of a dataset: a thin table model over TMemDataset (visible fields as columns,
// records as rows, cells read in O(1) through CellText) that follows the dataset's change
// notifications, and the cell editors that respect each field's type and limits.
#pragma once

#include "memdataset.h"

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

    // The dataset field shown in a column, or nullptr.
    TField* FieldAt(int column) const;
    int FieldIndexAt(int column) const;

    // Whether a cell (row, field index) holds a value not yet saved to the register: such cells
    // are marked with kChangedBackground. Empty: none is marked.
    std::function<bool(int row, int field)> CellChanged;
    static QColor changedBackground();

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

private:
    void OnDatasetChange(TMemDataset::Change change, int row);
    void RebuildColumns();

    TMemDataset* dataset_ = nullptr;
    int listenerId_ = -1;
    std::vector<int> columns_; // field index of each visible column
    int rows_ = 0;             // row count the attached views know
    // The grid's texts, converted once per cell (row-major, one slot per visible column); a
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
