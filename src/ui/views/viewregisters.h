// The "Кассы" tab: the fleet's dashboard over the register book. One row per register of the
// inventory or seen: serial number, name, place, groups, port, last seen, the last backup and its
// age, the last check and its outcome, the last unattended job and its outcome, and what needs
// attention (a backup older than the setting's days, a check that found differences, a failed
// job), that row coloured. Filters by group and by «требует внимания». Enter or a double click
// connects through the register's port (OnConnect). Below: the chosen register's inventory entry,
// edited in place (name, place, groups one a line, port; a new register by its serial number),
// and its backups, whose file «Открыть копию» hands to whoever opened the tab (OnOpenBackup: the
// restore tab).
//
// The book is read on a job of the tab's own, now and every few seconds while the tab is shown,
// so that on a team's PostgreSQL book the runs of every shop appear as they land and a slow
// server never holds the window.
//
// Threads: GUI thread only; the job reads the book (which has its own lock) and hands the rows
// back to its end handler.
#pragma once

#include "jobs/jobthread.h"
#include "journal.h"

#include <QWidget>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;
class QTableWidget;
class QTimer;
class QToolBar;

namespace kelmo {

class ViewRegisters : public QWidget {
    Q_OBJECT
public:
    // The columns of gdRegisters.
    enum Column {
        Serial,
        Name,
        Attention, // first after the name: what the operator looks for
        Place,
        Groups,
        Port,
        LastSeen,
        LastBackup,
        BackupAge,
        LastCheck,
        LastJob,
        ColumnCount
    };
    static constexpr int kRefreshMs = 5000;

    explicit ViewRegisters(QWidget* parent = nullptr);

    // Lists the book's registers (on the tab's job). EKelmo1Fdb when the book cannot be opened.
    void SetJournal(Journal* journal);
    std::function<void(const std::string& fileName)> OnOpenBackup;
    // Connects to the register through its port.
    std::function<void(const std::string& port)> OnConnect;
    // A backup older than this many days needs attention (0: their age is not looked at).
    void SetBackupDays(int days);
    int BackupDays() const;
    // Told when the operator changes the days, to keep them in the settings.
    std::function<void(int days)> OnBackupDaysChanged;

    QToolBar* tbMain() const { return tbMain_; }
    QAction* aRefresh() const { return aRefresh_; }
    QAction* aConnect() const { return aConnect_; }
    QAction* aOpenBackup() const { return aOpenBackup_; }
    QAction* aSaveInventory() const { return aSaveInventory_; }
    QAction* aNewRegister() const { return aNewRegister_; }
    QAction* aRemoveRegister() const { return aRemoveRegister_; }
    QAction* aClosesView() const { return aClosesView_; }
    QTableWidget* gdRegisters() const { return gdRegisters_; }
    QTableWidget* gdBackups() const { return gdBackups_; }
    QComboBox* cbGroup() const { return cbGroup_; }
    QCheckBox* cbAttention() const { return cbAttention_; }
    QSpinBox* seBackupDays() const { return seBackupDays_; }
    QLineEdit* edSerial() const { return edSerial_; }
    QLineEdit* edName() const { return edName_; }
    QLineEdit* edPlace() const { return edPlace_; }
    QPlainTextEdit* mmGroups() const { return mmGroups_; }
    QLineEdit* edPort() const { return edPort_; }
    QLabel* lblStatus() const { return lblStatus_; }
    QTimer* tmRefresh() const { return tmRefresh_; }
    bool Refreshing() const { return Jobs_.Running(); }
    // The register of a row of gdRegisters (as shown, filtered).
    const BookRegister& RowRegister(int row) const { return Registers_.at(Shown_.at(size_t(row))); }

    void aRefreshExecute(QAction* Sender);
    void aConnectExecute(QAction* Sender);
    void aOpenBackupExecute(QAction* Sender);
    void aSaveInventoryExecute(QAction* Sender);
    void aNewRegisterExecute(QAction* Sender);
    void aRemoveRegisterExecute(QAction* Sender);
    void aClosesViewExecute(QAction* Sender);
    // The rows anew from what was read, by the filters (the chosen register kept chosen).
    void ShowRegisters();
    // The chosen register's inventory and backups.
    void ShowChosen();
    // The chosen register's backups alone (the entry stays as typed).
    void ShowBackups();
    void UpdateActions();

private:
    RegisterBook& Book();
    // The serial number of the chosen row; empty when none.
    std::string ChosenSerial() const;

    QToolBar* tbMain_ = nullptr;
    QAction* aRefresh_ = nullptr;
    QAction* aConnect_ = nullptr;
    QAction* aOpenBackup_ = nullptr;
    QAction* aSaveInventory_ = nullptr;
    QAction* aNewRegister_ = nullptr;
    QAction* aRemoveRegister_ = nullptr;
    QAction* aClosesView_ = nullptr;
    QTableWidget* gdRegisters_ = nullptr;
    QTableWidget* gdBackups_ = nullptr;
    QComboBox* cbGroup_ = nullptr;
    QCheckBox* cbAttention_ = nullptr;
    QSpinBox* seBackupDays_ = nullptr;
    QLineEdit* edSerial_ = nullptr;
    QLineEdit* edName_ = nullptr;
    QLineEdit* edPlace_ = nullptr;
    QPlainTextEdit* mmGroups_ = nullptr;
    QLineEdit* edPort_ = nullptr;
    QLabel* lblStatus_ = nullptr;
    QTimer* tmRefresh_ = nullptr;

    Journal* Journal_ = nullptr;
    std::vector<BookRegister> Registers_; // as last read
    std::vector<size_t> Shown_;           // the rows of gdRegisters: indices into Registers_
    std::vector<BookBackup> Backups_;     // of the chosen register
    std::string Chosen_;                  // the chosen register's serial number, kept across refreshes
    std::time_t ReadAt_ = 0;              // when Registers_ was read
    bool Adding_ = false;                 // the panel holds a new register, not the chosen one
    JobRunner Jobs_{this, "Список ККТ ещё читается из журнала: дождитесь окончания"};
};

} // namespace kelmo
