#include "models/tablegridbinding.h"

#include "base/guiutil.h"
#include "models/datasetmodel.h"
#include "strutil.h"
#include "tablesession.h"
#include "viotable.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>

namespace kelmo {

TableGridBinding::TableGridBinding(QTableView* grid, DatasetModel* model, FieldDelegate* editors, TableSession& session)
    : grid_(grid), model_(model), editors_(editors), session_(session)
{}

TMemDataset* TableGridBinding::Dataset() const
{
    return model_->Dataset();
}

void TableGridBinding::Bind(TMemDataset* dataset, int fixedColumns, int tableNo)
{
    TMemDataset& mdUser = session_.mdUser;
    const bool recordView = dataset == &session_.mdView && !readOnly_;
    model_->SetReadOnly(readOnly_);
    model_->SetFixedColumns(fixedColumns);
    if (recordView) {
        // A row of the record view is field `row` of mdUser's record: that field takes the value
        // typed into it, by its own type and limits, and decides the editor's length.
        model_->CellWriter = [this](const QModelIndex& index, const std::string& text) {
            session_.setRecordValue(index.row(), text);
        };
        editors_->SetFieldResolver([this, &mdUser](const QModelIndex& index) -> const TField* {
            if (index.column() == 2 && index.row() < mdUser.FieldCount())
                return &mdUser.Field(index.row());
            return model_->FieldAt(index.column());
        });
    } else {
        model_->CellWriter = nullptr;
        editors_->SetFieldResolver(nullptr);
    }
    // Cells the register does not hold yet are marked.
    if (dataset == &mdUser && session_.loaded()) {
        model_->CellChanged = [this](int row, int field) { return session_.fieldPending(row, field); };
    } else if (recordView) {
        model_->CellChanged = [this](int row, int field) { return field == 2 && session_.fieldPending(0, row); };
    } else {
        model_->CellChanged = nullptr;
    }
    // A changed cell tells what the register held.
    if (dataset == &mdUser && session_.loaded()) {
        model_->CellTip = [this](int row, int field) -> QString {
            if (!session_.fieldPending(row, field))
                return QString();
            const std::optional<std::string> held = session_.registerText(row, field);
            return held ? QStringLiteral("В ККТ: «%1»").arg(qs(*held))
                        : QStringLiteral("Запись не прочитана из ККТ: значение будет записано");
        };
    } else if (recordView) {
        model_->CellTip = [this](int row, int field) -> QString {
            if (field != 2 || !session_.fieldPending(0, row))
                return QString();
            const std::optional<std::string> held = session_.registerText(0, row);
            return held ? QStringLiteral("В ККТ: «%1»").arg(qs(*held)) : QString();
        };
    } else {
        model_->CellTip = nullptr;
    }
    // Only the records' grid sorts; the field list and a read-only list keep their order.
    if (dataset && dataset != &mdUser)
        model_->SortBy(-1, SortedOrder::Direction::None);
    model_->SetDataset(dataset);
    if (dataset)
        grid_->resizeColumnsToContents();
    ShowSortMark();
}

bool TableGridBinding::ShowsRecords() const
{
    return Dataset() && Dataset() == &session_.mdUser && !readOnly_;
}

void TableGridBinding::HeaderClicked(int column)
{
    if (!ShowsRecords() || column < 0 || column >= model_->columnCount())
        return;
    const SortedOrder::Direction direction =
        model_->SortColumn() == column ? SortedOrder::next(model_->SortDirection()) : SortedOrder::Direction::Ascending;
    model_->SortBy(column, direction);
    ShowSortMark();
    if (grid_->currentIndex().isValid())
        grid_->scrollTo(grid_->currentIndex());
}

void TableGridBinding::ShowSortMark()
{
    QHeaderView* header = grid_->horizontalHeader();
    const int column = model_->SortColumn();
    if (column < 0 || model_->SortDirection() == SortedOrder::Direction::None) {
        header->setSortIndicatorShown(false);
        header->setSortIndicator(-1, Qt::AscendingOrder);
        return;
    }
    header->setSortIndicator(column, model_->SortDirection() == SortedOrder::Direction::Ascending
                                         ? Qt::AscendingOrder
                                         : Qt::DescendingOrder);
    header->setSortIndicatorShown(true);
    // The mark beside the caption, not over it.
    if (header->sectionSize(column) < header->sectionSizeHint(column))
        header->resizeSection(column, header->sectionSizeHint(column));
}

void TableGridBinding::BindEdited(int tableNo)
{
    // The record view fixes its number and name columns, the records' grid the record number.
    TMemDataset& shown = session_.gridDataset();
    Bind(&shown, &shown == &session_.mdView ? 2 : 1, tableNo);
}

const TField* TableGridBinding::FieldOf(const QModelIndex& index) const
{
    if (!index.isValid())
        return nullptr;
    TMemDataset& mdUser = session_.mdUser;
    if (Dataset() == &session_.mdView && !readOnly_)
        return index.row() < mdUser.FieldCount() ? &mdUser.Field(index.row()) : nullptr;
    return editors_->FieldOf(index);
}

QString TableGridBinding::FieldHint(const QModelIndex& index, int tableNo) const
{
    const TField* field = FieldOf(index);
    if (!field)
        return QString();
    switch (field->DataType()) {
    case TFieldType::String: return qs(strFormat("Тип: строка, размер: %d", field->Size() / 4));
    case TFieldType::Integer: {
        if (field->FieldName() == TVioTable::recordIdFieldName(tableNo))
            return QStringLiteral("Номер записи в ККТ (не изменяется)");
        int64_t low = 0;
        int64_t high = 0;
        field->IntegerRange(low, high);
        return qs(strFormat("Тип: число [%lld - %lld]", static_cast<long long>(low), static_cast<long long>(high)));
    }
    }
    // "Незивестный" is the program's own text as operators know it; kept as it is.
    return QStringLiteral("Незивестный тип поля");
}

void TableGridBinding::RememberPlace()
{
    const QModelIndex current = grid_->currentIndex();
    place_ = Place{current.isValid() ? current.row() : -1, current.isValid() ? current.column() : -1,
                   grid_->verticalScrollBar()->value(), grid_->horizontalScrollBar()->value()};
}

void TableGridBinding::KeepOrder()
{
    model_->KeepOrderOnce();
}

void TableGridBinding::RestorePlace()
{
    // The grid shows the records it showed before the job: the operator stays where they were.
    if (place_.Row >= 0 && place_.Row < model_->rowCount() && place_.Column < model_->columnCount())
        grid_->setCurrentIndex(model_->index(place_.Row, place_.Column));
    grid_->verticalScrollBar()->setValue(place_.VerticalScroll);
    grid_->horizontalScrollBar()->setValue(place_.HorizontalScroll);
}

} // namespace kelmo
