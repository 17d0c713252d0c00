#include "jobs/jobthread.h"

#include "base/ekelmo1fdb.h"
#include "dialogs/dialogservice.h"
#include "errors.h"
#include "strutil.h"

#include <QWidget>

#include <chrono>
#include <new>
#include <utility>

namespace kelmo {

namespace {

int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

void JobThread::WaitBody()
{
    wait();
    // The acquire pairs with the body's release: it is what orders the body's writes before
    // the caller's reads. After wait() the flag is set unless the thread never ran.
    (void)BodyEnded_.load(std::memory_order_acquire);
}

void JobThread::run()
{
    Body();
    BodyEnded_.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------

Job::~Job()
{
    // The owner waits for the body before freeing a job; this is the last line of defence.
    WaitBody();
}

void Job::CheckAbort() const
{
    if (AbortRequested.load())
        throw operatorAbort();
}

void Job::Relay(const TVioProgress& step) const
{
    CheckAbort();
    if (ProgressReceiver)
        ProgressReceiver(step);
}

void Job::Relay(const std::string& text) const
{
    CheckAbort();
    Tell(text);
}

void Job::Tell(const std::string& text) const
{
    if (!ProgressReceiver)
        return;
    TVioProgress step;
    step.text = text;
    ProgressReceiver(step);
}

TVioProgressEvent Job::Relay() const
{
    return [this](const TVioProgress& step) { Relay(step); };
}

void Job::Body() noexcept
{
    const int64_t start = nowMs();
    try {
        Execute();
    } catch (const std::bad_alloc&) {
        // The operator reads which work ran out of memory, not the library's name for it.
        Error = std::make_exception_ptr(
            EKelmoError(Operation.empty() ? std::string("Недостаточно памяти для выполнения операции")
                                          : strFormat("Недостаточно памяти для операции «%s»", Operation.c_str()),
                        ErrorKind::Memory));
    } catch (...) {
        Error = std::current_exception();
    }
    ElapsedMs = nowMs() - start;
}

// ---------------------------------------------------------------------------------------------

JobRunner::JobRunner(QWidget* owner, std::string busyMessage) : Owner_(owner), BusyMessage_(std::move(busyMessage))
{}

JobRunner::~JobRunner()
{
    RequestAbort();
    WaitEnd();
}

void JobRunner::Start(std::unique_ptr<Job> job, EndHandler onEnd)
{
    if (Job_)
        throw EKelmo1Fdb(BusyMessage_);
    // The end reaches the GUI thread as a queued call; the pointer tells whether the job is
    // still the runner's own when it arrives (a runner that waited for its job has freed it).
    QPointer<QThread> ended(job.get());
    QObject::connect(
        job.get(), &QThread::finished, Owner_, [this, ended] { HandleEnd(ended); }, Qt::QueuedConnection);
    Job_ = std::move(job);
    OnEnd_ = std::move(onEnd);
    Job_->start();
}

void JobRunner::HandleEnd(QPointer<QThread> ended)
{
    if (!ended || ended.data() != Job_.get())
        return;
    // While the operator reads the abort question the end waits for the answer: its messages
    // and questions would otherwise open under that question, and the answer could then reach
    // a job the end handler started.
    if (Asking_) {
        EndWaiting_ = ended;
        return;
    }
    Job_->WaitBody(); // the body is over; this only lets the thread finish its last steps
    // The runner forgets the job before its end handler runs, so a close of the window during
    // an error box finds no job to wait for, and the handler may start the next one.
    std::unique_ptr<Job> job = std::move(Job_);
    EndHandler onEnd = std::move(OnEnd_);
    OnEnd_ = nullptr;
    if (onEnd)
        runGuarded(Owner_, [&] { onEnd(*job); });
    // The job is freed after its end handler.
    job.release()->deleteLater();
}

void JobRunner::RequestAbort()
{
    if (Job_)
        Job_->AbortRequested = true;
}

bool JobRunner::AskAbort()
{
    if (Asking_)
        return false; // the question is open already
    Job* asked = Job_.get();
    Asking_ = true;
    const bool abort = DialogService::instance().question(Owner_, QString::fromUtf8(kConfirmCaption),
                                                          QStringLiteral("Прервать выполнение операции?"));
    Asking_ = false;
    // The answer is for the job it was asked about; that job may have ended meanwhile.
    if (Job_ && Job_.get() == asked)
        Job_->AbortRequested = abort;
    // An end that came during the question is handled now, after the caller has the answer.
    if (QPointer<QThread> ended = std::exchange(EndWaiting_, nullptr))
        QMetaObject::invokeMethod(
            Owner_, [this, ended] { HandleEnd(ended); }, Qt::QueuedConnection);
    return abort;
}

void JobRunner::WaitEnd()
{
    if (!Job_)
        return;
    Job_->WaitBody();
    Job_.reset();
    OnEnd_ = nullptr;
}

bool reportJobError(QWidget* parent, const Job& job, const std::string& port, const QString& note)
{
    if (!job.Error)
        return false;
    try {
        std::rethrow_exception(job.Error);
    } catch (const std::exception& e) {
        reportError(parent, e, port, note);
    } catch (...) {
        reportError(parent, std::runtime_error("Неизвестная ошибка"), port);
    }
    return true;
}

} // namespace kelmo
