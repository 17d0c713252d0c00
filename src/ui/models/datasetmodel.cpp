/*
 * Presents one bound dataset to Qt views as a flat table and carries cell edits back into it. The
 * dataset's notifications come in through a listener and leave as a repaint of one row, an
 * appended row or a full reset. Grid rows and dataset rows are translated by two mutually inverse
 * vectors, while cell texts are cached by dataset row, so a sort leaves the cache valid. A view's
 * commit and the delegate's own key handling end in the same write routine, which compares texts
 * first, so committing a value a second time writes nothing.
 */
#include "models/datasetmodel.h"

#include "dialogs/dialogservice.h"

#include <QKeyEvent>
#include <QLineEdit>

#include <algorithm>
#include <utility>

namespace kelmo {

DatasetModel::DatasetModel(QObject* parent) : QAbstractTableModel(parent)
{}

// The listener's lambda captures this, so it must be gone before the model is.
DatasetModel::~DatasetModel()
{
    if (dataset_ && listenerId_ >= 0)
        dataset_->RemoveListener(listenerId_);
}

void DatasetModel::SetDataset(TMemDataset* dataset)
{
    if (dataset == dataset_)
        return;
    beginResetModel();
    // Unbinding is the moment the order is put aside; Resort takes it back only if the same
    // dataset is bound again with keepOrder_ set.
    if (dataset_ && !dataset) {
        orderOf_ = dataset_;
        keptOrder_ = order_;
    }
    // Another dataset: its fields are other ones.
    if (dataset && dataset_ && dataset != dataset_) {
        sortField_ = -1;
        sortDirection_ = SortedOrder::Direction::None;
    }
    if (dataset_ && listenerId_ >= 0)
        dataset_->RemoveListener(listenerId_);
    listenerId_ = -1;
    dataset_ = dataset;
    if (dataset_)
        listenerId_ =
            dataset_->AddListener([this](TMemDataset::Change change, int row) { OnDatasetChange(change, row); });
    // The columns, row count and order are rebuilt between begin and end of the reset, so views
    // never read a mix of the old and the new dataset.
    RebuildColumns();
    endResetModel();
}

// Slots are laid out row by row: with 4 visible columns, row 2 owns slots 8 to 11. A negative row
// drops the whole cache.
void DatasetModel::ForgetTexts(int row)
{
    if (row < 0) {
        texts_.clear();
        converted_.clear();
        return;
    }
    const size_t first = size_t(row) * columns_.size();
    // The cache may be shorter than the table, as data() grows it only when a text is asked for;
    // hence the second bound.
    for (size_t i = first; i < first + columns_.size() && i < converted_.size(); ++i) {
        converted_[i] = false;
        texts_[i] = QString();
    }
}

// The cache goes first because its slot numbers depend on the column count. A dataset that is not
// active still gives its columns, but no rows. Callers wrap this in a model reset.
void DatasetModel::RebuildColumns()
{
    ForgetTexts();
    columns_.clear();
    rows_ = 0;
    if (!dataset_)
        return;
    for (int f = 0; f < dataset_->FieldCount(); ++f)
        if (dataset_->Field(f).Visible)
            columns_.push_back(f);
    rows_ = dataset_->Active() ? dataset_->RecordCount() : 0;
    Resort();
}

void DatasetModel::Resort()
{
    order_.clear();
    inverse_.clear();
    // The request is used up here even if the early return below is taken or the kept order turns
    // out not to fit.
    const bool keep = std::exchange(keepOrder_, false);
    if (!dataset_ || sortField_ < 0 || sortField_ >= dataset_->FieldCount() || rows_ == 0)
        return;
    if (keep && orderOf_ == dataset_ && int(keptOrder_.size()) == rows_)
        order_ = keptOrder_;
    else
        order_ = SortedOrder::rows(*dataset_, sortField_, sortDirection_);
    // An order that doesn't cover each row would index past its end later, so the grid falls back
    // to record order, which two empty vectors stand for.
    if (int(order_.size()) != rows_) {
        order_.clear();
        return;
    }
    inverse_.resize(order_.size());
    // Example: order_ {2, 0, 1} gives inverse_ {1, 2, 0}: dataset row 2 is shown first, so
    // inverse_[2] is 0.
    for (size_t v = 0; v < order_.size(); ++v)
        inverse_[size_t(order_[v])] = int(v);
}

// The sort is remembered by field, not by column, so the column is looked up each time; a sort
// field that is not visible also gives -1.
int DatasetModel::SortColumn() const
{
    if (sortField_ < 0)
        return -1;
    const auto it = std::find(columns_.begin(), columns_.end(), sortField_);
    return it == columns_.end() ? -1 : int(it - columns_.begin());
}

// A column out of range counts as no sorting, the same as direction None. This changes the layout
// rather than resetting the model, so selection and open editors survive.
void DatasetModel::SortBy(int column, SortedOrder::Direction direction)
{
    const int field = direction == SortedOrder::Direction::None ? -1 : FieldIndexAt(column);
    if (field == sortField_ && (field < 0 || direction == sortDirection_))
        return;
    // Must come before the persistent indexes are listed: selection models may add their own in
    // answer to this signal.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // The cells the views hold on to (the current cell, an open editor) follow their records.
    const QModelIndexList held = persistentIndexList();
    std::vector<int> heldRows;
    heldRows.reserve(size_t(held.size()));
    // Grid rows become dataset rows while the old order is still in force; after Resort the same
    // numbers would mean other records.
    for (const QModelIndex& i : held)
        heldRows.push_back(i.row() < rows_ ? DatasetRow(i.row()) : -1);
    sortField_ = field;
    sortDirection_ = field < 0 ? SortedOrder::Direction::None : direction;
    Resort();
    QModelIndexList moved;
    moved.reserve(held.size());
    // The way back uses the new order. A cell of dataset row 2 shown at grid row 5 moves to
    // wherever inverse_[2] now points.
    for (qsizetype k = 0; k < held.size(); ++k)
        moved.push_back(heldRows[size_t(k)] >= 0 ? index(ViewRow(heldRows[size_t(k)]), held[k].column())
                                                 : QModelIndex());
    changePersistentIndexList(held, moved);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

QModelIndex DatasetModel::IndexOf(int datasetRow, int field) const
{
    if (datasetRow < 0 || datasetRow >= rows_)
        return {};
    const auto it = std::find(columns_.begin(), columns_.end(), field);
    if (it == columns_.end())
        return {};
    return index(ViewRow(datasetRow), int(it - columns_.begin()));
}

// The dataset tells of each change after it happened; the model keeps its own row count so
// that the attached views always see a count that matches what they were told.
void DatasetModel::OnDatasetChange(TMemDataset::Change change, int row)
{
    switch (change) {
    case TMemDataset::Change::RowChanged:
        // The cached text must go before dataChanged, since views answer the signal by reading the
        // cell again.
        ForgetTexts(row);
        if (row >= 0 && row < rows_ && !columns_.empty())
            emit dataChanged(index(ViewRow(row), 0), index(ViewRow(row), int(columns_.size()) - 1));
        return;
    case TMemDataset::Change::RowInserted:
        // Only a record added at the end of an unsorted grid leaves the other rows in place. With
        // an order in use, or an insertion in the middle, the model is reset and sorted again.
        if (row == rows_ && order_.empty()) {
            beginInsertRows(QModelIndex(), row, row);
            // The count may rise only between begin and end, as Qt requires rowCount to agree with
            // the announced insertion.
            ++rows_;
            endInsertRows();
            return;
        }
        break;
    case TMemDataset::Change::Cursor: return;
    case TMemDataset::Change::RowRemoved:
    case TMemDataset::Change::Reset: break;
    }
    beginResetModel();
    RebuildColumns();
    endResetModel();
}

TField* DatasetModel::FieldAt(int column) const
{
    int f = FieldIndexAt(column);
    return f >= 0 ? &dataset_->Field(f) : nullptr;
}

int DatasetModel::FieldIndexAt(int column) const
{
    if (!dataset_ || column < 0 || column >= int(columns_.size()))
        return -1;
    return columns_[size_t(column)];
}

// A table has no child rows, so a valid parent has none.
int DatasetModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : rows_;
}

int DatasetModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(columns_.size());
}

QColor DatasetModel::changedBackground()
{
    // A pale yellow that keeps the text readable in light and dark colour schemes alike.
    return QColor(255, 236, 150);
}

QVariant DatasetModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rows_)
        return {};
    const int f = FieldIndexAt(index.column());
    if (f < 0)
        return {};
    // From here on row is a dataset row; the callbacks below get it together with a field index,
    // not a grid column.
    const int row = DatasetRow(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole: {
        // Example: 5 visible columns, dataset row 3, column 2 give slot 17.
        const size_t slot = size_t(row) * columns_.size() + size_t(index.column());
        if (converted_.size() != size_t(rows_) * columns_.size()) {
            // Rows were appended at the end (or this is the first text asked for): the texts
            // converted so far stay where they are.
            texts_.resize(size_t(rows_) * columns_.size());
            converted_.resize(texts_.size(), false);
        }
        if (!converted_[slot]) {
            texts_[slot] = QString::fromStdString(dataset_->CellText(row, f));
            converted_[slot] = true;
        }
        return texts_[slot];
    }
    case Qt::BackgroundRole:
        if (CellChanged && CellChanged(row, f))
            return changedBackground();
        return {};
    case Qt::ToolTipRole:
        if (CellTip) {
            const QString tip = CellTip(row, f);
            if (!tip.isEmpty())
                return tip;
        }
        return {};
    case Qt::TextAlignmentRole:
        if (dataset_->Field(f).DataType() == TFieldType::Integer)
            return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    default: return {};
    }
}

QVariant DatasetModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
        const TField* field = FieldAt(section);
        return field ? QString::fromStdString(field->DisplayName()) : QVariant();
    }
    // The row header is the grid's row indicator: it carries no text of its own (the record
    // number is a column of the table).
    if (orientation == Qt::Vertical && role == Qt::DisplayRole)
        return QString();
    return QAbstractTableModel::headerData(section, orientation, role);
}

// fixedColumns_ counts visible columns, not dataset fields. WriteCell asks this method too, so a
// cell refused here can't be written by any route through the model.
Qt::ItemFlags DatasetModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    if (index.isValid() && !readOnly_ && index.column() >= fixedColumns_)
        flags |= Qt::ItemIsEditable;
    return flags;
}

bool DatasetModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != Qt::EditRole)
        return false;
    std::exception_ptr refusal;
    if (WriteCell(index, value.toString(), &refusal))
        return true;
    if (refusal) {
        // Rethrowing is the only way to get at the message inside an exception_ptr.
        try {
            std::rethrow_exception(refusal);
        } catch (const std::exception& e) {
            emit editRejected(QString::fromUtf8(e.what()));
        }
    }
    return false;
}

// Moves the dataset's cursor to the record when no CellWriter is set. Without a refusal pointer
// the error is dropped and only false tells of it.
bool DatasetModel::WriteCell(const QModelIndex& index, const QString& value, std::exception_ptr* refusal)
{
    if (!index.isValid() || !(flags(index) & Qt::ItemIsEditable) || index.row() >= rows_)
        return false;
    const int f = FieldIndexAt(index.column());
    if (f < 0)
        return false;
    const int row = DatasetRow(index.row());
    const std::string text = value.toStdString();
    const std::string before = dataset_->CellText(row, f);
    if (text == before)
        return true; // nothing changed: nothing to post
    try {
        if (CellWriter) {
            CellWriter(index, text);
        } else {
            // Record numbers start at 1, dataset rows at 0.
            dataset_->SetRecNo(row + 1);
            DatasetEdit edit(*dataset_, DatasetEdit::Start::Edit);
            dataset_->Field(f).SetAsString(text);
            edit.post();
        }
    } catch (const std::exception&) {
        if (refusal)
            *refusal = std::current_exception();
        return false;
    }
    // What the field holds now (it may hold the value in its own form).
    const std::string after = dataset_->CellText(row, f);
    // Typing 05 over 5 passes the first comparison and is written, but if the field reads back as
    // 5, no signal goes out.
    if (after != before)
        emit cellWritten(row, f, QString::fromStdString(before), QString::fromStdString(after));
    return true;
}

// ---------------------------------------------------------------------------------------------

FieldDelegate::FieldDelegate(QObject* parent) : QStyledItemDelegate(parent)
{}

// Without a resolver, an index of some other model, such as a proxy, gives nullptr, and the editor
// then gets no limits.
const TField* FieldDelegate::FieldOf(const QModelIndex& index) const
{
    if (resolver_)
        return resolver_(index);
    auto* model = qobject_cast<const DatasetModel*>(index.model());
    return model ? model->FieldAt(index.column()) : nullptr;
}

QWidget* FieldDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const
{
    auto* editor = new QLineEdit(parent);
    editor->setFrame(false);
    if (const TField* field = FieldOf(index)) {
        // A Size of 160 allows 40 characters. A Size below 4 divides to 0, which would block all
        // typing, so no limit is set then.
        if (field->DataType() == TFieldType::String && field->Size() / 4 > 0)
            editor->setMaxLength(field->Size() / 4);
        if (field->DataType() == TFieldType::Integer)
            editor->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    }
    // Kept for eventFilter and CommitOpenEditor, which get no index of their own. The index is
    // persistent, so it follows its record through a sort.
    openEditor_ = editor;
    openIndex_ = index;
    return editor;
}

bool FieldDelegate::AcceptsEditorText(QLineEdit* editor) const
{
    // The view's model, which the editor writes into as the view itself would on its commit.
    auto* model = qobject_cast<DatasetModel*>(const_cast<QAbstractItemModel*>(openIndex_.model()));
    if (!model || !openIndex_.isValid())
        return true;
    std::exception_ptr refusal;
    if (model->WriteCell(openIndex_, editor->text(), &refusal)) {
        // The view's commit that follows then finds the text equal to the cell's and returns early
        // from WriteCell.
        editor->setText(model->data(openIndex_, Qt::EditRole).toString());
        return true;
    }
    if (!refusal)
        return true; // not a cell that takes edits: the view decides
    try {
        std::rethrow_exception(refusal);
    } catch (const std::exception& e) {
        DialogService::instance().warning(editor, QString::fromUtf8(kApplicationTitle), errorBoxText(e));
    }
    // The warning box took the focus, so it is given back.
    editor->setFocus();
    editor->selectAll();
    return false;
}

bool FieldDelegate::eventFilter(QObject* object, QEvent* event)
{
    auto* editor = qobject_cast<QLineEdit*>(object);
    if (editor && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        const bool commits =
            key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Tab || key == Qt::Key_Backtab;
        // Checked before the base class sees the key, because that would commit and close the
        // editor. Returning true swallows the key, and the editor stays.
        if (commits && !AcceptsEditorText(editor))
            return true;
    }
    return QStyledItemDelegate::eventFilter(object, event);
}

bool FieldDelegate::CommitOpenEditor()
{
    // Only an editor that a view opened on a cell (one made without a view has no parent).
    QWidget* editor = openEditor_.data();
    if (!editor || !editor->parentWidget())
        return true;
    if (auto* line = qobject_cast<QLineEdit*>(editor); line && !AcceptsEditorText(line))
        return false;
    // Cleared before the signals, so a call made again from their handlers finds no open editor.
    openEditor_ = nullptr;
    // The value is already written by AcceptsEditorText; the commit only lets the view finish its
    // usual sequence before closing.
    emit commitData(editor);
    emit closeEditor(editor, QAbstractItemDelegate::NoHint);
    return true;
}

} // namespace kelmo
