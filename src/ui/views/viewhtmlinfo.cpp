#include "views/viewhtmlinfo.h"

#include "base/imagelist.h"
#include "dialogs/dialogservice.h"
#include "errors.h"
#include "strutil.h"
#include "views/viewtabs.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTextBrowser>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace kelmo {

TTViewHTMLinfo::TTViewHTMLinfo(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("TViewHTMLinfo"));
    resize(808, 496);

    const ViewCloser closer = makeViewCloser(this, [this](QAction* sender) { aClosesViewExecute(sender); });
    aClosesView_ = closer.Action;
    tbMain_ = closer.Bar;
    tbMain_->setFixedHeight(26);
    tbClosesView_ = closer.Button;

    htmlMain_ = new QTextBrowser(this);
    htmlMain_->setObjectName(QStringLiteral("htmlMain"));
    // Links are followed here, not by the browser widget: it would try to load a web page as a
    // document of its own and show an empty page.
    htmlMain_->setOpenLinks(false);
    htmlMain_->setOpenExternalLinks(false);
    QFont font = htmlMain_->font();
    font.setPointSize(12);
    htmlMain_->setFont(font);
    htmlMain_->document()->setDefaultStyleSheet(
        QStringLiteral("pre, code, tt, kbd { font-family: \"Courier New\", monospace; }"));
    connect(htmlMain_, &QTextBrowser::anchorClicked, this,
            [this](const QUrl& link) { runGuarded(this, [&] { htmlMainAnchorClicked(link); }); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(tbMain_);
    layout->addWidget(htmlMain_, 1);
}

QStringList TTViewHTMLinfo::SearchFolders()
{
    QStringList folders;
    auto add = [&folders](const QString& folder) {
        if (folder.isEmpty())
            return;
        const QString clean = QDir::cleanPath(QDir(folder).absolutePath());
        if (!folders.contains(clean))
            folders << clean;
    };
    add(QDir::currentPath());
    const QString exeDir = QCoreApplication::applicationDirPath();
    add(exeDir);
    add(exeDir + QStringLiteral("/../share/kelmo1fdb"));
#ifdef KELMO_HELP_DIR
    add(QStringLiteral(KELMO_HELP_DIR));
#endif
    const QStringList dataDirs = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
    for (const QString& dir : dataDirs)
        add(dir + QStringLiteral("/kelmo1fdb"));
    return folders;
}

QString TTViewHTMLinfo::FindFile(const QString& fileName)
{
    if (fileName.isEmpty())
        return QString();
    // A name with a folder part is taken as it stands.
    if (fileName.contains(QLatin1Char('/')) || QDir::isAbsolutePath(fileName) || fileName.contains(QDir::separator()))
        return QFileInfo(fileName).isFile() ? QFileInfo(fileName).absoluteFilePath() : QString();
    const QStringList folders = SearchFolders();
    for (const QString& folder : folders) {
        const QFileInfo candidate(QDir(folder).filePath(fileName));
        if (candidate.isFile())
            return candidate.absoluteFilePath();
    }
    return QString();
}

void TTViewHTMLinfo::LoadFile(const std::string& fileName)
{
    FileName = fileName;
    const QString name = QString::fromStdString(fileName);
    // Whatever was shown goes first: after an error the view stays empty.
    htmlMain_->clear();
    htmlMain_->setSearchPaths({});
    ShownPath_.clear();

    const QString path = FindFile(name);
    if (path.isEmpty())
        throw EFileError(
            strFormat("Не удаётся открыть файл «%s»: файл не найден (искали в: %s)", fileName.c_str(),
                      QDir::toNativeSeparators(SearchFolders().join(QStringLiteral("; "))).toStdString().c_str()));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw EFileError(strFormat("Не удаётся открыть файл «%s»: %s",
                                   QDir::toNativeSeparators(path).toStdString().c_str(),
                                   file.errorString().toStdString().c_str()));
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw EFileError(strFormat("Не удаётся прочитать файл «%s»: %s",
                                   QDir::toNativeSeparators(path).toStdString().c_str(),
                                   file.errorString().toStdString().c_str()));
    file.close();

    // The manual is UTF-8; a file that declares another character set in its head is read in that.
    QStringDecoder decoder(QStringConverter::encodingForHtml(data).value_or(QStringConverter::Utf8));
    const QString html = decoder.decode(data);

    // Pictures named relative to the file are found beside it.
    htmlMain_->setSearchPaths({QFileInfo(path).absolutePath()});
    htmlMain_->setHtml(html);
    ShownPath_ = path;
    // The view takes the document's title; its tab keeps the caption it was created with.
    setWindowTitle(htmlMain_->documentTitle());
}

void TTViewHTMLinfo::htmlMainAnchorClicked(const QUrl& link)
{
    const QString scheme = link.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto")) {
        QDesktopServices::openUrl(link);
        return;
    }
    // A place in this document: "#part", or this file's name with "#part".
    const bool sameDocument =
        link.path().isEmpty() ||
        QFileInfo(link.path()).fileName().compare(QFileInfo(ShownPath_).fileName(), Qt::CaseInsensitive) == 0;
    if (sameDocument && link.hasFragment()) {
        htmlMain_->scrollToAnchor(link.fragment());
        return;
    }
    // Anything else (other local files, unknown schemes) is not followed.
}

void TTViewHTMLinfo::aClosesViewExecute(QAction*)
{
    closeViewTab(this);
}

} // namespace kelmo
