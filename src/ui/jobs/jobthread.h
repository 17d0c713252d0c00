// The one job mechanism of the program's windows: every exchange with the register (connect and
// identification, device information, clearing the sale log, auto-search, table loads, saves,
// dumps, imports, the sales export) runs as a Job on its own thread, started and ended by the
// JobRunner of the window or view that owns it.
//
// Threads and ownership: the runner, its owner and the end handler live on the GUI thread. A
// Job's body runs on its worker thread and touches only the job's own fields and what its kind
// says it may (the datasets of a table view, which are unbound from the grid meanwhile). The GUI
// thread writes AbortRequested; the body reads it at every step through Relay/CheckAbort. The
// runner owns the running job; after its end handler the job object is freed (deleteLater).
//
// JobThread: a QThread running one job body, whose results the owner reads on the GUI thread
// once the body has ended.
//
// The body's end is published through an atomic flag of the object itself (stored with release
// as the body's very last step, read with acquire by WaitBody), so everything the body wrote
// happens before whatever the owner does after WaitBody: its end handler reading the results,
// freeing the datasets it filled, destroying the object. The ordering is stated in this code
// rather than left to Qt's internal wait, so ThreadSanitizer checks it like the rest of the
// program's threads.
//
// Job threads declare no signals or slots of their own and have no Q_OBJECT: QThread itself
// reads the object's meta-object on the worker thread when it emits finished() after the body,
// synchronised with the owner only by Qt's internal lock. Without a generated meta-object of
// our own, that last read stays inside Qt.
#pragma once

#include "viotable.h"

#include <QPointer>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace kelmo {

class JobThread : public QThread {
public:
    using QThread::QThread;
    // A job class whose body uses its own members calls WaitBody in its destructor, before they
    // go (owners wait before freeing a job; that call is the last line of defence).

    // Blocks until the body has returned (at once when it never started); afterwards the
    // body's writes are visible to the caller. GUI thread.
    void WaitBody();

protected:
    void run() final;
    // The job itself; runs on the worker thread and must not throw.
    virtual void Body() noexcept = 0;

private:
    std::atomic<bool> BodyEnded_{false};
};

// One piece of work on its own thread: the abort flag, the relay that raises the abort, the
// error that ended the work and its duration. Each kind of work derives and adds its own fields.
class Job : public JobThread {
public:
    Job() = default;
    ~Job() override;

    // Set by the GUI thread (the operator's abort, the window closing); read at each step.
    std::atomic<bool> AbortRequested{false};
    // Receives every progress step that the relay passes on (worker thread); may be empty.
    TVioProgressEvent ProgressReceiver;
    // The error that ended the work, or none. Read on the GUI thread after the end.
    std::exception_ptr Error;
    // The work's duration once it has ended.
    int64_t ElapsedMs = 0;
    // What the work is in the operator's words ("Сохранение таблицы 04"), set before it starts;
    // a failure that cannot tell it otherwise (memory running out) names it.
    std::string Operation;

    // Raises the operator's abort (operatorAbort()) when one was asked.
    void CheckAbort() const;
    // The progress event handed to every device operation: CheckAbort, then the receiver.
    void Relay(const TVioProgress& step) const;
    // An uncounted step that is only a text ("(заводской номер)", the port being searched).
    void Relay(const std::string& text) const;
    TVioProgressEvent Relay() const;
    // A text passed on to the receiver without the abort check: what a work says once it is done
    // and can no longer be taken back (a file in place), which an abort asked then must not undo.
    void Tell(const std::string& text) const;

protected:
    // The work itself, on the worker thread; an exception ends it and becomes Error.
    virtual void Execute() = 0;

private:
    void Body() noexcept final;
};

// A job whose work is a function: the window's own commands, each a few lines.
class FunctionJob final : public Job {
public:
    explicit FunctionJob(std::function<void(Job&)> work) : Work_(std::move(work)) {}

protected:
    void Execute() override { Work_(*this); }

private:
    std::function<void(Job&)> Work_;
};

// Runs one job at a time for its owner (a view or the main window) and brings its end back to
// the GUI thread.
class JobRunner {
public:
    // Called on the GUI thread once the job's body has ended; the job is freed afterwards.
    using EndHandler = std::function<void(Job& job)>;

    // owner: the widget whose dialogs (abort question, error box) these jobs use; the end
    // handler is queued to it, so it runs only while the owner lives. busyMessage: why a start
    // is refused while a job runs.
    explicit JobRunner(QWidget* owner,
                       std::string busyMessage = "Во вкладке ещё выполняется операция: дождитесь её окончания");
    // A running job is asked to stop and waited for: no job outlives its owner's data.
    ~JobRunner();
    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;

    // Starts the job and remembers it. EKelmo1Fdb with the busy message when a job runs already.
    void Start(std::unique_ptr<Job> job, EndHandler onEnd);
    bool Running() const { return Job_ != nullptr; }
    Job* Current() const { return Job_.get(); }

    // Asks the running job to stop at its next step; nothing when none runs.
    void RequestAbort();
    // Asks "Прервать выполнение операции?" and sets the running job's abort flag to the answer
    // (the job may have ended meanwhile). A job's end during the question is handled after it,
    // on a later turn of the event loop. True when the operator answered Yes.
    bool AskAbort();
    // Blocks until the running job has ended, then forgets it without running its end handler.
    void WaitEnd();

    const std::string& BusyMessage() const { return BusyMessage_; }

private:
    void HandleEnd(QPointer<QThread> ended);

    QWidget* Owner_;
    const std::string BusyMessage_;
    std::unique_ptr<Job> Job_; // the running job, none when idle
    EndHandler OnEnd_;
    bool Asking_ = false;          // the abort question is open
    QPointer<QThread> EndWaiting_; // the job whose end came during the abort question
};

// Shows what ended a job, as the operator should see it (see reportError in dialogservice.h);
// port names the port the job used. Nothing when the job ended without an error; true otherwise.
// note: see reportError.
bool reportJobError(QWidget* parent, const Job& job, const std::string& port, const QString& note = QString());

} // namespace kelmo
