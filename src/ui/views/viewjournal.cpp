/*
 * Shows the change journal in a table, narrows it by the filter fields, saves the filtered rows to
 * CSV and hands chosen rows to a callback. SetJournal has to come first, because Book throws while
 * no journal is set. A refresh turns the filter widgets into a WriteFilter and gives it to the
 * model, which from then on supplies both the rows and the filter used for export. Selection
 * changes and inserted rows lead to UpdateActions, which sets the buttons and the counter.
 * OnRevert is a plain field, so assigning it changes no button until UpdateActions next runs.
 */
#include "views/viewjournal.h"

#include "base/ekelmo1fdb.h"
#include "base/guiutil.h"
#include "base/imagelist.h"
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
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>

namespace kelmo {

ViewJournal::ViewJournal(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("journalView"));
    const ImageList& images = ImageList::viewImages();
    // Handlers receive the action itself as their sender and run through runGuarded, because Book
    // and CurrentFilter report failure by throwing and a Qt slot must not let an exception out
    // into the event loop.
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
    aRevert_ = action("aRevert", QStringLiteral("Вернуть прежние значения"), &ViewJournal::aRevertExecute);
    aRevert_->setToolTip(QStringLiteral("Записать в ККТ значения, которые были до выбранных записей"));
    const ViewCloser closer = makeViewCloser(this, [this](QAction* sender) { aClosesViewExecute(sender); });
    aClosesView_ = closer.Action;
    tbMain_ = closer.Bar;
    tbMain_->insertAction(aClosesView_, aRefresh_);
    tbMain_->insertAction(aClosesView_, aExportCsv_);
    tbMain_->insertAction(aClosesView_, aRevert_);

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
    cbSource_ = new QComboBox(this);
    cbSource_->setObjectName(QStringLiteral("cbSource"));
    cbSource_->addItem(QStringLiteral("все"), QString());
    for (const std::string& code : bookSources())
        cbSource_->addItem(qs(bookSourceText(code)), qs(code));
    edText_ = new QLineEdit(this);
    edText_->setObjectName(QStringLiteral("edText"));
    edText_->setPlaceholderText(QStringLiteral("поле, таблица или значение"));
    // Enter triggers the action instead of calling the handler, so a mistyped date or table number
    // takes the same runGuarded path as the button.
    for (QLineEdit* ed : {edTable_, edSince_, edUntil_, edText_})
        connect(ed, &QLineEdit::returnPressed, aRefresh_, &QAction::trigger);

    auto* filters = new QHBoxLayout;
    auto label = [this, filters](const QString& text, QWidget* field) {
        auto* l = new QLabel(text, this);
        l->setBuddy(field);
        filters->addWidget(l);
        filters->addWidget(field);
    };
    label(QStringLiteral("ККТ:"), cbRegister_);
    label(QStringLiteral("Таблица:"), edTable_);
    label(QStringLiteral("С:"), edSince_);
    label(QStringLiteral("По:"), edUntil_);
    label(QStringLiteral("Источник:"), cbSource_);
    label(QStringLiteral("Текст:"), edText_);

    mdWrites_ = new JournalModel(this);
    tvWrites_ = new QTableView(this);
    tvWrites_->setObjectName(QStringLiteral("tvWrites"));
    tvWrites_->setModel(mdWrites_);
    tvWrites_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tvWrites_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tvWrites_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tvWrites_->verticalHeader()->setVisible(false);
    tvWrites_->horizontalHeader()->setStretchLastSection(true);
    // The selection model exists only after setModel; another setModel call would replace it and
    // leave this connection on the old one.
    connect(tvWrites_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { UpdateActions(); });
    connect(mdWrites_, &QAbstractItemModel::rowsInserted, this, [this] { UpdateActions(); });

    lblCount_ = new QLabel(this);
    lblCount_->setObjectName(QStringLiteral("lblCount"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tbMain_);
    layout->addLayout(filters);
    layout->addWidget(tvWrites_, 1);
    layout->addWidget(lblCount_);

    dgSave.Prepare("Файлы CSV (*.csv)|*.CSV", ".CSV");
    UpdateActions();
}

// Asks the Journal for its book on each call and turns a null result into an exception, so callers
// use the reference without a check. The message carries the reason left in whyNot, or «не выбран»
// when no Journal is set.
RegisterBook& ViewJournal::Book()
{
    std::string whyNot;
    RegisterBook* book = Journal_ ? Journal_->book(whyNot) : nullptr;
    if (!book)
        throw EKelmo1Fdb("Журнал изменений недоступен: " + (Journal_ ? whyNot : std::string("не выбран")));
    return *book;
}

// Refills the register list and then refreshes. The pointer is stored before Book is called, so if
// the book cannot be opened now, a later refresh tries the same journal again.
void ViewJournal::SetJournal(Journal* journal)
{
    Journal_ = journal;
    RegisterBook& book = Book();
    const QString chosen = cbRegister_->currentData().toString();
    cbRegister_->clear();
    cbRegister_->addItem(QStringLiteral("все"), QString());
    for (const BookRegister& r : book.registers())
        cbRegister_->addItem(qs(r.serial + (r.name.empty() ? "" : " «" + r.name + "»")), qs(r.serial));
    // The earlier choice was read before clear() dropped it. If that serial is not in the new
    // list, findData gives -1 and max turns it into 0, the «все» entry; a serial found at index 3
    // stays chosen.
    cbRegister_->setCurrentIndex(std::max(0, cbRegister_->findData(chosen)));
    aRefreshExecute(aRefresh_);
}

WriteFilter ViewJournal::CurrentFilter() const
{
    WriteFilter f;
    f.serial = cbRegister_->currentData().toString().toStdString();
    const std::string table = edTable_->text().trimmed().toStdString();
    if (!table.empty()) {
        int64_t n = 0;
        // The range is checked on the 64-bit value, so the cast to int below cannot lose anything:
        // «12» gives 12, while «0» and «256» raise the error. A blank field skips this and leaves
        // f.table at its default.
        if (!tryStrToInt(table, n) || n < 1 || n > 255)
            throw EKelmo1Fdb("Номер таблицы «" + table + "»: ожидается число от 1 до 255");
        f.table = int(n);
    }
    // Date errors arrive as EKelmoError and leave as EKelmo1Fdb with the same text, the type
    // callers are promised. A blank bound is not parsed and stays at its default.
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
    return f;
}

void ViewJournal::aRefreshExecute(QAction*)
{
    // Read before the model is touched: a bad filter throws here and the table keeps the rows it
    // had.
    const WriteFilter filter = CurrentFilter();
    mdWrites_->Show(&Book(), filter);
    tvWrites_->resizeColumnsToContents();
    UpdateActions();
}

void ViewJournal::aExportCsvExecute(QAction*)
{
    // Fetched before the dialog opens, so an unavailable journal is reported before the operator
    // is asked for a file name.
    RegisterBook& book = Book();
    // This is the filter behind the rows on screen, not the widgets' present contents: text typed
    // since the last refresh does not affect the file.
    const WriteFilter filter = mdWrites_->Filter();
    dgSave.FileName = QStringLiteral("журнал_изменений.csv");
    const QString fileName = DialogService::instance().getSaveFileName(this, dgSave);
    if (fileName.isEmpty())
        return;
    std::vector<BookWrite> rows;
    // Each page continues below the last id of the one before, which relies on writes() returning
    // rows newest first; 0 starts from the top. With 12000 matching rows the pages hold 5000, 5000
    // and 2000, and a fourth, empty one ends the loop.
    for (int64_t below = 0;;) {
        std::vector<BookWrite> page = book.writes(filter, below, 5000);
        if (page.empty())
            break;
        below = page.back().id;
        rows.insert(rows.end(), page.begin(), page.end());
    }
    // Writing starts once every page is in memory, so a query that throws halfway leaves an
    // existing file untouched.
    TDBIO4CSV::saveLinesToFile(journalCsvLines(rows), fileName.toStdString());
    announce(this, qs(strFormat("Записей журнала сохранено: %d", int(rows.size()))));
}

void ViewJournal::aRevertExecute(QAction*)
{
    std::vector<BookWrite> chosen;
    QModelIndexList rows = tvWrites_->selectionModel()->selectedRows();
    // Qt does not promise selectedRows() in table order, for example after Ctrl-clicks, so the
    // rows are sorted to reach OnRevert as they stand on screen.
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
    aRevert_->setEnabled(any && tvWrites_->selectionModel()->hasSelection() && OnRevert != nullptr);
    lblCount_->setText(
        qs(strFormat("Записей: %lld, показано: %d", (long long)mdWrites_->Total(), mdWrites_->rowCount())));
}

} // namespace kelmo
