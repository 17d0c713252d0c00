// TTViewDBTables: the table editor view. One register table in a grid: loaded on a worker
// thread while a wait panel shows progress, edited, saved back field by field, loaded by
// ranges of 100 records when the table is large, exported and imported as CSV. The same view
// runs a memory dump (progress only) and shows the device information read-only.
//
// Threads: the view, its timer and the workers' end handlers run on the GUI thread. A worker
// (TAsyncLoadThread, TAsyncSaveThread, TAsyncDumpThread; at most one per view) touches only
// the view's datasets, which the grid is unbound from while it runs, and the progress text,
// under the view's lock. Its end reaches the view through a queued signal; the view waits for
// the body (TJobThread::WaitBody) before reading what it left, and frees the worker object
// (deleteLater) after its end handler.
#pragma once

#include "dbio4csv.h"
#include "dialogservice.h"
#include "jobthread.h"
#include "memdataset.h"
#include "viewtabs.h"
#include "viotable.h"

#include <QPointer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QAction;
class QFrame;
class QLabel;
class QMenu;
class QStatusBar;
class QTableView;
class QTimer;
class QToolBar;
class QToolButton;

namespace kelmo {

class TDatasetModel;
class TFieldDelegate;
class TTViewDBTables;

// The data every worker holds; each kind overrides only the thread body.
class TAsyncBaseThread : public TJobThread {
public:
    // Copies the view's port name and table number (or dump kind); sets the default range.
    explicit TAsyncBaseThread(TTViewDBTables& view);
    ~TAsyncBaseThread() override;

    TMemDataset* Mirror = nullptr; // mdData of the view
    TMemDataset* Edited = nullptr; // mdUser of the view
    uint8_t TableNo = 0;
    std::atomic<bool> CancelRequested{false}; // written by the GUI thread, read at each progress step
    std::string PortName;
    int64_t ElapsedMs = 0; // the job's duration once it has ended
    TVioProgressEvent ProgressReceiver;
    // The end handler, run on the GUI thread after the body has finished.
    std::function<void(TAsyncBaseThread&)> OnTerminate;

    // Load only.
    TVioResponse TableInfo; // kept by a first load
    TRecordRange Range = kAllRecords;
    QPointer<QAction> RangeAction; // the range action that started the load, or none
    // Dump only.
    std::string DumpFileName;
    uint32_t DumpPassword = 0;

    // The error that ended the body, or none.
    std::exception_ptr FatalException;

    // The progress event given to every device operation: raises the operator's abort when
    // asked, else passes the text on.
    void ProgressRelay(const std::string& text);
    TVioProgressEvent Relay();

protected:
    void Body() noexcept final;
    // The job itself; runs on the worker thread.
    virtual void Execute() = 0;
};

class TAsyncLoadThread : public TAsyncBaseThread {
public:
    using TAsyncBaseThread::TAsyncBaseThread;

protected:
    void Execute() override;
};

class TAsyncSaveThread : public TAsyncBaseThread {
public:
    using TAsyncBaseThread::TAsyncBaseThread;

protected:
    void Execute() override;
};

class TAsyncDumpThread : public TAsyncBaseThread {
public:
    using TAsyncBaseThread::TAsyncBaseThread;

protected:
    void Execute() override;
};

class TTViewDBTables : public QWidget, public TViewJobs {
    Q_OBJECT
public:
    enum class TViewState {
        Idle,
        Busy,
        Dump
    };

    explicit TTViewDBTables(QWidget* parent = nullptr);
    // A running job is aborted and waited for first: no worker outlives the datasets.
    ~TTViewDBTables() override;

    // Set by the main window before any start operation.
    std::string PortName;
    uint8_t TableNo = 0;
    // The memory dump password handed to dump workers (the main window's setting).
    static void SetDumpPassword(uint32_t password);
    static uint32_t DumpPassword();

    // ---- Operations called by the main window ----
    void StartLoad();
    void ImportFile(const std::string& fileName);
    void ImportStrings(const TStringLines& lines);
    void ShowDataset(TMemDataset& source);
    void StartDump(const std::string& fileName);

    // TViewJobs
    void RequestJobAbort() override;
    void WaitJobEnd() override;

    // ---- Components (the frame's published fields) ----
    QToolBar* ToolBar1 = nullptr;
    QToolButton* tbSaveData = nullptr;
    QToolButton* tbImportCSV = nullptr;
    QToolButton* tbExportCSV = nullptr;
    QToolButton* tbLoadRanges = nullptr;
    QToolButton* tbClosesView = nullptr;
    QFrame* pnlWaitExec = nullptr;
    QLabel* lblWaitExec = nullptr;
    QStatusBar* sbMain = nullptr;
    QLabel* sbPanels[2] = {}; // 0 column type hint, 1 duration of the last job
    QTableView* gdMain = nullptr;
    TDatasetModel* dsMain = nullptr; // the grid's link to mdUser, mdView or nothing
    TFieldDelegate* gdMainEditors = nullptr;
    TMemDataset mdData; // mirror of the register's table
    TMemDataset mdUser; // what the operator sees and edits
    TMemDataset mdView; // one row per field of a single-record table; the device information copy
    QMenu* pmMain = nullptr;
    QMenu* pmRanges = nullptr;
    QAction* miRangeLoadAll = nullptr;
    QTimer* tmMain = nullptr;
    TFileDialogOptions dlgSave;
    TFileDialogOptions dlgOpen;

    QAction* aSaveData = nullptr;
    QAction* aImportCSV = nullptr;
    QAction* aExportCSV = nullptr;
    QAction* aSaveOneField = nullptr;
    QAction* aReadOneField = nullptr;
    QAction* aLoadRanges = nullptr;
    QAction* aClosesView = nullptr;

    // ---- Handlers ----
    void aSaveDataExecute(QAction* Sender);
    void aSaveDataUpdate(QAction* Sender);
    void aImportCSVExecute(QAction* Sender);
    void aImportCSVUpdate(QAction* Sender);
    void aExportCSVExecute(QAction* Sender);
    void aExportCSVUpdate(QAction* Sender);
    void aLoadRangesExecute(QAction* Sender);
    void aLoadRangesUpdate(QAction* Sender);
    void aRangeGroupExecute(QAction* Sender);
    void aRangeGroupUpdate(QAction* Sender);
    void aRangeLoad0100Execute(QAction* Sender);
    void aRangeLoad0100Update(QAction* Sender);
    void aReadOneFieldExecute(QAction* Sender);
    void aSaveOneFieldExecute(QAction* Sender);
    void aClosesViewExecute(QAction* Sender);
    void gdMainCellClick(int column);
    void mdUserAfterPost(TMemDataset& DataSet);
    void mdViewAfterPost(TMemDataset& DataSet);
    void tmMainTimer();

    // Runs every update handler now (they also run on each timer tick and after each change).
    void UpdateActions();

    // ---- Read access for tests ----
    TViewState State() const { return State_; }
    bool Modified() const { return Modified_.load(); }
    bool RangeNeeded() const { return RangeNeeded_; }
    bool JobRunning() const { return Worker_ != nullptr; }
    TMemDataset* GridDataset() const;
    bool GridReadOnly() const { return ReadOnly_; }
    std::string ProgressText() const;
    QString statusText(int panel) const;

    static constexpr const char* kWaitTitle = "Обработка данных (закройте форму для отмены операции)";

protected:
    bool event(QEvent* event) override;

private:
    // Starting a job: unbind the grid, create the worker, remember it, start it, enter the state.
    void StartJob(std::unique_ptr<TAsyncBaseThread> worker, TViewState state);
    void HandleWorkerEnd(QPointer<TAsyncBaseThread> worker);
    void OnLoadDone(TAsyncBaseThread& worker);
    void OnSaveDone(TAsyncBaseThread& worker);
    void OnDumpDone(TAsyncBaseThread& worker);
    // Shows the worker's error and closes the view; true when there was one.
    bool ShowWorkerError(TAsyncBaseThread& worker);
    void OnJobProgress(const std::string& text);
    void SetState(TViewState state);
    void ApplyIdleRule();
    void CloseView();
    void CheckNoJob() const;

    void BindGrid(TMemDataset* dataset, int fixedColumns);
    void BindLoadedData(); // OnLoadDone step 2
    void PrepareRecordView();
    void LoadSync(const TRecordRange& range);
    void SetJobTime(const char* format, int64_t elapsedMs);

    void BuildRanges(const TVioResponse& tableInfo);
    void AddRangeGroup(int v);
    void AddRangeAction(QMenu* parentItem, int v);
    void SetCurrentField(int column);

    QAction* NewAction(const char* name, const QString& caption, const QString& hint, int imageIndex);

    mutable std::mutex Lock_;                  // guards ProgressText_
    std::string ProgressText_;                 // last progress message of the worker
    std::unique_ptr<TAsyncBaseThread> Worker_; // the running job, at most one
    std::atomic<bool> Modified_{false};        // also set by mdUser's after-post on the worker thread
    bool RangeNeeded_ = false;
    bool ReadOnly_ = false;
    TViewState State_ = TViewState::Idle;
    const TField* CurrentField_ = nullptr;
    std::vector<QAction*> RangeActions_; // range groups and range actions, in creation order
};

} // namespace kelmo
