// What the main window's tabs and the views inside them share.
//
// A view is a QWidget whose objectName is its view name ("editTables03", "deviceInfo", ...),
// placed in a tab page of the window's pcMain; the page owns it. A view closes itself by
// freeing the page that holds it (closeViewTab).
#pragma once

#include <QLabel>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

class QAction;
class QFrame;
class QLabel;
class QStatusBar;
class QObject;
class QString;
class QToolBar;
class QToolButton;
class QWidget;

namespace kelmo {

class PdfReport;

// Actions carry a Tag (an integer of the action's own meaning: port index, table number,
// dump kind, first record of a range) and the index of their image in the owner's image list
// (-1 for none), kept as dynamic properties "tag" and "imageIndex".
int actionTag(const QObject* action);
void setActionTag(QObject* action, int tag);
int actionImageIndex(const QObject* action);
void setActionImageIndex(QObject* action, int index);

// A view that can run background jobs implements this, so that the main window can stop
// every job before the views are destroyed: first it asks every view to abort, then it waits
// for each. After WaitJobEnd the view has no job and shows nothing more about the one that ended.
class ViewJobs {
public:
    virtual ~ViewJobs() = default;
    // Asks a running job to stop at its next step; nothing when none runs. GUI thread.
    virtual void RequestJobAbort() = 0;
    // Blocks until no job runs any more (the job ends at its next step after an abort),
    // then forgets it silently. GUI thread.
    virtual void WaitJobEnd() = 0;
};

// Removes the tab page holding the view from its tab widget at once and frees the page, and
// with it the view, when control returns to the event loop (so a view may call it from its
// own handlers). Nothing when the view sits in no tab page.
void closeViewTab(QWidget* view);

// Sets the caption of the tab holding the view; the text is shown as it is (an ampersand in a
// table's name is no Alt mark). Nothing when the view sits in no tab page.
void setViewTabCaption(QWidget* view, const QString& text);
// Whether the view's tab is the one in front (true for a view in no tab).
bool isCurrentViewTab(QWidget* view);
// The text with every ampersand doubled, for a caption Qt reads Alt marks in (menus, tabs).
QString escapeAmpersands(QString text);

// Shows a line about finished work (a file written, a table saved) in the status bar of the
// window holding the view.
void announce(QWidget* view, const QString& text);

// Moves a tool button to the right-hand end of the tool bar holding it (an expanding spacer
// before it). Nothing when the button sits in no tool bar or is there already.
void alignToolButtonRight(QWidget* toolButton);

// The close action of a view whose tool bar holds nothing else: action "aClosesView" (image 5
// of the views' image list, hint "Закрыть") running onExecute inside the error guard, on a tool
// bar "tbMain" with 16x16 images whose button is "tbClosesView".
struct ViewCloser {
    QAction* Action = nullptr;
    QToolBar* Bar = nullptr;
    QToolButton* Button = nullptr;
};
ViewCloser makeViewCloser(QWidget* view, std::function<void(QAction*)> onExecute);

// The wait panel of a view at work: a raised frame "pnlWaitExec" holding the centred, wrapped
// label "lblWaitExec" that reads waitPanelText() until the work reports its progress.
struct WaitPanel {
    QFrame* Panel = nullptr;
    QLabel* Label = nullptr;
};
WaitPanel makeWaitPanel(QWidget* view);
// The wait panel's first line.
inline constexpr const char* kWaitPanelTitle = "Обработка данных (закройте форму для отмены операции)";
// kWaitPanelTitle and, under it, the work's progress ("Пожалуйста, подождите..." while it has told
// none).
QString waitPanelText(const std::string& progress = std::string());

// A panel of a status bar. Texts given through SetFullText are shown cut with «…» at the panel's
// width when too long (again as the window is resized), whole in its tool tip, and never widen
// the window; a text set with setText is shown whole, the panel as wide as it needs.
class StatusPanel : public QLabel {
public:
    using QLabel::QLabel;
    // Shows the text; true when it had to be cut to fit the panel as it is now.
    bool SetFullText(const QString& text);
    const QString& FullText() const { return full_; }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    bool Elide();
    bool Cuts() const { return cuts_; }
    QString full_;
    bool cuts_ = false; // its texts come through SetFullText
};

// Fills panels with sunken panels (StatusPanel) "sbMainPanel0"... on the status bar, each at
// least widths[i] wide; the first one takes the bar's spare room.
void addStatusPanels(QStatusBar* bar, std::span<QLabel*> panels, std::span<const int> widths);

} // namespace kelmo

namespace kelmo {

// «Сохранить в PDF…» of a view: asks for the file (suggested: fileName), writes the report there
// and says so in the window's status bar. Nothing when the operator cancels; a failure to write
// is raised (EFileError naming the file).
void savePdfReport(QWidget* view, const PdfReport& report, const QString& fileName);
// The register connected on a port, as a report names it: "ККТ «name», заводской номер S (порт P)".
QString reportRegisterLine(const std::string& port, uint32_t serial);

} // namespace kelmo
