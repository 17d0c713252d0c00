#include "views/tablerangemenu.h"

#include "base/guiutil.h"
#include "strutil.h"
#include "views/viewtabs.h"

#include <QAction>
#include <QMenu>
#include <QWidget>

#include <algorithm>

namespace kelmo {

TableRangeMenu::TableRangeMenu(QWidget* owner) : owner_(owner)
{
    pmRanges_ = new QMenu(owner);
    pmRanges_->setObjectName(QStringLiteral("pmRanges"));
    pmRanges_->setTitle(QStringLiteral("Указать &диапазон")); // as a submenu of the window's «Вкладка»
    miRangeLoadAll_ = pmRanges_->addAction(QStringLiteral("Загрузить всё"));
    miRangeLoadAll_->setObjectName(QStringLiteral("miRangeLoadAll"));
    // Enabled once the table's size is known (the entries built).
    miRangeLoadAll_->setEnabled(false);
    QObject::connect(miRangeLoadAll_, &QAction::triggered, pmRanges_, [this] {
        if (OnLoadAll)
            OnLoadAll();
    });
    pmRanges_->addSeparator()->setObjectName(QStringLiteral("miSep1"));
}

void TableRangeMenu::Build(int count)
{
    if (Built())
        return;
    for (int g = 0; g * 1000 < count; ++g)
        AddGroup(g * 1000, count);
    // The whole table at any size, with the load's progress and abort; what it costs is said
    // before it starts (about 2.2 ms a field on the line at 115200 baud).
    miRangeLoadAll_->setEnabled(true);
    const QString hint = qs(strFormat("Прочитать все %d записей таблицы; прервать: «Закрыть» или Esc", count));
    miRangeLoadAll_->setToolTip(hint);
    miRangeLoadAll_->setStatusTip(hint);
}

QString TableRangeMenu::RangeCaption(int first, int last)
{
    // An en dash between the records held, both ends inside the range: "0001–1000".
    return qs(strFormat("%.4d\u2013%.4d", first, last));
}

void TableRangeMenu::AddGroup(int first, int count)
{
    // A group entry only opens its ranges.
    auto* item = new QMenu(RangeCaption(first + 1, std::min(first + 1000, count)), pmRanges_);
    QAction* group = item->menuAction();
    group->setObjectName(qs(strFormat("aRangeGroup%.4d", first)));
    setActionTag(group, first);
    entries_.push_back(group);
    pmRanges_->addMenu(item);
    for (int k = 0; k < 10 && first + 100 * k < count; ++k)
        AddEntry(item, first + 100 * k, count);
}

void TableRangeMenu::AddEntry(QMenu* group, int first, int count)
{
    auto* action = new QAction(RangeCaption(first + 1, std::min(first + 100, count)), owner_);
    action->setObjectName(qs(strFormat("aRangeAction%.4d", first)));
    setActionTag(action, first);
    // The check mark tells which ranges were loaded; choosing an entry does not toggle it.
    action->setCheckable(true);
    QObject::connect(action, &QAction::triggered, pmRanges_, [this, action](bool checked) {
        action->setChecked(!checked);
        if (OnRange)
            OnRange(action);
    });
    entries_.push_back(action);
    group->addAction(action);
}

TRecordRange TableRangeMenu::RangeOf(const QAction* range)
{
    const int before = actionTag(range);
    return TRecordRange{before + 1, before + 100};
}

void TableRangeMenu::ClearMarks()
{
    for (QAction* a : entries_)
        a->setChecked(false);
}

void TableRangeMenu::MarkAll()
{
    for (QAction* a : entries_)
        if (a->isCheckable())
            a->setChecked(true);
}

void TableRangeMenu::Mark(QAction* range)
{
    range->setChecked(true);
}

std::vector<TRecordRange> TableRangeMenu::MarkedRanges() const
{
    std::vector<TRecordRange> ranges;
    for (const QAction* a : entries_)
        if (a->isCheckable() && a->isChecked())
            ranges.push_back(RangeOf(a));
    return ranges;
}

} // namespace kelmo
