// RegisterBookCommands: the window's commands of the register book.
//
//   "Журнал изменений"   aJournalExecute (the tab "journalView"); its «Вернуть прежние значения»
//                        opens the restore tab with the fields' earlier values
//   "Кассы"              aRegistersExecute (the tab "registersView"); a register's backup opens in
//                        the restore tab
//
// The window binds its actions to the handlers here; the book is the program's
// (base/programjournal.h), whose warnings reach the window's status bar from construction to
// destruction. GUI thread only.
#pragma once

#include <vector>

class QAction;

namespace kelmo {

class BackupCommands;
class CommandWindow;
struct BookWrite;

class RegisterBookCommands {
public:
    // The program's register book speaks to the window from now on.
    RegisterBookCommands(CommandWindow& window, BackupCommands& backups);
    ~RegisterBookCommands();
    RegisterBookCommands(const RegisterBookCommands&) = delete;
    RegisterBookCommands& operator=(const RegisterBookCommands&) = delete;

    void aJournalExecute(QAction* Sender);
    void aRegistersExecute(QAction* Sender);

private:
    // «Вернуть прежние значения» of the journal tab: the restore tab with those fields.
    void RevertWrites(const std::vector<BookWrite>& writes);

    CommandWindow& Window_;
    BackupCommands& Backups_;
};

} // namespace kelmo
