// The backup tab: reads the whole register (its identity and every table it lists) on a job and
// writes it to one backup file, with the wait panel showing what is being read, the records
// done and the time left. Closing the tab while it reads asks "Прервать выполнение операции?".
// The file is written only once everything has been read: a failed or aborted backup leaves no
// file (an older file of that name stays as it was).
//
// Threads: the view, its timer and the end handler run on the GUI thread. The job
// (RegisterBackupJob, run by the view's JobRunner) reads the register and writes the file; it
// touches only its own fields and the progress text, under the view's lock.
#pragma once

#include "jobs/jobthread.h"
#include "registerbackup.h"
#include "views/viewtabs.h"

#include <QWidget>

#include <mutex>
#include <string>
#include <vector>

class QAction;
class QFrame;
class QLabel;
class QTableWidget;
class QTimer;
class QToolBar;
class QToolButton;

namespace kelmo {

// One backup: the register read whole, then the file written.
class RegisterBackupJob : public Job {
public:
    RegisterBackupJob(std::string portName, std::string fileName, std::string programVersion);

    const std::string PortName;
    const std::string FileName;
    const std::string ProgramVersion;

    // What the file holds, once written (read on the GUI thread after the end).
    struct TableLine {
        int Number = 0;
        std::string Name;
        int Fields = 0;
        int Records = 0;
    };
    std::vector<TableLine> Tables;
    std::string DeviceName;
    uint32_t SerialNumber = 0;

protected:
    void Execute() override;

private:
    // What the view shows of the backup written.
    void Keep(const RegisterBackup& backup);
};

class RegisterBackupView : public QWidget, public ViewJobs {
    Q_OBJECT
public:
    explicit RegisterBackupView(QWidget* parent = nullptr);
    // A running backup is aborted and waited for first (it writes no file then).
    ~RegisterBackupView() override;

    // Starts reading the register on port into fileName. EKelmo1Fdb when a backup runs already
    // in this tab.
    void StartBackup(const std::string& portName, const std::string& fileName, const std::string& programVersion);
    bool JobRunning() const { return Jobs_.Running(); }
    // The file of the last backup started here.
    const std::string& FileName() const { return FileName_; }
    std::string ProgressText() const;

    // ViewJobs: the window closing stops a running backup (no file is written).
    void RequestJobAbort() override;
    void WaitJobEnd() override;

    // ---- Components ----
    QToolBar* tbMain() const { return tbMain_; }
    QToolButton* tbClosesView() const { return tbClosesView_; }
    QAction* aClosesView() const { return aClosesView_; }
    QFrame* pnlWaitExec() const { return pnlWaitExec_; }
    QLabel* lblWaitExec() const { return lblWaitExec_; }
    QTableWidget* gdTables() const { return gdTables_; } // what the file holds, table by table, once written
    QTimer* tmMain() const { return tmMain_; }

    // ---- Handlers ----
    void aClosesViewExecute(QAction* Sender);
    void tmMainTimer();

    static constexpr const char* kAlreadyRunning = "Резервное копирование ККТ уже выполняется";

private:
    // The components; reached from outside through the accessors of the same name.
    QToolBar* tbMain_ = nullptr;
    QToolButton* tbClosesView_ = nullptr;
    QAction* aClosesView_ = nullptr;
    QFrame* pnlWaitExec_ = nullptr;
    QLabel* lblWaitExec_ = nullptr;
    QTableWidget* gdTables_ = nullptr;
    QTimer* tmMain_ = nullptr;

    void OnBackupDone(RegisterBackupJob& job);
    void OnJobProgress(const std::string& text);
    void ShowTables(const std::vector<RegisterBackupJob::TableLine>& tables);

    mutable std::mutex Lock_;  // guards ProgressText_
    std::string ProgressText_; // the job's last progress text
    std::string PortName_;
    std::string FileName_;
    bool CloseWhenAborted_ = false; // the operator asked to abort from the close button
    JobRunner Jobs_{this};          // the running backup, none when idle; last, so it goes first
};

} // namespace kelmo
