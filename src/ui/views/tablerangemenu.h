// TableRangeMenu: the range menu of a table tab ("Указать диапазон", pmRanges). A table too large
// to read at once is loaded by ranges of 100 records: the menu has a group per 1,000 records
// ("0001–1000", "1001–2000": the records it holds) with an entry per 100 inside it ("0001–0100"),
// only inside the table, the last cut at its last record, "Загрузить всё" (the whole table, whatever
// its size, its time on the line told in its hint), and a check mark on each range the tab has
// loaded. Choosing an entry does not toggle its mark: the tab marks what it
// loaded. What a choice does is the tab's (OnRange, OnLoadAll).
//
// GUI thread only. The menu and its entries are children of the owner widget (found there by
// their objectNames: "pmRanges", "miRangeLoadAll", "aRangeGroup0000", "aRangeAction0100").
#pragma once

#include "viotable.h"

#include <functional>
#include <vector>

class QAction;
class QString;
class QMenu;
class QWidget;

namespace kelmo {

class TableRangeMenu {
public:
    explicit TableRangeMenu(QWidget* owner);
    TableRangeMenu(const TableRangeMenu&) = delete;
    TableRangeMenu& operator=(const TableRangeMenu&) = delete;

    // Called on the GUI thread when the operator chooses a range entry (its Tag is the record
    // before the range), or "Загрузить всё".
    std::function<void(QAction* range)> OnRange;
    std::function<void()> OnLoadAll;

    QMenu* pmRanges() const { return pmRanges_; }
    QAction* miRangeLoadAll() const { return miRangeLoadAll_; }

    // The entries for a table of `count` records, once: range loads and imports into the open tab
    // keep them.
    void Build(int count);
    bool Built() const { return !entries_.empty(); }

    // "0001–1000": the first and last record of a group or an entry.
    static QString RangeCaption(int first, int last);
    // The records an entry loads, from the record after its Tag, 100 of them.
    static TRecordRange RangeOf(const QAction* range);
    // The marks: none (a load from the start), every range ("Загрузить всё"), one more (a range
    // loaded); and the ranges marked, in menu order (what a refresh reads again).
    void ClearMarks();
    void MarkAll();
    static void Mark(QAction* range);
    std::vector<TRecordRange> MarkedRanges() const;

private:
    void AddGroup(int first, int count);
    void AddEntry(QMenu* group, int first, int count);

    QWidget* owner_;
    QMenu* pmRanges_ = nullptr;
    QAction* miRangeLoadAll_ = nullptr;
    std::vector<QAction*> entries_; // range groups and range entries, in creation order
};

} // namespace kelmo
