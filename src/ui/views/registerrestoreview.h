// The restore tab: puts a backup file back on the register, writing only what differs, after
// showing it. Each step runs on the view's job, one after another:
//   1. the file is read and the register identified (another model is refused; another serial
//      number is asked about on the GUI thread, and "Нет" ends the restore with nothing written);
//      the file's tables are listed, each with a check box, and the operator may leave tables
//      out before «Сравнить отмеченные» (a restore of earlier values goes on to 2 at once);
//   2. every checked table of the file is read from the register and compared with the file; the
//      differences are listed table by table, each table with a check box; a table whose record
//      count is not the file's is listed unchecked, not checkable, with its reason;
//   3. "Записать отмеченные" writes the differing fields of the checked tables, the log showing
//      each record once written and the summary per table at the end. An interrupted write keeps
//      what it wrote; writing again writes the rest.
// A refusal (another model, another structure, a value the register cannot hold) writes nothing.
//
// Threads: the view, its timer and the end handlers run on the GUI thread. The RegisterRestore
// is used by one thread at a time: by the running job, or by the GUI thread between the jobs
// (the runner waits for the job's body before its end handler runs). The job hands its progress
// text and the records it wrote to the view under the view's lock; the timer takes them.
#pragma once

#include "jobs/jobthread.h"
#include "registerrestore.h"
#include "views/viewtabs.h"

#include <QWidget>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QFrame;
class QLabel;
class QPlainTextEdit;
class QTimer;
class QToolBar;
class QToolButton;
class QTreeView;

namespace kelmo {

class RestoreDifferencesModel;

class RegisterRestoreView : public QWidget, public ViewJobs {
    Q_OBJECT
public:
    enum class Stage {
        None,     // nothing started
        Identify, // reading the file, identifying the register
        Choose,   // the file's tables are listed for the operator to leave some out
        Compare,  // reading the register's tables, comparing them with the file
        Compared, // the differences are listed; writing is offered
        Write,    // writing the checked tables
        Ended     // refused, failed or cancelled before a comparison: nothing to write
    };

    explicit RegisterRestoreView(QWidget* parent = nullptr);
    // A running job is aborted and waited for first.
    ~RegisterRestoreView() override;

    // Starts a restore of fileName onto the register on portName (step 1, then 2). EKelmo1Fdb
    // when a job of this tab still runs.
    void StartRestore(const std::string& portName, const std::string& fileName);
    // «Вернуть прежние значения»: the same steps for single fields and their earlier values from
    // the register book (the register expected, the fields, what the book cannot put back).
    void StartRevert(const std::string& portName, const RegisterIdentity& expected,
                     const std::vector<RestoreTarget>& targets, const std::vector<std::string>& skipped);
    // FileName() of such a restore, and the file the register book names for its writes.
    static constexpr const char* kRevertSource = "журнал изменений";
    bool JobRunning() const { return Jobs_.Running(); }
    Stage CurrentStage() const { return Stage_; }
    const std::string& FileName() const { return FileName_; }
    std::string ProgressText() const;

    // ViewJobs: the window closing stops a running job (a write keeps what it wrote).
    void RequestJobAbort() override;
    void WaitJobEnd() override;

    // ---- Components ----
    QToolBar* tbMain() const { return tbMain_; }
    QToolButton* tbCompare() const { return tbCompare_; }
    QToolButton* tbWriteChecked() const { return tbWriteChecked_; }
    QToolButton* tbCompareAgain() const { return tbCompareAgain_; }
    QToolButton* tbClosesView() const { return tbClosesView_; }
    QAction* aCompare() const { return aCompare_; }           // compares the tables checked in the file's list
    QAction* aWriteChecked() const { return aWriteChecked_; } // writes the checked tables' differences
    QAction* aCompareAgain() const { return aCompareAgain_; } // reads the register again and lists what still differs
    QAction* aClosesView() const { return aClosesView_; }
    QLabel* lblInfo() const { return lblInfo_; }         // the file and the register
    QFrame* pnlWaitExec() const { return pnlWaitExec_; } // what the running step does, or how the last one ended
    QLabel* lblWaitExec() const { return lblWaitExec_; }
    QTreeView* tvDifferences() const { return tvDifferences_; }
    RestoreDifferencesModel* mdDifferences() const { return mdDifferences_; }
    QPlainTextEdit* mmLog() const { return mmLog_; } // notes, each record written, the summaries
    QTimer* tmMain() const { return tmMain_; }

    // ---- Handlers ----
    void aCompareExecute(QAction* Sender);
    void aWriteCheckedExecute(QAction* Sender);
    void aCompareAgainExecute(QAction* Sender);
    void aClosesViewExecute(QAction* Sender);
    void tmMainTimer();
    void UpdateActions();

    static constexpr const char* kAlreadyRunning = "Восстановление таблиц ККТ уже выполняется";

private:
    // The components; reached from outside through the accessors of the same name.
    QToolBar* tbMain_ = nullptr;
    QToolButton* tbCompare_ = nullptr;
    QToolButton* tbWriteChecked_ = nullptr;
    QToolButton* tbCompareAgain_ = nullptr;
    QToolButton* tbClosesView_ = nullptr;
    QAction* aCompare_ = nullptr;
    QAction* aWriteChecked_ = nullptr;
    QAction* aCompareAgain_ = nullptr;
    QAction* aClosesView_ = nullptr;
    QLabel* lblInfo_ = nullptr;
    QFrame* pnlWaitExec_ = nullptr;
    QLabel* lblWaitExec_ = nullptr;
    QTreeView* tvDifferences_ = nullptr;
    RestoreDifferencesModel* mdDifferences_ = nullptr;
    QPlainTextEdit* mmLog_ = nullptr;
    QTimer* tmMain_ = nullptr;

    struct Opened; // what step 1 hands over

    void StartStep(Stage stage, std::function<void(Job&)> work, std::function<void(Job&)> onEnd);
    // again: "Сравнить заново" identified the register; a failure keeps the last comparison's
    // restore so the operator can try again.
    void OnIdentifyDone(Job& job, const std::shared_ptr<Opened>& opened, bool again);
    // The file's tables listed for the operator to choose from.
    void ShowChoice();
    void StartCompare();
    void OnCompareDone(Job& job);
    void OnWriteDone(Job& job, const std::shared_ptr<std::vector<RestoreTableSummary>>& done);
    // The write on the job's thread: each record written is handed to the view.
    void WriteTables(RegisterRestore& restore, const std::vector<int>& tables, Job& job, const RestoreDifference* first,
                     std::vector<RestoreTableSummary>& done);
    // A step before the comparison failed: the tab says so and offers nothing to write.
    void StepFailed(Job& job, const QString& what);
    void OnJobProgress(const std::string& text);
    // The records the job wrote since the last call: marked in the grid, listed in the log.
    void TakeWritten();
    void ShowPanel(const QString& text, bool alone);
    void Log(const QString& line);
    void ShowIdentity();

    mutable std::mutex Lock_;                // guards the four fields below
    std::string ProgressText_;               // the job's last progress text
    std::vector<size_t> WrittenDifferences_; // positions in differences() written, not yet shown
    int WrittenRecords_ = 0;                 // records and fields written by the running write
    int WrittenFields_ = 0;

    std::string PortName_;
    std::string FileName_;
    std::unique_ptr<RegisterRestore> Restore_; // from step 1 on
    std::vector<RestoreTarget> Targets_;       // a restore of earlier values: its fields
    std::vector<int> Chosen_;                  // the file's tables the operator chose to compare
    bool Allowed_ = false;                     // the register may take the file (same serial, or confirmed)
    std::optional<uint32_t> ConfirmedSerial_;  // the other register the operator agreed to write to
    Stage Stage_ = Stage::None;
    bool CloseWhenAborted_ = false; // the operator asked to abort from the close button
    JobRunner Jobs_{this};          // the running step, none when idle; last, so it goes first
};

} // namespace kelmo
