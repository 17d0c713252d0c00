// OpenTabs: the window's open tabs (pcMain) and the views in them. Each view sits alone in a tab
// page and is known by its component name ("editTables04", "deviceInfo", "registerRestore"...),
// ignoring letter case; the registry finds it through one index by that name, and a tab that has
// been closed (its page taken out of pcMain, the view freed later) is no longer found.
//
// GUI thread only. The window owns pcMain and its pages; the registry only indexes them.
#pragma once

#include <QHash>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

class QAction;
class QTabWidget;
class QWidget;

namespace kelmo {

class ImageList;

// Creates a view of one class as a child of the given tab page.
using ViewFactory = std::function<QWidget*(QWidget* page)>;

class OpenTabs {
public:
    OpenTabs(QTabWidget* pcMain, const ImageList& images);
    OpenTabs(const OpenTabs&) = delete;
    OpenTabs& operator=(const OpenTabs&) = delete;

    template <class TView>
    static ViewFactory ViewClass()
    {
        return [](QWidget* page) -> QWidget* { return new TView(page); };
    }

    // The open view of that name (ignoring case), its tab brought to the front; nullptr if none.
    QWidget* Find(const QString& name);
    // A new tab in front with a new view named name, captioned like the action (without the mark
    // of its Alt key), with the action's image.
    QWidget* Create(const QString& name, const ViewFactory& viewClass, QAction* action);
    QWidget* FindOrCreate(const QString& name, const ViewFactory& viewClass, QAction* action);
    // The view of the tab in front, or nullptr.
    QWidget* Current() const;
    // The caption of the view's tab, shown as it is.
    void SetCaption(QWidget* view, const QString& caption);
    // Brings the view's tab to the front.
    void Show(QWidget* view);

    // The views of the open tabs, in tab order; those of one class (qobject_cast).
    std::vector<QWidget*> Views() const;
    template <class TView>
    std::vector<TView*> ViewsOf() const
    {
        std::vector<TView*> views;
        for (QWidget* w : Views())
            if (auto* view = qobject_cast<TView*>(w))
                views.push_back(view);
        return views;
    }

private:
    // The view in the page, from the index (nullptr for a page without one).
    QWidget* ViewOfPage(QWidget* page) const;

    QPointer<QTabWidget> pcMain_;
    const ImageList& images_;
    QHash<QString, QPointer<QWidget>> byName_; // lower-case component name → view
};

} // namespace kelmo
