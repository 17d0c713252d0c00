/*
 * Builds the journal tab and runs its actions over the register book. The filter fields are plain
 * input until a refresh: CurrentFilter turns them into a WriteFilter, the model queries the book
 * with it, and the CSV export later takes that same filter back from the model. SetJournal has to
 * come first, because the handlers that query the book reach it through Journal_. The check of the
 * chain runs as a job that shares a result and a progress record with the GUI thread, which polls
 * the progress by timer. UpdateActions derives the state of the buttons and the count line from
 * the model, the selection and the running job.
 */
#include "views/viewjournal.h"

#include "base/ekelmo1fdb.h"
#include "base/guiutil.h"
#include "base/imagelist.h"
#include "base/pdfreport.h"
#include "base/programjournal.h"
#include "dbio4csv.h"
#include "models/journalmodel.h"
#include "strutil.h"
#include "views/viewtabs.h"

#include <QAction>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace kelmo {

ViewJournal::ViewJournal(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("journalView"));
    const ImageList& images = ImageList::viewImages();
    // Makes an action whose handler runs inside runGuarded. The handlers throw EKelmo1Fdb for bad
    // input, and an exception must not leave a Qt slot.
    auto action = [this](const char* name, const QString& text, void (ViewJournal::*handler)(QAction*)) {
        auto* a = new QAction(text, this);
        a->setObjectName(QLatin1String(name));
        connect(a, &QAction::triggered, this, [this, a, handler] { runGuarded(this, [&] { (this->*handler)(a); }); });
        return a;
    };
    aRefresh_ = action("aRefresh", QStringLiteral("Обновить"), &ViewJournal::aRefreshExecute);
    aRefresh_->setToolTip(QStringLiteral("Показать записи по фильтрам"));
    aExportCsv_ = action("aExportCsv", QStringLiteral("Сохранить в CSV..."), &ViewJournal::aExportCsvExecute);
    aExportCsv_->setIcon(images.icon(2));
    aExportCsv_->setToolTip(QStringLiteral("Сохранить показанные записи в файл CSV"));
    aRevert_ = action("aRevert", QStringLiteral("Вернуть прежние значения"), &ViewJournal::aRevertExecute);
    aRevert_->setToolTip(QStringLiteral("Записать в ККТ значения, которые были до выбранных записей"));
    aShowOperation_ = action("aShowOperation", QStringLiteral("Записи операции"), &ViewJournal::aShowOperationExecute);
    aShowOperation_->setToolTip(QStringLiteral("Показать все записи операции выбранной строки вместе"));
    aVerify_ = action("aVerify", QStringLiteral("Проверить журнал"), &ViewJournal::aVerifyExecute);
    aVerify_->setToolTip(QStringLiteral("Пересчитать цепочку хешей: не изменено, не удалено и не вставлено ли "
                                        "что-нибудь в журнале"));
    const ViewCloser closer = makeViewCloser(this, [this](QAction* sender) { aClosesViewExecute(sender); });
    aClosesView_ = closer.Action;
    tbMain_ = closer.Bar;
    // The actions are inserted before the closing action, so it stays last on the bar and they
    // stand in the order of these calls.
    tbMain_->insertAction(aClosesView_, aRefresh_);
    tbMain_->insertAction(aClosesView_, aExportCsv_);
    aSavePdf_ = action("aSavePdf", QStringLiteral("Сохранить в PDF..."), &ViewJournal::aSavePdfExecute);
    tbMain_->insertAction(aClosesView_, aSavePdf_);
    tbMain_->insertAction(aClosesView_, aRevert_);
    tbMain_->insertAction(aClosesView_, aShowOperation_);
    tbMain_->insertAction(aClosesView_, aVerify_);
    // The export's button says what it does, as the others beside it do (an icon alone is not
    // found by an operator who has not seen it).
    if (auto* exportButton = qobject_cast<QToolButton*>(tbMain_->widgetForAction(aExportCsv_)))
        exportButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);

    // Stays empty until SetJournal fills it from the book.
    cbRegister_ = new QComboBox(this);
    cbRegister_->setObjectName(QStringLiteral("cbRegister"));
    edTable_ = new QLineEdit(this);
    edTable_->setObjectName(QStringLiteral("edTable"));
    edTable_->setPlaceholderText(QStringLiteral("все"));
    edTable_->setMaximumWidth(60);
    edSince_ = new QLineEdit(this);
    edSince_->setObjectName(QStringLiteral("edSince"));
    edSince_->setPlaceholderText(QStringLiteral("ДД.ММ.ГГГГ"));
    edUntil_ = new QLineEdit(this);
    edUntil_->setObjectName(QStringLiteral("edUntil"));
    edUntil_->setPlaceholderText(QStringLiteral("ДД.ММ.ГГГГ"));
    // Each item carries its source code as data beside the text shown. CurrentFilter reads the
    // data, so the captions can change without changing the filter; the empty code stands for all
    // sources.
    cbSource_ = new QComboBox(this);
    cbSource_->setObjectName(QStringLiteral("cbSource"));
    cbSource_->addItem(QStringLiteral("все"), QString());
    for (const std::string& code : bookSources())
        cbSource_->addItem(qs(bookSourceText(code)), qs(code));
    edText_ = new QLineEdit(this);
    edText_->setObjectName(QStringLiteral("edText"));
    edText_->setPlaceholderText(QStringLiteral("поле, таблица или значение"));
    edOperation_ = new QLineEdit(this);
    edOperation_->setObjectName(QStringLiteral("edOperation"));
    edOperation_->setPlaceholderText(QStringLiteral("все"));
    edOperation_->setMaximumWidth(80);
    // Enter in any of these fields applies the filters. The two combo boxes have no such
    // connection, so a choice made there waits for the next refresh.
    for (QLineEdit* ed : {edTable_, edSince_, edUntil_, edText_, edOperation_}) {
        connect(ed, &QLineEdit::returnPressed, aRefresh_, &QAction::trigger);
        fitPlaceholder(ed); // whole at any scale, however narrow the field is kept
    }

    // Two rows, so that every field keeps room for what it holds in a window of 1000 pixels: the
    // register, table, period and source; then the text and the operation.
    auto* filters = new QVBoxLayout;
    // The rows are made without a parent and get one through addLayout, as filters does when it is
    // added to the tab's own layout below.
    auto* firstRow = new QHBoxLayout;
    auto* secondRow = new QHBoxLayout;
    filters->addLayout(firstRow);
    filters->addLayout(secondRow);
    auto label = [this](QHBoxLayout* row, const QString& text, QWidget* field, int stretch = 0) {
        auto* l = new QLabel(text, this);
        l->setBuddy(field);
        row->addWidget(l);
        row->addWidget(field, stretch);
    };
    // Wide enough for a date with a time, which is longer than the date alone that the placeholder
    // shows.
    for (QLineEdit* date : {edSince_, edUntil_})
        date->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("00.00.0000 00:00")) + 16);
    cbSource_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    cbRegister_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    label(firstRow, QStringLiteral("ККТ:"), cbRegister_);
    label(firstRow, QStringLiteral("Таблица:"), edTable_);
    label(firstRow, QStringLiteral("С:"), edSince_);
    label(firstRow, QStringLiteral("По:"), edUntil_);
    label(firstRow, QStringLiteral("Источник:"), cbSource_);
    // The first row's spare width goes to this stretch, so its fields keep their own sizes. In the
    // second row the text field takes it, by its stretch of 1.
    firstRow->addStretch(1);
    label(secondRow, QStringLiteral("Текст:"), edText_, 1);
    label(secondRow, QStringLiteral("Операция:"), edOperation_);

    mdWrites_ = new JournalModel(this);
    tvWrites_ = new QTableView(this);
    tvWrites_->setObjectName(QStringLiteral("tvWrites"));
    // Must come before the connection to selectionModel() below: setModel gives the view a new
    // selection model, and a connection made to an earlier one would be lost.
    tvWrites_->setModel(mdWrites_);
    tvWrites_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tvWrites_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tvWrites_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tvWrites_->verticalHeader()->setVisible(false);
    tvWrites_->horizontalHeader()->setStretchLastSection(true);
    connect(tvWrites_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { UpdateActions(); });
    // The model adds rows a page at a time, so the number shown in lblCount_ grows without a
    // refresh and has to be written again.
    connect(mdWrites_, &QAbstractItemModel::rowsInserted, this, [this] { UpdateActions(); });
    connect(tvWrites_, &QTableView::doubleClicked, aShowOperation_, &QAction::trigger);

    lblCount_ = new QLabel(this);
    lblCount_->setObjectName(QStringLiteral("lblCount"));
    const auto infoLabel = [this](const char* name) {
        auto* l = new QLabel(this);
        l->setObjectName(QLatin1String(name));
        l->setWordWrap(true);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse); // a head to copy into a report
        l->setVisible(false);
        return l;
    };
    lblNotice_ = infoLabel("lblNotice");
    lblNotice_->setStyleSheet(QStringLiteral("color: #a04000"));
    lblOperation_ = infoLabel("lblOperation");
    lblVerify_ = infoLabel("lblVerify");
    // Only prepared here; aVerifyExecute starts it and the end of the job stops it. The job writes
    // just the atomic counters, and the label is set from the GUI thread four times a second.
    tmVerify_ = new QTimer(this);
    tmVerify_->setInterval(250);
    connect(tmVerify_, &QTimer::timeout, this, [this] {
        if (Verifying_)
            lblVerify_->setText(qs(strFormat("Проверка журнала: %lld из %lld записей…",
                                             (long long)Verifying_->Done.load(), (long long)Verifying_->Total.load())));
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tbMain_);
    layout->addWidget(lblNotice_);
    layout->addLayout(filters);
    layout->addWidget(lblOperation_);
    layout->addWidget(tvWrites_, 1);
    layout->addWidget(lblVerify_);
    layout->addWidget(lblCount_);

    dgSave.Prepare("Файлы CSV (*.csv)|*.CSV", ".CSV");
    // Comes last because it touches the actions, the grid, the model and the count label, which
    // all have to exist by now.
    UpdateActions();
}

RegisterBook& ViewJournal::Book()
{
    return openedBook(Journal_);
}

// A null journal or an empty notice shows nothing. The label, when given, is filled before the
// message box, so the text is already in the tab while the box is open and stays there after it.
void ViewJournal::SayBookNotice(QWidget* parent, Journal* journal, QLabel* shownIn)
{
    const std::string notice = journal ? journal->takeNotice() : std::string();
    if (notice.empty())
        return;
    if (shownIn) {
        shownIn->setText(qs(notice + "."));
        shownIn->setVisible(true);
    }
    DialogService::instance().warning(parent, QString::fromUtf8(kApplicationTitle), qs(notice + "."));
}

void ViewJournal::SetJournal(Journal* journal)
{
    Journal_ = journal;
    // The book is opened before anything is shown: if that throws, the filter lists and the grid
    // stay as they were. The notice is asked for after this, once opening has had its chance to
    // leave one.
    RegisterBook& book = Book();
    SayBookNotice(this, journal, lblNotice_);
    const QString chosen = cbRegister_->currentData().toString();
    cbRegister_->clear();
    cbRegister_->addItem(QStringLiteral("все"), QString());
    for (const BookRegister& r : book.registers())
        cbRegister_->addItem(qs(r.serial + (r.name.empty() ? "" : " «" + r.name + "»")), qs(r.serial));
    // Keeps the register chosen before the list was refilled. findData gives -1 for a serial
    // number the book does not have, and max turns that into 0, the entry for all registers.
    cbRegister_->setCurrentIndex(std::max(0, cbRegister_->findData(chosen)));
    aRefreshExecute(aRefresh_);
}

// A field left empty keeps the default of WriteFilter, which means no limit. Text that cannot be
// read throws instead of being ignored, so the operator does not take an unfiltered list for a
// filtered one. For example, " 12 " in the table field is trimmed and gives table 12, while "0",
// "256" and "abc" throw.
WriteFilter ViewJournal::CurrentFilter() const
{
    WriteFilter f;
    f.serial = cbRegister_->currentData().toString().toStdString();
    const std::string table = edTable_->text().trimmed().toStdString();
    if (!table.empty()) {
        int64_t n = 0;
        if (!tryStrToInt(table, n) || n < 1 || n > 255)
            throw EKelmo1Fdb("Номер таблицы «" + table + "»: ожидается число от 1 до 255");
        f.table = int(n);
    }
    // The second argument of bookTimeOf tells the end of the period from its start. Its errors are
    // thrown again as EKelmo1Fdb with the same text, so callers get one type for each bad field.
    try {
        if (const std::string since = edSince_->text().trimmed().toStdString(); !since.empty())
            f.since = bookTimeOf(since, false);
        if (const std::string until = edUntil_->text().trimmed().toStdString(); !until.empty())
            f.until = bookTimeOf(until, true);
    } catch (const EKelmoError& e) {
        throw EKelmo1Fdb(e.what());
    }
    f.source = cbSource_->currentData().toString().toStdString();
    f.text = edText_->text().trimmed().toStdString();
    if (const std::string op = edOperation_->text().trimmed().toStdString(); !op.empty()) {
        int64_t n = 0;
        // A leading plus is refused though the number would parse: "5" is taken, "+5" is not.
        // Reading op[0] is fine here because the branch is entered only for a non-empty text.
        if (!tryStrToInt(op, n) || n < 1 || op[0] == '+')
            throw EKelmo1Fdb("Номер операции «" + op + "»: ожидается число от 1");
        f.operation = n;
    }
    return f;
}

void ViewJournal::aRefreshExecute(QAction*)
{
    // Read before the book or the model is touched: a bad field throws here and the rows shown
    // stay, still matching the filter the model holds.
    const WriteFilter filter = CurrentFilter();
    RegisterBook& book = Book();
    book.endDeadOperations(); // a process that died since the tab was opened: «прервана» now
    mdWrites_->Show(&book, filter);
    tvWrites_->resizeColumnsToContents();
    // The rows of later pages may hold a longer state than the first: the column takes the
    // longest the book has.
    int stateWidth = tvWrites_->horizontalHeader()->sectionSizeHint(JournalModel::State);
    for (WriteState state : {WriteState::Pending, WriteState::Written, WriteState::Failed, WriteState::Uncertain,
                             WriteState::NotSent, WriteState::Planned})
        stateWidth = std::max(stateWidth, tvWrites_->fontMetrics().horizontalAdvance(qs(writeStateText(state))) + 16);
    // Only ever widens: the width fitted to the loaded rows is kept when it is already enough for
    // the header and the longest state text.
    if (tvWrites_->columnWidth(JournalModel::State) < stateWidth)
        tvWrites_->setColumnWidth(JournalModel::State, stateWidth);
    lblOperation_->setVisible(filter.operation > 0);
    if (filter.operation > 0) {
        const std::optional<BookOperation> op = book.operation(filter.operation);
        lblOperation_->setText(op ? qs(operationText(*op))
                                  : qs(strFormat("Операции %lld в журнале нет", (long long)filter.operation)));
    }
    UpdateActions();
}

void ViewJournal::aShowOperationExecute(QAction*)
{
    const QModelIndex current = tvWrites_->currentIndex();
    if (!current.isValid())
        return;
    // The number is copied into the field before the refresh replaces the model's rows. Clearing
    // the field and refreshing brings the other operations back.
    edOperation_->setText(QString::number(mdWrites_->Write(current.row()).operation));
    aRefreshExecute(aRefresh_);
}

void ViewJournal::aVerifyExecute(QAction*)
{
    RegisterBook* book = &Book();
    // Both records are shared pointers because two sides hold them: the job's function writes
    // them, and the tab reads them through the completion callback and Verifying_. Neither depends
    // on the other's lifetime.
    auto result = std::make_shared<BookVerification>();
    auto progress = std::make_shared<VerifyProgress>();
    auto job = std::make_unique<FunctionJob>([book, result, progress](Job& job) {
        *result = book->verify(std::nullopt, [&](int64_t done, int64_t total) {
            // The progress callback is also where the job notices a request to abort, so the check
            // can end in the middle of a long book.
            job.CheckAbort();
            progress->Done = done;
            progress->Total = total;
        });
    });
    job->Operation = "Проверка журнала изменений";
    Verifying_ = progress;
    lblVerify_->setText(QStringLiteral("Проверка журнала…"));
    lblVerify_->setVisible(true);
    tmVerify_->start();
    // The timer is stopped and the progress dropped first, whatever the outcome, so no later tick
    // can write progress over the result. After a job error the result is not read, since verify
    // may not have filled it; the label is hidden instead.
    Jobs_.Start(std::move(job), [this, result](Job& job) {
        tmVerify_->stop();
        Verifying_.reset();
        UpdateActions();
        if (reportJobError(this, job, std::string())) {
            lblVerify_->setVisible(false);
            return;
        }
        std::string text;
        for (const std::string& line : result->lines())
            text += (text.empty() ? "" : "\n") + line;
        lblVerify_->setText(qs(text));
        if (result->whole())
            DialogService::instance().information(this, QStringLiteral("Проверка журнала"), qs(text));
        else
            DialogService::instance().warning(this, QStringLiteral("Проверка журнала"), qs(text));
    });
    // Disables the check action while the job runs, so a second check cannot be started over the
    // first.
    UpdateActions();
}

void ViewJournal::aExportCsvExecute(QAction*)
{
    RegisterBook& book = Book();
    // The model's filter, not CurrentFilter: text typed since the last refresh has not been
    // applied to the grid and so does not change what is saved.
    const WriteFilter filter = mdWrites_->Filter();
    dgSave.Prepare("Файлы CSV (*.csv)|*.CSV", ".CSV", "journal", proposedFileName("journal", 0, "csv"));
    const QString fileName = DialogService::instance().getSaveFileName(this, dgSave);
    if (fileName.isEmpty())
        return;
    // Streamed a page at a time: a book of a million rows is saved without holding them.
    const int64_t rows = writeJournalCsv(book, filter, fileName.toStdString());
    announce(this, qs(strFormat("Записей журнала сохранено: %lld", (long long)rows)));
}

void ViewJournal::aSavePdfExecute(QAction*)
{
    // The rows shown, as the journal's page shows them.
    PdfReport report;
    report.Title = QStringLiteral("Журнал изменений");
    // The report is given the model itself, where the CSV export queries the book again by the
    // filter.
    report.AddModel(*mdWrites_);
    savePdfReport(this, report, QStringLiteral("journal.pdf"));
}

void ViewJournal::aRevertExecute(QAction*)
{
    std::vector<BookWrite> chosen;
    QModelIndexList rows = tvWrites_->selectionModel()->selectedRows();
    // selectedRows() promises no order by row, so the rows are sorted: OnRevert gets the writes in
    // the grid's order, newest first, however the operator picked them.
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    for (const QModelIndex& index : rows)
        chosen.push_back(mdWrites_->Write(index.row()));
    if (chosen.empty() || !OnRevert)
        return;
    OnRevert(chosen);
}

void ViewJournal::aClosesViewExecute(QAction*)
{
    closeViewTab(this);
}

void ViewJournal::UpdateActions()
{
    const bool any = mdWrites_->rowCount() > 0;
    aExportCsv_->setEnabled(any);
    aSavePdf_->setEnabled(any);
    // OnRevert is a public field without a setter, so a change to it shows on this button only at
    // the next call of UpdateActions.
    aRevert_->setEnabled(any && tvWrites_->selectionModel()->hasSelection() && OnRevert != nullptr);
    aShowOperation_->setEnabled(any && tvWrites_->currentIndex().isValid());
    aVerify_->setEnabled(!Jobs_.Running());
    // The first number is the model's total for the filter, the second the rows loaded so far.
    // With 2500 matching writes and 200 loaded it reads "Записей: 2500, показано: 200".
    lblCount_->setText(
        qs(strFormat("Записей: %lld, показано: %d", (long long)mdWrites_->Total(), mdWrites_->rowCount())));
}

} // namespace kelmo
