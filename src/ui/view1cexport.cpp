#include "view1cexport.h"

#include "dialogservice.h"
#include "ekelmo1fdb.h"
#include "errors.h"
#include "exportsaleto1c.h"
#include "imagelist.h"
#include "violink.h"

#include <QAction>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace kelmo {

// ---------------------------------------------------------------------------------------------
// The worker

T1CExportThread::T1CExportThread(std::string portName, std::string fileName)
    : PortName(std::move(portName)), FileName(std::move(fileName))
{
    setStackSize(4u << 20);
}

T1CExportThread::~T1CExportThread()
{
    // The owner waits for the body before freeing the worker; this is the last line of defence.
    WaitBody();
}

void T1CExportThread::LogRelay(const std::string& text)
{
    if (Abort.load())
        throw EVioLinkError(kAbortMessage, kAbortCode);
    if (LogHandler)
        LogHandler(text);
}

void T1CExportThread::Body() noexcept
{
    try {
        TExportSaleTo1C job;
        job.run(PortName, FileName, [this](const std::string& text) { LogRelay(text); });
    } catch (...) {
        FatalException = std::current_exception();
    }
}

// ---------------------------------------------------------------------------------------------
// The view

TTview1Cexport::TTview1Cexport(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Tview1Cexport"));

    const TViewCloser closer = makeViewCloser(this, [this](QAction* sender) { aClosesViewExecute(sender); });
    aClosesView = closer.Action;
    tbMain = closer.Bar;
    tbClosesView = closer.Button;

    mmLogs = new QPlainTextEdit(this);
    mmLogs->setObjectName(QStringLiteral("mmLogs"));
    mmLogs->setReadOnly(true);
    mmLogs->setLineWrapMode(QPlainTextEdit::NoWrap);
    mmLogs->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    mmLogs->setUndoRedoEnabled(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(tbMain);
    layout->addWidget(mmLogs, 1);

    tmLogs = new QTimer(this);
    tmLogs->setObjectName(QStringLiteral("tmLogs"));
    tmLogs->setInterval(kLogRefreshMs);
    connect(tmLogs, &QTimer::timeout, this, [this] { runGuarded(this, [this] { tmLogsTimer(); }); });
    tmLogs->start();
}

TTview1Cexport::~TTview1Cexport()
{
    // The worker writes into this view's log under its lock: it must be gone first.
    RequestJobAbort();
    WaitJobEnd();
    tmLogs->stop();
}

void TTview1Cexport::startExport(const std::string& portName, const std::string& fileName)
{
    if (ExportThread_)
        throw EKelmo1Fdb(kAlreadyRunning);
    PortName_ = portName;
    {
        std::lock_guard<std::mutex> lock(Lock_);
        SharedLog_.clear();
        ++SharedVersion_;
    }
    auto thread = std::make_unique<T1CExportThread>(portName, fileName);
    thread->LogHandler = [this](const std::string& text) { onExportLog(text); };
    // The end reaches the GUI thread as a queued call; the pointer tells whether the worker is
    // still the view's own when it arrives (a view that waited for its worker has freed it).
    QPointer<T1CExportThread> ended(thread.get());
    connect(
        thread.get(), &QThread::finished, this, [this, ended] { HandleThreadEnd(ended); }, Qt::QueuedConnection);
    ExportThread_ = std::move(thread);
    ExportThread_->start();
}

void TTview1Cexport::HandleThreadEnd(QPointer<T1CExportThread> ended)
{
    if (!ended || ended.data() != ExportThread_.get())
        return;
    ExportThread_->WaitBody(); // the body is over; this only lets the thread finish its last steps
    // Forgotten before the end handler runs, so a close during its message boxes finds no job.
    std::unique_ptr<T1CExportThread> thread = std::move(ExportThread_);
    runGuarded(this, [&] { onExportDone(*thread); });
    thread.release()->deleteLater();
}

void TTview1Cexport::onExportLog(const std::string& text)
{
    std::lock_guard<std::mutex> lock(Lock_);
    SharedLog_ = text;
    ++SharedVersion_;
}

void TTview1Cexport::tmLogsTimer()
{
    std::string text;
    {
        std::lock_guard<std::mutex> lock(Lock_);
        if (SharedVersion_ == ShownVersion_)
            return;
        ShownVersion_ = SharedVersion_;
        text = SharedLog_;
    }
    // The log's lines end in CR LF; the memo shows them as lines, the last (current) one too.
    QString shown = QString::fromStdString(text);
    shown.remove(QLatin1Char('\r'));
    if (shown.endsWith(QLatin1Char('\n')))
        shown.chop(1);
    mmLogs->setPlainText(shown);
    mmLogs->moveCursor(QTextCursor::End);
    mmLogs->ensureCursorVisible();
}

void TTview1Cexport::aClosesViewExecute(QAction*)
{
    if (!ExportThread_) {
        closeViewTab(this);
        return;
    }
    const bool abort = TDialogService::instance().question(this, QString::fromUtf8(kConfirmCaption),
                                                           QStringLiteral("Прервать выполнение операции?"));
    // The export may have ended while the question was up.
    if (ExportThread_ && ExportThread_->isRunning())
        ExportThread_->Abort = abort;
}

void TTview1Cexport::onExportDone(T1CExportThread& thread)
{
    tmLogsTimer(); // the memo gets the job's last words before anything is asked
    if (thread.FatalException) {
        try {
            std::rethrow_exception(thread.FatalException);
        } catch (const std::exception& e) {
            showErrorBox(this, e);
        } catch (...) {
            showErrorBox(this, std::runtime_error("Неизвестная ошибка"));
        }
        closeViewTab(this);
        return;
    }
    TDialogService& dialogs = TDialogService::instance();
    if (!dialogs.question(this, QString::fromUtf8(kDoneCaption),
                          QStringLiteral("Отчёт о продажах сохранен. Очистить журнал продаж в ККТ?")))
        return;
    // An error here goes to the error box (the caller's guard); the view stays open with its log.
    clearSaleLog(PortName_);
    dialogs.information(this, QString::fromUtf8(kDoneCaption), QStringLiteral("Журнал продаж очищен!"));
}

void TTview1Cexport::RequestJobAbort()
{
    if (ExportThread_)
        ExportThread_->Abort = true;
}

void TTview1Cexport::WaitJobEnd()
{
    if (!ExportThread_)
        return;
    ExportThread_->WaitBody();
    ExportThread_.reset();
}

} // namespace kelmo
