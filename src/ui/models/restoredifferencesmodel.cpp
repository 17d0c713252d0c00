/*
 * Holds a two-level tree of tables and their differing fields, and tracks which tables are checked
 * and which fields are written. SetChoice or SetComparison rebuilds the whole tree, the first with
 * table rows only. As the restore proceeds, MarkWritten and MarkTableWritten update the written
 * flags and counts, from which the row texts, check boxes and remaining totals are worked out.
 * Check box changes, from the view or from SetChecked, pass through setData, so one rule decides
 * what may be checked.
 */
#include "models/restoredifferencesmodel.h"

#include "base/guiutil.h"
#include "dbio4csv.h"
#include "strutil.h"

#include <QBrush>
#include <QFont>
#include <QPalette>

#include <algorithm>

namespace kelmo {

// A table row's index has the internal id 0; a difference's index the id of its table row + 1.

RestoreDifferencesModel::RestoreDifferencesModel(QObject* parent) : QAbstractItemModel(parent)
{}

namespace {
// Shared by the log line and the grid cell, so both word a password change alike.
constexpr const char* kPasswordChanged = "пароль изменён";
} // namespace

bool RestoreDifferencesModel::IsPassword(const RestoreDifference& d)
{
    // The field's name alone decides; the values are not looked at.
    return TDBIO4CSV::isPasswordFieldName(d.fieldName);
}

QString RestoreDifferencesModel::LogText(const RestoreDifference& d)
{
    if (!IsPassword(d))
        return qs(d.text());
    return qs(
        strFormat("%.2d.%.4d.%.2d %s: %s", d.table, int(d.record), d.field, d.fieldName.c_str(), kPasswordChanged));
}

// The tables are read only during this call: number, name and record count are copied, and the
// pointers are not kept. Where_ stays empty, so MarkWritten does nothing while choosing.
void RestoreDifferencesModel::SetChoice(const std::vector<const BackupTable*>& tables)
{
    beginResetModel();
    Tables_.clear();
    Where_.clear();
    Choosing_ = true;
    for (const BackupTable* table : tables) {
        TableEntry t;
        t.Summary.table = table->number;
        t.Summary.name = table->name;
        t.FileRecords = int(table->records.size());
        t.Checked = true;
        Tables_.push_back(std::move(t));
    }
    endResetModel();
    emit checkedChanged();
}

std::vector<int> RestoreDifferencesModel::ChosenTables() const
{
    std::vector<int> out;
    // Empty outside the choice, just as CheckedTables is empty during it, so a check mark of one
    // stage is not taken for the other's. The order is that of the list given to SetChoice.
    if (Choosing_)
        for (const TableEntry& t : Tables_)
            if (t.Checked)
                out.push_back(t.Summary.table);
    return out;
}

bool RestoreDifferencesModel::Checkable(const TableEntry& t) const
{
    // Checked stays true after a table's last field is written, so it is not enough by itself:
    // IsChecked asks this rule too, and CheckedTables tests left().
    return Choosing_ || (t.Skipped.empty() && t.left() > 0);
}

void RestoreDifferencesModel::SetComparison(const std::vector<RestoreTableSummary>& summaries,
                                            const std::vector<RestoreDifference>& differences,
                                            const std::vector<RestoreSkippedTable>& skipped)
{
    beginResetModel();
    Tables_.clear();
    Where_.clear();
    Choosing_ = false;
    for (const RestoreTableSummary& s : summaries) {
        TableEntry t;
        t.Summary = s;
        Tables_.push_back(std::move(t));
    }
    for (const RestoreSkippedTable& s : skipped) {
        TableEntry t;
        t.Summary.table = s.table;
        t.Summary.name = s.name;
        t.Skipped = s.reason;
        Tables_.push_back(std::move(t));
    }
    // Sorting mixes the skipped tables in among the compared ones by number. It has to come before
    // the loop below, which stores row positions in Where_; moving rows afterwards would make them
    // point at other tables.
    std::stable_sort(Tables_.begin(), Tables_.end(),
                     [](const TableEntry& a, const TableEntry& b) { return a.Summary.table < b.Summary.table; });
    Where_.reserve(differences.size());
    for (const RestoreDifference& d : differences) {
        const int row = TableRow(d.table);
        if (row < 0) {
            // A difference whose table has no row still takes a place, so positions keep matching
            // the caller's list. If the second of three is such a one, the entries may be (0,0),
            // (-1,-1), (0,1).
            Where_.emplace_back(-1, -1);
            continue;
        }
        TableEntry& t = Tables_[size_t(row)];
        // The size before the push is the row the difference is about to get under its table.
        Where_.emplace_back(row, int(t.Differences.size()));
        t.Differences.push_back(d);
        t.Written.push_back(false);
    }
    for (TableEntry& t : Tables_)
        t.Checked = !t.Differences.empty();
    endResetModel();
    emit checkedChanged();
}

void RestoreDifferencesModel::Clear()
{
    beginResetModel();
    Tables_.clear();
    Where_.clear();
    Choosing_ = false;
    endResetModel();
    emit checkedChanged();
}

void RestoreDifferencesModel::SetEarlierValues(bool earlier)
{
    // The flag outlives Clear and SetComparison, so whoever fills the model sets it for each kind
    // of comparison. Only the column's title depends on it.
    if (EarlierValues_ == earlier)
        return;
    EarlierValues_ = earlier;
    emit headerDataChanged(Qt::Horizontal, ColInFile, ColInFile);
}

int RestoreDifferencesModel::TableRow(int table) const
{
    for (size_t i = 0; i < Tables_.size(); ++i)
        if (Tables_[i].Summary.table == table)
            return int(i);
    return -1;
}

void RestoreDifferencesModel::MarkWritten(size_t difference)
{
    // Positions past the list and differences without a table row are ignored.
    if (difference >= Where_.size() || Where_[difference].first < 0)
        return;
    const auto [row, child] = Where_[difference];
    TableEntry& t = Tables_[size_t(row)];
    // A second call for the same field must not raise WrittenCount again, since left() subtracts
    // it from the number of differences.
    if (t.Written[size_t(child)])
        return;
    t.Written[size_t(child)] = true;
    ++t.WrittenCount;
    const QModelIndex parentIndex = index(row, 0);
    // Both corners of the range share one parent, as dataChanged requires; the table's own row is
    // announced separately by TableChanged.
    emit dataChanged(index(child, 0, parentIndex), index(child, ColumnCount - 1, parentIndex));
    TableChanged(row);
}

void RestoreDifferencesModel::MarkTableWritten(int table)
{
    const int row = TableRow(table);
    if (row < 0)
        return;
    TableEntry& t = Tables_[size_t(row)];
    // This also covers a table without differences, for which the range announced below would end
    // at row -1.
    if (t.left() == 0)
        return;
    std::fill(t.Written.begin(), t.Written.end(), true);
    t.WrittenCount = int(t.Differences.size());
    const QModelIndex parentIndex = index(row, 0);
    emit dataChanged(index(0, 0, parentIndex), index(int(t.Differences.size()) - 1, ColumnCount - 1, parentIndex));
    TableChanged(row);
}

void RestoreDifferencesModel::TableChanged(int row)
{
    // The table's text and check box both depend on the written count, so its whole row is
    // refreshed.
    emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
    // Sent although no box was clicked: CheckedTables and CheckedFieldsLeft may have changed with
    // the written count.
    emit checkedChanged();
}

std::vector<int> RestoreDifferencesModel::CheckedTables() const
{
    std::vector<int> out;
    if (Choosing_)
        return out;
    for (const TableEntry& t : Tables_)
        if (t.Checked && t.left() > 0)
            out.push_back(t.Summary.table);
    return out;
}

void RestoreDifferencesModel::SetChecked(int table, bool checked)
{
    const int row = TableRow(table);
    // Going through setData applies the Checkable rule and sends the signals. An unknown table, or
    // one that cannot be checked, is passed over silently.
    if (row >= 0)
        setData(index(row, 0), checked ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
}

bool RestoreDifferencesModel::IsChecked(int table) const
{
    const int row = TableRow(table);
    return row >= 0 && Tables_[size_t(row)].Checked && Checkable(Tables_[size_t(row)]);
}

int RestoreDifferencesModel::CheckedFieldsLeft() const
{
    int n = 0;
    // A checked table with five differences, two of them written, adds 3; a finished one adds 0.
    for (const TableEntry& t : Tables_)
        if (t.Checked && !Choosing_)
            n += t.left();
    return n;
}

int RestoreDifferencesModel::FieldsLeft() const
{
    int n = 0;
    // Unchecked tables count here too. While choosing there are no differences, so the sum is 0.
    for (const TableEntry& t : Tables_)
        n += t.left();
    return n;
}

QString RestoreDifferencesModel::TableText(const TableEntry& t) const
{
    const RestoreTableSummary& s = t.Summary;
    std::string text = strFormat("Таблица %.2d «%s»: ", s.table, s.name.c_str());
    // The order of these tests matters: rows of the choice and skipped tables have no differences
    // either, and would otherwise read as equal to the register.
    if (Choosing_)
        return qs(text + strFormat("записей в файле %d", t.FileRecords));
    if (!t.Skipped.empty())
        return qs(text + "не сравнивается — " + t.Skipped);
    if (t.Differences.empty())
        return qs(text + "отличий нет");
    // What is to be written is said as such; once written, as done.
    if (t.left() == 0)
        return qs(text + strFormat("изменено записей: %d, полей: %d — записано", s.records, s.fields));
    text += strFormat("будет изменено записей: %d, полей: %d", s.records, s.fields);
    // With five differences and two written, the tail says 2 written and 3 left; before the first
    // write there is no tail.
    if (t.WrittenCount > 0)
        text += strFormat(" — записано полей: %d, осталось: %d", t.WrittenCount, t.left());
    return qs(text);
}

QModelIndex RestoreDifferencesModel::index(int row, int column, const QModelIndex& parent) const
{
    if (row < 0 || column < 0 || column >= ColumnCount)
        return QModelIndex();
    if (!parent.isValid())
        return row < int(Tables_.size()) ? createIndex(row, column, quintptr(0)) : QModelIndex();
    // Only table rows have children, so a parent that is itself a difference gives no index and
    // the tree stops at two levels.
    if (parent.internalId() != 0 || parent.row() >= int(Tables_.size()))
        return QModelIndex();
    const TableEntry& t = Tables_[size_t(parent.row())];
    // Adding 1 keeps id 0 free for table rows: differences of the table in row 0 carry id 1, those
    // of row 2 carry id 3.
    return row < int(t.Differences.size()) ? createIndex(row, column, quintptr(parent.row() + 1)) : QModelIndex();
}

QModelIndex RestoreDifferencesModel::parent(const QModelIndex& child) const
{
    if (!child.isValid() || child.internalId() == 0)
        return QModelIndex();
    // Undoes the encoding of index(): id 3 leads back to table row 2. The parent is given in
    // column 0, the only column for which rowCount reports children.
    return createIndex(int(child.internalId() - 1), 0, quintptr(0));
}

int RestoreDifferencesModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return int(Tables_.size());
    if (parent.internalId() != 0 || parent.column() != 0 || parent.row() >= int(Tables_.size()))
        return 0;
    return int(Tables_[size_t(parent.row())].Differences.size());
}

int RestoreDifferencesModel::columnCount(const QModelIndex&) const
{
    return ColumnCount;
}

QVariant RestoreDifferencesModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return QVariant();
    if (index.internalId() == 0) {
        const TableEntry& t = Tables_[size_t(index.row())];
        // A table row puts its whole text into the first column; the other columns stay empty.
        if (index.column() != ColTable)
            return QVariant();
        switch (role) {
        case Qt::DisplayRole: return TableText(t);
        case Qt::CheckStateRole:
            if (!Choosing_ && !t.Skipped.empty())
                return Qt::Unchecked; // left out: shown unchecked, and cannot be checked
            if (!Checkable(t))
                return QVariant(); // nothing (left) to write: nothing to check
            return t.Checked ? Qt::Checked : Qt::Unchecked;
        case Qt::ForegroundRole:
            if (!Choosing_ && !t.Skipped.empty())
                return QBrush(QPalette().color(QPalette::Disabled, QPalette::Text));
            return QVariant();
        case Qt::FontRole: {
            QFont font;
            font.setBold(!t.Differences.empty());
            return font;
        }
        default: return QVariant();
        }
    }
    // From here on the index is a difference: its id gives the table's row, its own row the place
    // in that table's list.
    const TableEntry& t = Tables_[size_t(index.internalId() - 1)];
    const RestoreDifference& d = t.Differences[size_t(index.row())];
    const bool written = t.Written[size_t(index.row())];
    if (role == Qt::ForegroundRole && written)
        return QBrush(QPalette().color(QPalette::Disabled, QPalette::Text));
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return QVariant();
    switch (index.column()) {
    case ColTable: return QString::asprintf("%.2d", d.table);
    case ColRecord: return QString::asprintf("%.4d", int(d.record));
    case ColField: return qs(strFormat("%.2d %s", d.field, d.fieldName.c_str()));
    // For a password the register's cell stays empty and the next column carries the fixed text,
    // so neither value reaches the display or the tooltip.
    case ColOnRegister: return IsPassword(d) ? QString() : qs(d.registerText());
    case ColInFile: return IsPassword(d) ? QString::fromUtf8(kPasswordChanged) : qs(d.fileText());
    case ColWritten: return written ? QStringLiteral("записано") : QString();
    default: return QVariant();
    }
}

bool RestoreDifferencesModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || index.internalId() != 0 || index.column() != ColTable || role != Qt::CheckStateRole)
        return false;
    TableEntry& t = Tables_[size_t(index.row())];
    if (!Checkable(t))
        return false;
    // Qt::Checked is 2, so a plain true, which converts to 1, would count as unchecked.
    const bool checked = value.toInt() == Qt::Checked;
    // Setting the state already held succeeds without signals, so listeners to checkedChanged are
    // not woken for nothing.
    if (t.Checked == checked)
        return true;
    t.Checked = checked;
    emit dataChanged(index, index, {Qt::CheckStateRole});
    emit checkedChanged();
    return true;
}

Qt::ItemFlags RestoreDifferencesModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // The same rule guards setData, so a box the view offers as clickable is one the model
    // accepts.
    if (index.internalId() == 0 && index.column() == ColTable && Checkable(Tables_[size_t(index.row())]))
        f |= Qt::ItemIsUserCheckable;
    return f;
}

QVariant RestoreDifferencesModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case ColTable: return QStringLiteral("Таблица");
    case ColRecord: return QStringLiteral("Запись");
    case ColField: return QStringLiteral("Поле");
    case ColOnRegister: return QStringLiteral("На ККТ");
    // This title follows EarlierValues_, so SetEarlierValues has to announce a header change for
    // views to ask for it again.
    case ColInFile: return EarlierValues_ ? QStringLiteral("Прежнее значение") : QStringLiteral("В файле");
    case ColWritten: return QStringLiteral("Записано");
    default: return QVariant();
    }
}

} // namespace kelmo
