/*
 * Puts message boxes and file dialogs behind a replaceable service, with a Qt implementation used
 * while no other is set. The public file name calls wrap the service's ask functions and store the
 * chosen name in the options, so the next dialog starts from it. Prepare translates a
 * "description|patterns" filter to Qt's form before a dialog is opened. runGuarded catches what a
 * handler throws and sends it to the error box, where the operator may choose to close all
 * windows.
 */
#include "dialogservice.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

namespace kelmo {

namespace {

// The Qt dialogs.
class TQtDialogService : public TDialogService {
public:
    bool question(QWidget* parent, const QString& caption, const QString& text) override
    {
        // No is the default button, so a hasty Enter does not confirm; anything but Yes counts as
        // a refusal.
        return QMessageBox::question(parent, caption, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    }

    void information(QWidget* parent, const QString& caption, const QString& text) override
    {
        QMessageBox::information(parent, caption, text, QMessageBox::Ok);
    }

    ErrorChoice error(QWidget* parent, const QString& caption, const QString& text) override
    {
        QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::NoButton, parent);
        QPushButton* keepOn = box.addButton(QStringLiteral("Продолжить"), QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("Завершить программу"), QMessageBox::DestructiveRole);
        box.setDefaultButton(keepOn);
        // Escape counts as going on, so ending the program takes a choice of the other button.
        box.setEscapeButton(keepOn);
        box.exec();
        return box.clickedButton() == keepOn ? ErrorChoice::Continue : ErrorChoice::EndProgram;
    }

    QString askSaveFileName(QWidget* parent, const TFileDialogOptions& options) override
    {
        QFileDialog dlg(parent, options.Title, QString(), options.Filter);
        dlg.setAcceptMode(QFileDialog::AcceptSave);
        dlg.setFileMode(QFileDialog::AnyFile);
        setUp(dlg, options);
        // A cancelled dialog gives an empty string, which the callers take as "no file chosen".
        return dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty() ? dlg.selectedFiles().first()
                                                                                 : QString();
    }

    QString askOpenFileName(QWidget* parent, const TFileDialogOptions& options) override
    {
        QFileDialog dlg(parent, options.Title, QString(), options.Filter);
        dlg.setAcceptMode(QFileDialog::AcceptOpen);
        dlg.setFileMode(QFileDialog::ExistingFile);
        setUp(dlg, options);
        return dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty() ? dlg.selectedFiles().first()
                                                                                 : QString();
    }

private:
    static void setUp(QFileDialog& dlg, const TFileDialogOptions& options)
    {
        // The extension may come with its dot, as ".TXT"; Qt is given "TXT".
        QString ext = options.DefaultExt;
        if (ext.startsWith(QLatin1Char('.')))
            ext.remove(0, 1);
        dlg.setDefaultSuffix(ext);
        if (!options.FileName.isEmpty())
            dlg.selectFile(options.FileName);
    }
};

TQtDialogService& qtService()
{
    // Built at the first call, which instance() makes only while no other service is set.
    static TQtDialogService service;
    return service;
}

TDialogService* g_service = nullptr; // GUI thread only

} // namespace

void TFileDialogOptions::Prepare(const char* barFilter, const char* defaultExt)
{
    Filter = dialogFilter(QString::fromUtf8(barFilter));
    DefaultExt = QString::fromUtf8(defaultExt);
}

// Turns bar-separated pairs into Qt's list. "Текстовые файлы (*.txt)|*.TXT" becomes "Текстовые
// файлы (*.txt *.TXT)"; several pairs are joined by ";;". A text without a bar is returned
// unchanged.
QString dialogFilter(const QString& barFilter)
{
    if (!barFilter.contains(QLatin1Char('|')))
        return barFilter;
    const QStringList parts = barFilter.split(QLatin1Char('|'));
    QStringList filters;
    // Parts are taken in twos, so a last description without patterns is dropped: "A|*.a|B" gives
    // only "A (*.a)".
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString description = parts[i];
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        // The description's own "(…)" already names patterns; keep them and add the others.
        QStringList all;
        int open = description.lastIndexOf(QLatin1Char('('));
        if (open >= 0 && description.endsWith(QLatin1Char(')'))) {
            // The length leaves out both brackets: for "T (*.t)" open is 2 and the size 7, so 7 -
            // 2 - 2 = 3 characters are taken, "*.t".
            all = description.mid(open + 1, description.size() - open - 2).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            description = description.left(open).trimmed();
        }
        // The comparison minds case, so "*.txt" and "*.TXT" are both kept.
        for (const QString& p : patterns)
            if (!all.contains(p.trimmed()))
                all << p.trimmed();
        filters << QStringLiteral("%1 (%2)").arg(description, all.join(QLatin1Char(' ')));
    }
    return filters.join(QStringLiteral(";;"));
}

// With ".TXT" as the default, "a" and "a." both become "a.TXT", while "a.csv" keeps its own
// suffix. An empty name stays empty, so a cancelled dialog does not turn into a file called
// ".TXT".
QString withDefaultExt(const QString& fileName, const QString& defaultExt)
{
    if (fileName.isEmpty() || defaultExt.isEmpty())
        return fileName;
    if (!QFileInfo(fileName).suffix().isEmpty())
        return fileName;
    QString ext = defaultExt.startsWith(QLatin1Char('.')) ? defaultExt : QLatin1Char('.') + defaultExt;
    if (fileName.endsWith(QLatin1Char('.')))
        return fileName + ext.mid(1);
    return fileName + ext;
}

QString TDialogService::getSaveFileName(QWidget* parent, TFileDialogOptions& options)
{
    QString name = withDefaultExt(askSaveFileName(parent, options), options.DefaultExt);
    // A cancelled dialog leaves the earlier name in the options, where setUp finds it as the next
    // suggestion.
    if (!name.isEmpty())
        options.FileName = name;
    return name;
}

QString TDialogService::getOpenFileName(QWidget* parent, TFileDialogOptions& options)
{
    QString name = askOpenFileName(parent, options);
    if (!name.isEmpty())
        options.FileName = name;
    return name;
}

TDialogService& TDialogService::instance()
{
    return g_service ? *g_service : qtService();
}

// The service is borrowed, not owned: it must outlive its use here. Passing nullptr brings the Qt
// dialogs back.
void TDialogService::setInstance(TDialogService* service)
{
    g_service = service;
}

QString errorBoxText(const std::exception& error)
{
    QString text = QString::fromUtf8(error.what());
    if (!text.isEmpty() && !text.endsWith(QLatin1Char('.')))
        text += QLatin1Char('.');
    return text;
}

void showErrorBox(QWidget* parent, const std::exception& error)
{
    auto choice = TDialogService::instance().error(parent, QString::fromUtf8(kApplicationTitle), errorBoxText(error));
    // Closing the windows, rather than leaving the process, lets their close events run; the main
    // window stops its views' jobs there.
    if (choice == TDialogService::ErrorChoice::EndProgram)
        QApplication::closeAllWindows();
}

// Qt does not support exceptions passing through its event loop, so slots run their work through
// here. False tells the caller that fn failed and that the error has already been shown.
bool runGuarded(QWidget* parent, const std::function<void()>& fn)
{
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        showErrorBox(parent, e);
    } catch (...) {
        showErrorBox(parent, std::runtime_error("Неизвестная ошибка"));
    }
    return false;
}

} // namespace kelmo
