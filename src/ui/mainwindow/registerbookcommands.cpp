#include "mainwindow/registerbookcommands.h"

#include "base/ekelmo1fdb.h"
#include "base/programjournal.h"
#include "mainwindow/backupcommands.h"
#include "mainwindow/commandwindow.h"
#include "mainwindow/opentabs.h"
#include "mainwindow/programsettings.h"
#include "views/registerrestoreview.h"
#include "views/viewjournal.h"
#include "views/viewregisters.h"

#include <QAction>

namespace kelmo {

RegisterBookCommands::RegisterBookCommands(CommandWindow& window, BackupCommands& backups)
    : Window_(window), Backups_(backups)
{
    setJournalWindow(window.Window());
}

RegisterBookCommands::~RegisterBookCommands()
{
    setJournalWindow(nullptr);
}

void RegisterBookCommands::aJournalExecute(QAction* Sender)
{
    auto* view = qobject_cast<ViewJournal*>(
        Window_.Tabs().FindOrCreate(QStringLiteral("journalView"), OpenTabs::ViewClass<ViewJournal>(), Sender));
    if (!view)
        throw EKelmo1Fdb("Вкладка журнала изменений занята другим содержимым");
    Window_.Tabs().SetCaption(view, QStringLiteral("Журнал изменений"));
    view->OnRevert = [this](const std::vector<BookWrite>& writes) { RevertWrites(writes); };
    view->SetJournal(programJournal());
}

void RegisterBookCommands::aRegistersExecute(QAction* Sender)
{
    auto* view = qobject_cast<ViewRegisters*>(
        Window_.Tabs().FindOrCreate(QStringLiteral("registersView"), OpenTabs::ViewClass<ViewRegisters>(), Sender));
    if (!view)
        throw EKelmo1Fdb("Вкладка касс занята другим содержимым");
    Window_.Tabs().SetCaption(view, QStringLiteral("Кассы"));
    view->OnOpenBackup = [this](const std::string& file) {
        Backups_.OpenRestoreTab()->StartRestore(Window_.registerPort(), file);
    };
    // Through the register's port, as choosing it in the Port menu and «Подключить» do.
    view->OnConnect = [this](const std::string& port) { Window_.ConnectThrough(port); };
    // The days after which a backup is due, kept in the settings file at once.
    view->OnBackupDaysChanged = nullptr;
    view->SetBackupDays(Window_.Settings().BackupDays());
    view->OnBackupDaysChanged = [this](int value) { Window_.Settings().SetBackupDays(value); };
    view->SetJournal(programJournal());
}

void RegisterBookCommands::RevertWrites(const std::vector<BookWrite>& writes)
{
    std::string whyNot;
    RegisterBook* book = programJournal()->book(whyNot);
    if (!book)
        throw EKelmo1Fdb("Журнал изменений недоступен: " + whyNot);
    const RevertPlan plan = revertPlan(writes, *book);
    if (plan.targets.empty()) {
        std::string text = "Прежние значения выбранных записей не известны журналу:";
        for (const std::string& line : plan.skipped)
            text += "\n" + line;
        throw EKelmo1Fdb(text);
    }
    Backups_.OpenRevertTab()->StartRevert(Window_.registerPort(), plan.expected, plan.targets, plan.skipped);
}

} // namespace kelmo
