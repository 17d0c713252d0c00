// The "Кассы" tab: the registers the register book has seen (serial number, model, name, firmware,
// first and last seen, the last port, the last backup) and the backups of the chosen one, whose
// file «Открыть копию» hands to whoever opened the tab (OnOpenBackup: the restore tab).
//
// Threads: GUI thread only.
#pragma once

#include "journal.h"

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QAction;
class QTableWidget;
class QToolBar;

namespace kelmo {

class ViewRegisters : public QWidget {
    Q_OBJECT
public:
    explicit ViewRegisters(QWidget* parent = nullptr);

    // Lists the book's registers. EKelmo1Fdb when it cannot be opened.
    void SetJournal(Journal* journal);
    std::function<void(const std::string& fileName)> OnOpenBackup;

    QToolBar* tbMain() const { return tbMain_; }
    QAction* aRefresh() const { return aRefresh_; }
    QAction* aOpenBackup() const { return aOpenBackup_; }
    QAction* aClosesView() const { return aClosesView_; }
    QTableWidget* gdRegisters() const { return gdRegisters_; }
    QTableWidget* gdBackups() const { return gdBackups_; }

    void aRefreshExecute(QAction* Sender);
    void aOpenBackupExecute(QAction* Sender);
    void aClosesViewExecute(QAction* Sender);
    // The backups of the register chosen in gdRegisters.
    void ShowBackups();
    void UpdateActions();

private:
    RegisterBook& Book();

    QToolBar* tbMain_ = nullptr;
    QAction* aRefresh_ = nullptr;
    QAction* aOpenBackup_ = nullptr;
    QAction* aClosesView_ = nullptr;
    QTableWidget* gdRegisters_ = nullptr;
    QTableWidget* gdBackups_ = nullptr;

    Journal* Journal_ = nullptr;
    std::vector<BookRegister> Registers_;
    std::vector<BookBackup> Backups_;
};

} // namespace kelmo
