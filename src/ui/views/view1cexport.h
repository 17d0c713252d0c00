// The sales report export tab: runs one export of the register's stored shift reports to a
// 1C sales report file on a worker thread, shows its time-stamped log, lets the operator abort
// it, and at the end offers to clear the register's sale log.
//
// Threads: the view, its timer and the end handler run on the GUI thread. The job
// (T1CExportThread, run by the view's JobRunner) runs the whole export (TExportSaleTo1C) and
// writes only the shared log text, under the view's lock, and reads the abort flag. Clearing
// the sale log afterwards is a job of the same runner.
#pragma once

#include "jobs/jobthread.h"
#include "views/viewtabs.h"

#include <QWidget>

#include <cstdint>
#include <mutex>
#include <string>

class QAction;
class QPlainTextEdit;
class QTimer;
class QToolBar;
class QToolButton;

namespace kelmo {

// One export job on its own thread. Its progress relay (Job::Relay) receives the job's whole log
// at every step and raises the operator's abort when one was asked.
class T1CExportThread : public Job {
public:
    T1CExportThread(std::string portName, std::string fileName);

    const std::string PortName;
    const std::string FileName;

protected:
    void Execute() override;
};

class TTview1Cexport : public QWidget, public ViewJobs {
    Q_OBJECT
public:
    static constexpr int kLogRefreshMs = 250;

    explicit TTview1Cexport(QWidget* parent = nullptr);
    // A running export is aborted and waited for first: no job outlives the view's lock.
    ~TTview1Cexport() override;

    // Starts the export of port's stored reports into fileName. Refused with EKelmo1Fdb when an
    // export already runs in this view (two exports never drive one port at once).
    void startExport(const std::string& portName, const std::string& fileName);
    // An export or the clearing of the sale log after it is running.
    bool exportRunning() const { return Jobs_.Running(); }
    const std::string& portName() const { return PortName_; }

    // ViewJobs: the window closing stops a running export (its report file is not written).
    void RequestJobAbort() override;
    void WaitJobEnd() override;

    // ---- Components ----
    QToolBar* tbMain() const { return tbMain_; }
    QToolButton* tbClosesView() const { return tbClosesView_; }
    QPlainTextEdit* mmLogs() const { return mmLogs_; }
    QTimer* tmLogs() const { return tmLogs_; }
    QAction* aClosesView() const { return aClosesView_; }

    // ---- Handlers ----
    void aClosesViewExecute(QAction* Sender);
    void tmLogsTimer();
    // Worker thread: keeps the log text for the timer.
    void onExportLog(const std::string& text);
    // GUI thread, after the job's body has ended.
    void onExportDone(T1CExportThread& thread);

    static constexpr const char* kAlreadyRunning = "Выгрузка отчёта о продажах уже выполняется";

private:
    // The components; reached from outside through the accessors of the same name.
    QToolBar* tbMain_ = nullptr;
    QToolButton* tbClosesView_ = nullptr;
    QPlainTextEdit* mmLogs_ = nullptr;
    QTimer* tmLogs_ = nullptr;
    QAction* aClosesView_ = nullptr;

    // Clears the register's sale log after the report was saved into reportFile.
    void StartClearSaleLog(const std::string& reportFile);

    mutable std::mutex Lock_;    // guards SharedLog_ and SharedVersion_
    std::string SharedLog_;      // the job's whole log, as last handed over by the worker
    uint64_t SharedVersion_ = 0; // counts the hand-overs
    uint64_t ShownVersion_ = 0;  // the hand-over mmLogs shows (GUI thread)
    std::string PortName_;
    JobRunner Jobs_{this}; // the running export (or clearing), none when idle; last, so it goes first
};

} // namespace kelmo
