#include "mainwindow/backupcommands.h"

#include "base/ekelmo1fdb.h"
#include "base/guiutil.h"
#include "dialogs/dialogservice.h"
#include "mainwindow/commandwindow.h"
#include "mainwindow/opentabs.h"
#include "strutil.h"
#include "views/registerbackupview.h"
#include "views/registerrestoreview.h"

#include <QAction>

namespace kelmo {

namespace {

const QString kRestoreTab = QStringLiteral("registerRestore");
// «Вернуть прежние значения» has a tab of its own: a restore's report stays beside it.
const QString kRevertTab = QStringLiteral("registerRevert");

} // namespace

void BackupCommands::aBackupTablesExecute(QAction* Sender)
{
    const QString name = QStringLiteral("registerBackup");
    // One backup at a time: its tab is reused once the last one has ended.
    if (auto* running = qobject_cast<RegisterBackupView*>(Window_.Tabs().Find(name)); running && running->JobRunning())
        throw EKelmo1Fdb(RegisterBackupView::kAlreadyRunning);
    FileDialogOptions& dgSave = Window_.SaveDialog();
    // The register's serial number and the day name the file unless the operator names it.
    dgSave.Prepare(kXmlFilter, ".XML", "backup", proposedFileName("kkt", Window_.deviceID(), "xml"));
    const QString fileName = DialogService::instance().getSaveFileName(Window_.Window(), dgSave);
    if (fileName.isEmpty())
        return;
    auto* view = qobject_cast<RegisterBackupView*>(
        Window_.Tabs().FindOrCreate(name, OpenTabs::ViewClass<RegisterBackupView>(), Sender));
    if (!view)
        throw EKelmo1Fdb("Вкладка резервной копии занята другим содержимым");
    Window_.Tabs().SetCaption(view, QStringLiteral("Резервная копия ККТ"));
    view->StartBackup(Window_.registerPort(), fileName.toStdString(), "kelmo1fdb " + Window_.GetVersionText());
}

void BackupCommands::aRestoreTablesExecute(QAction*)
{
    if (auto* running = qobject_cast<RegisterRestoreView*>(Window_.Tabs().Find(kRestoreTab));
        running && running->JobRunning())
        throw EKelmo1Fdb(RegisterRestoreView::kAlreadyRunning);
    Window_.OpenDialog().Prepare(kXmlFilter, ".XML", "backup");
    const QString fileName = DialogService::instance().getOpenFileName(Window_.Window(), Window_.OpenDialog());
    if (fileName.isEmpty())
        return;
    OpenRestoreTab()->StartRestore(Window_.registerPort(), fileName.toStdString());
}

RegisterRestoreView* BackupCommands::OpenRestoreTab()
{
    return OpenTab(kRestoreTab, QStringLiteral("Восстановление ККТ"));
}

RegisterRestoreView* BackupCommands::OpenRevertTab()
{
    return OpenTab(kRevertTab, QStringLiteral("Вернуть прежние значения"));
}

RegisterRestoreView* BackupCommands::OpenTab(const QString& name, const QString& caption)
{
    if (auto* running = qobject_cast<RegisterRestoreView*>(Window_.Tabs().Find(name)); running && running->JobRunning())
        throw EKelmo1Fdb(RegisterRestoreView::kAlreadyRunning);
    auto* view = qobject_cast<RegisterRestoreView*>(
        Window_.Tabs().FindOrCreate(name, OpenTabs::ViewClass<RegisterRestoreView>(), aRestoreTables_));
    if (!view)
        throw EKelmo1Fdb("Вкладка восстановления таблиц занята другим содержимым");
    Window_.Tabs().SetCaption(view, caption);
    return view;
}

} // namespace kelmo
