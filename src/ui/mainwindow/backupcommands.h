// BackupCommands: the window's commands that save the whole register into a backup file and
// put one back.
//
//   backup               aBackupTablesExecute ("Сохранить все таблицы...", the tab "registerBackup")
//   restore              aRestoreTablesExecute ("Восстановить таблицы...", the tab "registerRestore"),
//                        and OpenRestoreTab for a register's backup from "Кассы"; OpenRevertTab
//                        (the tab "registerRevert") for earlier values from "Журнал изменений"
//
// The window binds its actions to the handlers here. Everything runs on the GUI thread; the
// backup and the restore run on their tabs' jobs.
#pragma once

class QAction;
class QString;

namespace kelmo {

class CommandWindow;
class RegisterRestoreView;

class BackupCommands {
public:
    // aRestoreTables: the window's "Восстановить таблицы...", whose caption and image the restore
    // tab takes however it is opened.
    BackupCommands(CommandWindow& window, QAction* aRestoreTables) : Window_(window), aRestoreTables_(aRestoreTables) {}
    BackupCommands(const BackupCommands&) = delete;
    BackupCommands& operator=(const BackupCommands&) = delete;

    void aBackupTablesExecute(QAction* Sender);
    void aRestoreTablesExecute(QAction* Sender);
    // The restore tab, made or found, in front (EKelmo1Fdb while a restore runs in it).
    RegisterRestoreView* OpenRestoreTab();
    // The same for «Вернуть прежние значения», a tab of its own ("registerRevert"), so that a
    // restore's report stays.
    RegisterRestoreView* OpenRevertTab();

private:
    RegisterRestoreView* OpenTab(const QString& name, const QString& caption);

    CommandWindow& Window_;
    QAction* aRestoreTables_;
};

} // namespace kelmo
