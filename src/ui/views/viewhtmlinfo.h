// TTViewHTMLinfo: the help tab. Shows an HTML file ("kelmo1Fdb.htm", the operator's manual)
// in a text browser; links inside the document move to their anchors, links to web pages and
// mail addresses open in the system's browser when the operator clicks them.
#pragma once

#include <QStringList>
#include <QWidget>

#include <string>

class QAction;
class QTextBrowser;
class QToolBar;
class QToolButton;
class QUrl;

namespace kelmo {

class TTViewHTMLinfo : public QWidget {
    Q_OBJECT
public:
    // The help file's bare name, as the program asks for it.
    static constexpr const char* kHelpFileName = "kelmo1Fdb.htm";

    explicit TTViewHTMLinfo(QWidget* parent = nullptr);

    // The name it was last asked to show.
    std::string FileName;

    // Reads the file again and shows it; the view's caption becomes the document's title. A
    // name without a folder is looked for in the current folder, then beside the executable,
    // then in the installed data folders (SearchFolders). A file that is missing or cannot be
    // read raises EFileError naming it, and the view is left empty.
    void LoadFile(const std::string& fileName);
    // Where a bare name is looked for, in order.
    static QStringList SearchFolders();
    // The path LoadFile reads for the name; empty when no such file is found.
    static QString FindFile(const QString& fileName);
    // The path of the file shown now (empty when none).
    const QString& ShownPath() const { return ShownPath_; }

    QToolBar* tbMain() const { return tbMain_; }
    QToolButton* tbClosesView() const { return tbClosesView_; }
    QTextBrowser* htmlMain() const { return htmlMain_; }
    QAction* aClosesView() const { return aClosesView_; }

    void aClosesViewExecute(QAction* Sender);
    // A link the operator clicked.
    void htmlMainAnchorClicked(const QUrl& link);

private:
    // The components; reached from outside through the accessors of the same name.
    QToolBar* tbMain_ = nullptr;
    QToolButton* tbClosesView_ = nullptr;
    QTextBrowser* htmlMain_ = nullptr;
    QAction* aClosesView_ = nullptr;

    QString ShownPath_;
};

} // namespace kelmo
