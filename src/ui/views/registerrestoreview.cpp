#include "views/registerrestoreview.h"

#include "base/ekelmo1fdb.h"
#include "base/guiutil.h"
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
    return [&job](const TransferProgress& p) { job.Relay(p.text()); };
}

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

std::string identityText(const RegisterIdentity& id)
{
    return strFormat("«%s», з/н: %u", id.deviceName.c_str(), unsigned(id.serialNumber));
}

} // namespace

struct RegisterRestoreView::Opened {
    std::unique_ptr<RegisterRestore> Restore;
};

RegisterRestoreView::RegisterRestoreView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("RegisterRestoreView"));

    const ViewCloser closer = makeViewCloser(this, [this](QAction* sender) { aClosesViewExecute(sender); });
    aClosesView = closer.Action;
    tbMain = closer.Bar;
    tbClosesView = closer.Button;

    aWriteChecked = new QAction(QStringLiteral("&Записать отмеченные"), this);
    aWriteChecked->setObjectName(QStringLiteral("aWriteChecked"));
    aWriteChecked->setStatusTip(QStringLiteral("Записать в ККТ значения из файла в отмеченных таблицах"));
    aCompareAgain = new QAction(QStringLiteral("&Сравнить заново"), this);
    aCompareAgain->setObjectName(QStringLiteral("aCompareAgain"));
    aCompareAgain->setStatusTip(QStringLiteral("Прочитать таблицы ККТ снова и показать, что ещё отличается от файла"));
    tbMain->insertAction(aClosesView, aWriteChecked);
    tbMain->insertAction(aClosesView, aCompareAgain);
    tbWriteChecked = qobject_cast<QToolButton*>(tbMain->widgetForAction(aWriteChecked));
    tbWriteChecked->setObjectName(QStringLiteral("tbWriteChecked"));
    tbWriteChecked->setToolButtonStyle(Qt::ToolButtonTextOnly);
    tbCompareAgain = qobject_cast<QToolButton*>(tbMain->widgetForAction(aCompareAgain));
    tbCompareAgain->setObjectName(QStringLiteral("tbCompareAgain"));
    tbCompareAgain->setToolButtonStyle(Qt::ToolButtonTextOnly);
    connect(aWriteChecked, &QAction::triggered, this, [this] {
        runGuarded(this, [this] { aWriteCheckedExecute(aWriteChecked); });
        UpdateActions();
    });
    connect(aCompareAgain, &QAction::triggered, this, [this] {
        runGuarded(this, [this] { aCompareAgainExecute(aCompareAgain); });
        UpdateActions();
    });

    lblInfo = new QLabel(this);
    lblInfo->setObjectName(QStringLiteral("lblInfo"));
    lblInfo->setWordWrap(true);
    lblInfo->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblInfo->setContentsMargins(4, 2, 4, 2);

    const WaitPanel wait = makeWaitPanel(this);
    pnlWaitExec = wait.Panel;
    lblWaitExec = wait.Label;
    pnlWaitExec->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    lblWaitExec->setTextInteractionFlags(Qt::TextSelectableByMouse);

    mdDifferences = new RestoreDifferencesModel(this);
    mdDifferences->setObjectName(QStringLiteral("mdDifferences"));
    tvDifferences = new QTreeView(this);
    tvDifferences->setObjectName(QStringLiteral("tvDifferences"));
    tvDifferences->setModel(mdDifferences);
    tvDifferences->setUniformRowHeights(true);
    tvDifferences->setAlternatingRowColors(true);
    tvDifferences->setSelectionBehavior(QAbstractItemView::SelectRows);
    tvDifferences->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tvDifferences->header()->setStretchLastSection(true);
    tvDifferences->header()->setSectionResizeMode(QHeaderView::Interactive);
    tvDifferences->hide();
    connect(mdDifferences, &RestoreDifferencesModel::checkedChanged, this, [this] { UpdateActions(); });

    mmLog = new QPlainTextEdit(this);
    mmLog->setObjectName(QStringLiteral("mmLog"));
    mmLog->setReadOnly(true);
    mmLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    mmLog->setUndoRedoEnabled(false);

    auto* top = new QWidget(this);
    auto* topLayout = new QVBoxLayout(top);
    topLayout->setContentsMargins(0, 0, 0, 0);
    topLayout->setSpacing(0);
    topLayout->addWidget(pnlWaitExec);
    topLayout->addWidget(tvDifferences, 1);

    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->setObjectName(QStringLiteral("spMain"));
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(top);
    splitter->addWidget(mmLog);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(tbMain);
    layout->addWidget(lblInfo);
    layout->addWidget(splitter, 1);

    tmMain = new QTimer(this);
    tmMain->setObjectName(QStringLiteral("tmMain"));
    tmMain->setInterval(250);
    connect(tmMain, &QTimer::timeout, this, [this] { runGuarded(this, [this] { tmMainTimer(); }); });
    tmMain->start();

    UpdateActions();
}

RegisterRestoreView::~RegisterRestoreView()
{
    // The job uses Restore_ and writes under this view's lock: it must be gone first.
    RequestJobAbort();
    WaitJobEnd();
    tmMain->stop();
}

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
        std::lock_guard<std::mutex> lock(Lock_);
        ProgressText_.clear();
        WrittenDifferences_.clear();
        WrittenRecords_ = 0;
        WrittenFields_ = 0;
    }
    CloseWhenAborted_ = false;
    auto job = std::make_unique<FunctionJob>(std::move(work));
    job->ProgressReceiver = [this](const std::string& text) { OnJobProgress(text); };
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
    if (Jobs_.Running())
        throw EKelmo1Fdb(kAlreadyRunning);
    PortName_ = portName;
    FileName_ = fileName;
    Restore_.reset();
    Allowed_ = false;
    mdDifferences->Clear();
    mmLog->clear();
    lblInfo->setText(qs(strFormat("Файл: %s", fileName.c_str())));
    ConfirmedSerial_.reset();
    auto opened = std::make_shared<Opened>();
    StartStep(
        Stage::Identify,
        [portName, fileName, opened](Job& job) {
            job.Relay("Чтение файла резервной копии");
            auto restore = std::make_unique<RegisterRestore>(portName, loadBackupFile(fileName));
            // The restore is handed over even when the register is refused, so the tab can
            // name both models.
            opened->Restore = std::move(restore);
            opened->Restore->identify(progressOf(job));
        },
        [this, opened](Job& job) { OnIdentifyDone(job, opened, false); });
}

void RegisterRestoreView::OnIdentifyDone(Job& job, const std::shared_ptr<Opened>& opened, bool again)
{
    if (job.Error && again) {
        // The last comparison's restore stays, so "Сравнить заново" can be tried once the right
        // register answers; nothing can be written until then.
        StepFailed(job, QStringLiteral("Восстановление невозможно, ничего не записано."));
        return;
    }
    Restore_ = std::move(opened->Restore);
    if (Restore_)
        ShowIdentity();
    if (job.Error) {
        Restore_.reset();
        StepFailed(job, QStringLiteral("Восстановление невозможно, ничего не записано."));
        return;
    }
    // Asked once for each register: comparing the same register again does not ask again.
    const uint32_t serial = Restore_->registerIdentity().serialNumber;
    if (Restore_->otherRegister() && ConfirmedSerial_ != serial) {
        const QString text = qs(Restore_->otherRegisterText()) +
                             QStringLiteral(".\nФайл сохранён на другой ККТ. Записать её таблицы в эту ККТ?");
        if (!DialogService::instance().question(this, QString::fromUtf8(kConfirmCaption), text)) {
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
    if (Restore_->otherRegister())
        Restore_->allowOtherRegister();
    Allowed_ = true;
    StartCompare();
}

void RegisterRestoreView::StartCompare()
{
    mdDifferences->Clear();
    RegisterRestore* restore = Restore_.get();
    StartStep(
        Stage::Compare, [restore](Job& job) { restore->compare({}, progressOf(job)); },
        [this](Job& job) { OnCompareDone(job); });
}

void RegisterRestoreView::OnCompareDone(Job& job)
{
    if (job.Error) {
        StepFailed(job, QStringLiteral("Восстановление невозможно, ничего не записано."));
        return;
    }
    Stage_ = Stage::Compared;
    mdDifferences->SetComparison(Restore_->summary(), Restore_->differences());
    for (int row = 0; row < mdDifferences->TableCount(); ++row)
        tvDifferences->setFirstColumnSpanned(row, QModelIndex(), true);
    tvDifferences->expandAll();
    for (int c = 0; c < RestoreDifferencesModel::ColumnCount; ++c)
        tvDifferences->resizeColumnToContents(c);
    for (const std::string& note : Restore_->notes())
        Log(qs(note));
    const size_t fields = Restore_->differences().size();
    int tables = 0;
    for (const RestoreTableSummary& s : Restore_->summary())
        tables += s.fields > 0 ? 1 : 0;
    QString text;
    if (fields == 0)
        text = QStringLiteral("Таблицы ККТ совпадают с файлом: записывать нечего.");
    else
        text = qs(strFormat("Отличаются полей: %d, в таблицах: %d. Отметьте таблицы и нажмите «Записать отмеченные».",
                            int(fields), tables));
    Log(text);
    ShowPanel(text, false);
    announce(this, text);
}

void RegisterRestoreView::aWriteCheckedExecute(QAction*)
{
    if (!Restore_ || Stage_ != Stage::Compared)
        return;
    const std::vector<int> tables = mdDifferences->CheckedTables();
    if (tables.empty())
        return;
    RegisterRestore* restore = Restore_.get();
    // Positions in differences(), which a write leaves as they are.
    const RestoreDifference* first = restore->differences().data();
    auto done = std::make_shared<std::vector<RestoreTableSummary>>();
    std::string list;
    for (int t : tables)
        list += strFormat("%s%.2d", list.empty() ? "" : ", ", t);
    Log(qs("Запись таблиц: " + list));
    StartStep(
        Stage::Write,
        [this, restore, tables, first, done](Job& job) {
            // The register compared must still be the one on the cable: the differences and the
            // operator's answer about its serial number belong to it.
            const RegisterIdentity& compared = restore->registerIdentity();
            const RegisterIdentity now = RegisterIdentity::read(restore->port());
            if (!now.sameModel(compared) || now.serialNumber != compared.serialNumber)
                throw EKelmo1Fdb(strFormat("На порту %s теперь другая ККТ (%s), таблицы сравнивались с ККТ %s: "
                                           "ничего не записано. Нажмите «Сравнить заново»",
                                           restore->port().c_str(), identityText(now).c_str(),
                                           identityText(compared).c_str()));
            *done = restore->write(tables, progressOf(job),
                                   [this, first](const std::vector<const RestoreDifference*>& record) {
                                       std::lock_guard<std::mutex> lock(Lock_);
                                       for (const RestoreDifference* d : record)
                                           WrittenDifferences_.push_back(size_t(d - first));
                                       ++WrittenRecords_;
                                       WrittenFields_ += int(record.size());
                                   });
        },
        [this, done](Job& job) { OnWriteDone(job, done); });
    tvDifferences->setEnabled(false);
}

void RegisterRestoreView::OnWriteDone(Job& job, const std::shared_ptr<std::vector<RestoreTableSummary>>& done)
{
    tvDifferences->setEnabled(true);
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
                         records, fields, mdDifferences->FieldsLeft()));
        Log(text);
        ShowPanel(text + QLatin1Char('\n') + errorText(job), false);
        announce(this, qs(strFormat("Восстановление таблиц прервано: записано полей: %d", fields)));
        reportJobError(this, job, PortName_);
        return;
    }
    for (const RestoreTableSummary& s : *done) {
        mdDifferences->MarkTableWritten(s.table);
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
        [port = PortName_, backup = Restore_->backup(), opened](Job& job) mutable {
            opened->Restore = std::make_unique<RegisterRestore>(port, std::move(backup));
            opened->Restore->identify(progressOf(job));
        },
        [this, opened](Job& job) { OnIdentifyDone(job, opened, true); });
}

void RegisterRestoreView::StepFailed(Job& job, const QString& what)
{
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

void RegisterRestoreView::TakeWritten()
{
    std::vector<size_t> written;
    {
        std::lock_guard<std::mutex> lock(Lock_);
        written.swap(WrittenDifferences_);
    }
    if (written.empty() || !Restore_)
        return;
    const std::vector<RestoreDifference>& all = Restore_->differences();
    QString lines;
    for (size_t i : written) {
        mdDifferences->MarkWritten(i);
        if (i < all.size()) {
            if (!lines.isEmpty())
                lines += QLatin1Char('\n');
            lines += qs(all[i].text());
        }
    }
    mmLog->appendPlainText(lines);
}

void RegisterRestoreView::tmMainTimer()
{
    if (!Jobs_.Running())
        return;
    TakeWritten();
    const std::string progress = ProgressText();
    lblWaitExec->setText(waitPanelText(progress));
}

void RegisterRestoreView::ShowPanel(const QString& text, bool alone)
{
    lblWaitExec->setText(text);
    tvDifferences->setVisible(!alone);
}

void RegisterRestoreView::Log(const QString& line)
{
    mmLog->appendPlainText(line);
}

void RegisterRestoreView::ShowIdentity()
{
    const RegisterBackup& file = Restore_->backup();
    std::string text = strFormat("Файл: %s — ККТ %s, сохранена %s", FileName_.c_str(),
                                 identityText(file.identity).c_str(), file.created.c_str());
    if (Restore_->registerIdentity().deviceModel != 0 || !Restore_->registerIdentity().deviceName.empty())
        text +=
            strFormat("\nККТ на порту %s: %s", PortName_.c_str(), identityText(Restore_->registerIdentity()).c_str());
    lblInfo->setText(qs(text));
}

void RegisterRestoreView::UpdateActions()
{
    const bool idle = !Jobs_.Running();
    const int left = mdDifferences->CheckedFieldsLeft();
    aWriteChecked->setEnabled(idle && Restore_ && Allowed_ && Stage_ == Stage::Compared && left > 0);
    aWriteChecked->setToolTip(qs(strFormat("Записать в ККТ отмеченные таблицы (полей: %d)", left)));
    aCompareAgain->setEnabled(idle && Restore_ && Allowed_ && (Stage_ == Stage::Compared || Stage_ == Stage::Ended));
}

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
