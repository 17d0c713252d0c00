/*
 * Presents the writes of a register book as a flat table that grows while the view scrolls. Show
 * stores the book and filter, counts the matching writes and loads the first page; the view then
 * calls canFetchMore and fetchMore, which append further pages until the row count reaches Total_.
 * The book is held by plain pointer and not owned, so it has to stay alive until Clear or another
 * Show replaces it.
 */
#include "models/journalmodel.h"

#include "base/guiutil.h"
#include "strutil.h"

namespace kelmo {

JournalModel::JournalModel(QObject* parent) : QAbstractTableModel(parent)
{}

void JournalModel::Show(RegisterBook* book, const WriteFilter& filter)
{
    beginResetModel();
    Book_ = book;
    Filter_ = filter;
    Rows_.clear();
    Total_ = 0;
    try {
        if (Book_) {
            Total_ = Book_->countWrites(Filter_);
            Rows_ = Book_->writes(Filter_, 0, kPage);
        }
    } catch (...) {
        // The reset is closed before the error goes on, because attached views wait for its end.
        // With Total_ at 0, canFetchMore then answers false.
        Rows_.clear();
        Total_ = 0;
        endResetModel();
        throw;
    }
    endResetModel();
}

void JournalModel::Clear()
{
    beginResetModel();
    Book_ = nullptr;
    Rows_.clear();
    Total_ = 0;
    endResetModel();
}

int JournalModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(Rows_.size());
}

int JournalModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant JournalModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || role != Qt::DisplayRole || index.row() >= int(Rows_.size()))
        return QVariant();
    const BookWrite& w = Rows_[size_t(index.row())];
    switch (index.column()) {
    case At: return qs(bookLocalTime(w.at));
    case Serial: return qs(w.serialText());
    case Source: return qs(bookSourceText(w.source));
    case User: return qs(w.user);
    // Table 2, record 15, field 3 reads "02.0015.03".
    case Field: return qs(strFormat("%.2d.%.4d.%.2d", w.table, int(w.record), w.field));
    case FieldName: return qs(w.fieldName);
    case Before: return qs(w.beforeText());
    case Value: return qs(w.valueText());
    case State: return qs(writeStateText(w.state));
    case Computer: return qs(w.computer);
    case Port: return qs(w.port);
    case File: return nativePath(w.file);
    case Operation:
        return qs(strFormat("%lld (%s)", (long long)w.operation, bookOutcomeText(w.operationOutcome).c_str()));
    default: return QVariant();
    }
}

QVariant JournalModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    // Titles match the Column enum by position alone, so a column added or moved there must be
    // added or moved here too.
    static const char* names[ColumnCount] = {"Время",         "ККТ",  "Источник", "Пользователь", "Поле",
                                             "Название поля", "Было", "Стало",    "Состояние",    "Компьютер",
                                             "Порт",          "Файл", "Операция"};
    return section >= 0 && section < ColumnCount ? QString::fromUtf8(names[section]) : QVariant();
}

bool JournalModel::canFetchMore(const QModelIndex& parent) const
{
    return !parent.isValid() && Book_ && int64_t(Rows_.size()) < Total_;
}

void JournalModel::fetchMore(const QModelIndex& parent)
{
    if (!canFetchMore(parent) || Rows_.empty())
        return;
    std::vector<BookWrite> page;
    try {
        // Paging goes on from the id of the last row held, where Show passes 0 for the first page.
        // The query runs before beginInsertRows, so a failure leaves no insertion open.
        page = Book_->writes(Filter_, Rows_.back().id, kPage);
    } catch (const std::exception&) {
        // A book gone meanwhile: the grid keeps what it shows; "Обновить" says why.
        Total_ = int64_t(Rows_.size());
        return;
    }
    // Unless Total_ is lowered to the rows held, canFetchMore would stay true and the view could
    // keep asking for an empty page.
    if (page.empty()) {
        Total_ = int64_t(Rows_.size()); // rows gone since the count
        return;
    }
    // The last row number is inclusive: 500 rows held and 200 read announce rows 500 to 699. Rows_
    // may grow only after this call.
    beginInsertRows(QModelIndex(), int(Rows_.size()), int(Rows_.size() + page.size()) - 1);
    Rows_.insert(Rows_.end(), page.begin(), page.end());
    endInsertRows();
}

} // namespace kelmo
