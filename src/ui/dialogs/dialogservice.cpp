#include "dialogs/dialogservice.h"

#include "comport.h"
#include "errors.h"

#include <QApplication>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QGridLayout>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QStatusTipEvent>
#include <QStringList>

#include <cerrno>
#include <map>

namespace kelmo {

namespace {

// The Qt dialogs.
class TQtDialogService : public DialogService {
public:
    bool askQuestion(QWidget* parent, const QString& caption, const QString& text) override
    {
        return ask(QMessageBox::Question, parent, caption, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    }

    void information(QWidget* parent, const QString& caption, const QString& text) override
    {
        ask(QMessageBox::Information, parent, caption, text, QMessageBox::Ok, QMessageBox::Ok);
    }

    void warning(QWidget* parent, const QString& caption, const QString& text) override
    {
        ask(QMessageBox::Warning, parent, caption, text, QMessageBox::Ok, QMessageBox::Ok);
    }

    SaveChoice askSaveChanges(QWidget* parent, const QString& caption, const QString& text) override
    {
        // Qt's standard buttons: their texts come from Qt's Russian translation.
        const auto answer = ask(QMessageBox::Question, parent, caption, text,
                                QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
        if (answer == QMessageBox::Yes)
            return SaveChoice::Save;
        if (answer == QMessageBox::No)
            return SaveChoice::Discard;
        return SaveChoice::Cancel;
    }

    ErrorChoice error(QWidget* parent, const QString& caption, const QString& text) override
    {
        QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::NoButton, parent);
        fitTitle(box);
        QPushButton* keepOn = box.addButton(QStringLiteral("Продолжить"), QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("Завершить программу"), QMessageBox::DestructiveRole);
        box.setDefaultButton(keepOn);
        box.setEscapeButton(keepOn);
        box.exec();
        return box.clickedButton() == keepOn ? ErrorChoice::Continue : ErrorChoice::EndProgram;
    }

    QString askSaveFileName(QWidget* parent, const FileDialogOptions& options) override
    {
        QFileDialog dlg(parent, options.Title, QString(), options.Filter);
        dlg.setAcceptMode(QFileDialog::AcceptSave);
        // AnyFile lets the operator type the name of a file that does not exist yet; the open
        // dialog below insists on an existing one.
        dlg.setFileMode(QFileDialog::AnyFile);
        setUp(dlg, options);
        return dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty() ? dlg.selectedFiles().first()
                                                                                 : QString();
    }

    QString askOpenFileName(QWidget* parent, const FileDialogOptions& options) override
    {
        QFileDialog dlg(parent, options.Title, QString(), options.Filter);
        dlg.setAcceptMode(QFileDialog::AcceptOpen);
        dlg.setFileMode(QFileDialog::ExistingFile);
        setUp(dlg, options);
        return dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty() ? dlg.selectedFiles().first()
                                                                                 : QString();
    }

private:
    static QMessageBox::StandardButton ask(QMessageBox::Icon icon, QWidget* parent, const QString& caption,
                                           const QString& text, QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton byDefault)
    {
        QMessageBox box(icon, caption, text, buttons, parent);
        box.setDefaultButton(byDefault);
        fitTitle(box);
        return QMessageBox::StandardButton(box.exec());
    }

    static void setUp(QFileDialog& dlg, const FileDialogOptions& options)
    {
        showRussianFileDates(dlg);
        QString ext = options.DefaultExt;
        if (ext.startsWith(QLatin1Char('.')))
            ext.remove(0, 1);
        dlg.setDefaultSuffix(ext);
        // FileName is the folder to start in, with the proposed name after it (getSaveFileName).
        if (options.FileName.isEmpty())
            return;
        const QFileInfo start(QDir::fromNativeSeparators(options.FileName));
        if (options.FileName.endsWith(QLatin1Char('/')) || options.FileName.endsWith(QDir::separator())) {
            dlg.setDirectory(start.absoluteFilePath());
            return;
        }
        dlg.setDirectory(start.absolutePath());
        dlg.selectFile(start.fileName());
    }
};

// The file dialog's date and size columns as the operator writes them (Qt's file model formats
// them in the system's locale, which need not be Russian).
class RussianFileDates : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    // Rewrites only the displayed text of two columns; other roles, other columns, folders' sizes
    // and invalid dates fall through to the model's own answer.
    QVariant data(const QModelIndex& index, int role) const override
    {
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !files)
            return QIdentityProxyModel::data(index, role);
        // The index belongs to this proxy, while the file model accepts only its own indexes,
        // hence the mapping before it is asked for a date or size.
        const QModelIndex source = mapToSource(index);
        if (index.column() == 3)
            if (const QDateTime when = files->lastModified(source); when.isValid())
                return when.toString(QStringLiteral("dd.MM.yyyy HH:mm"));
        // A file's size in Russian units ("8,11 КиБ"); a folder has none.
        if (index.column() == 1 && !files->isDir(source))
            return QLocale(QLocale::Russian, QLocale::Russia).formattedDataSize(files->size(source));
        return QIdentityProxyModel::data(index, role);
    }
};

TQtDialogService& qtService()
{
    // Built on the first call and kept until the program exits, so references handed out by
    // instance() stay valid.
    static TQtDialogService service;
    return service;
}

// Not owned: whoever sets a service must reset it before destroying it. Null selects the Qt
// service.
DialogService* g_service = nullptr; // GUI thread only
PortLostHandler g_portLost;         // GUI thread only

} // namespace

void fitTitle(QMessageBox& box)
{
    // A box is as wide as its text and buttons: a short question («Удалить?») left the title bar
    // too narrow for «Подтвердите действие». The title bar's own buttons and icon take about as
    // much again as its font's height times six.
    const QFontMetrics title(QApplication::font("QMdiSubWindowTitleBar"));
    const int needed = title.horizontalAdvance(box.windowTitle()) + 6 * title.height();
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(needed, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
}

void showRussianFileDates(QFileDialog& dialog)
{
    // Only a dialog of Qt's own has a model to show through; the system's dialog is the system's.
    dialog.setProxyModel(new RussianFileDates(&dialog));
}

void FileDialogOptions::Prepare(const char* barFilter, const char* defaultExt, const char* kind)
{
    Filter = dialogFilter(QString::fromUtf8(barFilter));
    DefaultExt = QString::fromUtf8(defaultExt);
    QString newKind = kind ? QString::fromUtf8(kind) : DefaultExt;
    if (newKind.startsWith(QLatin1Char('.')))
        newKind.remove(0, 1);
    newKind = newKind.toLower();
    // A name chosen for another kind of file is not proposed for this one (the sales report
    // would be offered the backup's name, and Enter would replace the backup).
    if (newKind != Kind)
        FileName.clear();
    Kind = newKind;
}

void FileDialogOptions::Prepare(const char* barFilter, const char* defaultExt, const char* kind,
                                const QString& proposedName)
{
    Prepare(barFilter, defaultExt, kind);
    FileName = proposedName;
}

namespace {

DialogFolders::Reader g_readFolder;   // GUI thread only
DialogFolders::Writer g_writeFolder;  // GUI thread only
std::map<QString, QString> g_folders; // this run's folders by kind, when there is no store

QString documentsFolder()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return documents.isEmpty() || !QFileInfo(documents).isDir() ? QDir::homePath() : documents;
}

} // namespace

void DialogFolders::setStore(Reader read, Writer write)
{
    g_readFolder = std::move(read);
    g_writeFolder = std::move(write);
    g_folders.clear();
}

QString DialogFolders::folderFor(const QString& kind)
{
    QString folder;
    if (g_readFolder)
        folder = g_readFolder(kind);
    else if (auto it = g_folders.find(kind); it != g_folders.end())
        folder = it->second;
    // A folder since removed (a memory stick taken out) gives way to the documents.
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return QDir::toNativeSeparators(documentsFolder());
    return QDir::toNativeSeparators(folder);
}

void DialogFolders::remember(const QString& kind, const QString& fileName)
{
    const QString folder = QDir::toNativeSeparators(QFileInfo(fileName).absolutePath());
    if (g_writeFolder)
        g_writeFolder(kind, folder);
    else
        g_folders[kind] = folder;
}

QString DialogFolders::startName(const QString& kind, const QString& fileName)
{
    const QString folder = folderFor(kind);
    if (fileName.isEmpty())
        return folder + QDir::separator();
    if (QFileInfo(fileName).isAbsolute())
        return QDir::toNativeSeparators(fileName);
    return folder + QDir::separator() + fileName;
}

QString proposedFileName(const char* prefix, uint32_t serialNumber, const char* extension)
{
    QString name = QString::fromLatin1(prefix);
    if (serialNumber != 0)
        name += QLatin1Char('-') + QString::number(serialNumber);
    return name + QLatin1Char('-') + QDate::currentDate().toString(Qt::ISODate) + QLatin1Char('.') +
           QString::fromLatin1(extension);
}

QString dialogFilter(const QString& barFilter)
{
    if (!barFilter.contains(QLatin1Char('|')))
        return barFilter;
    const QStringList parts = barFilter.split(QLatin1Char('|'));
    QStringList filters;
    // Walks the parts in pairs of description and patterns; a last part without a partner is
    // dropped.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString description = parts[i];
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        // The description's own "(…)" already names patterns; keep them and add the others.
        QStringList all;
        // For "Описание (*.csv)|*.CSV" the last bracket yields "*.csv" and the description becomes
        // "Описание"; the pattern "*.CSV" is then added, giving "Описание (*.csv *.CSV)". Brackets
        // that do not end the description stay part of it.
        int open = description.lastIndexOf(QLatin1Char('('));
        if (open >= 0 && description.endsWith(QLatin1Char(')'))) {
            all = description.mid(open + 1, description.size() - open - 2).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            description = description.left(open).trimmed();
        }
        // The comparison is case-sensitive, so "*.CSV" is kept beside "*.csv", while an exact
        // repeat is added once.
        for (const QString& p : patterns)
            if (!all.contains(p.trimmed()))
                all << p.trimmed();
        filters << QStringLiteral("%1 (%2)").arg(description, all.join(QLatin1Char(' ')));
    }
    return filters.join(QStringLiteral(";;"));
}

QString withDefaultExt(const QString& fileName, const QString& defaultExt)
{
    // An empty name means a cancelled dialog and has to stay empty; otherwise the caller would
    // receive ".csv" as a choice.
    if (fileName.isEmpty() || defaultExt.isEmpty())
        return fileName;
    if (!QFileInfo(fileName).suffix().isEmpty())
        return fileName;
    QString ext = defaultExt.startsWith(QLatin1Char('.')) ? defaultExt : QLatin1Char('.') + defaultExt;
    // "report." has an empty suffix but already ends in a dot, so only "csv" is added:
    // "report.csv", not "report..csv".
    if (fileName.endsWith(QLatin1Char('.')))
        return fileName + ext.mid(1);
    return fileName + ext;
}

bool DialogService::question(QWidget* parent, const QString& caption, const QString& text)
{
    if (askQuestion(parent, caption, text))
        return true;
    // The question's first line names what was declined; the window's status bar takes it as it
    // takes a hint (its first panel).
    if (QWidget* window = parent ? parent->window() : nullptr) {
        QString asked = text.section(QLatin1Char('\n'), 0, 0).trimmed();
        if (asked.isEmpty())
            asked = text.simplified();
        QStatusTipEvent declined(QStringLiteral("Ответ «Нет»: %1").arg(asked));
        QCoreApplication::sendEvent(window, &declined);
    }
    return false;
}

QString DialogService::getSaveFileName(QWidget* parent, FileDialogOptions& options)
{
    // The dialog starts in the kind's folder; the chosen name is the system's spelling of it
    // (C:\Users\..., as the operator, the tool and the register book write it).
    options.FileName = DialogFolders::startName(options.Kind, options.FileName);
    QString name = QDir::toNativeSeparators(withDefaultExt(askSaveFileName(parent, options), options.DefaultExt));
    if (!name.isEmpty()) {
        options.FileName = name;
        DialogFolders::remember(options.Kind, name);
    }
    return name;
}

QString DialogService::getOpenFileName(QWidget* parent, FileDialogOptions& options)
{
    options.FileName = DialogFolders::startName(options.Kind, options.FileName);
    QString name = QDir::toNativeSeparators(askOpenFileName(parent, options));
    if (!name.isEmpty()) {
        options.FileName = name;
        DialogFolders::remember(options.Kind, name);
    }
    return name;
}

DialogService& DialogService::instance()
{
    return g_service ? *g_service : qtService();
}

void DialogService::setInstance(DialogService* service)
{
    g_service = service;
}

QString errorBoxText(const std::exception& error, const std::string& port)
{
    QString text = QString::fromStdString(errorTextOnPort(error, port));
    if (!text.isEmpty() && !text.endsWith(QLatin1Char('.')))
        text += QLatin1Char('.');
    return text;
}

void showErrorBox(QWidget* parent, const std::exception& error)
{
    auto choice = DialogService::instance().error(parent, QString::fromUtf8(kApplicationTitle), errorBoxText(error));
    // Closing is a request: a window that ignores its close event stays open, and the program with
    // it.
    if (choice == DialogService::ErrorChoice::EndProgram)
        QApplication::closeAllWindows();
}

bool isOperatorAbort(const std::exception& error)
{
    const auto* link = dynamic_cast<const EVioLinkError*>(&error);
    return link != nullptr && link->Kind == ErrorKind::Aborted;
}

bool isLostPort(const std::exception& error)
{
    // The link marks the errors of a port whose device went away and has dropped the port.
    return isPortLost(error);
}

std::string errorAdvice(const std::exception& error)
{
    // One line per kind of failure, the same the tool prints.
    return errorAdvice(errorKind(error));
}

bool isExpectedError(const std::exception& error)
{
    // The two types are tested separately; an error derived from neither is treated as a fault of
    // the program.
    return dynamic_cast<const EKelmoError*>(&error) != nullptr || dynamic_cast<const EComPortError*>(&error) != nullptr;
}

void setPortLostHandler(PortLostHandler handler)
{
    g_portLost = std::move(handler);
}

void reportError(QWidget* parent, const std::exception& error, const std::string& port, const QString& note)
{
    DialogService& dialogs = DialogService::instance();
    const QString caption = QString::fromUtf8(kApplicationTitle);
    const QString noteLine = note.isEmpty() ? QString() : QLatin1Char('\n') + note + QLatin1Char('.');
    if (isOperatorAbort(error)) {
        dialogs.information(parent, caption, errorBoxText(error) + noteLine);
        return;
    }
    QString text = errorBoxText(error, port);
    if (isLostPort(error) && g_portLost) {
        // A copy: the handler may be replaced while it runs (its window closing).
        PortLostHandler handler = g_portLost;
        text = handler(port, error);
    }
    if (!isExpectedError(error)) {
        showErrorBox(parent, error);
        return;
    }
    text += noteLine;
    const std::string advice = errorAdvice(error);
    if (!advice.empty())
        text += QLatin1Char('\n') + QString::fromStdString(advice);
    dialogs.warning(parent, caption, text);
}

bool runGuarded(QWidget* parent, const std::function<void()>& fn)
{
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        // No port name is known here, so a port-lost handler called from this path receives an
        // empty one.
        reportError(parent, e);
    } catch (...) {
        showErrorBox(parent, std::runtime_error("Неизвестная ошибка"));
    }
    // Reached only after the error was shown; what fn did before it threw is not undone.
    return false;
}

} // namespace kelmo
