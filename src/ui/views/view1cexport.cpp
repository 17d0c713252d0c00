#include "views/view1cexport.h"

#include "base/ekelmo1fdb.h"
#include "base/guiutil.h"
#include "base/imagelist.h"
#include "base/programjournal.h"
#include "dialogs/dialogservice.h"
#include "errors.h"
#include "exportsaleto1c.h"
#include "strutil.h"
#include "violink.h"

#include <QAction>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace kelmo {

// ---------------------------------------------------------------------------------------------
// The job

T1CExportThread::T1CExportThread(std::string portName, std::string fileName)
    : PortName(std::move(portName)), FileName(std::move(fileName))
{
    setStackSize(4u << 20);
}

void T1CExportThread::Execute()
{
    // One operation of the register book, the report selector's writes to table 1 in it.
    runJournaled(BookSource::SalesExport, PortName, FileName, [&](JournalOperation&) {
        TExportSaleTo1C job;
        job.run(PortName, FileName, [this, &job](const std::string& log) {
            // Once the report is in its file, an abort asked meanwhile comes too late: the log
            // says that the file was saved, and so does the end.
            if (job.saved())
                Tell(log);
            else
                Relay(log);
        });
    });
}

// ---------------------------------------------------------------------------------------------
// The view

TTview1Cexport::TTview1Cexport(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Tview1Cexport"));

    const ViewCloser closer = makeViewCloser(this, [this](QAction* sender) { aClosesViewExecute(sender); });
    aClosesView_ = closer.Action;
    tbMain_ = closer.Bar;
    tbClosesView_ = closer.Button;

    mmLogs_ = new QPlainTextEdit(this);
    mmLogs_->setObjectName(QStringLiteral("mmLogs"));
    mmLogs_->setReadOnly(true);
    mmLogs_->setLineWrapMode(QPlainTextEdit::NoWrap);
    mmLogs_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    mmLogs_->setUndoRedoEnabled(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(tbMain_);
    layout->addWidget(mmLogs_, 1);

    tmLogs_ = new QTimer(this);
    tmLogs_->setObjectName(QStringLiteral("tmLogs"));
    tmLogs_->setInterval(kLogRefreshMs);
    connect(tmLogs_, &QTimer::timeout, this, [this] { runGuarded(this, [this] { tmLogsTimer(); }); });
    tmLogs_->start();
}

TTview1Cexport::~TTview1Cexport()
{
    // The worker writes into this view's log under its lock: it must be gone first.
    RequestJobAbort();
    WaitJobEnd();
    tmLogs_->stop();
}

void TTview1Cexport::startExport(const std::string& portName, const std::string& fileName)
{
    if (Jobs_.Running())
        throw EKelmo1Fdb(kAlreadyRunning);
    PortName_ = portName;
    {
        std::lock_guard<std::mutex> lock(Lock_);
        SharedLog_.clear();
        ++SharedVersion_;
    }
    auto thread = std::make_unique<T1CExportThread>(portName, fileName);
    thread->ProgressReceiver = [this](const std::string& text) { onExportLog(text); };
    Jobs_.Start(std::move(thread), [this](Job& job) { onExportDone(static_cast<T1CExportThread&>(job)); });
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
    // The memo follows the end only while the operator has it scrolled to the end; otherwise
    // it keeps the place the operator is reading.
    QScrollBar* bar = mmLogs_->verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();
    const int kept = bar->value();
    const int keptColumn = mmLogs_->horizontalScrollBar()->value();
    mmLogs_->setPlainText(shown);
    if (atEnd) {
        mmLogs_->moveCursor(QTextCursor::End);
        bar->setValue(bar->maximum());
    } else {
        bar->setValue(kept);
    }
    mmLogs_->horizontalScrollBar()->setValue(keptColumn);
}

void TTview1Cexport::aClosesViewExecute(QAction*)
{
    if (!Jobs_.Running()) {
        closeViewTab(this);
        return;
    }
    Jobs_.AskAbort();
}

void TTview1Cexport::onExportDone(T1CExportThread& thread)
{
    tmLogsTimer(); // the memo gets the job's last words before anything is asked
    if (thread.Error) {
        reportJobError(this, thread, PortName_);
        closeViewTab(this);
        return;
    }
    announce(this, qs(strFormat("Отчёт о продажах сохранён в файл %s", thread.FileName.c_str())));
    // "сохранен" without "ё" is the program's own text; kept as operators know it.
    if (!DialogService::instance().question(this, QString::fromUtf8(kDoneCaption),
                                            QStringLiteral("Отчёт о продажах сохранен. Очистить журнал продаж в ККТ?")))
        return;
    StartClearSaleLog(thread.FileName);
}

void TTview1Cexport::StartClearSaleLog(const std::string& reportFile)
{
    const std::string port = PortName_;
    // Journaled with the report the sales were saved into before the log was cleared.
    auto clearing = [port, reportFile](Job&) {
        runJournaled(BookSource::ClearSaleLog, port, reportFile, [&](JournalOperation&) { clearSaleLog(port); });
    };
    Jobs_.Start(std::make_unique<FunctionJob>(clearing), [this](Job& job) {
        // An error goes to the operator; the view stays open with its log.
        if (reportJobError(this, job, PortName_))
            return;
        DialogService::instance().information(this, QString::fromUtf8(kDoneCaption),
                                              QStringLiteral("Журнал продаж очищен!"));
    });
}

void TTview1Cexport::RequestJobAbort()
{
    Jobs_.RequestAbort();
}

void TTview1Cexport::WaitJobEnd()
{
    Jobs_.WaitEnd();
}

} // namespace kelmo
