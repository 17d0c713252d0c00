// TTViewDBTables: the table editor view. One register table in a grid: loaded on a worker
// thread while a wait panel shows progress, edited, saved back field by field, loaded by
// ranges of 100 records when the table is large, exported and imported as CSV. The table's
// rules (what is loaded and shown, what an import takes, what a save writes) are those of its
// TableSession; the view drives it and shows it. The same view runs a memory dump (progress
// only) and shows the device information read-only. Its parts have classes of their own: the
// range menu (TableRangeMenu), the grid's binding to the session's datasets (TableGridBinding,
// models/), the register the tab follows (RegisterFollowGuard), the find bar (GridFindBar, its
// search GridSearch), the steps taken back and done again (GridUndoStack), the clipboard's blocks
// (GridBlockEdit) and the page for the service report (PdfReport).
//
// Threads: the view, its timer and the jobs' end handlers run on the GUI thread. A job
// (TAsyncLoadThread, TAsyncImportLoadThread, TAsyncSaveThread, TAsyncDumpThread of
// jobs/tablejobs.h, or a FunctionJob of the window; at most one per view, run by the view's
// JobRunner) touches only the view's session, which the grid is unbound from while it runs, and
// the progress step, under the view's lock.
// Its end reaches the view through the runner's queued call; the runner waits for the body
// (JobThread::WaitBody) before the end handler reads what it left.
#pragma once

#include "dbio4csv.h"
#include "dialogs/dialogservice.h"
#include "jobs/jobthread.h"
#include "jobs/tablejobs.h"
#include "memdataset.h"
#include "models/tablegridbinding.h"
#include "registerbook.h"
#include "tablesession.h"
#include "views/gridfindbar.h"
#include "views/registerfollowguard.h"
#include "views/tablerangemenu.h"
#include "views/viewtabs.h"
#include "viotable.h"

#include <QPersistentModelIndex>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <cstdint>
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

class DatasetModel;
class FieldDelegate;
class GridUndoStack;

class TTViewDBTables : public QWidget, public ViewJobs {
    Q_OBJECT
public:
    enum class ViewState {
        Idle,
        Busy,
        Dump
    };

    explicit TTViewDBTables(QWidget* parent = nullptr);
    // A running job is aborted and waited for first: no job outlives the datasets.
    ~TTViewDBTables() override;

    // Set by the main window before any start operation.
    std::string PortName;
    uint8_t TableNo = 0;
    // The serial number of the register the tab works with (0: not known).
    uint32_t RegisterSerial = 0;

    // A register was connected on `port`: the same one (same serial number) as the tab's, and
    // the tab works on it there; another one, and the tab says so and reads and writes nothing
    // until the operator agrees (asked at the next load or save).
    void RegisterConnected(const std::string& port, uint32_t serial);
    // The tab belongs to another register than the connected one.
    bool OtherRegister() const { return Register_.OtherRegister(); }

    // ---- Operations called by the main window ----
    void StartLoad();
    // Imports the file's lines (or the lines) into what the view shows: the records loaded keep
    // their values, the records the file names are added, and either every line is taken or
    // none. A view that shows nothing yet first loads the table's structure and placeholders on
    // a job (a failed load closes it). note, when not empty, is told with the end of the import
    // (the window's status bar and the tab's status panel).
    void ImportFile(const std::string& fileName);
    // The lines of a 1C catalogue converted; fromFile is the catalogue, for the register book.
    void ImportStrings(const TStringLines& lines, const std::string& fromFile = {}, const QString& note = QString());
    void ShowDataset(TMemDataset& source);
    void StartDump(const std::string& fileName, uint32_t password);
    // Runs work on a job of this view with the wait panel up; onDone runs on the GUI thread
    // after it succeeded. A failure is reported and closes the view when it shows nothing yet.
    void StartCommand(std::function<void(Job&)> work, std::function<void()> onDone);

    // ---- Unsaved edits ----
    // Asks "Сохранить изменения в таблице NN?" when the view holds unsaved edits. Да saves and
    // runs proceed once the save succeeded; Нет throws the edits away and runs proceed; Отмена
    // does nothing. Without unsaved edits proceed runs at once.
    void AskToSave(std::function<void()> proceed);
    // The question itself (no edits: Discard); Discard throws the edits away.
    DialogService::SaveChoice AskSaveChoice();
    // Starts a save; then runs after it succeeded (a failed save keeps the edits marked changed).
    void SaveThen(std::function<void()> then);
    // Throws the unsaved edits away: the grid shows what was last loaded or saved.
    void DiscardEdits();
    // Hands a value still open in a cell editor to the table, so that it counts as an unsaved
    // edit. False when the field refuses it: the operator was warned and the editor stays open.
    bool CommitEdit();
    bool Saving() const;

    // ---- What the register holds ----
    // "Обновить из ККТ" (F5): unsaved edits are asked about first, then the records the tab
    // shows are read again (a large table: the ranges loaded).
    void RefreshFromRegister();
    // The program wrote this table by another path (a restore): the tab reads its records again,
    // or, while it holds unsaved edits or runs a job, is marked out of date until refreshed.
    void TableChangedElsewhere();
    // Tells every other table tab of the window that shows one of these tables.
    static void TablesWritten(QWidget* by, const std::vector<int>& tables);
    // The tab shows values the register may no longer hold ("устарели").
    bool Stale() const { return Stale_; }
    // The line to the tab's register was lost and the register is connected again: another
    // program may have changed it meanwhile, so the tab is marked "возможно устарели" until it
    // is read again (as "устарели" after a restore).
    void LineWasLost();
    bool MaybeStale() const { return MaybeStale_; }
    // The tab's caption without its marks (the window's caption of the table).
    QString Caption() const { return windowTitle(); }
    // The caption with its marks: "*" while anything is unsaved, "(устарели)" while out of date,
    // "(возможно устарели)" after a lost line.
    QString MarkedCaption() const;

    // ViewJobs
    void RequestJobAbort() override;
    void WaitJobEnd() override;

    // ---- Components: made and owned by the view, read through these ----
    QToolBar* ToolBar1() const { return ToolBar1_; }
    QToolButton* tbSaveData() const { return tbSaveData_; }
    QToolButton* tbImportCSV() const { return tbImportCSV_; }
    QToolButton* tbExportCSV() const { return tbExportCSV_; }
    QToolButton* tbLoadRanges() const { return tbLoadRanges_; }
    QToolButton* tbClosesView() const { return tbClosesView_; }
    QToolButton* tbRefresh() const { return tbRefresh_; }
    QLabel* lblStale() const { return lblStale_; }
    QFrame* pnlWaitExec() const { return pnlWaitExec_; }
    QLabel* lblWaitExec() const { return lblWaitExec_; }
    QStatusBar* sbMain() const { return sbMain_; }
    QTableView* gdMain() const { return gdMain_; }
    DatasetModel* dsMain() const { return dsMain_; } // the grid's link to mdUser, mdView or nothing
    FieldDelegate* gdMainEditors() const { return gdMainEditors_; }
    // The table as the view holds it: loads, imports, compares and saves (tablesession.h). Its
    // port and table are set from PortName and TableNo when a job starts.
    TableSession Session;
    // How the register book names the next save: the grid's "save", or the import that filled
    // the tab ("import", "1c-import", with its file). Set once an import is taken, back to "save"
    // once what it set is written or dropped.
    std::string JournalSource = BookSource::Save;
    std::string JournalFile;
    TMemDataset& mdData = Session.mdData; // mirror of the register's table
    TMemDataset& mdUser = Session.mdUser; // what the operator sees and edits
    TMemDataset& mdView = Session.mdView; // one row per field of a single-record table; the device information copy
    QMenu* pmMain() const { return pmMain_; }
    QMenu* pmRanges() const { return Ranges_.pmRanges(); }
    QAction* miRangeLoadAll() const { return Ranges_.miRangeLoadAll(); }
    QTimer* tmMain() const { return tmMain_; }
    FileDialogOptions dgSave;
    FileDialogOptions dgOpen;

    QAction* aSaveData() const { return aSaveData_; }
    QAction* aImportCSV() const { return aImportCSV_; }
    QAction* aExportCSV() const { return aExportCSV_; }
    QAction* aSaveOneField() const { return aSaveOneField_; }
    QAction* aReadOneField() const { return aReadOneField_; }
    QAction* aLoadRanges() const { return aLoadRanges_; }
    QAction* aClosesView() const { return aClosesView_; }
    QAction* aRefresh() const { return aRefresh_; }
    QAction* aFind() const { return aFind_; }
    QAction* aFindNext() const { return aFindNext_; }
    QAction* aFindPrevious() const { return aFindPrevious_; }
    QAction* aCopy() const { return aCopy_; }
    QAction* aPaste() const { return aPaste_; }
    QAction* aClearCells() const { return aClearCells_; }
    QAction* aUndo() const { return aUndo_; }
    QAction* aRedo() const { return aRedo_; }
    QAction* aRevertField() const { return aRevertField_; }
    QAction* aSavePdf() const { return aSavePdf_; }
    QAction* aCancelJob() const { return aCancelJob_; }
    GridFindBar* pnlFind() const { return pnlFind_; }
    GridUndoStack* UndoStack() const { return Undo_; }

    // ---- Handlers ----
    void aSaveDataExecute(QAction* Sender);
    void aSaveDataUpdate(QAction* Sender);
    void aImportCSVExecute(QAction* Sender);
    void aImportCSVUpdate(QAction* Sender);
    void aExportCSVExecute(QAction* Sender);
    void aExportCSVUpdate(QAction* Sender);
    void aLoadRangesUpdate(QAction* Sender);
    void aRangeLoad0100Execute(QAction* Sender);
    void aClosesViewExecute(QAction* Sender);
    void aRefreshExecute(QAction* Sender);
    void aRefreshUpdate(QAction* Sender);
    void gdMainCellClick(int column);
    // Find: the bar opens (Ctrl+F); the next or previous match becomes the current cell.
    void aFindExecute(QAction* Sender);
    void FindNext(bool forward);
    // The selected cells to the clipboard; a block from it pasted from the current cell on; the
    // selected cells cleared. A refusal is a warning and changes nothing.
    void aCopyExecute(QAction* Sender);
    void aPasteExecute(QAction* Sender);
    void PasteText(const QString& text);
    void aClearCellsExecute(QAction* Sender);
    void aUndoExecute(QAction* Sender);
    void aRedoExecute(QAction* Sender);
    // «Вернуть значение из ККТ»: the current changed cell back to the value last read.
    void aRevertFieldExecute(QAction* Sender);
    void aSavePdfExecute(QAction* Sender);
    // Esc while a job runs: the job stops at its next step, as the window's own commands do.
    void aCancelJobExecute(QAction* Sender);
    // «Записать поле», «Прочитать поле» on a changed cell: its field of its record alone is
    // written to the register, or read from it (the operator's value replaced).
    void aSaveOneFieldExecute(QAction* Sender);
    void aReadOneFieldExecute(QAction* Sender);
    void mdUserAfterPost(TMemDataset& DataSet);
    void tmMainTimer();

    // Runs every update handler now (they also run on each timer tick and after each change).
    void UpdateActions();

    // ---- Read access for tests ----
    ViewState State() const { return State_; }
    bool Modified() const { return Modified_.load(); }
    bool RangeNeeded() const { return RangeNeeded_; }
    bool JobRunning() const { return Jobs_.Running(); }
    TMemDataset* GridDataset() const;
    bool GridReadOnly() const { return Grid_->ReadOnly(); }
    std::string ProgressText() const;
    QString statusText(int panel) const;

    static constexpr const char* kWaitTitle = kWaitPanelTitle;

protected:
    bool event(QEvent* event) override;
    // Tab in the grid goes on to the tab's buttons (the arrows move between cells).
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The components; reached from outside through the accessors of the same name.
    QToolBar* ToolBar1_ = nullptr;
    QToolButton* tbSaveData_ = nullptr;
    QToolButton* tbImportCSV_ = nullptr;
    QToolButton* tbExportCSV_ = nullptr;
    QToolButton* tbLoadRanges_ = nullptr;
    QToolButton* tbClosesView_ = nullptr;
    QToolButton* tbRefresh_ = nullptr;
    QLabel* lblStale_ = nullptr; // the line above the grid of a tab that is out of date
    QFrame* pnlWaitExec_ = nullptr;
    QLabel* lblWaitExec_ = nullptr;
    QStatusBar* sbMain_ = nullptr;
    QLabel* sbPanels_[2] = {}; // 0 column type hint, 1 duration of the last job
    QTableView* gdMain_ = nullptr;
    DatasetModel* dsMain_ = nullptr;
    FieldDelegate* gdMainEditors_ = nullptr;
    QMenu* pmMain_ = nullptr;
    QTimer* tmMain_ = nullptr;
    QAction* aSaveData_ = nullptr;
    QAction* aImportCSV_ = nullptr;
    QAction* aExportCSV_ = nullptr;
    QAction* aSaveOneField_ = nullptr;
    QAction* aReadOneField_ = nullptr;
    QAction* aLoadRanges_ = nullptr;
    QAction* aClosesView_ = nullptr;
    QAction* aRefresh_ = nullptr;
    QAction* aFind_ = nullptr;
    QAction* aFindNext_ = nullptr;
    QAction* aFindPrevious_ = nullptr;
    QAction* aCopy_ = nullptr;
    QAction* aPaste_ = nullptr;
    QAction* aClearCells_ = nullptr;
    QAction* aUndo_ = nullptr;
    QAction* aRedo_ = nullptr;
    QAction* aRevertField_ = nullptr;
    QAction* aSavePdf_ = nullptr;
    QAction* aCancelJob_ = nullptr;
    GridFindBar* pnlFind_ = nullptr;
    GridUndoStack* Undo_ = nullptr;
    QPersistentModelIndex HeaderPressCell_; // the current cell when a header was pressed
    // The grid's current cell when it is a changed cell of a record read from the register.
    bool CurrentCellRevertible() const;
    // The session's row and field of the grid's current cell when it is a changed cell.
    bool CurrentChangedCell(int& row, int& field) const;
    // The changed cell a one-field command works on, once no job runs, the editor's text is taken
    // and the operator agreed to work on this register; false when there is none to work on.
    bool ChangedCellToWorkOn(int& row, int& field);
    // What the find bar says of a table loaded by ranges.
    void UpdateFindBar();
    // The edit states (undo, redo, the cell's own commands) from the grid's current cell.
    void UpdateEditActions();
    // Undo or redo, the open editor's value handed over first.
    void TakeStep(const std::function<void()>& step);
    // The record number of a dataset row the grid shows, for messages.
    int RecordOfRow(int datasetRow) const;

    // Starting a job: unbind the grid, remember the job, start it, enter the state.
    void StartJob(std::unique_ptr<TAsyncBaseThread> job, ViewState state, std::function<void(Job&)> onEnd);
    void StartSave(std::function<void()> then);
    void StartRangeLoad(QAction* rangeAction);
    // "Загрузить всё" of a large table that fits kLoadAllLimit.
    void StartLoadAll();
    // Reads again what the tab shows (no question): the whole table, or its loaded ranges.
    void StartRefresh();
    void SetStale(bool stale);
    // The tab's caption follows Modified_ and Stale_.
    void UpdateCaption();
    // What an import came from, as the register book names the save that writes it.
    struct ImportOrigin {
        const char* Source; // a BookSource
        std::string File;
    };
    // Imports at once into a loaded table, else after a job loaded its placeholders. A file's
    // lines (BookSource::Import) have their header asked about when it is not the table's, and what
    // the session notes of them is shown; the program's own lines (a 1C catalogue) go in as they are.
    void StartImport(std::shared_ptr<const TStringLines> lines, const QString& note, ImportOrigin origin);
    // The lines into the session, then the grid and the states follow; the next save is the
    // import's once it is taken (a refused one leaves the label as it was).
    void ApplyImport(const TStringLines& lines, const QString& note, const ImportOrigin& origin);
    // The view's port and table into the session.
    void PrepareSession();
    void OnLoadDone(TAsyncLoadThread& job);
    void OnImportLoadDone(TAsyncImportLoadThread& job, const std::shared_ptr<const TStringLines>& lines,
                          const QString& note, const ImportOrigin& origin);
    void OnSaveDone(TAsyncSaveThread& job, const std::function<void()>& then);
    void OnDumpDone(TAsyncDumpThread& job);
    // After a failed job: the grid shows again what it showed before; a view that shows
    // nothing closes. The error goes to the operator first.
    void RecoverFromFailure(const Job& job, const QString& note = QString());
    // After a job's end: the operator answered Yes to "Закрыть" while it ran; the tab goes (its
    // unsaved edits asked about first). False when it was not asked to.
    bool CloseIfAsked();
    void OnJobProgress(const TVioProgress& step);
    void SetState(ViewState state);
    void ApplyIdleRule();
    void ShowDone(const QString& text);
    // After a load, the keyboard goes on where the work is: the grid, on a cell the operator can
    // edit, or the range button of a large table that shows nothing yet. Only while the tab is in
    // front and the focus is not in another window (a dialog).
    void FocusWork();
    void CloseView();
    void CheckNoJob() const;

    // The grid on a dataset (nullptr: nothing), its column hint following.
    void BindGrid(TMemDataset* dataset, int fixedColumns);
    // The grid on what the operator edits: the session's gridDataset() (mdView or mdUser).
    void BindEdited();
    // The view's modified flag from what the session holds pending.
    void RefreshModified();
    void SetJobTime(const char* format, int64_t elapsedMs);

    // The range menu once the table's size is known (a table that needs ranges).
    void BuildRanges();
    void SetCurrentField(const QModelIndex& index);

    QAction* NewAction(const char* name, const QString& caption, const QString& hint, int imageIndex);

    mutable std::mutex Lock_;           // guards Progress_
    TVioProgress Progress_;             // the job's last progress step
    std::atomic<bool> Modified_{false}; // set by mdUser's after-post; from the session after each job
    bool RangeNeeded_ = false;
    bool Saving_ = false;
    bool Stale_ = false;
    bool MaybeStale_ = false; // the line was lost since the tab was read
    // Before a job on the register: for a tab of another register, asks whether to work on the
    // connected one; false when the operator said No (nothing starts).
    bool ConfirmRegister();
    void ShowNotice();
    bool CloseAsked_ = false; // "Закрыть" answered Yes while a job ran
    QString CaptionShown_;    // the tab caption last set
    ViewState State_ = ViewState::Idle;
    QString CurrentHint_;
    RegisterFollowGuard Register_{PortName, RegisterSerial}; // the register the tab follows
    TableRangeMenu Ranges_{this};                            // pmRanges
    std::unique_ptr<TableGridBinding> Grid_;                 // gdMain on the session's datasets
    JobRunner Jobs_{this};                                   // the running job, at most one; last, so it goes first
};

} // namespace kelmo
