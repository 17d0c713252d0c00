#include "views/viewtabs.h"

#include "base/guiutil.h"
#include "base/imagelist.h"
#include "base/pdfreport.h"
#include "base/programjournal.h"
#include "dialogs/dialogservice.h"

#include <QAction>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QSizePolicy>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariant>
#include <QWidget>

namespace kelmo {

// A null action and one whose tag was never set both give 0, so a caller cannot tell them from a
// tag explicitly set to 0.
int actionTag(const QObject* action)
{
    return action ? action->property("tag").toInt() : 0;
}

void setActionTag(QObject* action, int tag)
{
    action->setProperty("tag", tag);
}

int actionImageIndex(const QObject* action)
{
    if (!action)
        return -1;
    QVariant v = action->property("imageIndex");
    // An unset property would convert to 0, which is a valid image index; the isValid check keeps
    // "no image" apart as -1.
    return v.isValid() ? v.toInt() : -1;
}

void setActionImageIndex(QObject* action, int index)
{
    action->setProperty("imageIndex", index);
}

// Removes the page holding the view from its tab widget and schedules the page, with the view
// inside, for deletion.
void closeViewTab(QWidget* view)
{
    if (!view)
        return;
    QWidget* page = view->parentWidget();
    if (!page)
        return;
    // A tab page sits in the tab widget's stack; the tab widget is the stack's parent.
    QTabWidget* tabs = nullptr;
    for (QWidget* w = page->parentWidget(); w && !tabs; w = w->parentWidget())
        tabs = qobject_cast<QTabWidget*>(w);
    if (!tabs || tabs->indexOf(page) < 0)
        return;
    tabs->removeTab(tabs->indexOf(page));
    page->hide();
    // removeTab does not delete the page. Deletion waits for the event loop because this call
    // often comes from an action owned by the view itself, which must outlive its own signal
    // handler.
    page->deleteLater();
}

namespace {

QTabWidget* tabsOf(QWidget* page)
{
    // A tab page sits in the tab widget's stack; the tab widget is the stack's parent.
    QTabWidget* tabs = nullptr;
    for (QWidget* w = page ? page->parentWidget() : nullptr; w && !tabs; w = w->parentWidget())
        tabs = qobject_cast<QTabWidget*>(w);
    return tabs;
}

} // namespace

// Tab captions treat a single ampersand as a shortcut mark, so "A & B" becomes "A && B" and is
// drawn as "A & B".
QString escapeAmpersands(QString text)
{
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

bool isCurrentViewTab(QWidget* view)
{
    QWidget* page = view ? view->parentWidget() : nullptr;
    QTabWidget* tabs = tabsOf(page);
    // A view outside a tab widget counts as current, as nothing there can hide it behind another
    // tab.
    return !tabs || tabs->indexOf(page) < 0 || tabs->currentWidget() == page;
}

void setViewTabCaption(QWidget* view, const QString& text)
{
    QWidget* page = view ? view->parentWidget() : nullptr;
    QTabWidget* tabs = tabsOf(page);
    if (!tabs || tabs->indexOf(page) < 0)
        return;
    tabs->setTabText(tabs->indexOf(page), escapeAmpersands(text));
}

void announce(QWidget* view, const QString& text)
{
    QWidget* window = view ? view->window() : nullptr;
    // A view that is its own window has no surrounding window to show the hint, so the text is
    // dropped.
    if (!window || window == view)
        return;
    // The window shows status tips in its hint panel.
    QStatusTipEvent tip(text);
    // sendEvent delivers before returning, which is why the event can live on the stack.
    QCoreApplication::sendEvent(window, &tip);
}

// Pushes the button to the right edge by putting an expanding spacer in front of it. Calling it
// again is harmless: a spacer already standing just before the button is recognised by its object
// name.
void alignToolButtonRight(QWidget* toolButton)
{
    auto* bar = toolButton ? qobject_cast<QToolBar*>(toolButton->parentWidget()) : nullptr;
    if (!bar)
        return;
    const QList<QAction*> actions = bar->actions();
    for (int i = 0; i < actions.size(); ++i) {
        if (bar->widgetForAction(actions[i]) != toolButton)
            continue;
        if (i > 0) {
            QWidget* before = bar->widgetForAction(actions[i - 1]);
            if (before && before->objectName() == QLatin1String("tbRightAlignSpacer"))
                return;
        }
        auto* spacer = new QWidget(bar);
        spacer->setObjectName(QStringLiteral("tbRightAlignSpacer"));
        spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        bar->insertWidget(actions[i], spacer);
        return;
    }
}

// The panel is a child of the view but joins none of its layouts, so its position and size are up
// to the caller.
WaitPanel makeWaitPanel(QWidget* view)
{
    WaitPanel wait;
    wait.Panel = new QFrame(view);
    wait.Panel->setObjectName(QStringLiteral("pnlWaitExec"));
    wait.Panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    wait.Label = new QLabel(wait.Panel);
    wait.Label->setObjectName(QStringLiteral("lblWaitExec"));
    wait.Label->setAlignment(Qt::AlignCenter);
    wait.Label->setWordWrap(true);
    wait.Label->setText(waitPanelText());
    auto* layout = new QVBoxLayout(wait.Panel);
    layout->addWidget(wait.Label);
    return wait;
}

QString waitPanelText(const std::string& progress)
{
    return QString::fromUtf8(kWaitPanelTitle) + QLatin1Char('\n') +
           (progress.empty() ? QStringLiteral("Пожалуйста, подождите...") : QString::fromStdString(progress));
}

ViewCloser makeViewCloser(QWidget* view, std::function<void(QAction*)> onExecute)
{
    ViewCloser closer;
    closer.Action = new QAction(QStringLiteral("За&крыть"), view);
    closer.Action->setObjectName(QStringLiteral("aClosesView"));
    closer.Action->setIcon(ImageList::viewImages().icon(5));
    closer.Action->setToolTip(QStringLiteral("Закрыть"));
    closer.Action->setStatusTip(QStringLiteral("Закрыть"));
    QAction* action = closer.Action;
    QObject::connect(action, &QAction::triggered, view, [view, action, onExecute = std::move(onExecute)] {
        runGuarded(view, [&] { onExecute(action); });
    });

    closer.Bar = new QToolBar(view);
    closer.Bar->setObjectName(QStringLiteral("tbMain"));
    closer.Bar->setIconSize(QSize(16, 16));
    closer.Bar->addAction(action);
    closer.Button = qobject_cast<QToolButton*>(closer.Bar->widgetForAction(action));
    closer.Button->setObjectName(QStringLiteral("tbClosesView"));
    return closer;
}

bool StatusPanel::SetFullText(const QString& text)
{
    cuts_ = true;
    full_ = text;
    setToolTip(text);
    return Elide();
}

bool StatusPanel::Elide()
{
    const int room = contentsRect().width() - 2 * margin() - 4;
    const QString shown = room > 0 ? fontMetrics().elidedText(full_, Qt::ElideRight, room) : full_;
    QLabel::setText(shown);
    return shown != full_;
}

// A panel whose texts are cut (SetFullText) asks for no more than its minimum width, so that a
// long text does not widen the window; one shown whole (the port, the register) asks for its
// text's width.
QSize StatusPanel::minimumSizeHint() const
{
    return Cuts() ? QSize(minimumWidth(), QLabel::minimumSizeHint().height()) : QLabel::minimumSizeHint();
}

QSize StatusPanel::sizeHint() const
{
    return Cuts() ? QSize(minimumWidth(), QLabel::sizeHint().height()) : QLabel::sizeHint();
}

void StatusPanel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    if (!full_.isEmpty())
        Elide();
}

void addStatusPanels(QStatusBar* bar, std::span<QLabel*> panels, std::span<const int> widths)
{
    for (size_t i = 0; i < panels.size(); ++i) {
        QLabel* panel = new StatusPanel(bar);
        panel->setObjectName(QStringLiteral("sbMainPanel%1").arg(i));
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        // The first panel carries whole sentences ("Резервная копия ККТ сохранена в …"): it takes
        // the bar's spare room as the window grows; the others keep at least their width.
        panel->setMinimumWidth(widths[i]);
        bar->addWidget(panel, i == 0 ? 1 : 0);
        panels[i] = panel;
    }
}

} // namespace kelmo

namespace kelmo {

void savePdfReport(QWidget* view, const PdfReport& report, const QString& fileName)
{
    FileDialogOptions options;
    options.Prepare("Документ PDF (*.pdf)|*.PDF", ".pdf");
    options.FileName = fileName;
    const QString chosen = DialogService::instance().getSaveFileName(view, options);
    if (chosen.isEmpty())
        return;
    report.Write(chosen.toStdString());
    announce(view, QStringLiteral("Отчёт сохранён в файл %1").arg(chosen));
}

QString reportRegisterLine(const std::string& port, uint32_t serial)
{
    const BookRegister known = port.empty() ? BookRegister() : portRegister(port);
    QString line = QStringLiteral("ККТ");
    if (!known.name.empty())
        line += QStringLiteral(" «%1»").arg(qs(known.name));
    const QString number = serial ? QString::number(serial) : qs(known.serial);
    line += QStringLiteral(", заводской номер %1").arg(number.isEmpty() ? QStringLiteral("неизвестен") : number);
    if (!port.empty())
        line += QStringLiteral(" (порт %1)").arg(qs(port));
    return line;
}

} // namespace kelmo
