/*
 * Drives a restore tab as a chain of background steps, where the end handler of one step decides
 * on the next. StartStep launches each step: its work runs on the job's thread, then TakeWritten,
 * the step's own handler and UpdateActions run in that order. Identifying leads through
 * OnIdentifyDone to the choice of tables or straight to a comparison, and OnCompareDone opens the
 * way to writing. Stage_, Restore_ and Allowed_ together decide which buttons work. A running
 * write passes positions of written differences through fields under Lock_, and the timer moves
 * them into the grid and the log.
 */
#include "views/registerrestoreview.h"

#include "views/viewdbtables.h"

#include "base/ekelmo1fdb.h"
#include "base/guiutil.h"
#include "base/programjournal.h"
#include "dialogs/dialogservice.h"
#include "errors.h"
#include "models/restoredifferencesmodel.h"
#include "strutil.h"

#include <QAction>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

namespace kelmo {

namespace {

// The progress event of a step: every report goes through the job's relay, which raises the
// operator's abort.
TransferProgressEvent progressOf(Job& job)
{
    // The returned event holds a reference to the job, so it may be used only inside the step's
    // work and must not be stored beyond it.
    return [&job](const TransferProgress& p) { job.Relay(p.text()); };
}

// Turns the exception a job ended with into text by throwing it again and catching it by type.
// Call it only when job.Error is set, because rethrowing an empty exception pointer is undefined
// behaviour. Something not derived from std::exception carries no message, so it gets a fixed
// text.
QString errorText(const Job& job)
{
    try {
        std::rethrow_exception(job.Error);
    } catch (const std::exception& e) {
        return errorBoxText(e);
    } catch (...) {
        return QStringLiteral("Неизвестная ошибка.");
    }
}

// Names a register for messages: a device name of ABC with serial number 1234 gives «ABC», з/н:
// 1234.
std::string identityText(const RegisterIdentity& id)
{
    return strFormat("«%s», з/н: %u", id.deviceName.c_str(), unsigned(id.serialNumber));
}

} // namespace

// Shared by the work and the end handler of one identify step. Both are stored as std::function,
// which needs copyable captures, so the unique_ptr sits in this struct behind a shared_ptr. The
// job fills it and the GUI thread reads it only after the job's body has ended, so it needs no
// lock. Restore stays null when the file could not be loaded.
struct RegisterRestoreView::Opened {
    std::unique_ptr<RegisterRestore> Restore;
};

RegisterRestoreView::RegisterRestoreView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("RegisterRestoreView"));

    const ViewCloser closer = makeViewCloser(this, [this](QAction* sender) { aClosesViewExecute(sender); });
    aClosesView_ = closer.Action;
    tbMain_ = closer.Bar;
    tbClosesView_ = closer.Button;

    aCompare_ = new QAction(QStringLiteral("Сравнить от&меченные"), this);
    aCompare_->setObjectName(QStringLiteral("aCompare"));
    aCompare_->setStatusTip(QStringLiteral("Прочитать отмеченные таблицы ККТ и сравнить их с файлом"));
    aWriteChecked_ = new QAction(QStringLiteral("&Записать отмеченные"), this);
    aWriteChecked_->setObjectName(QStringLiteral("aWriteChecked"));
    aWriteChecked_->setStatusTip(QStringLiteral("Записать в ККТ значения из файла в отмеченных таблицах"));
    aCompareAgain_ = new QAction(QStringLiteral("&Сравнить заново"), this);
    aCompareAgain_->setObjectName(QStringLiteral("aCompareAgain"));
    aCompareAgain_->setStatusTip(QStringLiteral("Прочитать таблицы ККТ снова и показать, что ещё отличается от файла"));
    // Each insert goes directly before the close action, so the bar reads: compare, write, compare
    // again, close. A button exists only once its action is on the bar, so the widgetForAction
    // calls must follow the inserts.
    tbMain_->insertAction(aClosesView_, aCompare_);
    tbMain_->insertAction(aClosesView_, aWriteChecked_);
    tbMain_->insertAction(aClosesView_, aCompareAgain_);
    tbCompare_ = qobject_cast<QToolButton*>(tbMain_->widgetForAction(aCompare_));
    tbCompare_->setObjectName(QStringLiteral("tbCompare"));
    tbCompare_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    tbWriteChecked_ = qobject_cast<QToolButton*>(tbMain_->widgetForAction(aWriteChecked_));
    tbWriteChecked_->setObjectName(QStringLiteral("tbWriteChecked"));
    tbWriteChecked_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    tbCompareAgain_ = qobject_cast<QToolButton*>(tbMain_->widgetForAction(aCompareAgain_));
    tbCompareAgain_->setObjectName(QStringLiteral("tbCompareAgain"));
    tbCompareAgain_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    connect(aCompare_, &QAction::triggered, this, [this] {
        runGuarded(this, [this] { aCompareExecute(aCompare_); });
        UpdateActions();
    });
    connect(aWriteChecked_, &QAction::triggered, this, [this] {
        runGuarded(this, [this] { aWriteCheckedExecute(aWriteChecked_); });
        UpdateActions();
    });
    connect(aCompareAgain_, &QAction::triggered, this, [this] {
        runGuarded(this, [this] { aCompareAgainExecute(aCompareAgain_); });
        UpdateActions();
    });

    lblInfo_ = new QLabel(this);
    lblInfo_->setObjectName(QStringLiteral("lblInfo"));
    lblInfo_->setWordWrap(true);
    lblInfo_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblInfo_->setContentsMargins(4, 2, 4, 2);

    const WaitPanel wait = makeWaitPanel(this);
    pnlWaitExec_ = wait.Panel;
    lblWaitExec_ = wait.Label;
    // Lets the panel fill the upper half while the list is hidden; once the list is visible, its
    // stretch factor takes the spare height.
    pnlWaitExec_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    lblWaitExec_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    mdDifferences_ = new RestoreDifferencesModel(this);
    mdDifferences_->setObjectName(QStringLiteral("mdDifferences"));
    tvDifferences_ = new QTreeView(this);
    tvDifferences_->setObjectName(QStringLiteral("tvDifferences"));
    tvDifferences_->setModel(mdDifferences_);
    // Lets the view take one row's height for all of them instead of measuring each, which matters
    // when many fields differ. It requires that no row is ever taller than the others.
    tvDifferences_->setUniformRowHeights(true);
    tvDifferences_->setAlternatingRowColors(true);
    tvDifferences_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tvDifferences_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tvDifferences_->header()->setStretchLastSection(true);
    tvDifferences_->header()->setSectionResizeMode(QHeaderView::Interactive);
    // Hidden until ShowPanel is called with alone set to false, since there is nothing to list
    // yet.
    tvDifferences_->hide();
    // The write button's state and field count, and the compare button's state, depend on the
    // check marks, so each change of a mark recomputes them.
    connect(mdDifferences_, &RestoreDifferencesModel::checkedChanged, this, [this] { UpdateActions(); });

    mmLog_ = new QPlainTextEdit(this);
    mmLog_->setObjectName(QStringLiteral("mmLog"));
    mmLog_->setReadOnly(true);
    mmLog_->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The log is only appended to by the program, and an undo history would keep growing along
    // with it.
    mmLog_->setUndoRedoEnabled(false);

    auto* top = new QWidget(this);
    auto* topLayout = new QVBoxLayout(top);
    topLayout->setContentsMargins(0, 0, 0, 0);
    topLayout->setSpacing(0);
    topLayout->addWidget(pnlWaitExec_);
    topLayout->addWidget(tvDifferences_, 1);

    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->setObjectName(QStringLiteral("spMain"));
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(top);
    splitter->addWidget(mmLog_);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(tbMain_);
    layout->addWidget(lblInfo_);
    layout->addWidget(splitter, 1);

    tmMain_ = new QTimer(this);
    tmMain_->setObjectName(QStringLiteral("tmMain"));
    // Four refreshes a second. The timer is never stopped between steps; its handler returns at
    // once when no job runs.
    tmMain_->setInterval(250);
    connect(tmMain_, &QTimer::timeout, this, [this] { runGuarded(this, [this] { tmMainTimer(); }); });
    tmMain_->start();

    // Must come after the model and all actions exist, because it reads the one and sets the
    // others. With Stage::None it hides the compare action and disables the rest.
    UpdateActions();
}

RegisterRestoreView::~RegisterRestoreView()
{
    // The job uses Restore_ and writes under this view's lock: it must be gone first.
    RequestJobAbort();
    WaitJobEnd();
    tmMain_->stop();
}

// Returns a copy made under the lock, as the job's thread may replace the text at any moment.
std::string RegisterRestoreView::ProgressText() const
{
    std::lock_guard<std::mutex> lock(Lock_);
    return ProgressText_;
}

void RegisterRestoreView::RequestJobAbort()
{
    Jobs_.RequestAbort();
}

void RegisterRestoreView::WaitJobEnd()
{
    Jobs_.WaitEnd();
}

// ---------------------------------------------------------------------------------------------
// Steps

void RegisterRestoreView::StartStep(Stage stage, std::function<void(Job&)> work, std::function<void(Job&)> onEnd)
{
    if (Jobs_.Running())
        throw EKelmo1Fdb(kAlreadyRunning);
    {
        // The counters start from zero for each step, so the totals reported after a repeated
        // write cover that run alone. If a first write stopped after 3 records and the second
        // writes 2, the second reports 2.
        std::lock_guard<std::mutex> lock(Lock_);
        ProgressText_.clear();
        WrittenDifferences_.clear();
        WrittenRecords_ = 0;
        WrittenFields_ = 0;
    }
    // A request to close belongs to the step it was made in and must not close the tab when a
    // later step fails.
    CloseWhenAborted_ = false;
    auto job = std::make_unique<FunctionJob>(std::move(work));
    // Arrives on the job's thread through Relay, so the receiver may only store the text and must
    // not touch a widget.
    job->ProgressReceiver = [this](const std::string& text) { OnJobProgress(text); };
    // TakeWritten comes first, so that the last records written are in the log before the summary
    // that the step's handler adds. UpdateActions comes last because that handler sets Stage_ and
    // may already have started the next step.
    Jobs_.Start(std::move(job), [this, onEnd = std::move(onEnd)](Job& ended) {
        TakeWritten();
        onEnd(ended);
        UpdateActions();
    });
    Stage_ = stage;
    // Before a comparison the panel is all there is; during a write the list stays in sight.
    ShowPanel(waitPanelText(), stage != Stage::Write);
    UpdateActions();
}

void RegisterRestoreView::StartRestore(const std::string& portName, const std::string& fileName)
{
    // Checked here as well as in StartStep, because the resets below would destroy the
    // RegisterRestore a running job is still using.
    if (Jobs_.Running())
        throw EKelmo1Fdb(kAlreadyRunning);
    PortName_ = portName;
    FileName_ = fileName;
    Targets_.clear();
    Chosen_.clear();
    Restore_.reset();
    Allowed_ = false;
    mdDifferences_->Clear();
    mdDifferences_->SetEarlierValues(false);
    mmLog_->clear();
    lblInfo_->setText(qs(strFormat("Файл: %s", fileName.c_str())));
    // Consent given for another register does not carry over to a new restore.
    ConfirmedSerial_.reset();
    auto opened = std::make_shared<Opened>();
    StartStep(
        Stage::Identify,
        [portName, fileName, opened](Job& job) {
            job.Relay("Чтение файла резервной копии");
            // If loading throws, nothing is handed over and OnIdentifyDone finds a null Restore.
            // The captures are copies, so the job reads none of the view's fields.
            auto restore = std::make_unique<RegisterRestore>(portName, loadBackupFile(fileName));
            // The restore is handed over even when the register is refused, so the tab can
            // name both models.
            opened->Restore = std::move(restore);
            opened->Restore->identify(progressOf(job));
        },
        [this, opened](Job& job) { OnIdentifyDone(job, opened, false); });
}

// Follows the same path as StartRestore, but with given fields in place of a file. A non-empty
// Targets_ is what marks this mode for OnIdentifyDone, ShowIdentity and aCompareAgainExecute, so
// targets must hold at least one field; with none, the tab would go on to the choice of tables.
void RegisterRestoreView::StartRevert(const std::string& portName, const RegisterIdentity& expected,
                                      const std::vector<RestoreTarget>& targets,
                                      const std::vector<std::string>& skipped)
{
    if (Jobs_.Running())
        throw EKelmo1Fdb(kAlreadyRunning);
    PortName_ = portName;
    FileName_ = kRevertSource;
    Targets_ = targets;
    Chosen_.clear();
    Restore_.reset();
    Allowed_ = false;
    mdDifferences_->Clear();
    mdDifferences_->SetEarlierValues(true);
    mmLog_->clear();
    lblInfo_->setText(QStringLiteral("Прежние значения из журнала изменений: полей %1").arg(targets.size()));
    // These lines must follow the clearing of the log above, or they would be lost.
    for (const std::string& line : skipped)
        Log(qs("Не возвращается: " + line));
    ConfirmedSerial_.reset();
    auto opened = std::make_shared<Opened>();
    StartStep(
        Stage::Identify,
        [portName, expected, targets, opened](Job& job) {
            opened->Restore = std::make_unique<RegisterRestore>(portName, expected, targets);
            opened->Restore->identify(progressOf(job));
        },
        [this, opened](Job& job) { OnIdentifyDone(job, opened, false); });
}

// Ends both the first identification and the repeated one, and decides between refusal, a
// question, the choice of tables and the comparison. Until it takes over the new restore, Restore_
// still holds the previous one.
void RegisterRestoreView::OnIdentifyDone(Job& job, const std::shared_ptr<Opened>& opened, bool again)
{
    if (job.Error && again) {
        // The last comparison's restore stays, so "Сравнить заново" can be tried once the right
        // register answers; nothing can be written until then.
        StepFailed(job, QStringLiteral("Восстановление невозможно, ничего не записано."));
        return;
    }
    Restore_ = std::move(opened->Restore);
    // Shown before the error is looked at, so that a refused register is still named beside the
    // file. Restore_ is null here if the file could not be read.
    if (Restore_)
        ShowIdentity();
    if (job.Error) {
        // Without a restore, UpdateActions keeps every step disabled, including a new comparison;
        // only a new start helps.
        Restore_.reset();
        StepFailed(job, QStringLiteral("Восстановление невозможно, ничего не записано."));
        return;
    }
    // Asked once for each register: comparing the same register again does not ask again.
    const uint32_t serial = Restore_->registerIdentity().serialNumber;
    // An empty ConfirmedSerial_ differs from any number, so the first run asks. After a Yes for
    // serial number 1002, comparing 1002 again skips the question, while finding 1003 on the port
    // asks anew.
    if (Restore_->otherRegister() && ConfirmedSerial_ != serial) {
        const QString text = qs(Restore_->otherRegisterText()) +
                             QStringLiteral(".\nФайл сохранён на другой ККТ. Записать её таблицы в эту ККТ?");
        if (!DialogService::instance().question(this, QString::fromUtf8(kConfirmCaption), text)) {
            // On a first run Allowed_ is still false, so nothing more can be started. When
            // comparing again it is still true from the earlier run, so the operator can change
            // the register and try once more.
            Stage_ = Stage::Ended;
            const QString why = qs(Restore_->otherRegisterText());
            ShowPanel(QStringLiteral("Восстановление отменено, ничего не записано.\n") + why, true);
            Log(QStringLiteral("Восстановление отменено: ") + why);
            announce(this, QStringLiteral("Восстановление таблиц отменено, ничего не записано"));
            return;
        }
        ConfirmedSerial_ = serial;
        Log(qs(Restore_->otherRegisterText()) + QStringLiteral(": запись разрешена оператором"));
    }
    // Each identification makes a new RegisterRestore, so the permission has to be given to it
    // every time, even when the question was skipped because the operator had already agreed.
    if (Restore_->otherRegister())
        Restore_->allowOtherRegister();
    Allowed_ = true;
    // A file's tables are chosen first (the tables chosen before, when comparing again); the
    // fields of earlier values are few and compared at once.
    if (!again && Targets_.empty()) {
        ShowChoice();
        return;
    }
    // Chosen_ still holds the earlier choice when comparing again; for a restore of earlier values
    // it is empty.
    StartCompare();
}

void RegisterRestoreView::ShowChoice()
{
    // Pointers into the backup that Restore_ owns; they are valid only while that restore is in
    // place.
    std::vector<const BackupTable*> tables;
    for (const BackupTable& t : Restore_->backup().tables)
        tables.push_back(&t);
    mdDifferences_->SetChoice(tables);
    // Top-level rows are the tables; their heading runs across all columns. Spans are set again
    // after each fill of the model.
    for (int row = 0; row < mdDifferences_->TableCount(); ++row)
        tvDifferences_->setFirstColumnSpanned(row, QModelIndex(), true);
    Stage_ = Stage::Choose;
    const QString text = QStringLiteral("Снимите отметку с таблиц, которые не нужно восстанавливать, и нажмите "
                                        "«Сравнить отмеченные».");
    ShowPanel(text, false);
    announce(this, text);
}

void RegisterRestoreView::aCompareExecute(QAction*)
{
    if (!Restore_ || Stage_ != Stage::Choose || Jobs_.Running())
        return;
    // Kept in a field, since a later «Сравнить заново» compares the same tables without offering
    // the choice again.
    Chosen_ = mdDifferences_->ChosenTables();
    if (Chosen_.empty())
        return;
    std::string list;
    // Numbers have at least two digits: tables 1, 2 and 17 give "01, 02, 17".
    for (int t : Chosen_)
        list += strFormat("%s%.2d", list.empty() ? "" : ", ", t);
    Log(qs("Сравнение таблиц: " + list));
    StartCompare();
}

void RegisterRestoreView::StartCompare()
{
    // The rows describe differences that the comparison is about to replace, and with none left
    // there is nothing checked to write.
    mdDifferences_->Clear();
    // The job may hold a plain pointer: Restore_ is replaced only while no job runs, and the
    // destructor waits for the job to end.
    RegisterRestore* restore = Restore_.get();
    StartStep(
        Stage::Compare, [restore, tables = Chosen_](Job& job) { restore->compare(tables, progressOf(job)); },
        [this](Job& job) { OnCompareDone(job); });
}

void RegisterRestoreView::OnCompareDone(Job& job)
{
    // Restore_ and Allowed_ stay set after a failed comparison, so «Сравнить заново» remains
    // available from Stage::Ended.
    if (job.Error) {
        StepFailed(job, QStringLiteral("Восстановление невозможно, ничего не записано."));
        return;
    }
    Stage_ = Stage::Compared;
    mdDifferences_->SetComparison(Restore_->summary(), Restore_->differences(), Restore_->skipped());
    for (int row = 0; row < mdDifferences_->TableCount(); ++row)
        tvDifferences_->setFirstColumnSpanned(row, QModelIndex(), true);
    tvDifferences_->expandAll();
    // Each column as wide as its widest text or its header, and a gap of two characters more, so
    // that no value runs on into the next column.
    const int gap = tvDifferences_->fontMetrics().horizontalAdvance(QStringLiteral("00"));
    for (int c = 0; c < RestoreDifferencesModel::ColumnCount; ++c) {
        tvDifferences_->resizeColumnToContents(c);
        tvDifferences_->setColumnWidth(c, tvDifferences_->columnWidth(c) + gap);
    }
    for (const std::string& note : Restore_->notes())
        Log(qs(note));
    for (const RestoreSkippedTable& table : Restore_->skipped())
        Log(qs(table.text()));
    const size_t fields = Restore_->differences().size();
    // Counts only tables with something to write: summaries with 0, 3 and 2 fields give 2 tables
    // and, in the message, 5 fields.
    int tables = 0;
    for (const RestoreTableSummary& s : Restore_->summary())
        tables += s.fields > 0 ? 1 : 0;
    QString text;
    if (fields == 0)
        text = QStringLiteral("Таблицы ККТ совпадают с файлом: записывать нечего.");
    else
        text = qs(strFormat("Отличаются полей: %d, в таблицах: %d. Отметьте таблицы и нажмите «Записать отмеченные».",
                            int(fields), tables));
    if (!Restore_->skipped().empty()) {
        std::string left;
        for (const RestoreSkippedTable& table : Restore_->skipped())
            left += strFormat("%s%.2d", left.empty() ? "" : ", ", table.table);
        text += qs(" Не восстанавливаются (число записей отличается от файла): " + left + ".");
    }
    Log(text);
    ShowPanel(text, false);
    announce(this, text);
}

void RegisterRestoreView::aWriteCheckedExecute(QAction*)
{
    // During a write Stage_ is Write, so a second call ends here.
    if (!Restore_ || Stage_ != Stage::Compared)
        return;
    const std::vector<int> tables = mdDifferences_->CheckedTables();
    if (tables.empty())
        return;
    RegisterRestore* restore = Restore_.get();
    // Positions in differences(), which a write leaves as they are.
    const RestoreDifference* first = restore->differences().data();
    // Filled by the job and read by the end handler, so both share ownership. It stays empty when
    // the write is interrupted.
    auto done = std::make_shared<std::vector<RestoreTableSummary>>();
    std::string list;
    for (int t : tables)
        list += strFormat("%s%.2d", list.empty() ? "" : ", ", t);
    Log(qs("Запись таблиц: " + list));
    StartStep(
        Stage::Write,
        [this, restore, tables, first, done, file = FileName_](Job& job) {
            // The register compared must still be the one on the cable: the differences and the
            // operator's answer about its serial number belong to it.
            const RegisterIdentity& compared = restore->registerIdentity();
            // Read before the operation below is opened, so that finding a different register ends
            // the step with no write begun and no operation recorded.
            const RegisterIdentity now = RegisterIdentity::read(restore->port());
            if (!now.sameModel(compared) || now.serialNumber != compared.serialNumber)
                throw EKelmo1Fdb(strFormat("На порту %s теперь другая ККТ (%s), таблицы сравнивались с ККТ %s: "
                                           "ничего не записано. Нажмите «Сравнить заново»",
                                           restore->port().c_str(), identityText(now).c_str(),
                                           identityText(compared).c_str()));
            // Covers the write alone and is closed by either fail or finish. The exception is
            // thrown on after fail, because OnWriteDone learns of the interruption from job.Error.
            ProgramOperation operation(BookSource::Restore, restore->port(), file);
            operation.setRegister(bookRegisterOf(compared));
            try {
                WriteTables(*restore, tables, job, first, *done);
            } catch (const std::exception& e) {
                operation.fail(e);
                throw;
            }
            operation.finish();
        },
        [this, done, tables](Job& job) {
            // Both calls are made after an interrupted write too: records written before the stop
            // remain in the register, so other tabs may be out of date even then.
            OnWriteDone(job, done);
            // The open tabs of these tables show what the register held before: they read it
            // again, or are marked out of date while they hold edits.
            TTViewDBTables::TablesWritten(this, tables);
        });
    // Keeps the check marks from being changed while the tables they chose are being written;
    // OnWriteDone enables the list again, whatever the outcome.
    tvDifferences_->setEnabled(false);
}

// Subtracting first, the start of differences(), turns each pointer into a position. A record made
// of the differences at 4 and 5 queues 4 and 5, adds 1 to the records and 2 to the fields. The
// callback runs on the job's thread, hence the lock. The summaries are assigned only when write
// returns, so an exception leaves done as it was.
void RegisterRestoreView::WriteTables(RegisterRestore& restore, const std::vector<int>& tables, Job& job,
                                      const RestoreDifference* first, std::vector<RestoreTableSummary>& done)
{
    done = restore.write(tables, progressOf(job), [this, first](const std::vector<const RestoreDifference*>& record) {
        std::lock_guard<std::mutex> lock(Lock_);
        for (const RestoreDifference* d : record)
            WrittenDifferences_.push_back(size_t(d - first));
        ++WrittenRecords_;
        WrittenFields_ += int(record.size());
    });
}

void RegisterRestoreView::OnWriteDone(Job& job, const std::shared_ptr<std::vector<RestoreTableSummary>>& done)
{
    tvDifferences_->setEnabled(true);
    // Back to Compared even after an error, so that the same list can be written again for the
    // fields still left.
    Stage_ = Stage::Compared;
    int records = 0;
    int fields = 0;
    {
        std::lock_guard<std::mutex> lock(Lock_);
        records = WrittenRecords_;
        fields = WrittenFields_;
    }
    if (job.Error) {
        const QString text =
            qs(strFormat("Запись прервана: записано записей: %d, полей: %d; осталось записать полей: %d.\n"
                         "Записанное остаётся в ККТ. «Записать отмеченные» запишет остальное, «Сравнить заново» "
                         "покажет, что ещё отличается.",
                         records, fields, mdDifferences_->FieldsLeft()));
        Log(text);
        // Logged in addition to the totals, when the restore recorded where it stopped.
        if (Restore_ && Restore_->lastStop())
            Log(qs(Restore_->lastStop()->text()));
        ShowPanel(text + QLatin1Char('\n') + errorText(job), false);
        announce(this, qs(strFormat("Восстановление таблиц прервано: записано полей: %d", fields)));
        reportJobError(this, job, PortName_);
        return;
    }
    // Reached only after a complete write, when the summaries are filled in.
    for (const RestoreTableSummary& s : *done) {
        mdDifferences_->MarkTableWritten(s.table);
        Log(qs(s.text()));
    }
    const QString text = qs(strFormat("Восстановление завершено: записано записей: %d, полей: %d.", records, fields));
    Log(text);
    ShowPanel(text, false);
    announce(this, qs(strFormat("Таблицы восстановлены из файла %s: записано полей: %d", FileName_.c_str(), fields)));
}

void RegisterRestoreView::aCompareAgainExecute(QAction*)
{
    if (!Restore_ || !Allowed_)
        return;
    Log(QStringLiteral("Сравнение заново"));
    // The register is identified again: since the last comparison another register may have been
    // put on the cable (the next one of a shop's set), and its serial number must be asked about
    // as on the first run.
    auto opened = std::make_shared<Opened>();
    StartStep(
        Stage::Identify,
        [port = PortName_, backup = Restore_->backup(), targets = Targets_, opened](Job& job) mutable {
            // The backup is the copy taken from the previous restore, so the file is not read
            // again, and it need not exist any more. The lambda is mutable because it moves its
            // captured copies into the new restore.
            if (targets.empty())
                opened->Restore = std::make_unique<RegisterRestore>(port, std::move(backup));
            else // earlier values from the register book: the same fields again
                opened->Restore = std::make_unique<RegisterRestore>(port, backup.identity, std::move(targets));
            opened->Restore->identify(progressOf(job));
        },
        [this, opened](Job& job) { OnIdentifyDone(job, opened, true); });
}

void RegisterRestoreView::StepFailed(Job& job, const QString& what)
{
    // Remembered before the flag is cleared, as the tab is closed only at the end, once the
    // failure has been shown, logged and reported.
    const bool closing = CloseWhenAborted_;
    CloseWhenAborted_ = false;
    Stage_ = Stage::Ended;
    ShowPanel(what + QLatin1Char('\n') + errorText(job), true);
    Log(what + QLatin1Char(' ') + errorText(job));
    announce(this, QStringLiteral("Восстановление таблиц не выполнено, ничего не записано"));
    reportJobError(this, job, PortName_);
    // Aborted from the close button with nothing to show: the tab goes, as the operator asked.
    if (closing)
        closeViewTab(this);
}

// ---------------------------------------------------------------------------------------------
// Progress, the log, the actions

void RegisterRestoreView::OnJobProgress(const std::string& text)
{
    std::lock_guard<std::mutex> lock(Lock_);
    ProgressText_ = text;
}

// Runs on the GUI thread, from the timer and at the end of each step. Swapping empties the queue,
// so each position is shown once, and the lock is held only for the swap, so the job does not wait
// while the grid and the log are updated.
void RegisterRestoreView::TakeWritten()
{
    std::vector<size_t> written;
    {
        std::lock_guard<std::mutex> lock(Lock_);
        written.swap(WrittenDifferences_);
    }
    // Leaving early also keeps an idle tick from appending a blank line to the log.
    if (written.empty() || !Restore_)
        return;
    const std::vector<RestoreDifference>& all = Restore_->differences();
    QString lines;
    // The lines are joined and appended once, so a tick that finds many records updates the log a
    // single time.
    for (size_t i : written) {
        mdDifferences_->MarkWritten(i);
        if (i < all.size()) {
            if (!lines.isEmpty())
                lines += QLatin1Char('\n');
            lines += RestoreDifferencesModel::LogText(all[i]);
        }
    }
    mmLog_->appendPlainText(lines);
}

void RegisterRestoreView::tmMainTimer()
{
    // When idle, the panel holds the result of the last step, which must not be overwritten with
    // progress text.
    if (!Jobs_.Running())
        return;
    TakeWritten();
    const std::string progress = ProgressText();
    lblWaitExec_->setText(waitPanelText(progress));
}

// alone leaves only the text in the upper half; otherwise the text stands above the list.
void RegisterRestoreView::ShowPanel(const QString& text, bool alone)
{
    lblWaitExec_->setText(text);
    tvDifferences_->setVisible(!alone);
}

void RegisterRestoreView::Log(const QString& line)
{
    mmLog_->appendPlainText(line);
}

void RegisterRestoreView::ShowIdentity()
{
    const RegisterBackup& file = Restore_->backup();
    std::string text = Targets_.empty()
                           ? strFormat("Файл: %s — ККТ %s, сохранена %s", FileName_.c_str(),
                                       identityText(file.identity).c_str(), operatorDateTime(file.created).c_str())
                           : strFormat("Прежние значения из журнала изменений: полей %d — ККТ %s", int(Targets_.size()),
                                       identityText(file.identity).c_str());
    // Left out when identification failed before it learned anything: model 0 and an empty name
    // together mean the register is not known yet.
    if (Restore_->registerIdentity().deviceModel != 0 || !Restore_->registerIdentity().deviceName.empty())
        text +=
            strFormat("\nККТ на порту %s: %s", PortName_.c_str(), identityText(Restore_->registerIdentity()).c_str());
    lblInfo_->setText(qs(text));
}

// Derives every button's state afresh from the stage, the job and the check marks, so it can be
// called at any time on the GUI thread and must be called after any of them changes.
void RegisterRestoreView::UpdateActions()
{
    const bool idle = !Jobs_.Running();
    aCompare_->setVisible(Stage_ == Stage::Choose);
    aCompare_->setEnabled(idle && Restore_ && Allowed_ && Stage_ == Stage::Choose &&
                          !mdDifferences_->ChosenTables().empty());
    // Counts fields of checked tables that are still unwritten, so the write button goes off once
    // all of them are written.
    const int left = mdDifferences_->CheckedFieldsLeft();
    aWriteChecked_->setEnabled(idle && Restore_ && Allowed_ && Stage_ == Stage::Compared && left > 0);
    aWriteChecked_->setToolTip(qs(strFormat("Записать в ККТ отмеченные таблицы (полей: %d)", left)));
    // Ended alone is not enough: a first run that failed to identify has no Restore_, and one the
    // operator declined has Allowed_ false, so both leave this disabled.
    aCompareAgain_->setEnabled(idle && Restore_ && Allowed_ && (Stage_ == Stage::Compared || Stage_ == Stage::Ended));
}

// The operator is asked before the stage is looked at, so a write is asked about as well. A Yes
// during Compare sets the flag and StepFailed closes the tab; a Yes during Write aborts but leaves
// the flag false. If the step finishes normally before the abort takes effect, the tab stays and
// the next StartStep clears the flag.
void RegisterRestoreView::aClosesViewExecute(QAction*)
{
    if (!Jobs_.Running()) {
        closeViewTab(this);
        return;
    }
    // The tab stays until the job has stopped: a write keeps its tab, which then says what was
    // written; a step before the comparison has nothing to show and closes it.
    CloseWhenAborted_ = Jobs_.AskAbort() && Stage_ != Stage::Write;
}

} // namespace kelmo
