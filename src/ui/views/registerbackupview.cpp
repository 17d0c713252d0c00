/*
 * Runs one backup at a time as a job and shows its course and outcome in a tab. StartBackup
 * creates the job; its progress texts pass through OnJobProgress into ProgressText_, from where
 * the timer copies them to the label. When the job ends, OnBackupDone reads either its error or
 * the table list it kept, and writes the final report. CloseWhenAborted_ carries the close
 * button's request over to that end handler.
 */
#include "views/registerbackupview.h"

#include "base/programjournal.h"

#include "backupfile.h"
#include "base/ekelmo1fdb.h"
#include "base/guiutil.h"
#include "dialogs/dialogservice.h"
#include "errors.h"
#include "registerbackup.h"
#include "strutil.h"

#include <QAction>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace kelmo {

namespace {

// Example: 75040 ms gives 75 whole seconds and a rest of 40, shown as 75.040; the padding to three
// digits keeps it from reading as 75.40. Expects a value that is not negative.
QString elapsedText(int64_t ms)
{
    return qs(strFormat("%lld.%.3d с", static_cast<long long>(ms / 1000), int(ms % 1000)));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The job

RegisterBackupJob::RegisterBackupJob(std::string portName, std::string fileName, std::string programVersion)
    : PortName(std::move(portName)), FileName(std::move(fileName)), ProgramVersion(std::move(programVersion))
{}

void RegisterBackupJob::Execute()
{
    ProgramOperation operation(BookSource::Backup, PortName, FileName);
    try {
        const RegisterBackup backup =
            readRegisterBackup(PortName, ProgramVersion, [this](const TransferProgress& p) { Relay(p.text()); });
        // The identity is known only after the read, so an operation that fails earlier is
        // recorded with just the port and file name.
        operation.setRegister(bookRegisterOf(backup.identity));
        // An abort asked while the last record was read still leaves no file.
        CheckAbort();
        saveBackupFile(backup, FileName);
        operation.noteBackup(bookBackupOf(backup, FileName));
        operation.finish();
        // Kept only after the file is saved, so Tables never describes a backup that was not
        // written.
        Keep(backup);
    } catch (const std::exception& e) {
        operation.fail(e);
        // The failure is recorded and then passed on; swallowing it here would make the job end as
        // if it had succeeded.
        throw;
    }
}

// Copies names and counts only, not the records themselves. It appends to Tables, which relies on
// each backup having a job of its own.
void RegisterBackupJob::Keep(const RegisterBackup& backup)
{
    DeviceName = backup.identity.deviceName;
    SerialNumber = backup.identity.serialNumber;
    for (const BackupTable& t : backup.tables)
        Tables.push_back(TableLine{t.number, t.name, int(t.fields.size()), int(t.records.size())});
}

// ---------------------------------------------------------------------------------------------
// The view

RegisterBackupView::RegisterBackupView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("RegisterBackupView"));

    const ViewCloser closer = makeViewCloser(this, [this](QAction* sender) { aClosesViewExecute(sender); });
    aClosesView_ = closer.Action;
    tbMain_ = closer.Bar;
    tbClosesView_ = closer.Button;

    const WaitPanel wait = makeWaitPanel(this);
    pnlWaitExec_ = wait.Panel;
    lblWaitExec_ = wait.Label;
    pnlWaitExec_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    lblWaitExec_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    gdTables_ = new QTableWidget(0, 4, this);
    gdTables_->setObjectName(QStringLiteral("gdTables"));
    gdTables_->setHorizontalHeaderLabels(
        {QStringLiteral("Таблица"), QStringLiteral("Название"), QStringLiteral("Полей"), QStringLiteral("Записей")});
    gdTables_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    gdTables_->setSelectionBehavior(QAbstractItemView::SelectRows);
    gdTables_->verticalHeader()->setVisible(false);
    gdTables_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    gdTables_->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(tbMain_);
    layout->addWidget(pnlWaitExec_, 1);
    // A hidden grid takes no room, so the message panel fills the tab during a backup. Once the
    // grid is shown, spare height is shared 1 to 3.
    layout->addWidget(gdTables_, 3);

    tmMain_ = new QTimer(this);
    tmMain_->setObjectName(QStringLiteral("tmMain"));
    tmMain_->setInterval(250);
    connect(tmMain_, &QTimer::timeout, this, [this] { runGuarded(this, [this] { tmMainTimer(); }); });
    tmMain_->start();
}

RegisterBackupView::~RegisterBackupView()
{
    // The job writes the progress text under this view's lock: it must be gone first.
    RequestJobAbort();
    // The wait must follow the abort request; the other way round it would last until the whole
    // register had been read.
    WaitJobEnd();
    tmMain_->stop();
}

void RegisterBackupView::StartBackup(const std::string& portName, const std::string& fileName,
                                     const std::string& programVersion)
{
    // Checked before anything is changed, so a refused second start leaves the running backup's
    // port, file name and progress text intact.
    if (Jobs_.Running())
        throw EKelmo1Fdb(kAlreadyRunning);
    PortName_ = portName;
    FileName_ = fileName;
    CloseWhenAborted_ = false;
    {
        // Emptied before the job starts: clearing it later could wipe out the new job's first
        // progress text.
        std::lock_guard<std::mutex> lock(Lock_);
        ProgressText_.clear();
    }
    auto job = std::make_unique<RegisterBackupJob>(portName, fileName, programVersion);
    // Set before Start, since the job may report as soon as it runs. The call comes on the job's
    // thread, so the receiver may only store the text and must not touch widgets.
    job->ProgressReceiver = [this](const std::string& text) { OnJobProgress(text); };
    // The cast holds because this runner is given no other kind of job.
    Jobs_.Start(std::move(job), [this](Job& job) { OnBackupDone(static_cast<RegisterBackupJob&>(job)); });
    gdTables_->hide();
    gdTables_->setRowCount(0);
    // Replaces the previous report at once instead of up to 250 ms later.
    tmMainTimer();
}

std::string RegisterBackupView::ProgressText() const
{
    std::lock_guard<std::mutex> lock(Lock_);
    // Returns a copy, made while the lock is held; a reference would be read after the lock is
    // released.
    return ProgressText_;
}

void RegisterBackupView::OnJobProgress(const std::string& text)
{
    std::lock_guard<std::mutex> lock(Lock_);
    ProgressText_ = text;
}

void RegisterBackupView::tmMainTimer()
{
    // With no job running the label holds the final report, and a tick must not write progress
    // over it.
    if (!Jobs_.Running())
        return;
    const std::string progress = ProgressText();
    lblWaitExec_->setText(waitPanelText(progress));
}

void RegisterBackupView::aClosesViewExecute(QAction*)
{
    if (!Jobs_.Running()) {
        closeViewTab(this);
        return;
    }
    // The tab closes once the job has stopped (its end handler), not before: the job still
    // writes into it.
    CloseWhenAborted_ = Jobs_.AskAbort();
}

void RegisterBackupView::OnBackupDone(RegisterBackupJob& job)
{
    if (job.Error) {
        // Taken into a local and reset first, so that a later backup in this tab that fails by
        // itself does not close the tab.
        const bool aborted = CloseWhenAborted_;
        CloseWhenAborted_ = false;
        QString why;
        try {
            // Rethrowing is the only way to get from the stored exception_ptr to the exception and
            // its message.
            std::rethrow_exception(job.Error);
        } catch (const std::exception& e) {
            why = errorBoxText(e);
        } catch (...) {
            why = QStringLiteral("Неизвестная ошибка.");
        }
        const QString text =
            qs(strFormat("Резервная копия ККТ не сохранена, файл %s не записан.\n", FileName_.c_str())) + why;
        lblWaitExec_->setText(text);
        announce(this, qs(strFormat("Резервная копия ККТ не сохранена: файл %s не записан", FileName_.c_str())));
        reportJobError(this, job, PortName_);
        // Aborted from the close button: the tab goes, as the operator asked. Otherwise it stays
        // and says what happened.
        if (aborted)
            closeViewTab(this);
        return;
    }
    // An abort asked too late to stop the write ends up here: the file exists, so the request is
    // dropped and the tab stays open with the result.
    CloseWhenAborted_ = false;
    int records = 0;
    // Example: tables with 1, 30 and 6 records add up to 37 in the report.
    for (const RegisterBackupJob::TableLine& t : job.Tables)
        records += t.Records;
    lblWaitExec_->setText(
        qs(strFormat("Резервная копия ККТ сохранена в файл %s\nККТ: %s, з/н: %u\nТаблиц: %d, записей: %d",
                     FileName_.c_str(), job.DeviceName.c_str(), unsigned(job.SerialNumber), int(job.Tables.size()),
                     records)) +
        QStringLiteral("\nВремя: ") + elapsedText(job.ElapsedMs));
    ShowTables(job.Tables);
    announce(this, qs(strFormat("Резервная копия ККТ сохранена в файл %s (таблиц: %d, записей: %d)", FileName_.c_str(),
                                int(job.Tables.size()), records)));
}

void RegisterBackupView::ShowTables(const std::vector<RegisterBackupJob::TableLine>& tables)
{
    // The rows must exist before the cells are set, because setItem does nothing for a row outside
    // the table. The table owns the items and deletes the ones they replace.
    gdTables_->setRowCount(int(tables.size()));
    for (int row = 0; row < int(tables.size()); ++row) {
        const RegisterBackupJob::TableLine& t = tables[size_t(row)];
        auto cell = [&](int column, const QString& text, Qt::Alignment align) {
            auto* item = new QTableWidgetItem(text);
            item->setTextAlignment(align | Qt::AlignVCenter);
            gdTables_->setItem(row, column, item);
        };
        // Pads to two digits: table 5 shows as 05, table 12 as 12.
        cell(0, QString::asprintf("%.2d", t.Number), Qt::AlignRight);
        cell(1, qs(t.Name), Qt::AlignLeft);
        cell(2, QString::number(t.Fields), Qt::AlignRight);
        cell(3, QString::number(t.Records), Qt::AlignRight);
    }
    // Done after filling, since the width is taken from the cells' contents.
    gdTables_->resizeColumnToContents(0);
    gdTables_->show();
}

void RegisterBackupView::RequestJobAbort()
{
    Jobs_.RequestAbort();
}

void RegisterBackupView::WaitJobEnd()
{
    Jobs_.WaitEnd();
}

} // namespace kelmo
