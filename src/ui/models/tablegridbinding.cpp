#include "models/tablegridbinding.h"

#include "base/guiutil.h"
#include "models/datasetmodel.h"
#include "strutil.h"
#include "tablesession.h"
#include "viotable.h"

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
    model_->SetDataset(dataset);
    if (dataset)
        grid_->resizeColumnsToContents();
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

void TableGridBinding::RestorePlace()
{
    // The grid shows the records it showed before the job: the operator stays where they were.
    if (place_.Row >= 0 && place_.Row < model_->rowCount() && place_.Column < model_->columnCount())
        grid_->setCurrentIndex(model_->index(place_.Row, place_.Column));
    grid_->verticalScrollBar()->setValue(place_.VerticalScroll);
    grid_->horizontalScrollBar()->setValue(place_.HorizontalScroll);
}

} // namespace kelmo
