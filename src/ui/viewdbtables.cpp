/*
 * A tab that loads one table of a register over a port into in-memory datasets, lets the operator
 * edit them in a grid, and saves them back or dumps the table to a file. Device work normally runs
 * in a worker: StartJob detaches the grid and starts it, and its queued end reaches
 * HandleWorkerEnd, whose handler binds the grid again and returns the view to Idle. mdData mirrors
 * the device, mdUser holds the editable copy, and mdView turns a single record into one row per
 * field. Only the progress text is shared under Lock_; the datasets belong to the worker while it
 * runs.
 */
#include "viewdbtables.h"

#include "datasetmodel.h"
#include "ekelmo1fdb.h"
#include "guiutil.h"
#include "imagelist.h"
#include "strutil.h"
#include "viewtabs.h"
#include "viodumps.h"

#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>

namespace kelmo {

namespace {

std::atomic<uint32_t> g_dumpPassword{5}; // the main window's setting, read when a dump starts

// The steady clock is not moved by system time changes, so differences between two readings remain
// valid durations.
int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Workers

TAsyncBaseThread::TAsyncBaseThread(TTViewDBTables& view) : PortName(view.PortName)
{
    // The port and table number are copied so that the worker does not read the view from its own
    // thread. The default range, kAllRecords, also tells TAsyncLoadThread that this is a first
    // load.
    TableNo = view.TableNo;
    Range = kAllRecords;
}

// Derived members are already destroyed when this runs, so Execute must have ended before the
// delete; WaitJobEnd and HandleWorkerEnd call WaitBody for that reason.
TAsyncBaseThread::~TAsyncBaseThread()
{
    // The owner waits for the body before freeing a worker; this is the last line of defence.
    WaitBody();
}

// Cancelling is cooperative: the throw unwinds the device call that reported progress and ends up
// in Body. A job therefore stops at its next progress report, not at the moment of the request.
void TAsyncBaseThread::ProgressRelay(const std::string& text)
{
    if (CancelRequested.load())
        throw EVioLinkError(kAbortMessage, kAbortCode);
    if (ProgressReceiver)
        ProgressReceiver(text);
}

// The returned handler captures this, so it must not be kept beyond the worker's lifetime.
TVioProgressEvent TAsyncBaseThread::Relay()
{
    return [this](const std::string& text) { ProgressRelay(text); };
}

// An exception leaving this noexcept body would terminate the program, so it is stored here and
// rethrown on the GUI thread by ShowWorkerError. The elapsed time is set for failed jobs as well.
void TAsyncBaseThread::Body() noexcept
{
    const int64_t start = nowMs();
    try {
        Execute();
    } catch (...) {
        FatalException = std::current_exception();
    }
    ElapsedMs = nowMs() - start;
}

void TAsyncLoadThread::Execute()
{
    // The full range means a first load, which also reads the table's structure. A range picked
    // from the menu skips this block, so TableInfo stays empty and OnLoadDone does not build the
    // menu a second time. With 250 records everything is loaded; with 251 the range becomes
    // kNoRecords.
    if (Range.First == kAllRecords.First && Range.Last == kAllRecords.Last) {
        TableInfo = TVioTable::loadTablesStructure(PortName, TableNo, Relay(), *Mirror);
        // The register answers for every table it lists; one it does not have gives no
        // description, and there is nothing to load.
        if (!TableInfo)
            throw EKelmo1Fdb(strFormat("Таблица %d отсутствует в устройстве", int(TableNo)));
        // Large tables are not read on opening: the operator loads ranges instead.
        if (TableInfo.intValue("RecordsCount", 0) > 250)
            Range = kNoRecords;
    }
    TVioTable::loadTablesData(PortName, TableNo, Relay(), Range, *Mirror);
    // The operator sees the loaded records only, not the placeholders (dbStatus 0).
    TField* status = Mirror->FindField(TVioTable::dbStatusFieldName(Mirror->Tag));
    // A record is dropped only when the status field exists and holds 0; without that field all
    // records are copied.
    TVioFPCdb::copyDataset(*Mirror, *Edited,
                           [status](TMemDataset&, TMemDataset&) { return !status || status->AsInteger() != 0; });
    Edited->Open();
}

void TAsyncSaveThread::Execute()
{
    // mdViewAfterPost writes into the current record of this dataset, so the position is noted
    // before the save and put back afterwards. A position of 0 is not restored.
    const int position = Edited->RecNo();
    TVioTable::saveTablesData(PortName, TableNo, Relay(), *Edited, *Mirror);
    if (position > 0)
        Edited->SetRecNo(position);
}

void TAsyncDumpThread::Execute()
{
    // The dump goes straight to the file; no dataset is involved, which is why the grid stays
    // unbound afterwards.
    TVioDumps::readDumpToFile(PortName, DumpPassword, Relay(), DumpFileName, TableNo);
}

// ---------------------------------------------------------------------------------------------
// The view

void TTViewDBTables::SetDumpPassword(uint32_t password)
{
    g_dumpPassword = password;
}

uint32_t TTViewDBTables::DumpPassword()
{
    return g_dumpPassword.load();
}

// The actions come first because the menus, the toolbar buttons and UpdateActions all use their
// pointers. The timer starts last, when the label and panels it writes to exist.
TTViewDBTables::TTViewDBTables(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("TViewDBTables"));

    // ---- alMain ----
    aSaveData =
        NewAction("aSaveData", QStringLiteral("&Сохранить"), QStringLiteral("Сохранить данные на устройство"), 0);
    aImportCSV = NewAction("aImportCSV", QStringLiteral("Загрузить данные из CSV файла..."),
                           QStringLiteral("Открыть файл (.CSV)..."), 3);
    aExportCSV = NewAction("aExportCSV", QStringLiteral("Сохранить данные в CSV файл..."),
                           QStringLiteral("Сохранить в файл (.CSV)..."), 2);
    aSaveOneField = NewAction("aSaveOneField", QStringLiteral("Записать поле"), QString(), 0);
    aReadOneField = NewAction("aReadOneField", QStringLiteral("Прочитать поле"), QString(), 1);
    aLoadRanges = NewAction("aLoadRanges", QStringLiteral("Диапазон"), QStringLiteral("Указать диапазон"), 4);
    aClosesView = NewAction("aClosesView", QStringLiteral("Закрыть"), QStringLiteral("Закрыть"), 5);
    aSaveOneField->setEnabled(false);
    aReadOneField->setEnabled(false);
    aLoadRanges->setEnabled(false);

    // Handlers may throw, for example from CheckNoJob, so each runs inside runGuarded. The enabled
    // states are refreshed afterwards because the handler may have started a job or changed the
    // data.
    auto bind = [this](QAction* action, void (TTViewDBTables::*handler)(QAction*)) {
        connect(action, &QAction::triggered, this, [this, action, handler] {
            runGuarded(this, [&] { (this->*handler)(action); });
            UpdateActions();
        });
    };
    bind(aSaveData, &TTViewDBTables::aSaveDataExecute);
    bind(aImportCSV, &TTViewDBTables::aImportCSVExecute);
    bind(aExportCSV, &TTViewDBTables::aExportCSVExecute);
    bind(aSaveOneField, &TTViewDBTables::aSaveOneFieldExecute);
    bind(aReadOneField, &TTViewDBTables::aReadOneFieldExecute);
    bind(aLoadRanges, &TTViewDBTables::aLoadRangesExecute);
    bind(aClosesView, &TTViewDBTables::aClosesViewExecute);

    // ---- Popup menus ----
    pmMain = new QMenu(this);
    pmMain->setObjectName(QStringLiteral("pmMain"));
    pmMain->addAction(aSaveOneField); // miSaveOneField
    pmMain->addAction(aReadOneField); // miReadOneField
    pmRanges = new QMenu(this);
    pmRanges->setObjectName(QStringLiteral("pmRanges"));
    miRangeLoadAll = pmRanges->addAction(QStringLiteral("Загрузить всё"));
    miRangeLoadAll->setObjectName(QStringLiteral("miRangeLoadAll"));
    miRangeLoadAll->setEnabled(false);
    pmRanges->addSeparator()->setObjectName(QStringLiteral("miSep1"));

    // ---- ToolBar1 ----
    ToolBar1 = new QToolBar(this);
    ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
    ToolBar1->setIconSize(QSize(16, 16));
    // addAction makes the tool button itself, so it has to be looked up through widgetForAction
    // before it can be named and returned.
    auto button = [this](QAction* action, const char* name) {
        ToolBar1->addAction(action);
        auto* b = qobject_cast<QToolButton*>(ToolBar1->widgetForAction(action));
        b->setObjectName(QLatin1String(name));
        return b;
    };
    tbSaveData = button(aSaveData, "tbSaveData");
    ToolBar1->addSeparator();
    tbImportCSV = button(aImportCSV, "tbImportCSV");
    tbExportCSV = button(aExportCSV, "tbExportCSV");
    ToolBar1->addSeparator()->setObjectName(QStringLiteral("tbSep0"));
    tbLoadRanges = button(aLoadRanges, "tbLoadRanges");
    tbLoadRanges->setMenu(pmRanges);
    // In this mode only the arrow part opens pmRanges; the button's face triggers aLoadRanges,
    // whose handler does nothing.
    tbLoadRanges->setPopupMode(QToolButton::MenuButtonPopup);
    tbClosesView = button(aClosesView, "tbClosesView");

    // ---- gdMain and the wait panel over it ----
    gdMain = new QTableView(this);
    gdMain->setObjectName(QStringLiteral("gdMain"));
    dsMain = new TDatasetModel(this);
    dsMain->setObjectName(QStringLiteral("dsMain"));
    gdMain->setModel(dsMain);
    gdMainEditors = new TFieldDelegate(this);
    gdMain->setItemDelegate(gdMainEditors);
    gdMain->verticalHeader()->setDefaultSectionSize(25);
    gdMain->verticalHeader()->setMinimumWidth(12);
    gdMain->horizontalHeader()->setResizeContentsPrecision(200);
    gdMain->horizontalHeader()->setStretchLastSection(true);
    gdMain->horizontalHeader()->setSectionsMovable(true);
    gdMain->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    gdMain->setTabKeyNavigation(true);
    gdMain->setShowGrid(true);
    gdMain->setSelectionBehavior(QAbstractItemView::SelectItems);
    gdMain->setSelectionMode(QAbstractItemView::SingleSelection);
    gdMain->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                            QAbstractItemView::AnyKeyPressed | QAbstractItemView::SelectedClicked);
    // A scroll area reports the menu position in viewport coordinates, hence the mapping through
    // viewport() rather than the table itself.
    gdMain->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(gdMain, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { pmMain->popup(gdMain->viewport()->mapToGlobal(pos)); });
    connect(gdMain, &QAbstractItemView::clicked, this,
            [this](const QModelIndex& index) { runGuarded(this, [&] { gdMainCellClick(index.column()); }); });
    // Edits change what Save offers: the states follow at once, not at the next timer tick.
    connect(dsMain, &QAbstractItemModel::dataChanged, this, [this] { UpdateActions(); });
    connect(dsMain, &QAbstractItemModel::modelReset, this, [this] { UpdateActions(); });
    // A rejected edit is reported once the editor has closed.
    connect(
        dsMain, &TDatasetModel::editRejected, this,
        [this](const QString& message) { runGuarded(this, [&] { throw EKelmo1Fdb(message.toStdString()); }); },
        Qt::QueuedConnection);

    pnlWaitExec = new QFrame(this);
    pnlWaitExec->setObjectName(QStringLiteral("pnlWaitExec"));
    pnlWaitExec->setAutoFillBackground(true);
    pnlWaitExec->setFrameStyle(QFrame::Panel | QFrame::Raised);
    lblWaitExec = new QLabel(pnlWaitExec);
    lblWaitExec->setObjectName(QStringLiteral("lblWaitExec"));
    lblWaitExec->setAlignment(Qt::AlignCenter);
    lblWaitExec->setWordWrap(true);
    lblWaitExec->setText(QString::fromUtf8(kWaitTitle) + QLatin1Char('\n') +
                         QStringLiteral("Пожалуйста, подождите..."));
    auto* panelLayout = new QVBoxLayout(pnlWaitExec);
    panelLayout->addWidget(lblWaitExec);

    auto* client = new QWidget(this);
    auto* clientLayout = new QGridLayout(client);
    clientLayout->setContentsMargins(0, 0, 0, 0);
    clientLayout->addWidget(gdMain, 0, 0);
    // The panel shares cell 0,0 with the grid, so it covers the grid instead of pushing it aside;
    // raise() keeps it on top.
    clientLayout->addWidget(pnlWaitExec, 0, 0);
    pnlWaitExec->raise();

    // ---- sbMain ----
    sbMain = new QStatusBar(this);
    sbMain->setObjectName(QStringLiteral("sbMain"));
    sbMain->setSizeGripEnabled(false);
    // Panel 0 shows action hints and field descriptions, panel 1 the duration of the last job.
    const int widths[2] = {350, 50};
    addStatusPanels(sbMain, sbPanels, widths);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(ToolBar1);
    layout->addWidget(client, 1);
    layout->addWidget(sbMain);

    // ---- Datasets, dialogs, timer ----
    mdData.Name = "mdData";
    mdUser.Name = "mdUser";
    mdView.Name = "mdView";
    // This hook is what marks the data as modified, so loading code has to clear Modified_ after
    // it has filled mdUser.
    mdUser.AfterPost = [this](TMemDataset& ds) { mdUserAfterPost(ds); };
    // Creates the three record-view fields, then closes the dataset again: OnSaveDone takes an
    // active mdView as a sign that a record view was in use.
    PrepareRecordView();
    mdView.Close();

    dlgSave.Prepare(kCsvFilter, ".csv");
    dlgOpen.Prepare(kCsvFilter, ".csv");

    tmMain = new QTimer(this);
    tmMain->setObjectName(QStringLiteral("tmMain"));
    tmMain->setInterval(250);
    connect(tmMain, &QTimer::timeout, this, [this] {
        // The worker does not touch widgets; its progress text is fetched here four times a
        // second.
        runGuarded(this, [this] { tmMainTimer(); });
        UpdateActions();
    });
    tmMain->start();

    UpdateActions();
}

TTViewDBTables::~TTViewDBTables()
{
    // No worker may outlive the datasets it works on.
    RequestJobAbort();
    // Blocks until the worker's body is over. The abort has to be requested first, or this would
    // wait for the whole job.
    WaitJobEnd();
    tmMain->stop();
    // The model is a child widget object freed by the QWidget base destructor, after the dataset
    // members are gone, so it must let go of its dataset now.
    dsMain->SetDataset(nullptr);
    mdUser.AfterPost = nullptr;
    mdView.AfterPost = nullptr;
}

// An empty hint sets neither tip, and Qt then uses the caption as the tooltip.
QAction* TTViewDBTables::NewAction(const char* name, const QString& caption, const QString& hint, int imageIndex)
{
    auto* action = new QAction(caption, this);
    action->setObjectName(QLatin1String(name));
    action->setIcon(TImageList::viewImages().icon(imageIndex));
    setActionImageIndex(action, imageIndex);
    if (!hint.isEmpty()) {
        action->setToolTip(hint);
        action->setStatusTip(hint);
    }
    return action;
}

bool TTViewDBTables::event(QEvent* event)
{
    // Action hints go to the view's own status bar, panel 0.
    if (event->type() == QEvent::StatusTip) {
        sbPanels[0]->setText(static_cast<QStatusTipEvent*>(event)->tip());
        // Reporting the event as handled keeps the tip from travelling up to a parent window's
        // status bar.
        return true;
    }
    return QWidget::event(event);
}

// An index outside 0 to 1 gives an empty string.
QString TTViewDBTables::statusText(int panel) const
{
    return panel >= 0 && panel < 2 ? sbPanels[panel]->text() : QString();
}

std::string TTViewDBTables::ProgressText() const
{
    // The worker replaces this string from its own thread, so the copy is made under the lock.
    std::lock_guard<std::mutex> lock(Lock_);
    return ProgressText_;
}

// Null while a job runs and after a dump, since StartJob unbinds the grid and OnDumpDone does not
// bind it again; callers must check for it.
TMemDataset* TTViewDBTables::GridDataset() const
{
    return dsMain->Dataset();
}

void TTViewDBTables::CheckNoJob() const
{
    // Worker_ doubles as the busy flag: StartJob sets it, and HandleWorkerEnd or WaitJobEnd
    // empties it.
    if (Worker_)
        throw EKelmo1Fdb("Во вкладке ещё выполняется операция: дождитесь её окончания");
}

// ---------------------------------------------------------------------------------------------
// Jobs

void TTViewDBTables::StartJob(std::unique_ptr<TAsyncBaseThread> worker, TViewState state)
{
    // Checked before anything changes, so a refused start leaves the grid and the progress text as
    // they were.
    CheckNoJob();
    // Must come before the grid is unbound: text still in an open editor has to reach the dataset,
    // or a save would miss it.
    gdMainEditors->CommitOpenEditor();
    // The worker changes the datasets on its own thread, so the model must not read them until the
    // end handler binds the grid again.
    BindGrid(nullptr, 0);
    worker->ProgressReceiver = [this](const std::string& text) { OnJobProgress(text); };
    {
        std::lock_guard<std::mutex> lock(Lock_);
        // Otherwise the wait panel would show the previous job's last text until the first report.
        ProgressText_.clear();
    }
    // The end reaches the GUI thread as a queued call; the pointer tells whether the worker is
    // still the view's own when it arrives (a view that waited for its worker has freed it).
    QPointer<TAsyncBaseThread> ended(worker.get());
    // Connected before the start so that even a very short job cannot finish unnoticed.
    connect(
        worker.get(), &QThread::finished, this, [this, ended] { HandleWorkerEnd(ended); }, Qt::QueuedConnection);
    Worker_ = std::move(worker);
    Worker_->start();
    // Setting the state after the start is in order: the end is a queued call on this same thread
    // and cannot run before control returns to the event loop.
    SetState(state);
    UpdateActions();
}

void TTViewDBTables::HandleWorkerEnd(QPointer<TAsyncBaseThread> ended)
{
    if (!ended || ended.data() != Worker_.get())
        return;
    Worker_->WaitBody(); // the body is over; this only lets the thread finish its last steps
    // The view forgets the worker before its end handler runs, so a close of the window
    // during an error box finds no job to wait for.
    std::unique_ptr<TAsyncBaseThread> worker = std::move(Worker_);
    // Worker_ is already empty here, so the handler sees an idle view and CheckNoJob would let it
    // start another job.
    if (worker->OnTerminate)
        runGuarded(this, [&] { worker->OnTerminate(*worker); });
    // The worker frees itself after its end handler.
    worker.release()->deleteLater();
    UpdateActions();
}

// Runs on the worker thread. Only the newest text is kept, so reports that come faster than the
// timer ticks are not all shown.
void TTViewDBTables::OnJobProgress(const std::string& text)
{
    std::lock_guard<std::mutex> lock(Lock_);
    ProgressText_ = text;
}

// Only sets the flag and returns at once; ProgressRelay acts on it at the next report.
void TTViewDBTables::RequestJobAbort()
{
    if (Worker_)
        Worker_->CancelRequested = true;
}

// Freeing the worker here clears the QPointer held by the queued end call, so OnTerminate does not
// run for a job that was waited for.
void TTViewDBTables::WaitJobEnd()
{
    if (!Worker_)
        return;
    Worker_->WaitBody();
    Worker_.reset();
}

// Returns true when the job failed or was aborted. The tab has then been told to close, so the
// caller must return without binding data.
bool TTViewDBTables::ShowWorkerError(TAsyncBaseThread& worker)
{
    if (!worker.FatalException)
        return false;
    // The stored exception's text can be reached only by rethrowing it.
    try {
        std::rethrow_exception(worker.FatalException);
    } catch (const std::exception& e) {
        showErrorBox(this, e);
    } catch (...) {
        showErrorBox(this, std::runtime_error("Неизвестная ошибка"));
    }
    CloseView();
    return true;
}

// The remainder is padded to three digits: 3045 ms gives 3 and 045, shown as 3.045.
void TTViewDBTables::SetJobTime(const char* what, int64_t elapsedMs)
{
    sbPanels[1]->setText(
        qs(strFormat("%s: %lld.%.3d с", what, static_cast<long long>(elapsedMs / 1000), int(elapsedMs % 1000))));
}

void TTViewDBTables::OnLoadDone(TAsyncBaseThread& worker)
{
    if (ShowWorkerError(worker))
        return;
    // The order matters: binding and BuildRanges come before SetState, because the idle rule looks
    // at the bound dataset's record count and at RangeNeeded_ to choose what the panel says.
    BindLoadedData();
    SetJobTime("Загрузка", worker.ElapsedMs);
    // Cleared after the data is in place, so that filling the datasets does not count as an edit.
    Modified_ = false;
    if (worker.TableInfo)
        BuildRanges(worker.TableInfo);
    // Set for range loads only. The check mark appears here, after success, so a failed range
    // stays unmarked.
    if (worker.RangeAction)
        worker.RangeAction->setChecked(true);
    SetState(TViewState::Idle);
}

void TTViewDBTables::OnSaveDone(TAsyncBaseThread& worker)
{
    if (ShowWorkerError(worker))
        return;
    SetJobTime("Сохранение", worker.ElapsedMs);
    Modified_ = false;
    // mdView still holds its rows from before the save, so a one-record table needs only to be
    // bound again, not converted anew.
    if (mdData.Active() && mdData.RecordCount() == 1 && mdView.Active())
        BindGrid(&mdView, 2);
    else
        BindGrid(&mdUser, 1);
    SetState(TViewState::Idle);
}

void TTViewDBTables::OnDumpDone(TAsyncBaseThread& worker)
{
    if (ShowWorkerError(worker))
        return;
    SetJobTime("Чтение дампа", worker.ElapsedMs);
    Modified_ = false;
    // Has to run before the switch to Idle, because the timer method leaves the label alone in
    // that state.
    tmMainTimer(); // the panel keeps the job's last progress text
    SetState(TViewState::Idle);
}

void TTViewDBTables::SetState(TViewState state)
{
    // An unchanged state does nothing, so LoadSync and ShowDataset, which never leave the current
    // state, call ApplyIdleRule themselves.
    if (state == State_)
        return;
    State_ = state;
    if (state == TViewState::Idle) {
        ApplyIdleRule();
    } else {
        pnlWaitExec->show();
        pnlWaitExec->raise();
    }
}

void TTViewDBTables::ApplyIdleRule()
{
    TMemDataset* ds = GridDataset();
    if (!ds)
        return; // a dump view: the panel keeps what it shows
    // Records uncover the grid; an empty or closed dataset keeps it covered, with a text that
    // tells a large table awaiting a range from one without records.
    if (ds->Active() && ds->RecordCount() > 0) {
        pnlWaitExec->hide();
    } else {
        pnlWaitExec->show();
        pnlWaitExec->raise();
        lblWaitExec->setText(RangeNeeded_ ? QStringLiteral("Выберите диапазон загрузки данных")
                                          : QStringLiteral("Нет записей"));
    }
}

void TTViewDBTables::tmMainTimer()
{
    // The lock is for ProgressText_. In Idle the label is not touched, so the messages of
    // ApplyIdleRule and a dump's last text survive the ticks.
    std::lock_guard<std::mutex> lock(Lock_);
    if (State_ != TViewState::Idle)
        lblWaitExec->setText(QString::fromUtf8(kWaitTitle) + QLatin1Char('\n') + qs(ProgressText_));
}

void TTViewDBTables::CloseView()
{
    closeViewTab(this);
}

// ---------------------------------------------------------------------------------------------
// Start operations

void TTViewDBTables::StartLoad()
{
    // Range keeps its default, kAllRecords, which makes the worker read the structure as well. The
    // dataset pointers are borrowed; the view's destructor waits for the worker before they go.
    auto worker = std::make_unique<TAsyncLoadThread>(*this);
    worker->Mirror = &mdData;
    worker->Edited = &mdUser;
    worker->OnTerminate = [this](TAsyncBaseThread& w) { OnLoadDone(w); };
    StartJob(std::move(worker), TViewState::Busy);
}

void TTViewDBTables::StartDump(const std::string& fileName)
{
    auto worker = std::make_unique<TAsyncDumpThread>(*this);
    worker->DumpFileName = fileName;
    // Copied at the start, so a later SetDumpPassword affects the next dump, not this one.
    worker->DumpPassword = DumpPassword();
    worker->OnTerminate = [this](TAsyncBaseThread& w) { OnDumpDone(w); };
    StartJob(std::move(worker), TViewState::Dump);
}

void TTViewDBTables::aSaveDataExecute(QAction*)
{
    auto worker = std::make_unique<TAsyncSaveThread>(*this);
    worker->Mirror = &mdData;
    worker->Edited = &mdUser;
    worker->OnTerminate = [this](TAsyncBaseThread& w) { OnSaveDone(w); };
    StartJob(std::move(worker), TViewState::Busy);
}

void TTViewDBTables::aRangeLoad0100Execute(QAction* Sender)
{
    const int tag = actionTag(Sender);
    auto worker = std::make_unique<TAsyncLoadThread>(*this);
    worker->Mirror = &mdData;
    worker->Edited = &mdUser;
    // The tag is zero-based while record numbers start at 1: tag 300 loads records 301 to 400.
    worker->Range = TRecordRange{tag + 1, tag + 100};
    worker->RangeAction = Sender;
    worker->OnTerminate = [this](TAsyncBaseThread& w) { OnLoadDone(w); };
    StartJob(std::move(worker), TViewState::Busy);
}

void TTViewDBTables::ImportFile(const std::string& fileName)
{
    CheckNoJob();
    // Reads the structure on the GUI thread and binds mdUser or mdView, so GridDataset() is not
    // null below. It also clears Modified_ before the import, so that imported records posted to
    // mdUser count as unsaved edits.
    LoadSync(kNoRecords);
    TStringLines lines;
    TDBIO4CSV::loadLinesFromFile(lines, fileName);
    TDBIO4CSV::importFromLines(lines, *GridDataset(), TDBIO4CSV::kNoSeparator);
    UpdateActions();
}

// The same sequence as ImportFile, for lines already in memory.
void TTViewDBTables::ImportStrings(const TStringLines& lines)
{
    CheckNoJob();
    LoadSync(kNoRecords);
    TDBIO4CSV::importFromLines(lines, *GridDataset(), TDBIO4CSV::kNoSeparator);
    UpdateActions();
}

void TTViewDBTables::LoadSync(const TRecordRange& range)
{
    const int64_t start = nowMs();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // A local object restores the cursor on every way out, including the exceptions thrown below.
    struct TRestoreCursor {
        ~TRestoreCursor() { QApplication::restoreOverrideCursor(); }
    } restore;
    BindGrid(nullptr, 0);
    // Without a progress handler there is neither progress text nor a point at which to abort; the
    // call blocks the GUI thread until it is done.
    TVioResponse info = TVioTable::loadTablesStructure(PortName, TableNo, nullptr, mdData);
    if (!info)
        throw EKelmo1Fdb(strFormat("Таблица %d отсутствует в устройстве", int(TableNo)));
    TVioTable::loadTablesData(PortName, TableNo, nullptr, range, mdData);
    // No filter is passed, so the placeholder check of TAsyncLoadThread does not apply here.
    TVioFPCdb::copyDataset(mdData, mdUser, nullptr);
    mdUser.Open();
    BindLoadedData();
    SetJobTime("Загрузка", nowMs() - start);
    Modified_ = false;
    ApplyIdleRule();
    UpdateActions();
}

void TTViewDBTables::ShowDataset(TMemDataset& source)
{
    CheckNoJob();
    BindGrid(nullptr, 0);
    // Removed before the copy; otherwise rows posted to mdView would be written on into mdUser by
    // mdViewAfterPost.
    mdView.AfterPost = nullptr;
    TVioFPCdb::copyDataset(source, mdView, nullptr);
    for (int i = 0; i < source.FieldCount() && i < mdView.FieldCount(); ++i)
        mdView.Field(i).DisplayLabel = source.Field(i).DisplayLabel;
    // Must be set before BindGrid, which would otherwise treat mdView as an editable record view
    // and tie its rows to the fields of mdUser.
    ReadOnly_ = true;
    gdMain->setEditTriggers(QAbstractItemView::NoEditTriggers);
    BindGrid(&mdView, 0);
    ApplyIdleRule();
    UpdateActions();
}

// ---------------------------------------------------------------------------------------------
// Binding the grid

void TTViewDBTables::BindGrid(TMemDataset* dataset, int fixedColumns)
{
    // The pointer refers to a field of the dataset that is being replaced.
    CurrentField_ = nullptr;
    const bool recordView = dataset == &mdView && !ReadOnly_;
    dsMain->SetReadOnly(ReadOnly_);
    dsMain->SetFixedColumns(fixedColumns);
    if (recordView) {
        // A row of the record view edits field `row` of mdUser: its type and limits decide.
        dsMain->BeforeEdit = [this](const QModelIndex& index, const std::string& text) {
            if (index.row() < mdUser.FieldCount())
                TFieldDelegate::CheckFieldText(mdUser.Field(index.row()), text);
        };
        // The value column of mdView is plain text, so the editor is chosen from the mdUser field
        // that the row stands for: row 2, column 2 uses field 2. Other columns use their own
        // field.
        gdMainEditors->SetFieldResolver([this](const QModelIndex& index) -> const TField* {
            if (index.column() == 2 && index.row() < mdUser.FieldCount())
                return &mdUser.Field(index.row());
            return dsMain->FieldAt(index.column());
        });
    } else {
        // Hooks left from a record view would check these cells against unrelated fields.
        dsMain->BeforeEdit = nullptr;
        gdMainEditors->SetFieldResolver(nullptr);
    }
    // Bound last, so that the read-only flag, fixed columns and edit hooks already fit the new
    // dataset.
    dsMain->SetDataset(dataset);
    if (dataset)
        gdMain->resizeColumnsToContents();
}

void TTViewDBTables::BindLoadedData()
{
    // Exactly one record in both datasets is shown vertically, one row per field; anything else
    // goes to the ordinary grid.
    if (mdData.Active() && mdData.RecordCount() == 1 && mdUser.Active() && mdUser.RecordCount() == 1) {
        PrepareRecordView();
        TVioFPCdb::recordToRows(mdUser, mdView);
        BindGrid(&mdView, 2);
        // Installed only after recordToRows has filled the rows, or the filling itself would be
        // posted back into mdUser.
        mdView.AfterPost = [this](TMemDataset& ds) { mdViewAfterPost(ds); };
    } else {
        BindGrid(&mdUser, 1);
    }
}

void TTViewDBTables::PrepareRecordView()
{
    mdView.AfterPost = nullptr;
    mdView.Close();
    // ShowDataset may have given mdView the fields of another dataset, so the layout is rebuilt
    // unless it is already the three-column one.
    if (!mdView.FindField("mdViewFieldID") || mdView.FieldCount() != 3) {
        mdView.ClearFields();
        mdView.AddField("mdViewFieldID", TFieldType::Integer, 4);
        // Sizes are four times the character count, the same factor SetCurrentField divides by:
        // 320 here means 80 characters.
        mdView.AddField("mdViewFieldUserName", TFieldType::String, 4 * 80);
        mdView.AddField("mdViewFieldValue", TFieldType::String, 4 * 160);
    }
    mdView.Open();
    mdView.Field(0).DisplayLabel = "Номер записи";
    mdView.Field(1).DisplayLabel = "Название";
    mdView.Field(2).DisplayLabel = "Значение";
}

// Record-view edits arrive here too, because mdViewAfterPost posts them to mdUser.
void TTViewDBTables::mdUserAfterPost(TMemDataset&)
{
    Modified_ = true;
}

void TTViewDBTables::mdViewAfterPost(TMemDataset&)
{
    // RecNo counts from 1 and fields from 0, so the third row writes to field 2.
    const int i = mdView.RecNo() - 1;
    mdUser.Edit();
    try {
        mdUser.Field(i).SetAsString(mdView.FieldByName("mdViewFieldValue").AsString());
        mdUser.Post();
    } catch (...) {
        // Drops the unfinished edit so that mdUser is not left in edit mode, then lets the caller
        // report the error.
        mdUser.Cancel();
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Ranges

void TTViewDBTables::BuildRanges(const TVioResponse& tableInfo)
{
    const int64_t count = tableInfo.intValue("RecordsCount", 0);
    // The limit must match the one in TAsyncLoadThread: if they differed, a table could open
    // without records and without a range menu.
    RangeNeeded_ = count > 250;
    if (!RangeNeeded_)
        return;
    // One group per started thousand: 2500 records give groups 0, 1000 and 2000, while exactly
    // 1000 give only group 0.
    for (int64_t g = 0; g * 1000 < count; ++g)
        AddRangeGroup(int(g * 1000));
    aLoadRanges->setEnabled(true);
}

void TTViewDBTables::AddRangeGroup(int v)
{
    auto* item = new QMenu(qs(strFormat("%.4d - %.4d", v, v + 1000)), pmRanges);
    QAction* group = item->menuAction();
    group->setObjectName(qs(strFormat("aRangeGroup%.4d", v)));
    setActionTag(group, v);
    connect(group, &QAction::triggered, this, [this, group] { runGuarded(this, [&] { aRangeGroupExecute(group); }); });
    connect(item, &QMenu::aboutToShow, this, [this, group] { aRangeGroupUpdate(group); });
    RangeActions_.push_back(group);
    pmRanges->addMenu(item);
    // Ten entries of 100 are made even for the last group; they are not cut to the real record
    // count, so with 2500 records the menu still goes up to 3000.
    for (int k = 0; k < 10; ++k)
        AddRangeAction(item, v + 100 * k);
}

void TTViewDBTables::AddRangeAction(QMenu* parentItem, int v)
{
    // The label shows the record numbers, the tag keeps the zero-based start: tag 300 reads 0301 -
    // 0400.
    auto* action = new QAction(qs(strFormat("%.4d - %.4d", v + 1, v + 100)), this);
    action->setObjectName(qs(strFormat("aRangeAction%.4d", v)));
    setActionTag(action, v);
    // The check mark tells which ranges were loaded; choosing an entry does not toggle it.
    action->setCheckable(true);
    connect(action, &QAction::triggered, this, [this, action](bool checked) {
        // Qt has already flipped the checkable action when triggered arrives, so the old state is
        // put back; OnLoadDone sets the mark once the range is loaded.
        action->setChecked(!checked);
        runGuarded(this, [&] { aRangeLoad0100Execute(action); });
        UpdateActions();
    });
    RangeActions_.push_back(action);
    parentItem->addAction(action);
}

// ---------------------------------------------------------------------------------------------
// The remaining handlers

void TTViewDBTables::aImportCSVExecute(QAction*)
{
    CheckNoJob();
    // Unlike ImportFile, this imports into the dataset already in the grid, without reading the
    // table again; with no dataset bound it does nothing.
    TMemDataset* ds = GridDataset();
    if (!ds)
        return;
    const QString fileName = TDialogService::instance().getOpenFileName(this, dlgOpen);
    if (fileName.isEmpty())
        return;
    TStringLines lines;
    TDBIO4CSV::loadLinesFromFile(lines, fileName.toStdString());
    TDBIO4CSV::importFromLines(lines, *ds, TDBIO4CSV::kNoSeparator);
}

void TTViewDBTables::aExportCSVExecute(QAction*)
{
    CheckNoJob();
    TMemDataset* ds = GridDataset();
    if (!ds)
        return;
    // Puts text still being typed into the dataset, so that the file matches the grid. A
    // one-record table is written as the rows of its record view.
    gdMainEditors->CommitOpenEditor();
    const QString fileName = TDialogService::instance().getSaveFileName(this, dlgSave);
    if (fileName.isEmpty())
        return;
    TStringLines lines;
    TDBIO4CSV::exportToLines(lines, *ds, ';');
    TDBIO4CSV::saveLinesToFile(lines, fileName.toStdString());
}

void TTViewDBTables::aClosesViewExecute(QAction*)
{
    if (!Worker_) {
        CloseView();
        return;
    }
    // Yes only sets the flag: the tab closes later, when the abort error reaches ShowWorkerError.
    // No writes false, which also withdraws an earlier request the worker has not noticed yet.
    const bool abort = TDialogService::instance().question(this, QString::fromUtf8(kConfirmCaption),
                                                           QStringLiteral("Прервать выполнение операции?"));
    // The job may have ended while the question was open.
    if (Worker_)
        Worker_->CancelRequested = abort;
}

void TTViewDBTables::gdMainCellClick(int column)
{
    SetCurrentField(column);
}

void TTViewDBTables::SetCurrentField(int column)
{
    const TField* field = dsMain->FieldAt(column);
    // A click in the same column leaves the status panel as it is; BindGrid resets CurrentField_,
    // so the first click after a rebind describes the field again.
    if (!field || field == CurrentField_)
        return;
    CurrentField_ = field;
    std::string hint;
    switch (field->DataType()) {
    case TFieldType::String: hint = strFormat("Тип: строка, размер: %d", field->Size() / 4); break;
    case TFieldType::Integer:
        hint = strFormat("Тип: число [%lld - %lld]", static_cast<long long>(field->MinValue),
                         static_cast<long long>(field->MaxValue));
        break;
    default: hint = "Незивестный тип поля"; break;
    }
    sbPanels[0]->setText(qs(hint));
}

void TTViewDBTables::aSaveDataUpdate(QAction* Sender)
{
    // A running job blocks saving even when there are edits; OnLoadDone and OnSaveDone clear
    // Modified_.
    Sender->setEnabled(Modified_ && !Worker_);
}

void TTViewDBTables::aImportCSVUpdate(QAction* Sender)
{
    Sender->setEnabled(!Worker_ && !ReadOnly_ && GridDataset() != nullptr);
}

void TTViewDBTables::aExportCSVUpdate(QAction* Sender)
{
    Sender->setEnabled(!Worker_ && GridDataset() != nullptr);
}

void TTViewDBTables::aLoadRangesUpdate(QAction* Sender)
{
    Sender->setEnabled(RangeNeeded_ && !Worker_);
}

// Called after actions, model changes, job starts and ends, and timer ticks. The single-field
// actions are not included, so they stay disabled as the constructor left them.
void TTViewDBTables::UpdateActions()
{
    aSaveDataUpdate(aSaveData);
    aImportCSVUpdate(aImportCSV);
    aExportCSVUpdate(aExportCSV);
    aLoadRangesUpdate(aLoadRanges);
}

// Handlers of the frame that perform nothing: the drop-down button only opens pmRanges, a
// group entry only opens its ranges, and the single-field commands are not offered.
void TTViewDBTables::aLoadRangesExecute(QAction*)
{}
void TTViewDBTables::aRangeGroupExecute(QAction*)
{}
void TTViewDBTables::aRangeGroupUpdate(QAction*)
{}
void TTViewDBTables::aRangeLoad0100Update(QAction*)
{}
void TTViewDBTables::aReadOneFieldExecute(QAction*)
{}
void TTViewDBTables::aSaveOneFieldExecute(QAction*)
{}

} // namespace kelmo
