#include "mainwindow/opentabs.h"

#include "base/imagelist.h"
#include "views/viewtabs.h"

#include <QAction>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace kelmo {

OpenTabs::OpenTabs(QTabWidget* pcMain, const ImageList& images) : pcMain_(pcMain), images_(images)
{}

QWidget* OpenTabs::Find(const QString& name)
{
    const auto found = byName_.find(name.toLower());
    if (found == byName_.end())
        return nullptr;
    QWidget* view = found.value();
    // A view freed, or one whose tab was closed (its page out of pcMain, freed later).
    const int index = view && pcMain_ ? pcMain_->indexOf(view->parentWidget()) : -1;
    if (index < 0) {
        byName_.erase(found);
        return nullptr;
    }
    pcMain_->setCurrentIndex(index);
    return view;
}

QWidget* OpenTabs::Create(const QString& name, const ViewFactory& viewClass, QAction* action)
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    const int index = pcMain_->addTab(page, QString());

    QWidget* view = viewClass(page);
    view->setObjectName(name);
    // A second view of a name already open (made on purpose) leaves the first one the one found,
    // as the first tab of that name is.
    const auto known = byName_.constFind(name.toLower());
    if (known == byName_.constEnd() || !known.value() || pcMain_->indexOf(known.value()->parentWidget()) < 0)
        byName_.insert(name.toLower(), view);
    // The tab reads like the menu entry, without the mark of its Alt key.
    QString caption = action ? action->text() : QString();
    caption.replace(QStringLiteral("&&"), QStringLiteral("\x01"))
        .remove(QLatin1Char('&'))
        .replace(QChar(1), QLatin1Char('&'));
    view->setWindowTitle(caption);
    // The tab reads its text for Alt marks too: an ampersand of the caption is doubled.
    pcMain_->setTabText(index, escapeAmpersands(view->windowTitle()));
    pcMain_->setTabIcon(index, images_.icon(actionImageIndex(action)));
    pcMain_->setCurrentIndex(index);
    pcMain_->setVisible(true);
    if (auto* closer = view->findChild<QToolButton*>(QStringLiteral("tbClosesView")))
        alignToolButtonRight(closer);
    layout->addWidget(view);
    return view;
}

QWidget* OpenTabs::FindOrCreate(const QString& name, const ViewFactory& viewClass, QAction* action)
{
    if (QWidget* view = Find(name))
        return view;
    return Create(name, viewClass, action);
}

QWidget* OpenTabs::ViewOfPage(QWidget* page) const
{
    if (!page)
        return nullptr;
    for (QObject* child : page->children())
        if (auto* view = qobject_cast<QWidget*>(child))
            return view;
    return nullptr;
}

QWidget* OpenTabs::Current() const
{
    return pcMain_ ? ViewOfPage(pcMain_->currentWidget()) : nullptr;
}

void OpenTabs::SetCaption(QWidget* view, const QString& caption)
{
    pcMain_->setTabText(pcMain_->indexOf(view->parentWidget()), caption);
}

void OpenTabs::Show(QWidget* view)
{
    pcMain_->setCurrentWidget(view->parentWidget());
}

std::vector<QWidget*> OpenTabs::Views() const
{
    std::vector<QWidget*> views;
    if (!pcMain_)
        return views;
    for (int i = 0; i < pcMain_->count(); ++i)
        if (QWidget* view = ViewOfPage(pcMain_->widget(i)))
            views.push_back(view);
    return views;
}

} // namespace kelmo
