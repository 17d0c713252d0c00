#include "views/viewdbtables.h"

#include "base/ekelmo1fdb.h"
#include "base/guiutil.h"
#include "base/imagelist.h"
#include "models/datasetmodel.h"
#include "strutil.h"
#include "views/viewtabs.h"

#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QScrollBar>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <QFileInfo>

#include <algorithm>

namespace kelmo {

namespace {

QString fileSizeText(const std::string& fileName)
{
    const QFileInfo info(qs(fileName));
    return info.exists() ? QStringLiteral("%1 байт").arg(info.size()) : QStringLiteral("размер неизвестен");
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The view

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
    // Writing or reading one field is not offered; the grid's menu keeps the two entries disabled.
    aSaveOneField->setEnabled(false);
    aReadOneField->setEnabled(false);
    aLoadRanges->setEnabled(false);
    // Ctrl+S belongs to the main window, which saves the current tab: a second action with the
    // same key in the view would make the key ambiguous and Qt would trigger neither.

    auto bind = [this](QAction* action, void (TTViewDBTables::*handler)(QAction*)) {
        connect(action, &QAction::triggered, this, [this, action, handler] {
            runGuarded(this, [&] { (this->*handler)(action); });
            UpdateActions();
        });
    };
    bind(aSaveData, &TTViewDBTables::aSaveDataExecute);
    bind(aImportCSV, &TTViewDBTables::aImportCSVExecute);
    bind(aExportCSV, &TTViewDBTables::aExportCSVExecute);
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
    // Loading the whole of a large table at once is not offered: it takes too long on the line.
    miRangeLoadAll->setEnabled(false);
    pmRanges->addSeparator()->setObjectName(QStringLiteral("miSep1"));

    // ---- ToolBar1 ----
    ToolBar1 = new QToolBar(this);
    ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
    ToolBar1->setIconSize(QSize(16, 16));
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
    // A click anywhere on the button opens the ranges.
    tbLoadRanges->setPopupMode(QToolButton::InstantPopup);
    tbClosesView = button(aClosesView, "tbClosesView");
    // The tab's commands are within reach of the keyboard too: Tab walks the buttons, Space
    // presses one (and opens the ranges).
    for (QToolButton* b : {tbSaveData, tbImportCSV, tbExportCSV, tbLoadRanges, tbClosesView})
        b->setFocusPolicy(Qt::TabFocus);

    // ---- gdMain and the wait panel over it ----
    gdMain = new QTableView(this);
    gdMain->setObjectName(QStringLiteral("gdMain"));
    dsMain = new DatasetModel(this);
    dsMain->setObjectName(QStringLiteral("dsMain"));
    gdMain->setModel(dsMain);
    gdMainEditors = new FieldDelegate(this);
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
    gdMain->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(gdMain, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { pmMain->popup(gdMain->viewport()->mapToGlobal(pos)); });
    // Edits change what Save offers: the states follow at once, not at the next timer tick.
    connect(dsMain, &QAbstractItemModel::dataChanged, this, [this] { UpdateActions(); });
    connect(dsMain, &QAbstractItemModel::modelReset, this, [this] { UpdateActions(); });
    // The column hint follows the current cell, whether the mouse or the keyboard moved it.
    connect(gdMain->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) { SetCurrentField(current); });
    // A value refused after its editor closed (the editor keeps the ones it can check itself).
    connect(
        dsMain, &DatasetModel::editRejected, this,
        [this](const QString& message) {
            DialogService::instance().warning(this, QString::fromUtf8(kApplicationTitle), message);
        },
        Qt::QueuedConnection);

    const WaitPanel wait = makeWaitPanel(this);
    pnlWaitExec = wait.Panel;
    lblWaitExec = wait.Label;
    pnlWaitExec->setAutoFillBackground(true); // over the grid

    auto* client = new QWidget(this);
    auto* clientLayout = new QGridLayout(client);
    clientLayout->setContentsMargins(0, 0, 0, 0);
    clientLayout->addWidget(gdMain, 0, 0);
    clientLayout->addWidget(pnlWaitExec, 0, 0);
    pnlWaitExec->raise();

    // ---- sbMain ----
    sbMain = new QStatusBar(this);
    sbMain->setObjectName(QStringLiteral("sbMain"));
    sbMain->setSizeGripEnabled(false);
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
    mdUser.AfterPost = [this](TMemDataset& ds) { mdUserAfterPost(ds); };

    dgSave.Prepare(kCsvFilter, ".csv");
    dgOpen.Prepare(kCsvFilter, ".csv");

    tmMain = new QTimer(this);
    tmMain->setObjectName(QStringLiteral("tmMain"));
    tmMain->setInterval(250);
    connect(tmMain, &QTimer::timeout, this, [this] {
        runGuarded(this, [this] { tmMainTimer(); });
        UpdateActions();
    });
    tmMain->start();

    UpdateActions();
}

TTViewDBTables::~TTViewDBTables()
{
    // No job may outlive the datasets it works on.
    RequestJobAbort();
    WaitJobEnd();
    tmMain->stop();
    dsMain->SetDataset(nullptr);
    mdUser.AfterPost = nullptr;
    mdView.AfterPost = nullptr;
}

QAction* TTViewDBTables::NewAction(const char* name, const QString& caption, const QString& hint, int imageIndex)
{
    auto* action = new QAction(caption, this);
    action->setObjectName(QLatin1String(name));
    action->setIcon(ImageList::viewImages().icon(imageIndex));
    setActionImageIndex(action, imageIndex);
    if (!hint.isEmpty()) {
        action->setToolTip(hint);
        action->setStatusTip(hint);
    }
    return action;
}

bool TTViewDBTables::event(QEvent* event)
{
    // Action hints go to the view's own status bar, panel 0; with no hint the panel shows the
    // current column's type again.
    if (event->type() == QEvent::StatusTip) {
        const QString tip = static_cast<QStatusTipEvent*>(event)->tip();
        sbPanels[0]->setText(tip.isEmpty() ? CurrentHint_ : tip);
        return true;
    }
    return QWidget::event(event);
}

QString TTViewDBTables::statusText(int panel) const
{
    return panel >= 0 && panel < 2 ? sbPanels[panel]->text() : QString();
}

std::string TTViewDBTables::ProgressText() const
{
    std::lock_guard<std::mutex> lock(Lock_);
    return Progress_.text;
}

TMemDataset* TTViewDBTables::GridDataset() const
{
    return dsMain->Dataset();
}

void TTViewDBTables::CheckNoJob() const
{
    if (Jobs_.Running())
        throw EKelmo1Fdb(Jobs_.BusyMessage());
}

bool TTViewDBTables::Saving() const
{
    return Jobs_.Running() && Saving_;
}

// ---------------------------------------------------------------------------------------------
// Jobs

void TTViewDBTables::StartJob(std::unique_ptr<TAsyncBaseThread> job, ViewState state, std::function<void(Job&)> onEnd)
{
    CheckNoJob();
    gdMainEditors->CommitOpenEditor();
    RememberPlace();
    BindGrid(nullptr, 0);
    job->ProgressReceiver = [this](const TVioProgress& step) { OnJobProgress(step); };
    {
        std::lock_guard<std::mutex> lock(Lock_);
        Progress_ = TVioProgress();
    }
    Jobs_.Start(std::move(job), std::move(onEnd));
    SetState(state);
    tmMainTimer();
    UpdateActions();
}

void TTViewDBTables::OnJobProgress(const TVioProgress& step)
{
    std::lock_guard<std::mutex> lock(Lock_);
    Progress_ = step;
}

void TTViewDBTables::RequestJobAbort()
{
    Jobs_.RequestAbort();
}

void TTViewDBTables::WaitJobEnd()
{
    Jobs_.WaitEnd();
    Saving_ = false;
}

void TTViewDBTables::RecoverFromFailure(const Job& job)
{
    // The view shows again what it showed before the job, behind the message already; one that
    // shows nothing closes once the operator has read it. A line about earlier finished work
    // ("Таблица 04 сохранена в ККТ") does not stay beside this failure.
    announce(this, QString());
    const bool shows = ReadOnly_ || (Session.loaded() && mdUser.Active());
    if (shows) {
        if (ReadOnly_) {
            BindGrid(&mdView, 0);
        } else {
            // A failed save left what it did not write pending.
            RefreshModified();
            BindEdited();
        }
        RestorePlace();
        SetState(ViewState::Idle);
    }
    reportJobError(this, job, PortName);
    if (!shows)
        CloseView();
}

void TTViewDBTables::SetJobTime(const char* what, int64_t elapsedMs)
{
    sbPanels[1]->setText(
        qs(strFormat("%s: %lld.%.3d с", what, static_cast<long long>(elapsedMs / 1000), int(elapsedMs % 1000))));
}

void TTViewDBTables::ShowDone(const QString& text)
{
    // Shown by the wait panel when it stays up, and by the window's status bar.
    lblWaitExec->setText(text);
    announce(this, text);
}

void TTViewDBTables::OnLoadDone(TAsyncLoadThread& job)
{
    if (job.Error) {
        RecoverFromFailure(job);
        return;
    }
    BindEdited();
    SetJobTime("Загрузка", job.ElapsedMs);
    RefreshModified();
    if (job.TableInfo)
        BuildRanges();
    if (job.RangeAction)
        job.RangeAction->setChecked(true);
    SetState(ViewState::Idle);
    if (RangeNeeded_ && mdUser.RecordCount() == 0) {
        // A large table opens with its structure alone: "записей: 0" would read as an empty table.
        announce(this, qs(strFormat("Таблица %.2d: записей в ККТ %d, выберите диапазон загрузки", int(TableNo),
                                    Session.recordsCount())));
    } else {
        announce(this, qs(strFormat("Таблица %.2d загружена (записей: %d)", int(TableNo), mdUser.RecordCount())));
    }
    FocusWork();
}

void TTViewDBTables::FocusWork()
{
    if (!isVisible())
        return;
    if (QWidget* focus = QApplication::focusWidget(); focus && focus->window() != window())
        return;
    if (dsMain->rowCount() == 0) {
        if (RangeNeeded_ && tbLoadRanges->isEnabled())
            tbLoadRanges->setFocus();
        return;
    }
    if (!gdMain->currentIndex().isValid() && dsMain->columnCount() > 0)
        gdMain->setCurrentIndex(dsMain->index(0, std::min(dsMain->FixedColumns(), dsMain->columnCount() - 1)));
    gdMain->setFocus();
}

void TTViewDBTables::OnImportLoadDone(TAsyncImportLoadThread& job, const std::shared_ptr<const TStringLines>& lines,
                                      const QString& note)
{
    if (job.Error) {
        RecoverFromFailure(job);
        return;
    }
    BuildRanges();
    BindEdited();
    SetJobTime("Загрузка", job.ElapsedMs);
    RefreshModified();
    SetState(ViewState::Idle);
    ApplyImport(*lines, note);
}

void TTViewDBTables::OnSaveDone(TAsyncSaveThread& job, const std::function<void()>& then)
{
    Saving_ = false;
    if (job.Error) {
        // What was not written stays marked changed: "Сохранить" again finishes the job.
        RecoverFromFailure(job);
        return;
    }
    SetJobTime("Сохранение", job.ElapsedMs);
    RefreshModified();
    BindEdited();
    RestorePlace();
    SetState(ViewState::Idle);
    announce(this, qs(strFormat("Таблица %.2d сохранена в ККТ", int(TableNo))));
    if (then)
        then();
}

void TTViewDBTables::OnDumpDone(TAsyncDumpThread& job)
{
    if (job.Error) {
        reportJobError(this, job, PortName);
        CloseView();
        return;
    }
    SetJobTime("Чтение дампа", job.ElapsedMs);
    Modified_ = false;
    SetState(ViewState::Idle);
    ShowDone(qs(strFormat("Дамп сохранён: %s (%s)", job.DumpFileName.c_str(),
                          fileSizeText(job.DumpFileName).toStdString().c_str())));
}

void TTViewDBTables::SetState(ViewState state)
{
    if (state != State_) {
        State_ = state;
        if (state == ViewState::Idle) {
            ApplyIdleRule();
        } else {
            pnlWaitExec->show();
            pnlWaitExec->raise();
        }
    }
    UpdateActions();
}

void TTViewDBTables::ApplyIdleRule()
{
    TMemDataset* ds = GridDataset();
    if (!ds)
        return; // a dump view: the panel keeps what it shows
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
    std::lock_guard<std::mutex> lock(Lock_);
    if (State_ != ViewState::Idle && Jobs_.Running()) {
        lblWaitExec->setText(waitPanelText(Progress_.text));
    }
}

void TTViewDBTables::CloseView()
{
    closeViewTab(this);
}

// ---------------------------------------------------------------------------------------------
// Start operations

void TTViewDBTables::PrepareSession()
{
    Session.setPort(PortName);
    Session.setTable(TableNo);
}

void TTViewDBTables::StartLoad()
{
    CheckNoJob();
    PrepareSession();
    auto job = std::make_unique<TAsyncLoadThread>(PortName, TableNo, Session);
    StartJob(std::move(job), ViewState::Busy, [this](Job& j) { OnLoadDone(static_cast<TAsyncLoadThread&>(j)); });
}

void TTViewDBTables::StartRangeLoad(QAction* rangeAction)
{
    const int tag = actionTag(rangeAction);
    CheckNoJob();
    PrepareSession();
    auto job = std::make_unique<TAsyncLoadThread>(PortName, TableNo, Session);
    job->Range = TRecordRange{tag + 1, tag + 100};
    job->RangeAction = rangeAction;
    StartJob(std::move(job), ViewState::Busy, [this](Job& j) { OnLoadDone(static_cast<TAsyncLoadThread&>(j)); });
}

void TTViewDBTables::StartDump(const std::string& fileName, uint32_t password)
{
    auto job = std::make_unique<TAsyncDumpThread>(PortName, TableNo, fileName, password);
    StartJob(std::move(job), ViewState::Dump, [this](Job& j) { OnDumpDone(static_cast<TAsyncDumpThread&>(j)); });
}

void TTViewDBTables::StartCommand(std::function<void(Job&)> work, std::function<void()> onDone)
{
    CheckNoJob();
    BindGrid(nullptr, 0);
    auto job = std::make_unique<FunctionJob>(std::move(work));
    job->ProgressReceiver = [this](const TVioProgress& step) { OnJobProgress(step); };
    Jobs_.Start(std::move(job), [this, onDone = std::move(onDone)](Job& j) {
        if (j.Error) {
            RecoverFromFailure(j);
            return;
        }
        SetState(ViewState::Idle);
        if (onDone)
            onDone();
    });
    SetState(ViewState::Busy);
    tmMainTimer();
    UpdateActions();
}

void TTViewDBTables::StartSave(std::function<void()> then)
{
    CheckNoJob();
    // The value still being typed is saved too; one the field refuses stops the save, its
    // editor open.
    if (!CommitEdit())
        return;
    PrepareSession();
    auto job = std::make_unique<TAsyncSaveThread>(PortName, TableNo, Session);
    StartJob(std::move(job), ViewState::Busy,
             [this, then = std::move(then)](Job& j) { OnSaveDone(static_cast<TAsyncSaveThread&>(j), then); });
    Saving_ = true;
}

void TTViewDBTables::aSaveDataExecute(QAction*)
{
    StartSave(nullptr);
}

void TTViewDBTables::SaveThen(std::function<void()> then)
{
    StartSave(std::move(then));
}

void TTViewDBTables::aRangeLoad0100Execute(QAction* Sender)
{
    CheckNoJob();
    // Loading a range rebuilds what the grid shows: unsaved edits are asked about first.
    QPointer<QAction> action(Sender);
    AskToSave([this, action] {
        if (action)
            StartRangeLoad(action);
    });
}

void TTViewDBTables::StartImport(std::shared_ptr<const TStringLines> lines, const QString& note)
{
    CheckNoJob();
    PrepareSession();
    if (Session.loaded()) {
        // What the tab shows stays; the file's records join it.
        ApplyImport(*lines, note);
        return;
    }
    auto job = std::make_unique<TAsyncImportLoadThread>(PortName, TableNo, Session);
    StartJob(std::move(job), ViewState::Busy,
             [this, lines, note](Job& j) { OnImportLoadDone(static_cast<TAsyncImportLoadThread&>(j), lines, note); });
}

void TTViewDBTables::ApplyImport(const TStringLines& lines, const QString& note)
{
    gdMainEditors->CommitOpenEditor();
    // All or nothing: after an error the tab shows what it showed before.
    Session.importLines(lines);
    RefreshModified();
    BindEdited();
    ApplyIdleRule();
    UpdateActions();
    // A note on the import (names cut to fit) stays beside the load time and reaches the window.
    if (!note.isEmpty()) {
        sbPanels[1]->setText(sbPanels[1]->text().isEmpty() ? note : sbPanels[1]->text() + QStringLiteral(". ") + note);
        announce(this, note);
    }
}

void TTViewDBTables::ImportFile(const std::string& fileName)
{
    CheckNoJob();
    // The file is read before the register is asked anything: an unreadable file changes nothing.
    auto lines = std::make_shared<TStringLines>();
    TDBIO4CSV::loadLinesFromFile(*lines, fileName);
    StartImport(std::move(lines), QString());
}

void TTViewDBTables::ImportStrings(const TStringLines& lines, const QString& note)
{
    StartImport(std::make_shared<const TStringLines>(lines), note);
}

void TTViewDBTables::ShowDataset(TMemDataset& source)
{
    CheckNoJob();
    BindGrid(nullptr, 0);
    mdView.AfterPost = nullptr;
    TVioFPCdb::copyDataset(source, mdView, nullptr);
    for (int i = 0; i < source.FieldCount() && i < mdView.FieldCount(); ++i)
        mdView.Field(i).DisplayLabel = source.Field(i).DisplayLabel;
    ReadOnly_ = true;
    gdMain->setEditTriggers(QAbstractItemView::NoEditTriggers);
    BindGrid(&mdView, 0);
    ApplyIdleRule();
    UpdateActions();
    FocusWork();
}

// ---------------------------------------------------------------------------------------------
// Unsaved edits

bool TTViewDBTables::CommitEdit()
{
    const bool taken = gdMainEditors->CommitOpenEditor();
    UpdateActions();
    return taken;
}

DialogService::SaveChoice TTViewDBTables::AskSaveChoice()
{
    // A value the field refuses keeps its editor open: the operator goes back to it.
    if (!CommitEdit())
        return DialogService::SaveChoice::Cancel;
    if (!Modified_)
        return DialogService::SaveChoice::Discard;
    return DialogService::instance().askSaveChanges(this, QString::fromUtf8(kConfirmCaption),
                                                    qs(strFormat("Сохранить изменения в таблице %.2d?", int(TableNo))));
}

void TTViewDBTables::AskToSave(std::function<void()> proceed)
{
    switch (AskSaveChoice()) {
    case DialogService::SaveChoice::Save: StartSave(std::move(proceed)); break;
    case DialogService::SaveChoice::Discard:
        DiscardEdits();
        proceed();
        break;
    case DialogService::SaveChoice::Cancel: break;
    }
}

void TTViewDBTables::DiscardEdits()
{
    if (!Modified_)
        return;
    gdMainEditors->CommitOpenEditor();
    Session.discardChanges();
    BindEdited();
    Modified_ = false;
    ApplyIdleRule();
    UpdateActions();
}

// ---------------------------------------------------------------------------------------------
// Binding the grid

void TTViewDBTables::BindGrid(TMemDataset* dataset, int fixedColumns)
{
    const bool recordView = dataset == &mdView && !ReadOnly_;
    dsMain->SetReadOnly(ReadOnly_);
    dsMain->SetFixedColumns(fixedColumns);
    if (recordView) {
        // A row of the record view edits field `row` of mdUser: its type and limits decide.
        dsMain->BeforeEdit = [this](const QModelIndex& index, const std::string& text) {
            if (index.row() < mdUser.FieldCount())
                FieldDelegate::CheckFieldText(mdUser.Field(index.row()), text);
        };
        gdMainEditors->SetFieldResolver([this](const QModelIndex& index) -> const TField* {
            if (index.column() == 2 && index.row() < mdUser.FieldCount())
                return &mdUser.Field(index.row());
            return dsMain->FieldAt(index.column());
        });
    } else {
        dsMain->BeforeEdit = nullptr;
        gdMainEditors->SetFieldResolver(nullptr);
    }
    // A refused value is reported with the register's number of its record (the record view
    // holds the one record of its table).
    const TField* recordId =
        dataset && !recordView ? dataset->FindField(TVioTable::recordIdFieldName(TableNo)) : nullptr;
    if (recordId) {
        gdMainEditors->SetRecordResolver([dataset, column = recordId->Index()](const QModelIndex& index) {
            int64_t number = 0;
            return tryStrToInt(dataset->CellText(index.row(), column), number) ? int(number) : 0;
        });
    } else {
        gdMainEditors->SetRecordResolver(nullptr);
    }
    dsMain->SetDataset(dataset);
    if (dataset)
        gdMain->resizeColumnsToContents();
    SetCurrentField(gdMain->currentIndex());
}

void TTViewDBTables::RememberPlace()
{
    const QModelIndex current = gdMain->currentIndex();
    Place_ = GridPlace{current.isValid() ? current.row() : -1, current.isValid() ? current.column() : -1,
                       gdMain->verticalScrollBar()->value(), gdMain->horizontalScrollBar()->value()};
}

void TTViewDBTables::RestorePlace()
{
    // The grid shows the records it showed before the job: the operator stays where they were.
    if (Place_.Row >= 0 && Place_.Row < dsMain->rowCount() && Place_.Column < dsMain->columnCount())
        gdMain->setCurrentIndex(dsMain->index(Place_.Row, Place_.Column));
    gdMain->verticalScrollBar()->setValue(Place_.VerticalScroll);
    gdMain->horizontalScrollBar()->setValue(Place_.HorizontalScroll);
}

void TTViewDBTables::BindEdited()
{
    // The record view fixes its number and name columns, the records' grid the record number.
    TMemDataset& shown = Session.gridDataset();
    BindGrid(&shown, &shown == &mdView ? 2 : 1);
}

void TTViewDBTables::RefreshModified()
{
    Modified_ = Session.loaded() && Session.modified();
}

void TTViewDBTables::mdUserAfterPost(TMemDataset&)
{
    Modified_ = true;
}

// ---------------------------------------------------------------------------------------------
// Ranges

void TTViewDBTables::BuildRanges()
{
    // Built once: range loads and imports into the open tab keep the menu.
    if (!RangeActions_.empty())
        return;
    RangeNeeded_ = Session.rangeNeeded();
    if (!RangeNeeded_)
        return;
    const int count = Session.recordsCount();
    for (int g = 0; g * 1000 < count; ++g)
        AddRangeGroup(g * 1000);
    aLoadRanges->setEnabled(true);
}

void TTViewDBTables::AddRangeGroup(int v)
{
    // A group entry only opens its ranges.
    auto* item = new QMenu(qs(strFormat("%.4d - %.4d", v, v + 1000)), pmRanges);
    QAction* group = item->menuAction();
    group->setObjectName(qs(strFormat("aRangeGroup%.4d", v)));
    setActionTag(group, v);
    RangeActions_.push_back(group);
    pmRanges->addMenu(item);
    for (int k = 0; k < 10; ++k)
        AddRangeAction(item, v + 100 * k);
}

void TTViewDBTables::AddRangeAction(QMenu* parentItem, int v)
{
    auto* action = new QAction(qs(strFormat("%.4d - %.4d", v + 1, v + 100)), this);
    action->setObjectName(qs(strFormat("aRangeAction%.4d", v)));
    setActionTag(action, v);
    // The check mark tells which ranges were loaded; choosing an entry does not toggle it.
    action->setCheckable(true);
    connect(action, &QAction::triggered, this, [this, action](bool checked) {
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
    if (!GridDataset() || !Session.loaded())
        return;
    const QString fileName = DialogService::instance().getOpenFileName(this, dgOpen);
    if (fileName.isEmpty())
        return;
    TStringLines lines;
    TDBIO4CSV::loadLinesFromFile(lines, fileName.toStdString());
    ApplyImport(lines, QString());
}

void TTViewDBTables::aExportCSVExecute(QAction*)
{
    CheckNoJob();
    TMemDataset* ds = GridDataset();
    if (!ds)
        return;
    if (!CommitEdit())
        return;
    const QString fileName = DialogService::instance().getSaveFileName(this, dgSave);
    if (fileName.isEmpty())
        return;
    // A table's lines come from its session; the device information is what the grid shows.
    TStringLines lines;
    if (Session.loaded())
        lines = Session.exportLines();
    else
        TDBIO4CSV::exportToLines(lines, *ds, ';');
    TDBIO4CSV::saveLinesToFile(lines, fileName.toStdString());
    announce(this, QStringLiteral("Данные сохранены в файл %1").arg(fileName));
}

void TTViewDBTables::aClosesViewExecute(QAction*)
{
    if (Jobs_.Running()) {
        Jobs_.AskAbort();
        return;
    }
    AskToSave([this] { CloseView(); });
}

void TTViewDBTables::gdMainCellClick(int column)
{
    SetCurrentField(dsMain->index(std::max(gdMain->currentIndex().row(), 0), column));
}

void TTViewDBTables::SetCurrentField(const QModelIndex& index)
{
    // The field that governs the cell: in the one-row-per-field view, the row's own field.
    const TField* field = nullptr;
    if (index.isValid() && GridDataset() == &mdView && !ReadOnly_)
        field = index.row() < mdUser.FieldCount() ? &mdUser.Field(index.row()) : nullptr;
    else if (index.isValid())
        field = gdMainEditors->FieldOf(index);
    QString hint;
    if (field) {
        switch (field->DataType()) {
        case TFieldType::String: hint = qs(strFormat("Тип: строка, размер: %d", field->Size() / 4)); break;
        case TFieldType::Integer: {
            if (field->FieldName() == TVioTable::recordIdFieldName(TableNo)) {
                hint = QStringLiteral("Номер записи в ККТ (не изменяется)");
                break;
            }
            int64_t low = 0;
            int64_t high = 0;
            field->IntegerRange(low, high);
            hint = qs(strFormat("Тип: число [%lld - %lld]", static_cast<long long>(low), static_cast<long long>(high)));
            break;
        }
        // "Незивестный" is the program's own text as operators know it; kept as it is.
        default: hint = QStringLiteral("Незивестный тип поля"); break;
        }
    }
    CurrentHint_ = hint;
    sbPanels[0]->setText(hint);
}

void TTViewDBTables::aSaveDataUpdate(QAction* Sender)
{
    Sender->setEnabled(Modified_ && !Jobs_.Running());
}

void TTViewDBTables::aImportCSVUpdate(QAction* Sender)
{
    Sender->setEnabled(!Jobs_.Running() && !ReadOnly_ && GridDataset() != nullptr);
}

void TTViewDBTables::aExportCSVUpdate(QAction* Sender)
{
    Sender->setEnabled(!Jobs_.Running() && GridDataset() != nullptr);
}

void TTViewDBTables::aLoadRangesUpdate(QAction* Sender)
{
    Sender->setEnabled(RangeNeeded_ && !Jobs_.Running());
}

void TTViewDBTables::UpdateActions()
{
    aSaveDataUpdate(aSaveData);
    aImportCSVUpdate(aImportCSV);
    aExportCSVUpdate(aExportCSV);
    aLoadRangesUpdate(aLoadRanges);
}

} // namespace kelmo
