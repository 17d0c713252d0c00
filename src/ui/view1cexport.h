// The sales report export tab: runs one export of the register's stored shift reports to a
// 1C sales report file on a worker thread, shows its time-stamped log, lets the operator abort
// it, and at the end offers to clear the register's sale log.
//
// Threads: the view, its timer and the end handler run on the GUI thread. The worker
// (T1CExportThread) runs the whole job (TExportSaleTo1C) and writes only the shared log text,
// under the view's lock, and reads the abort flag. Its end reaches the view through a queued
// signal; the worker object is freed (deleteLater) after the end handler.
#pragma once

#include "jobthread.h"
#include "viewtabs.h"

#include <QPointer>
#include <QWidget>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class QAction;
class QPlainTextEdit;
class QTimer;
class QToolBar;
class QToolButton;

namespace kelmo {

// One export job on its own thread.
class T1CExportThread : public TJobThread {
public:
    T1CExportThread(std::string portName, std::string fileName);
    ~T1CExportThread() override;

    const std::string PortName;
    const std::string FileName;
    // Receives the whole log text at every step (worker thread).
    std::function<void(const std::string&)> LogHandler;
    // Set by the GUI thread; the next log step then raises the operator's abort.
    std::atomic<bool> Abort{false};
    // The error that ended the job, or none.
    std::exception_ptr FatalException;

    // The job's log handler: raises EVioLinkError(kAbortMessage, kAbortCode) when an abort was
    // asked, else passes the text on.
    void LogRelay(const std::string& text);

protected:
    void Body() noexcept override;
};

class TTview1Cexport : public QWidget, public TViewJobs {
    Q_OBJECT
public:
    static constexpr int kLogRefreshMs = 250;

    explicit TTview1Cexport(QWidget* parent = nullptr);
    // A running export is aborted and waited for first: no worker outlives the view's lock.
    ~TTview1Cexport() override;

    // Starts the export of port's stored reports into fileName. Refused with EKelmo1Fdb when an
    // export already runs in this view (two exports never drive one port at once).
    void startExport(const std::string& portName, const std::string& fileName);
    bool ExportRunning() const { return ExportThread_ != nullptr; }
    const std::string& PortName() const { return PortName_; }

    // TViewJobs: the window closing stops a running export (its report file is not written).
    void RequestJobAbort() override;
    void WaitJobEnd() override;

    // ---- Components ----
    QToolBar* tbMain = nullptr;
    QToolButton* tbClosesView = nullptr;
    QPlainTextEdit* mmLogs = nullptr;
    QTimer* tmLogs = nullptr;
    QAction* aClosesView = nullptr;

    // ---- Handlers ----
    void aClosesViewExecute(QAction* Sender);
    void tmLogsTimer();
    // Worker thread: keeps the log text for the timer.
    void onExportLog(const std::string& text);
    // GUI thread, after the worker's body has ended.
    void onExportDone(T1CExportThread& thread);

    static constexpr const char* kAlreadyRunning = "Выгрузка отчёта о продажах уже выполняется";

private:
    void HandleThreadEnd(QPointer<T1CExportThread> ended);

    mutable std::mutex Lock_;    // guards SharedLog_ and SharedVersion_
    std::string SharedLog_;      // the job's whole log, as last handed over by the worker
    uint64_t SharedVersion_ = 0; // counts the hand-overs
    uint64_t ShownVersion_ = 0;  // the hand-over mmLogs shows (GUI thread)
    std::string PortName_;
    std::unique_ptr<T1CExportThread> ExportThread_; // the running export, none when idle
};

} // namespace kelmo
