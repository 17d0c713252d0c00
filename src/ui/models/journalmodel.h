// JournalModel: the register book's writes as a grid, newest first, read a page at a time as the
// grid scrolls (fetchMore), so that a journal of a million rows opens at once.
//
// Threads: GUI thread only; each page is one short query of the book.
#pragma once

#include "journal.h"

#include <QAbstractTableModel>

#include <vector>

namespace kelmo {

class JournalModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kPage = 500;
    enum Column {
        At,
        Serial,
        Source,
        User,
        Field,
        FieldName,
        Before,
        Value,
        State,
        Computer,
        Port,
        File,
        Operation, // "12 (выполнена)"
        ColumnCount
    };

    explicit JournalModel(QObject* parent = nullptr);

    // Shows the writes of the book that pass the filter, from the newest; the count is read once.
    // EKelmoError when the book cannot be read.
    void Show(RegisterBook* book, const WriteFilter& filter);
    void Clear();
    int64_t Total() const { return Total_; }
    const BookWrite& Write(int row) const { return Rows_.at(size_t(row)); }
    const WriteFilter& Filter() const { return Filter_; }
    RegisterBook* Book() const { return Book_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

private:
    RegisterBook* Book_ = nullptr;
    WriteFilter Filter_;
    std::vector<BookWrite> Rows_;
    int64_t Total_ = 0;
};

} // namespace kelmo
