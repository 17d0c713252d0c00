#include "views/viewdbtables.h"

#include "base/ekelmo1fdb.h"
#include "base/guiutil.h"
#include "base/imagelist.h"
#include "base/pdfreport.h"
#include "clipboardblock.h"
#include "models/datasetmodel.h"
#include "models/gridblockedit.h"
#include "models/gridsearch.h"
#include "models/gridundostack.h"
#include "strutil.h"
#include "views/viewtabs.h"
#include "viofpcdb.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDate>
#include <QFrame>
#include <QGridLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QPalette>
#include <QRegularExpression>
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
#include <cstdlib>
#include <cstring>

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
    aSaveData_ =
        NewAction("aSaveData", QStringLiteral("&Сохранить"), QStringLiteral("Сохранить данные на устройство"), 0);
    aImportCSV_ = NewAction("aImportCSV", QStringLiteral("&Загрузить данные из CSV файла..."),
                            QStringLiteral("Открыть файл (.CSV)..."), 3);
    aExportCSV_ = NewAction("aExportCSV", QStringLiteral("Сохранить данные в CSV &файл..."),
                            QStringLiteral("Сохранить в файл (.CSV)..."), 2);
    aSaveOneField_ = NewAction("aSaveOneField", QStringLiteral("Записать поле"), QString(), 0);
    aReadOneField_ = NewAction("aReadOneField", QStringLiteral("Прочитать поле"), QString(), 1);
    aLoadRanges_ = NewAction("aLoadRanges", QStringLiteral("Указать &диапазон"), QStringLiteral("Указать диапазон"), 4);
    aClosesView_ = NewAction("aClosesView", QStringLiteral("За&крыть"), QStringLiteral("Закрыть"), 5);
    aRefresh_ = NewAction("aRefresh", QStringLiteral("&Обновить из ККТ"),
                          QStringLiteral("Прочитать из ККТ заново записи, которые показывает вкладка (F5)"), 1);
    aRefresh_->setShortcut(QKeySequence(Qt::Key_F5));
    aFind_ = NewAction("aFind", QStringLiteral("&Найти..."), QStringLiteral("Найти текст в таблице (Ctrl+F)"), -1);
    aFind_->setShortcut(QKeySequence::Find);
    aFindNext_ = NewAction("aFindNext", QStringLiteral("Найти далее"), QString(), -1);
    aFindNext_->setShortcut(QKeySequence(Qt::Key_F3));
    aFindPrevious_ = NewAction("aFindPrevious", QStringLiteral("Найти ранее"), QString(), -1);
    aFindPrevious_->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3));
    aCopy_ = NewAction("aCopy", QStringLiteral("&Копировать"),
                       QStringLiteral("Копировать выделенные ячейки для электронной таблицы (Ctrl+C)"), -1);
    aCopy_->setShortcut(QKeySequence::Copy);
    aPaste_ = NewAction("aPaste", QStringLiteral("&Вставить"),
                        QStringLiteral("Вставить ячейки из электронной таблицы с текущей ячейки (Ctrl+V)"), -1);
    aPaste_->setShortcut(QKeySequence::Paste);
    aClearCells_ = NewAction("aClearCells", QStringLiteral("&Очистить"),
                             QStringLiteral("Очистить выделенные ячейки: текст пустой, число 0 (Delete)"), -1);
    aClearCells_->setShortcut(QKeySequence(Qt::Key_Delete));
    aUndo_ =
        NewAction("aUndo", QStringLiteral("Отм&енить"), QStringLiteral("Отменить последнее изменение (Ctrl+Z)"), -1);
    aUndo_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
    aRedo_ = NewAction("aRedo", QStringLiteral("Ве&рнуть"),
                       QStringLiteral("Повторить отменённое изменение (Ctrl+Y, Ctrl+Shift+Z)"), -1);
    aRedo_->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Y), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z)});
    aRevertField_ = NewAction("aRevertField", QStringLiteral("Вернуть значение из ККТ"),
                              QStringLiteral("Вернуть в ячейку значение, прочитанное из ККТ"), -1);
    aSavePdf_ = NewAction("aSavePdf", QStringLiteral("Сохранить в &PDF..."),
                          QStringLiteral("Сохранить загруженные записи для отчёта о работе (PDF)"), -1);
    aCancelJob_ = NewAction("aCancelJob", QStringLiteral("Прервать"), QString(), -1);
    aCancelJob_->setShortcut(QKeySequence(Qt::Key_Escape));
    aCancelJob_->setEnabled(false);
    // The tab's own keys work in the tab in front only.
    for (QAction* a : {aFind_, aFindNext_, aFindPrevious_, aCancelJob_}) {
        a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        addAction(a);
    }
    // The key works in the tab in front only: each tab has its own action.
    aRefresh_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(aRefresh_);
    // Writing or reading one field: on a changed cell, where they are wanted.
    aSaveOneField_->setEnabled(false);
    aReadOneField_->setEnabled(false);
    aSaveOneField_->setStatusTip(QStringLiteral("Записать в ККТ только это поле записи"));
    aReadOneField_->setStatusTip(QStringLiteral("Прочитать это поле записи из ККТ вместо изменённого значения"));
    aLoadRanges_->setEnabled(false);
    // Ctrl+S belongs to the main window, which saves the current tab: a second action with the
    // same key in the view would make the key ambiguous and Qt would trigger neither.

    auto bind = [this](QAction* action, std::function<void(TTViewDBTables*, QAction*)> handler) {
        connect(action, &QAction::triggered, this, [this, action, handler] {
            runGuarded(this, [&] { handler(this, action); });
            UpdateActions();
        });
    };
    bind(aSaveData_, &TTViewDBTables::aSaveDataExecute);
    bind(aImportCSV_, &TTViewDBTables::aImportCSVExecute);
    bind(aExportCSV_, &TTViewDBTables::aExportCSVExecute);
    bind(aClosesView_, &TTViewDBTables::aClosesViewExecute);
    bind(aRefresh_, &TTViewDBTables::aRefreshExecute);
    bind(aFind_, &TTViewDBTables::aFindExecute);
    bind(aFindNext_, [](TTViewDBTables* v, QAction*) { v->FindNext(true); });
    bind(aFindPrevious_, [](TTViewDBTables* v, QAction*) { v->FindNext(false); });
    bind(aCopy_, &TTViewDBTables::aCopyExecute);
    bind(aPaste_, &TTViewDBTables::aPasteExecute);
    bind(aClearCells_, &TTViewDBTables::aClearCellsExecute);
    bind(aUndo_, &TTViewDBTables::aUndoExecute);
    bind(aRedo_, &TTViewDBTables::aRedoExecute);
    bind(aRevertField_, &TTViewDBTables::aRevertFieldExecute);
    bind(aSavePdf_, &TTViewDBTables::aSavePdfExecute);
    bind(aCancelJob_, &TTViewDBTables::aCancelJobExecute);
    bind(aSaveOneField_, &TTViewDBTables::aSaveOneFieldExecute);
    bind(aReadOneField_, &TTViewDBTables::aReadOneFieldExecute);

    // ---- Popup menus ----
    pmMain_ = new QMenu(this);
    pmMain_->setObjectName(QStringLiteral("pmMain"));
    pmMain_->addAction(aSaveOneField_); // miSaveOneField
    pmMain_->addAction(aReadOneField_); // miReadOneField
    pmMain_->addAction(aRevertField_);
    pmMain_->addSeparator();
    pmMain_->addAction(aUndo_);
    pmMain_->addAction(aRedo_);
    pmMain_->addSeparator();
    pmMain_->addAction(aCopy_);
    pmMain_->addAction(aPaste_);
    pmMain_->addAction(aClearCells_);
    pmMain_->addSeparator();
    pmMain_->addAction(aFind_);
    pmMain_->addAction(aSavePdf_);
    pmMain_->addSeparator();
    pmMain_->addAction(aRefresh_);
    Ranges_.OnLoadAll = [this] {
        runGuarded(this, [this] {
            CheckNoJob();
            AskToSave([this] { StartLoadAll(); });
        });
        UpdateActions();
    };
    Ranges_.OnRange = [this](QAction* range) {
        runGuarded(this, [&] { aRangeLoad0100Execute(range); });
        UpdateActions();
    };

    // ---- ToolBar1 ----
    ToolBar1_ = new QToolBar(this);
    ToolBar1_->setObjectName(QStringLiteral("ToolBar1"));
    ToolBar1_->setIconSize(QSize(16, 16));
    auto button = [this](QAction* action, const char* name) {
        ToolBar1_->addAction(action);
        auto* b = qobject_cast<QToolButton*>(ToolBar1_->widgetForAction(action));
        b->setObjectName(QLatin1String(name));
        return b;
    };
    tbSaveData_ = button(aSaveData_, "tbSaveData");
    tbRefresh_ = button(aRefresh_, "tbRefresh");
    ToolBar1_->addSeparator();
    tbImportCSV_ = button(aImportCSV_, "tbImportCSV");
    tbExportCSV_ = button(aExportCSV_, "tbExportCSV");
    ToolBar1_->addSeparator()->setObjectName(QStringLiteral("tbSep0"));
    tbLoadRanges_ = button(aLoadRanges_, "tbLoadRanges");
    tbLoadRanges_->setMenu(Ranges_.pmRanges());
    // A click anywhere on the button opens the ranges.
    tbLoadRanges_->setPopupMode(QToolButton::InstantPopup);
    tbClosesView_ = button(aClosesView_, "tbClosesView");
    // The tab's commands are within reach of the keyboard too: Tab walks the buttons, Space
    // presses one (and opens the ranges).
    for (QToolButton* b : {tbSaveData_, tbRefresh_, tbImportCSV_, tbExportCSV_, tbLoadRanges_, tbClosesView_})
        b->setFocusPolicy(Qt::TabFocus);

    // ---- gdMain and the wait panel over it ----
    gdMain_ = new QTableView(this);
    gdMain_->setObjectName(QStringLiteral("gdMain"));
    dsMain_ = new DatasetModel(this);
    dsMain_->setObjectName(QStringLiteral("dsMain"));
    gdMain_->setModel(dsMain_);
    gdMainEditors_ = new FieldDelegate(this);
    gdMain_->setItemDelegate(gdMainEditors_);
    Grid_ = std::make_unique<TableGridBinding>(gdMain_, dsMain_, gdMainEditors_, Session);
    Undo_ = new GridUndoStack(dsMain_, this);
    Undo_->setObjectName(QStringLiteral("UndoStack"));
    connect(Undo_, &GridUndoStack::changed, this, [this] { UpdateEditActions(); });
    gdMain_->verticalHeader()->setDefaultSectionSize(25);
    gdMain_->verticalHeader()->setMinimumWidth(12);
    gdMain_->horizontalHeader()->setResizeContentsPrecision(200);
    gdMain_->horizontalHeader()->setStretchLastSection(true);
    gdMain_->horizontalHeader()->setSectionsMovable(true);
    gdMain_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    // Tab leaves the grid for the tab's buttons; the arrow keys move between its cells.
    gdMain_->setTabKeyNavigation(false);
    gdMain_->installEventFilter(this);
    gdMain_->setShowGrid(true);
    gdMain_->setSelectionBehavior(QAbstractItemView::SelectItems);
    // A rectangle of cells, as a spreadsheet selects them (copy, clearing).
    gdMain_->setSelectionMode(QAbstractItemView::ContiguousSelection);
    // The grid's own keys: in a cell's editor Ctrl+C, Ctrl+V, Delete and Ctrl+Z are the editor's.
    for (QAction* a : {aCopy_, aPaste_, aClearCells_, aUndo_, aRedo_}) {
        a->setShortcutContext(Qt::WidgetShortcut);
        gdMain_->addAction(a);
    }
    // A click on a column's header sorts by it: ascending, descending, record order. It leaves
    // the selection as it was: the grid selects the whole column on the press, which a Delete
    // would then clear.
    gdMain_->horizontalHeader()->setSectionsClickable(true);
    gdMain_->horizontalHeader()->viewport()->installEventFilter(this);
    connect(gdMain_->horizontalHeader(), &QHeaderView::sectionPressed, this, [this] {
        if (!HeaderPressCell_.isValid())
            return;
        gdMain_->selectionModel()->setCurrentIndex(HeaderPressCell_, QItemSelectionModel::ClearAndSelect);
    });
    connect(gdMain_->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
        runGuarded(this, [&] {
            if (!gdMainEditors_->CommitOpenEditor())
                return;
            Grid_->HeaderClicked(column);
        });
    });
    gdMain_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                             QAbstractItemView::AnyKeyPressed | QAbstractItemView::SelectedClicked);
    gdMain_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(gdMain_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { pmMain_->popup(gdMain_->viewport()->mapToGlobal(pos)); });
    // Edits change what Save offers: the states follow at once, not at the next timer tick.
    connect(dsMain_, &QAbstractItemModel::dataChanged, this, [this] { UpdateActions(); });
    connect(dsMain_, &QAbstractItemModel::modelReset, this, [this] { UpdateActions(); });
    // The column hint follows the current cell, whether the mouse or the keyboard moved it.
    connect(gdMain_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
        SetCurrentField(current);
        UpdateEditActions();
    });
    // A value refused after its editor closed (the editor keeps the ones it can check itself).
    connect(
        dsMain_, &DatasetModel::editRejected, this,
        [this](const QString& message) {
            DialogService::instance().warning(this, QString::fromUtf8(kApplicationTitle), message);
        },
        Qt::QueuedConnection);

    const WaitPanel wait = makeWaitPanel(this);
    pnlWaitExec_ = wait.Panel;
    lblWaitExec_ = wait.Label;
    pnlWaitExec_->setAutoFillBackground(true); // over the grid

    auto* client = new QWidget(this);
    auto* clientLayout = new QGridLayout(client);
    clientLayout->setContentsMargins(0, 0, 0, 0);
    clientLayout->addWidget(gdMain_, 0, 0);
    clientLayout->addWidget(pnlWaitExec_, 0, 0);
    pnlWaitExec_->raise();

    // ---- sbMain ----
    sbMain_ = new QStatusBar(this);
    sbMain_->setObjectName(QStringLiteral("sbMain"));
    sbMain_->setSizeGripEnabled(false);
    const int widths[2] = {350, 50};
    addStatusPanels(sbMain_, sbPanels_, widths);

    // ---- lblStale: above the grid while the tab is out of date ----
    lblStale_ = new QLabel(this);
    lblStale_->setObjectName(QStringLiteral("lblStale"));
    lblStale_->setWordWrap(true);
    lblStale_->setMargin(4);
    lblStale_->setAutoFillBackground(true);
    {
        QPalette palette = lblStale_->palette();
        palette.setColor(QPalette::Window, DatasetModel::changedBackground());
        palette.setColor(QPalette::WindowText, Qt::black);
        lblStale_->setPalette(palette);
    }
    lblStale_->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(ToolBar1_);
    layout->addWidget(lblStale_);
    pnlFind_ = new GridFindBar(this);
    pnlFind_->OnFind = [this](bool forward) { runGuarded(this, [&] { FindNext(forward); }); };
    pnlFind_->OnLoadAll = [this] { Ranges_.miRangeLoadAll()->trigger(); };
    pnlFind_->OnClosed = [this] { gdMain_->setFocus(); };
    layout->addWidget(pnlFind_);
    layout->addWidget(client, 1);
    layout->addWidget(sbMain_);

    // ---- Datasets, dialogs, timer ----
    mdData.Name = "mdData";
    mdUser.Name = "mdUser";
    mdView.Name = "mdView";
    mdUser.AfterPost = [this](TMemDataset& ds) { mdUserAfterPost(ds); };

    dgSave.Prepare(kCsvFilter, ".csv");
    dgOpen.Prepare(kCsvFilter, ".csv");

    tmMain_ = new QTimer(this);
    tmMain_->setObjectName(QStringLiteral("tmMain"));
    tmMain_->setInterval(250);
    connect(tmMain_, &QTimer::timeout, this, [this] {
        runGuarded(this, [this] { tmMainTimer(); });
        UpdateActions();
    });
    tmMain_->start();

    UpdateActions();
}

TTViewDBTables::~TTViewDBTables()
{
    // No job may outlive the datasets it works on.
    RequestJobAbort();
    WaitJobEnd();
    tmMain_->stop();
    dsMain_->SetDataset(nullptr);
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
        sbPanels_[0]->setText(tip.isEmpty() ? CurrentHint_ : tip);
        return true;
    }
    return QWidget::event(event);
}

bool TTViewDBTables::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == gdMain_->horizontalHeader()->viewport() && event->type() == QEvent::MouseButtonPress)
        HeaderPressCell_ = gdMain_->currentIndex(); // before the grid selects the column
    if (watched == gdMain_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab && key->modifiers() == Qt::NoModifier) {
            for (QToolButton* b : {tbSaveData_, tbRefresh_, tbImportCSV_, tbExportCSV_, tbLoadRanges_, tbClosesView_})
                if (b->isEnabled() && b->isVisibleTo(this)) {
                    b->setFocus(Qt::TabFocusReason);
                    return true;
                }
        }
    }
    return QWidget::eventFilter(watched, event);
}

QString TTViewDBTables::statusText(int panel) const
{
    return panel >= 0 && panel < 2 ? sbPanels_[panel]->text() : QString();
}

std::string TTViewDBTables::ProgressText() const
{
    std::lock_guard<std::mutex> lock(Lock_);
    return Progress_.text;
}

TMemDataset* TTViewDBTables::GridDataset() const
{
    return Grid_->Dataset();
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
    gdMainEditors_->CommitOpenEditor();
    Grid_->RememberPlace();
    BindGrid(nullptr, 0);
    job->ProgressReceiver = [this](const TVioProgress& step) { OnJobProgress(step); };
    if (dynamic_cast<TAsyncSaveThread*>(job.get()))
        job->Operation = strFormat("Сохранение таблицы %.2d", int(TableNo));
    else if (dynamic_cast<TAsyncDumpThread*>(job.get()))
        job->Operation = "Чтение дампа памяти";
    else
        job->Operation = strFormat("Загрузка таблицы %.2d", int(TableNo));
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

void TTViewDBTables::RecoverFromFailure(const Job& job, const QString& note)
{
    // The view shows again what it showed before the job, behind the message already; one that
    // shows nothing closes once the operator has read it. A line about earlier finished work
    // ("Таблица 04 сохранена в ККТ") does not stay beside this failure.
    announce(this, QString());
    const bool shows = Grid_->ReadOnly() || (Session.loaded() && mdUser.Active());
    if (shows) {
        if (Grid_->ReadOnly()) {
            BindGrid(&mdView, 0);
        } else {
            // A failed save left what it did not write pending.
            RefreshModified();
            Grid_->KeepOrder();
            BindEdited();
        }
        Grid_->RestorePlace();
        SetState(ViewState::Idle);
    }
    reportJobError(this, job, PortName, note);
    if (!shows)
        CloseView();
    else
        CloseIfAsked();
}

bool TTViewDBTables::CloseIfAsked()
{
    if (!CloseAsked_)
        return false;
    CloseAsked_ = false;
    AskToSave([this] { CloseView(); });
    return true;
}

void TTViewDBTables::SetJobTime(const char* what, int64_t elapsedMs)
{
    sbPanels_[1]->setText(
        qs(strFormat("%s: %lld.%.3d с", what, static_cast<long long>(elapsedMs / 1000), int(elapsedMs % 1000))));
}

void TTViewDBTables::ShowDone(const QString& text)
{
    // Shown by the wait panel when it stays up, and by the window's status bar.
    lblWaitExec_->setText(text);
    announce(this, text);
}

void TTViewDBTables::OnLoadDone(TAsyncLoadThread& job)
{
    if (job.Error) {
        RecoverFromFailure(job);
        return;
    }
    // What was read is where undo stops.
    Undo_->Clear();
    BindEdited();
    SetJobTime("Загрузка", job.ElapsedMs);
    RefreshModified();
    if (job.TableInfo) {
        BuildRanges();
        // A load from the start shows no range loaded.
        Ranges_.ClearMarks();
    }
    if (job.RangeAction)
        TableRangeMenu::Mark(job.RangeAction);
    if (job.Ranges.empty() && job.Range.First == 1 && job.Range.Last >= Session.recordsCount() && RangeNeeded_) {
        // "Загрузить всё": every range is loaded.
        Ranges_.MarkAll();
    }
    SetStale(false);
    SetState(ViewState::Idle);
    UpdateFindBar();
    if (CloseIfAsked())
        return;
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
    if (dsMain_->rowCount() == 0) {
        if (RangeNeeded_ && tbLoadRanges_->isEnabled())
            tbLoadRanges_->setFocus();
        return;
    }
    if (!gdMain_->currentIndex().isValid() && dsMain_->columnCount() > 0)
        gdMain_->setCurrentIndex(dsMain_->index(0, std::min(dsMain_->FixedColumns(), dsMain_->columnCount() - 1)));
    gdMain_->setFocus();
}

void TTViewDBTables::OnImportLoadDone(TAsyncImportLoadThread& job, const std::shared_ptr<const TStringLines>& lines,
                                      const QString& note, const ImportOrigin& origin)
{
    if (job.Error) {
        RecoverFromFailure(job);
        return;
    }
    BuildRanges();
    Undo_->Clear();
    BindEdited();
    SetJobTime("Загрузка", job.ElapsedMs);
    RefreshModified();
    SetState(ViewState::Idle);
    UpdateFindBar();
    if (CloseIfAsked())
        return;
    ApplyImport(*lines, note, origin);
}

void TTViewDBTables::OnSaveDone(TAsyncSaveThread& job, const std::function<void()>& then)
{
    Saving_ = false;
    if (job.Error) {
        // What was not written stays marked changed: "Сохранить" again finishes the job. The
        // operator reads what was written and what was not.
        QString note;
        if (const auto& stop = Session.lastStop())
            note = qs(stop->text()) + QStringLiteral(": они отмечены как изменённые");
        RecoverFromFailure(job, note);
        return;
    }
    SetJobTime("Сохранение", job.ElapsedMs);
    const bool oneField = job.OnlyRow >= 0;
    if (!oneField) {
        // What the import set is written: later edits are the grid's own.
        JournalSource = BookSource::Save;
        JournalFile.clear();
        // What was saved is where undo stops.
        Undo_->Clear();
    }
    RefreshModified();
    // The records saved stay where the operator saw them in a sorted grid.
    Grid_->KeepOrder();
    BindEdited();
    Grid_->RestorePlace();
    SetState(ViewState::Idle);
    announce(this, oneField ? QStringLiteral("Поле записано в ККТ")
                            : qs(strFormat("Таблица %.2d сохранена в ККТ", int(TableNo))));
    if (CloseIfAsked())
        return;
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
            pnlWaitExec_->show();
            pnlWaitExec_->raise();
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
        pnlWaitExec_->hide();
    } else {
        pnlWaitExec_->show();
        pnlWaitExec_->raise();
        lblWaitExec_->setText(RangeNeeded_ ? QStringLiteral("Выберите диапазон загрузки данных")
                                           : QStringLiteral("Нет записей"));
    }
}

void TTViewDBTables::tmMainTimer()
{
    std::lock_guard<std::mutex> lock(Lock_);
    if (State_ != ViewState::Idle && Jobs_.Running()) {
        lblWaitExec_->setText(waitPanelText(Progress_.text));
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
    CheckNoJob();
    if (!ConfirmRegister())
        return;
    PrepareSession();
    auto job = std::make_unique<TAsyncLoadThread>(PortName, TableNo, Session);
    job->Range = TableRangeMenu::RangeOf(rangeAction);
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
        if (CloseIfAsked())
            return;
        if (!onDone)
            return;
        try {
            onDone();
        } catch (...) {
            // What the job read could not be shown: a tab that shows nothing would keep its wait
            // panel for good. It goes, and the error reaches the operator.
            if (!GridDataset())
                CloseView();
            throw;
        }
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
    if (!ConfirmRegister())
        return;
    PrepareSession();
    auto job = std::make_unique<TAsyncSaveThread>(PortName, TableNo, Session);
    job->Source = JournalSource;
    job->SourceFile = JournalFile;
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

void TTViewDBTables::StartImport(std::shared_ptr<const TStringLines> lines, const QString& note, ImportOrigin origin)
{
    CheckNoJob();
    PrepareSession();
    if (Session.loaded()) {
        // What the tab shows stays; the file's records join it.
        ApplyImport(*lines, note, origin);
        return;
    }
    auto job = std::make_unique<TAsyncImportLoadThread>(PortName, TableNo, Session);
    StartJob(std::move(job), ViewState::Busy, [this, lines, note, origin](Job& j) {
        OnImportLoadDone(static_cast<TAsyncImportLoadThread&>(j), lines, note, origin);
    });
}

void TTViewDBTables::ApplyImport(const TStringLines& lines, const QString& note, const ImportOrigin& origin)
{
    gdMainEditors_->CommitOpenEditor();
    // A file's lines, not the program's own (a 1C catalogue converted).
    const bool fromFile = std::strcmp(origin.Source, BookSource::Import) == 0;
    // The columns go by position, and the operator sees the grid before anything is saved; a
    // header that is not the table's (a file of another table) is asked about first.
    if (fromFile) {
        if (const std::string mismatch = Session.headerMismatch(lines); !mismatch.empty()) {
            const QString question =
                qs(strFormat("Заголовок файла не совпадает с полями таблицы %.2d (%s). Загрузить по порядку столбцов?",
                             int(TableNo), mismatch.c_str()));
            if (!DialogService::instance().question(this, QString::fromUtf8(kConfirmCaption), question)) {
                announce(this, QStringLiteral("Файл не загружен: заголовок не совпадает с полями таблицы"));
                return;
            }
        }
    }
    // All or nothing: after an error the tab shows what it showed before, and its next save is
    // named as before. Taken, it is one step to take back: the tab's edits as they were before.
    const bool editedBefore = Session.modified();
    auto before = std::make_shared<TStringLines>(editedBefore ? Session.exportLines() : TStringLines());
    const int records = Session.importLines(lines);
    if (records > 0) {
        auto after = std::make_shared<TStringLines>(Session.exportLines());
        auto restore = [this](const std::shared_ptr<TStringLines>& state) {
            CheckNoJob();
            gdMainEditors_->CommitOpenEditor();
            Session.discardChanges();
            if (!state->empty())
                Session.importLines(*state);
            RefreshModified();
            BindEdited();
            ApplyIdleRule();
        };
        Undo_->Push([restore, before] { restore(before); }, [restore, after] { restore(after); });
    }
    if (records > 0 && Session.modified()) {
        JournalSource = origin.Source;
        JournalFile = origin.File;
    }
    RefreshModified();
    BindEdited();
    ApplyIdleRule();
    UpdateActions();
    // What the import did: nothing is on the register until the tab is saved.
    QString told = qs(strFormat("Импортировано записей: %d, не сохранено в ККТ", records));
    // A note on the import (names cut to fit) stays beside the load time and reaches the window.
    if (!note.isEmpty()) {
        sbPanels_[1]->setText(sbPanels_[1]->text().isEmpty() ? note
                                                             : sbPanels_[1]->text() + QStringLiteral(". ") + note);
        told += QStringLiteral(". ") + note;
    }
    // The window's status bar speaks of the tab in front: an import that ends behind it (the
    // departments of a 1C import, loaded while the goods were imported) leaves it alone.
    if (isCurrentViewTab(this))
        announce(this, told);
    // What the session noticed in a file's lines (numbers a spreadsheet shortened, empty numbers
    // written as 0), in one warning.
    if (fromFile && !Session.importNotes().empty()) {
        QStringList notes;
        for (const std::string& text : Session.importNotes())
            notes << qs(text);
        DialogService::instance().warning(this, QString::fromUtf8(kApplicationTitle),
                                          notes.join(QStringLiteral("\n\n")));
    }
}

void TTViewDBTables::ImportFile(const std::string& fileName)
{
    CheckNoJob();
    // The file is read before the register is asked anything: an unreadable file changes nothing.
    auto lines = std::make_shared<TStringLines>();
    TDBIO4CSV::loadLinesFromFile(*lines, fileName);
    StartImport(std::move(lines), QString(), {BookSource::Import, fileName});
}

void TTViewDBTables::ImportStrings(const TStringLines& lines, const std::string& fromFile, const QString& note)
{
    // The program's own lines: a 1C catalogue converted.
    StartImport(std::make_shared<const TStringLines>(lines), note, {BookSource::Import1C, fromFile});
}

void TTViewDBTables::ShowDataset(TMemDataset& source)
{
    CheckNoJob();
    BindGrid(nullptr, 0);
    mdView.AfterPost = nullptr;
    TVioFPCdb::copyDataset(source, mdView, nullptr);
    for (int i = 0; i < source.FieldCount() && i < mdView.FieldCount(); ++i)
        mdView.Field(i).DisplayLabel = source.Field(i).DisplayLabel;
    Grid_->SetReadOnly(true);
    gdMain_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    BindGrid(&mdView, 0);
    ApplyIdleRule();
    UpdateActions();
    FocusWork();
}

// ---------------------------------------------------------------------------------------------
// Unsaved edits

bool TTViewDBTables::CommitEdit()
{
    const bool taken = gdMainEditors_->CommitOpenEditor();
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
    gdMainEditors_->CommitOpenEditor();
    Session.discardChanges();
    Undo_->Clear();
    // What an import set is gone with the edits: the next save is the grid's own.
    JournalSource = BookSource::Save;
    JournalFile.clear();
    BindEdited();
    Modified_ = false;
    ApplyIdleRule();
    UpdateActions();
}

// ---------------------------------------------------------------------------------------------
// Binding the grid

void TTViewDBTables::BindGrid(TMemDataset* dataset, int fixedColumns)
{
    Grid_->Bind(dataset, fixedColumns, TableNo);
    SetCurrentField(gdMain_->currentIndex());
}

void TTViewDBTables::BindEdited()
{
    Grid_->BindEdited(TableNo);
    SetCurrentField(gdMain_->currentIndex());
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
    if (Ranges_.Built())
        return;
    RangeNeeded_ = Session.rangeNeeded();
    if (!RangeNeeded_)
        return;
    // Only ranges inside the table are offered, the last one cut at its last record.
    Ranges_.Build(Session.recordsCount());
    aLoadRanges_->setEnabled(true);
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
    ApplyImport(lines, QString(), {BookSource::Import, fileName.toStdString()});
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
        // Yes stops the job, and the tab goes once it has ended, as the operator asked; a save
        // stopped so keeps its tab with what it did not write. The last answer holds: No after
        // an earlier Yes lets the job go on and keeps the tab.
        const bool abort = Jobs_.AskAbort();
        CloseAsked_ = abort && !Saving_;
        return;
    }
    AskToSave([this] { CloseView(); });
}

void TTViewDBTables::gdMainCellClick(int column)
{
    SetCurrentField(dsMain_->index(std::max(gdMain_->currentIndex().row(), 0), column));
}

void TTViewDBTables::SetCurrentField(const QModelIndex& index)
{
    // A read-only list (the device information) has no fields to type into: no type to tell.
    CurrentHint_ = Grid_->ReadOnly() ? QString() : Grid_->FieldHint(index, TableNo);
    sbPanels_[0]->setText(CurrentHint_);
}

void TTViewDBTables::aSaveDataUpdate(QAction* Sender)
{
    Sender->setEnabled(Modified_ && !Jobs_.Running());
}

void TTViewDBTables::aImportCSVUpdate(QAction* Sender)
{
    Sender->setEnabled(!Jobs_.Running() && !Grid_->ReadOnly() && GridDataset() != nullptr);
}

void TTViewDBTables::aExportCSVUpdate(QAction* Sender)
{
    Sender->setEnabled(!Jobs_.Running() && GridDataset() != nullptr);
}

void TTViewDBTables::aLoadRangesUpdate(QAction* Sender)
{
    Sender->setEnabled(RangeNeeded_ && !Jobs_.Running());
}

void TTViewDBTables::aRefreshUpdate(QAction* Sender)
{
    Sender->setEnabled(!Jobs_.Running() && !Grid_->ReadOnly() && Session.loaded() && State_ != ViewState::Dump);
}

void TTViewDBTables::aRefreshExecute(QAction*)
{
    RefreshFromRegister();
}

void TTViewDBTables::RefreshFromRegister()
{
    CheckNoJob();
    if (Grid_->ReadOnly() || !Session.loaded())
        return;
    // Re-reading rebuilds what the grid shows: unsaved edits are asked about first.
    AskToSave([this] { StartRefresh(); });
}

void TTViewDBTables::StartRefresh()
{
    CheckNoJob();
    if (!ConfirmRegister())
        return;
    PrepareSession();
    auto job = std::make_unique<TAsyncLoadThread>(PortName, TableNo, Session);
    if (RangeNeeded_) {
        job->Ranges = Ranges_.MarkedRanges();
        if (job->Ranges.empty()) {
            // Nothing read yet: nothing can be out of date.
            SetStale(false);
            return;
        }
    }
    StartJob(std::move(job), ViewState::Busy, [this](Job& j) { OnLoadDone(static_cast<TAsyncLoadThread&>(j)); });
}

void TTViewDBTables::StartLoadAll()
{
    CheckNoJob();
    if (!ConfirmRegister())
        return;
    PrepareSession();
    auto job = std::make_unique<TAsyncLoadThread>(PortName, TableNo, Session);
    job->Range = TRecordRange{1, Session.recordsCount()};
    StartJob(std::move(job), ViewState::Busy, [this](Job& j) { OnLoadDone(static_cast<TAsyncLoadThread&>(j)); });
}

void TTViewDBTables::TableChangedElsewhere()
{
    if (Grid_->ReadOnly() || !Session.loaded())
        return;
    gdMainEditors_->CommitOpenEditor();
    // Unsaved edits are the operator's: they are not thrown away behind their back.
    if (Modified_ || Jobs_.Running() || Register_.OtherRegister()) {
        SetStale(true);
        return;
    }
    runGuarded(this, [this] { StartRefresh(); });
}

void TTViewDBTables::TablesWritten(QWidget* by, const std::vector<int>& tables)
{
    QWidget* window = by ? by->window() : nullptr;
    if (!window)
        return;
    const QList<TTViewDBTables*> views = window->findChildren<TTViewDBTables*>();
    for (TTViewDBTables* view : views)
        if (view != by && std::find(tables.begin(), tables.end(), int(view->TableNo)) != tables.end() &&
            view->objectName().startsWith(QLatin1String("editTables"), Qt::CaseInsensitive))
            view->TableChangedElsewhere();
}

void TTViewDBTables::SetStale(bool stale)
{
    Stale_ = stale;
    if (!stale)
        MaybeStale_ = false; // read again
    ShowNotice();
}

void TTViewDBTables::LineWasLost()
{
    if (Grid_->ReadOnly() || !Session.loaded())
        return;
    MaybeStale_ = true;
    ShowNotice();
}

void TTViewDBTables::ShowNotice()
{
    QStringList lines;
    if (Register_.OtherRegister())
        lines << Register_.Notice();
    if (Stale_)
        lines << QStringLiteral("Данные вкладки устарели: таблица записана в ККТ другой операцией программы. "
                                "Сохраните или отмените свои изменения и выберите «Обновить из ККТ» (F5).");
    else if (MaybeStale_)
        lines << QStringLiteral("Данные вкладки возможно устарели: связь с ККТ прерывалась, и за это время её "
                                "таблицы могла изменить другая программа. Выберите «Обновить из ККТ» (F5).");
    lblStale_->setText(lines.join(QLatin1Char('\n')));
    lblStale_->setVisible(!lines.isEmpty());
    UpdateCaption();
}

void TTViewDBTables::RegisterConnected(const std::string& port, uint32_t serial)
{
    Register_.Connected(port, serial);
    ShowNotice();
}

bool TTViewDBTables::ConfirmRegister()
{
    if (!Register_.OtherRegister())
        return true;
    if (!Register_.Confirm(this, Caption()))
        return false;
    ShowNotice();
    return true;
}

QString TTViewDBTables::MarkedCaption() const
{
    QString text = Caption();
    if (Modified_)
        text += QStringLiteral(" *");
    if (Stale_)
        text += QStringLiteral(" (устарели)");
    else if (MaybeStale_)
        text += QStringLiteral(" (возможно устарели)");
    if (Register_.OtherRegister())
        text += QStringLiteral(" (другая ККТ)");
    return text;
}

void TTViewDBTables::UpdateCaption()
{
    if (Caption().isEmpty())
        return;
    const QString text = MarkedCaption();
    if (text == CaptionShown_)
        return;
    CaptionShown_ = text;
    setViewTabCaption(this, text);
}

void TTViewDBTables::UpdateActions()
{
    aRefreshUpdate(aRefresh_);
    UpdateCaption();
    aSaveDataUpdate(aSaveData_);
    aImportCSVUpdate(aImportCSV_);
    aExportCSVUpdate(aExportCSV_);
    aLoadRangesUpdate(aLoadRanges_);
    aCancelJob_->setEnabled(Jobs_.Running());
    const bool shows = !Jobs_.Running() && GridDataset() != nullptr && dsMain_->rowCount() > 0;
    aFind_->setEnabled(GridDataset() != nullptr && !Jobs_.Running());
    aFindNext_->setEnabled(shows);
    aFindPrevious_->setEnabled(shows);
    aCopy_->setEnabled(shows);
    aSavePdf_->setEnabled(shows);
    UpdateEditActions();
}

void TTViewDBTables::UpdateEditActions()
{
    const bool editable = !Jobs_.Running() && GridDataset() != nullptr && !Grid_->ReadOnly();
    aPaste_->setEnabled(editable && gdMain_->currentIndex().isValid());
    aClearCells_->setEnabled(editable && gdMain_->selectionModel()->hasSelection());
    aUndo_->setEnabled(editable && Undo_->CanUndo());
    aRedo_->setEnabled(editable && Undo_->CanRedo());
    const bool revertible = editable && CurrentCellRevertible();
    aRevertField_->setEnabled(revertible);
    int row = 0;
    int field = 0;
    aSaveOneField_->setEnabled(editable && CurrentChangedCell(row, field));
    aReadOneField_->setEnabled(revertible);
}

bool TTViewDBTables::CurrentChangedCell(int& row, int& field) const
{
    const QModelIndex index = gdMain_->currentIndex();
    if (!index.isValid() || !Session.loaded())
        return false;
    if (Grid_->ShowsRecords()) {
        row = dsMain_->DatasetRow(index.row());
        field = dsMain_->FieldIndexAt(index.column());
    } else if (GridDataset() == &mdView && index.column() == 2) {
        // The record view: row r is field r of the record.
        row = 0;
        field = index.row();
    } else {
        return false;
    }
    return Session.fieldPending(row, field);
}

bool TTViewDBTables::ChangedCellToWorkOn(int& row, int& field)
{
    CheckNoJob();
    if (!CommitEdit())
        return false;
    if (!CurrentChangedCell(row, field) || !ConfirmRegister())
        return false;
    PrepareSession();
    return true;
}

void TTViewDBTables::aSaveOneFieldExecute(QAction*)
{
    int row = 0;
    int field = 0;
    if (!ChangedCellToWorkOn(row, field))
        return;
    auto job = std::make_unique<TAsyncSaveThread>(PortName, TableNo, Session);
    job->Source = JournalSource;
    job->SourceFile = JournalFile;
    job->OnlyRow = row;
    job->OnlyField = field;
    StartJob(std::move(job), ViewState::Busy,
             [this](Job& j) { OnSaveDone(static_cast<TAsyncSaveThread&>(j), nullptr); });
    Saving_ = true;
}

void TTViewDBTables::aReadOneFieldExecute(QAction*)
{
    int row = 0;
    int field = 0;
    if (!ChangedCellToWorkOn(row, field))
        return;
    Grid_->RememberPlace();
    StartCommand([this, row, field](Job&) { Session.readField(row, field); },
                 [this] {
                     RefreshModified();
                     Grid_->KeepOrder();
                     BindEdited();
                     Grid_->RestorePlace();
                     ApplyIdleRule();
                     announce(this, QStringLiteral("Поле прочитано из ККТ"));
                 });
}

bool TTViewDBTables::CurrentCellRevertible() const
{
    int row = 0;
    int field = 0;
    return CurrentChangedCell(row, field) && Session.registerText(row, field).has_value();
}

int TTViewDBTables::RecordOfRow(int datasetRow) const
{
    if (GridDataset() == &mdUser) {
        if (const TField* id = mdUser.FindField(TVioTable::recordIdFieldName(TableNo))) {
            const std::string text = mdUser.CellText(datasetRow, id->Index());
            if (!text.empty())
                return std::atoi(text.c_str());
        }
    }
    return GridDataset() == &mdView ? 1 : datasetRow + 1;
}

// ---------------------------------------------------------------------------------------------
// Find

void TTViewDBTables::aFindExecute(QAction*)
{
    if (!GridDataset())
        return;
    QStringList columns;
    for (int c = 0; c < dsMain_->columnCount(); ++c)
        columns << dsMain_->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    UpdateFindBar();
    pnlFind_->Open(columns);
}

void TTViewDBTables::UpdateFindBar()
{
    // A table loaded by ranges: only what was loaded can be found.
    const bool partial = RangeNeeded_ && Session.loaded() && mdUser.RecordCount() < Session.recordsCount();
    pnlFind_->SetPartial(partial, partial && Ranges_.miRangeLoadAll()->isEnabled() && !Jobs_.Running());
}

void TTViewDBTables::FindNext(bool forward)
{
    if (!GridDataset() || Jobs_.Running())
        return;
    if (pnlFind_->isHidden() || pnlFind_->Text().isEmpty()) {
        aFindExecute(aFind_);
        if (pnlFind_->Text().isEmpty())
            return;
    }
    if (!gdMainEditors_->CommitOpenEditor())
        return;
    const GridSearch::Match match =
        GridSearch::find(*dsMain_, pnlFind_->Text(), pnlFind_->Column(), gdMain_->currentIndex(), forward);
    if (!match.Cell.isValid()) {
        pnlFind_->SetResult(QStringLiteral("Не найдено"));
        return;
    }
    pnlFind_->SetResult(match.Wrapped ? (forward ? QStringLiteral("Поиск продолжен с начала")
                                                 : QStringLiteral("Поиск продолжен с конца"))
                                      : QString());
    gdMain_->setCurrentIndex(match.Cell);
    gdMain_->scrollTo(match.Cell, QAbstractItemView::PositionAtCenter);
}

// ---------------------------------------------------------------------------------------------
// The clipboard, clearing, undo

void TTViewDBTables::aCopyExecute(QAction*)
{
    if (!GridDataset())
        return;
    QItemSelection selection = gdMain_->selectionModel()->selection();
    if (selection.isEmpty() && gdMain_->currentIndex().isValid())
        selection.select(gdMain_->currentIndex(), gdMain_->currentIndex());
    const QString text = GridBlockEdit::copyText(*dsMain_, selection);
    if (text.isEmpty())
        return;
    QApplication::clipboard()->setText(text);
}

void TTViewDBTables::aPasteExecute(QAction*)
{
    PasteText(QApplication::clipboard()->text());
}

void TTViewDBTables::PasteText(const QString& text)
{
    CheckNoJob();
    if (!GridDataset() || Grid_->ReadOnly())
        return;
    if (!gdMainEditors_->CommitOpenEditor())
        return;
    const QModelIndex at = gdMain_->currentIndex();
    const QString refused =
        GridBlockEdit::paste(*dsMain_, *Undo_, at, text, [this](int row) { return RecordOfRow(row); });
    RefreshModified();
    UpdateActions();
    if (!refused.isEmpty()) {
        DialogService::instance().warning(this, QString::fromUtf8(kApplicationTitle), refused);
        return;
    }
    // The block is selected where it went.
    const ClipboardBlock::Rows rows = ClipboardBlock::decode(text.toStdString());
    size_t width = 0;
    for (const auto& row : rows)
        width = std::max(width, row.size());
    if (!rows.empty() && width > 0)
        gdMain_->selectionModel()->select(
            QItemSelection(at, dsMain_->index(at.row() + int(rows.size()) - 1, at.column() + int(width) - 1)),
            QItemSelectionModel::ClearAndSelect);
    announce(this, qs(strFormat("Вставлено ячеек: %d, не сохранено в ККТ", int(rows.size() * width))));
}

void TTViewDBTables::aClearCellsExecute(QAction*)
{
    CheckNoJob();
    if (!GridDataset() || Grid_->ReadOnly())
        return;
    const QString refused = GridBlockEdit::clear(*dsMain_, *Undo_, gdMain_->selectionModel()->selection(),
                                                 [this](int row) { return RecordOfRow(row); });
    RefreshModified();
    UpdateActions();
    if (!refused.isEmpty())
        DialogService::instance().warning(this, QString::fromUtf8(kApplicationTitle), refused);
}

void TTViewDBTables::aUndoExecute(QAction*)
{
    TakeStep([this] { Undo_->Undo(); });
}

void TTViewDBTables::aRedoExecute(QAction*)
{
    TakeStep([this] { Undo_->Redo(); });
}

void TTViewDBTables::TakeStep(const std::function<void()>& step)
{
    CheckNoJob();
    // The value still being typed is a step of its own first.
    if (!gdMainEditors_->CommitOpenEditor())
        return;
    step();
    RefreshModified();
    UpdateActions();
}

void TTViewDBTables::aRevertFieldExecute(QAction*)
{
    CheckNoJob();
    int row = 0;
    int field = 0;
    if (!CurrentChangedCell(row, field))
        return;
    const std::optional<std::string> held = Session.registerText(row, field);
    if (!held)
        return;
    // One step, as if typed: undo brings the operator's value back. The grid's cell is the
    // current one (in the record view its row, not the record's field).
    const QModelIndex index = gdMain_->currentIndex();
    if (const auto refusal =
            Undo_->Apply({{dsMain_->DatasetRow(index.row()), dsMain_->FieldIndexAt(index.column()), qs(*held)}}))
        DialogService::instance().warning(this, QString::fromUtf8(kApplicationTitle), refusal->Why);
    RefreshModified();
    UpdateActions();
}

void TTViewDBTables::aCancelJobExecute(QAction*)
{
    if (!Jobs_.Running())
        return;
    // The job stops at its next step; a command already sent ends with the register's answer.
    Jobs_.RequestAbort();
    announce(this, QStringLiteral("Отмена: ожидание ответа ККТ на отправленную команду..."));
}

// ---------------------------------------------------------------------------------------------
// The page for the service report

void TTViewDBTables::aSavePdfExecute(QAction*)
{
    CheckNoJob();
    if (!GridDataset() || !CommitEdit())
        return;
    PdfReport report;
    report.Title = Caption().isEmpty() ? qs(strFormat("Таблица %.2d", int(TableNo))) : Caption();
    report.Lines << reportRegisterLine(PortName, RegisterSerial);
    if (Session.loaded()) {
        report.Lines << qs(strFormat("Записей в ККТ: %d, в отчёте: %d", Session.recordsCount(), dsMain_->rowCount()));
        if (Modified_)
            report.Lines << QStringLiteral("Отмеченные изменения не сохранены в ККТ");
    }
    // The records as the grid shows them: its order, its columns.
    report.AddModel(*dsMain_);
    savePdfReport(this, report,
                  qs(strFormat("kkt-%u-table%.2d-%s.pdf", RegisterSerial, int(TableNo),
                               QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")).toStdString().c_str())));
}

} // namespace kelmo
