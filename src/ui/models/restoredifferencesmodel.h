// What a restore would write, as a tree for the restore tab: one row per compared table (with
// its check box while it has fields left to write), under it one row per differing field:
// table, record, field, value on the register, value in the file, and whether it was written. A
// table the comparison left out has its row too, unchecked and not checkable, its reason beside
// it. Before a comparison the model lists the file's tables to compare, each with a check box.
//
// The model keeps its own copy of the comparison, so the grid never reads what a job of the
// restore changes. GUI thread only.
#pragma once

#include "registerrestore.h"

#include <QAbstractItemModel>

#include <vector>

namespace kelmo {

class RestoreDifferencesModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Column {
        ColTable,
        ColRecord,
        ColField,
        ColOnRegister,
        ColInFile,
        ColWritten,
        ColumnCount
    };

    explicit RestoreDifferencesModel(QObject* parent = nullptr);

    // A password field's values are not shown: its row reads «пароль изменён», as the register
    // book has it.
    static bool IsPassword(const RestoreDifference& d);
    // The difference as the tab's log lists it: RestoreDifference::text(), a password's values left
    // out ("02.0002.02 Пароль: пароль изменён").
    static QString LogText(const RestoreDifference& d);

    // The tables of a file, before a comparison: one row each, checked, to choose which to compare.
    void SetChoice(const std::vector<const BackupTable*>& tables);
    // The tables checked in the choice, ascending.
    std::vector<int> ChosenTables() const;
    bool Choosing() const { return Choosing_; }
    // A new comparison: one row per table of summaries and of skipped, in table order, the
    // differences under their tables. Every table with differences starts checked; a skipped one
    // is unchecked and cannot be checked.
    void SetComparison(const std::vector<RestoreTableSummary>& summaries,
                       const std::vector<RestoreDifference>& differences,
                       const std::vector<RestoreSkippedTable>& skipped = {});
    void Clear();
    // The values to write are earlier values from the register book, not a file's: their column
    // is «Прежнее значение».
    void SetEarlierValues(bool earlier);

    // The difference of that position in the list SetComparison was given is written now.
    void MarkWritten(size_t difference);
    // Every difference of the table is written now.
    void MarkTableWritten(int table);

    // Tables checked that still have fields to write, ascending.
    std::vector<int> CheckedTables() const;
    void SetChecked(int table, bool checked);
    bool IsChecked(int table) const;
    // Fields left to write in the checked tables.
    int CheckedFieldsLeft() const;
    // Fields of every table still to write.
    int FieldsLeft() const;
    int TableCount() const { return int(Tables_.size()); }
    // The table row's position, or -1.
    int TableRow(int table) const;

    // QAbstractItemModel
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

signals:
    // A table's check box changed (by the operator or by SetChecked).
    void checkedChanged();

private:
    struct TableEntry {
        RestoreTableSummary Summary;
        std::vector<RestoreDifference> Differences;
        std::vector<bool> Written;
        int WrittenCount = 0;
        bool Checked = false;
        std::string Skipped; // why the comparison left the table out; empty when it did not
        int FileRecords = 0; // the file's records (while choosing)

        int left() const { return int(Differences.size()) - WrittenCount; }
    };
    QString TableText(const TableEntry& t) const;
    // Whether the operator may check the table's row: while choosing any table, after a comparison
    // a table with fields left to write.
    bool Checkable(const TableEntry& t) const;
    void TableChanged(int row);

    std::vector<TableEntry> Tables_;
    bool Choosing_ = false;
    bool EarlierValues_ = false;
    // Position in the list given to SetComparison -> (table row, difference row).
    std::vector<std::pair<int, int>> Where_;
};

} // namespace kelmo
