/*
 * Shows the registers known to the book in one grid, with the backups and the editable inventory
 * entry of the chosen one below. A job reads the list into Registers_ and ShowRegisters then draws
 * it; changing a filter redraws from Registers_ without another read of the list. Shown_ maps grid
 * rows to indexes in Registers_, and Chosen_ remembers the choice by serial number, so it survives
 * a redraw that moves rows. Adding_ marks that a new register is being typed, which keeps the
 * periodic refresh from overwriting the entry. Saving and removing write to the book and then ask
 * for a new read.
 */
#include "views/viewregisters.h"

#include "base/ekelmo1fdb.h"
#include "base/guiutil.h"
#include "base/programjournal.h"
#include "bookprocess.h"
#include "dialogs/dialogservice.h"
#include "inventory.h"
#include "strutil.h"
#include "views/viewjournal.h"
#include "views/viewtabs.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QSpinBox>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace kelmo {
namespace {

// The background of a row that needs attention, and its word's.
const QColor kAttentionColour(255, 221, 214);

// Both grids are read-only and select one whole row, so the current row alone tells what is
// chosen. The column names are UTF-8 literals, hence fromUtf8.
QTableWidget* newGrid(QWidget* parent, const char* name, const std::vector<const char*>& columns)
{
    auto* grid = new QTableWidget(parent);
    grid->setObjectName(QLatin1String(name));
    grid->setColumnCount(int(columns.size()));
    QStringList labels;
    for (const char* c : columns)
        labels << QString::fromUtf8(c);
    grid->setHorizontalHeaderLabels(labels);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->verticalHeader()->setVisible(false);
    grid->horizontalHeader()->setStretchLastSection(true);
    return grid;
}

// The row must exist already, so callers set the row count first. The grid owns the new items and
// deletes those they replace. Cells beyond the given values get no item, which matters to code
// that calls item() on them.
void setRow(QTableWidget* grid, int row, const std::vector<std::string>& values)
{
    for (size_t c = 0; c < values.size(); ++c)
        grid->setItem(row, int(c), new QTableWidgetItem(qs(values[c])));
}

// A time that was never recorded is shown as a dash, not passed to bookLocalTime.
std::string shownTime(const std::string& utc)
{
    return utc.empty() ? std::string("—") : bookLocalTime(utc);
}

// "3 дн.", "сегодня", "нет".
std::string ageText(const std::string& utc, std::time_t now)
{
    // A negative number of days stands for no usable time, so a register without a backup reads
    // "нет" and not an age.
    const int days = daysSince(utc, now);
    if (days < 0)
        return "нет";
    return days == 0 ? std::string("сегодня") : strFormat("%d дн.", days);
}

std::string checkText(const BookRegister& r)
{
    if (r.lastCheckAt.empty())
        return "—";
    return bookLocalTime(r.lastCheckAt) + ": " + bookOutcomeText(r.lastCheckOutcome);
}

std::string jobText(const BookRegister& r)
{
    // Whether there was a job is decided by its name, while checkText above decides by the time of
    // the check.
    if (r.lastJob.empty())
        return "—";
    return r.lastJob + ", " + bookLocalTime(r.lastJobAt) + ": " + bookOutcomeText(r.lastJobOutcome);
}

// Every group of the registers, each once (letters in any case), in the order of their names.
std::vector<std::string> allGroups(const std::vector<BookRegister>& regs)
{
    // The spelling met first is kept. With "Север" in one register and "север" in the next, the
    // list gets only "Север". The sort compares folded text too, so case does not split the order.
    std::vector<std::string> out;
    for (const BookRegister& r : regs)
        for (const std::string& g : r.inventory.groups)
            if (std::none_of(out.begin(), out.end(),
                             [&](const std::string& o) { return bookFoldText(o) == bookFoldText(g); }))
                out.push_back(g);
    std::sort(out.begin(), out.end(),
              [](const std::string& a, const std::string& b) { return bookFoldText(a) < bookFoldText(b); });
    return out;
}

} // namespace

ViewRegisters::ViewRegisters(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("registersView"));
    // Wires the action to its handler through runGuarded, as the handlers throw EKelmo1Fdb for
    // input they refuse and an exception must not leave a Qt slot.
    const auto action = [this](const char* name, const char* caption, const char* tip,
                               void (ViewRegisters::*handler)(QAction*)) {
        auto* a = new QAction(QString::fromUtf8(caption), this);
        a->setObjectName(QLatin1String(name));
        a->setToolTip(QString::fromUtf8(tip));
        connect(a, &QAction::triggered, this, [this, a, handler] { runGuarded(this, [&] { (this->*handler)(a); }); });
        return a;
    };
    aRefresh_ =
        action("aRefresh", "Обновить", "Прочитать список ККТ из журнала заново", &ViewRegisters::aRefreshExecute);
    aConnect_ = action("aConnect", "Подключить", "Подключиться к выбранной ККТ через её порт (Enter, двойной щелчок)",
                       &ViewRegisters::aConnectExecute);
    aOpenBackup_ = action("aOpenBackup", "Открыть копию", "Открыть выбранную резервную копию во вкладке восстановления",
                          &ViewRegisters::aOpenBackupExecute);
    aSaveInventory_ =
        action("aSaveInventory", "Записать в учёт", "Записать название, место, группы и порт ККТ в журнал",
               &ViewRegisters::aSaveInventoryExecute);
    aNewRegister_ =
        action("aNewRegister", "Новая ККТ", "Добавить в учёт ККТ, которой ещё не было, по её номеру и порту",
               &ViewRegisters::aNewRegisterExecute);
    aRemoveRegister_ = action("aRemoveRegister", "Убрать из учёта", "Убрать выбранную ККТ из учёта",
                              &ViewRegisters::aRemoveRegisterExecute);
    const ViewCloser closer = makeViewCloser(this, [this](QAction* sender) { aClosesViewExecute(sender); });
    aClosesView_ = closer.Action;
    tbMain_ = closer.Bar;
    for (QAction* a : {aRefresh_, aConnect_, aOpenBackup_})
        tbMain_->insertAction(aClosesView_, a);

    // The filters and the age of a backup that needs attention, on the tool bar.
    auto* filters = new QWidget(tbMain_);
    auto* filtersLayout = new QHBoxLayout(filters);
    filtersLayout->setContentsMargins(8, 0, 8, 0);
    filtersLayout->addWidget(new QLabel(QStringLiteral("Группа:"), filters));
    cbGroup_ = new QComboBox(filters);
    cbGroup_->setObjectName(QStringLiteral("cbGroup"));
    cbGroup_->setMinimumContentsLength(16);
    // Item 0 means no group filter. The code tests the index and not the text, so a real group
    // with this same name would still work as a group.
    cbGroup_->addItem(QStringLiteral("Все группы"));
    filtersLayout->addWidget(cbGroup_);
    cbAttention_ = new QCheckBox(QStringLiteral("Требует внимания"), filters);
    cbAttention_->setObjectName(QStringLiteral("cbAttention"));
    filtersLayout->addWidget(cbAttention_);
    filtersLayout->addWidget(new QLabel(QStringLiteral("Копия старше, дн.:"), filters));
    seBackupDays_ = new QSpinBox(filters);
    seBackupDays_->setObjectName(QStringLiteral("seBackupDays"));
    seBackupDays_->setRange(0, 3650);
    seBackupDays_->setValue(7);
    seBackupDays_->setToolTip(QStringLiteral("ККТ, резервной копии которой больше стольких дней, требует внимания "
                                             "(0: возраст копий не проверяется)"));
    filtersLayout->addWidget(seBackupDays_);
    tbMain_->insertWidget(aClosesView_, filters);
    connect(cbGroup_, &QComboBox::currentIndexChanged, this, [this] { runGuarded(this, [this] { ShowRegisters(); }); });
    connect(cbAttention_, &QCheckBox::toggled, this, [this] { runGuarded(this, [this] { ShowRegisters(); }); });
    // Fires for a value set by code as well as by hand. The rows are redrawn first, since the
    // limit decides which of them need attention, and then the owner is told the new number.
    connect(seBackupDays_, &QSpinBox::valueChanged, this, [this](int days) {
        runGuarded(this, [&] {
            ShowRegisters();
            if (OnBackupDaysChanged)
                OnBackupDaysChanged(days);
        });
    });

    gdRegisters_ = newGrid(this, "gdRegisters",
                           {"Серийный номер", "Название", "Внимание", "Место", "Группы", "Порт", "Последний раз",
                            "Последняя копия", "Возраст копии", "Проверка", "Задание"});
    gdBackups_ = newGrid(this, "gdBackups", {"Время", "Файл", "Таблиц", "Записей", "Размер, байт", "SHA-256"});
    // Runs when the operator picks another row. It ends the adding of a new register and fills the
    // entry from the row, dropping what was typed. Code that changes the selection for its own
    // ends therefore blocks this grid's signals.
    connect(gdRegisters_, &QTableWidget::itemSelectionChanged, this, [this] {
        runGuarded(this, [this] {
            Chosen_ = ChosenSerial();
            Adding_ = false;
            ShowChosen();
        });
    });
    connect(gdRegisters_, &QTableWidget::cellDoubleClicked, this, [this] { aConnect_->trigger(); });
    // Qt has separate codes for the main Enter key and the one on the keypad. The widget context
    // limits both to the grid itself, so Enter in an entry field does not connect to a register.
    for (int key : {int(Qt::Key_Return), int(Qt::Key_Enter)})
        connect(new QShortcut(QKeySequence(key), gdRegisters_, nullptr, nullptr, Qt::WidgetShortcut),
                &QShortcut::activated, this, [this] { aConnect_->trigger(); });
    connect(gdBackups_, &QTableWidget::itemSelectionChanged, this, [this] { UpdateActions(); });
    connect(gdBackups_, &QTableWidget::cellDoubleClicked, this, [this] { aOpenBackup_->trigger(); });

    // The chosen register's entry in the inventory.
    auto* entry = new QWidget(this);
    auto* form = new QFormLayout(entry);
    // Adds a labelled field as the next row of the form, so the order of the calls is the order on
    // the screen.
    const auto line = [&](const char* name, const char* label) {
        auto* edit = new QLineEdit(entry);
        edit->setObjectName(QLatin1String(name));
        form->addRow(QString::fromUtf8(label), edit);
        return edit;
    };
    edSerial_ = line("edSerial", "Серийный номер:");
    // The serial number identifies the entry, so it can be typed only while a new register is
    // added.
    edSerial_->setReadOnly(true);
    edName_ = line("edName", "Название:");
    // The field stops the typing at the limit; aSaveInventoryExecute still has the whole entry
    // checked by inventoryProblem.
    edName_->setMaxLength(int(kInventoryNameMax));
    edPlace_ = line("edPlace", "Место:");
    edPlace_->setMaxLength(int(kInventoryPlaceMax));
    mmGroups_ = new QPlainTextEdit(entry);
    mmGroups_->setObjectName(QStringLiteral("mmGroups"));
    mmGroups_->setPlaceholderText(QStringLiteral("по группе в строке"));
    // Room for four lines, one group in each, and a little for the frame; more groups scroll.
    mmGroups_->setFixedHeight(mmGroups_->fontMetrics().lineSpacing() * 4 + 10);
    form->addRow(QStringLiteral("Группы:"), mmGroups_);
    edPort_ = line("edPort", "Порт:");
    edPort_->setPlaceholderText(QStringLiteral("пусто: порт, на котором ККТ видна последний раз"));
    auto* entryBar = new QToolBar(entry);
    for (QAction* a : {aSaveInventory_, aNewRegister_, aRemoveRegister_})
        entryBar->addAction(a);
    form->addRow(entryBar);

    auto* lower = new QWidget(this);
    auto* lowerLayout = new QHBoxLayout(lower);
    lowerLayout->setContentsMargins(0, 0, 0, 0);
    auto* entryBox = new QWidget(lower);
    auto* entryLayout = new QVBoxLayout(entryBox);
    entryLayout->setContentsMargins(0, 0, 0, 0);
    entryLayout->addWidget(new QLabel(QStringLiteral("Учёт выбранной ККТ:"), entryBox));
    entryLayout->addWidget(entry, 1);
    auto* backupsBox = new QWidget(lower);
    auto* backupsLayout = new QVBoxLayout(backupsBox);
    backupsLayout->setContentsMargins(0, 0, 0, 0);
    backupsLayout->addWidget(new QLabel(QStringLiteral("Резервные копии выбранной ККТ:"), backupsBox));
    backupsLayout->addWidget(gdBackups_, 1);
    lowerLayout->addWidget(entryBox, 2);
    lowerLayout->addWidget(backupsBox, 3);

    auto* split = new QSplitter(Qt::Vertical, this);
    split->addWidget(gdRegisters_);
    split->addWidget(lower);
    // Extra height is shared three parts to the registers and two to the panel below.
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    lblStatus_ = new QLabel(this);
    lblStatus_->setObjectName(QStringLiteral("lblStatus"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tbMain_);
    layout->addWidget(split, 1);
    layout->addWidget(lblStatus_);

    // Every shop's runs as they land: read again while the tab is shown.
    tmRefresh_ = new QTimer(this);
    tmRefresh_->setObjectName(QStringLiteral("tmRefresh"));
    tmRefresh_->setInterval(kRefreshMs);
    // A tick does nothing while the tab is hidden, has no journal or is still reading. The null
    // sender tells aRefreshExecute that nobody pressed a button, so a failure stays out of a
    // message box.
    connect(tmRefresh_, &QTimer::timeout, this, [this] {
        if (isVisible() && Journal_ && !Jobs_.Running())
            runGuarded(this, [this] { aRefreshExecute(nullptr); });
    });
    // Comes last, as it reads both grids and sets the actions made above.
    UpdateActions();
}

RegisterBook& ViewRegisters::Book()
{
    return openedBook(Journal_);
}

// Book() is called for its effect of opening the book. If it throws, no notice is shown, nothing
// is read and the timer is not started. The first read passes aRefresh_ as the sender and so
// counts as asked for by the operator: its failure is reported in a box.
void ViewRegisters::SetJournal(Journal* journal)
{
    Journal_ = journal;
    (void)Book();
    ViewJournal::SayBookNotice(this, journal);
    aRefreshExecute(aRefresh_);
    tmRefresh_->start();
}

void ViewRegisters::SetBackupDays(int days)
{
    // Goes through the spin box, so a value that differs redraws the grid and calls
    // OnBackupDaysChanged, just as typing it would. setValue brings a number outside 0 to 3650 to
    // the nearest end.
    seBackupDays_->setValue(days);
}

int ViewRegisters::BackupDays() const
{
    return seBackupDays_->value();
}

// The book read on the tab's job; a refresh of the timer (Sender none) that fails is said in the
// status line, not in a box every few seconds.
void ViewRegisters::aRefreshExecute(QAction* Sender)
{
    // One read at a time; a call made during a read is dropped, and the timer asks again later.
    if (Jobs_.Running())
        return;
    RegisterBook* book = &Book();
    // Shared by the job, which fills it, and the completion callback, which moves it into
    // Registers_. The tab's own list is not touched while the job runs, so the grid can go on
    // using it.
    auto read = std::make_shared<std::vector<BookRegister>>();
    auto job = std::make_unique<FunctionJob>([book, read](Job&) { *read = book->registers(); });
    job->Operation = "Чтение списка ККТ";
    const bool manual = Sender != nullptr;
    Jobs_.Start(std::move(job), [this, read, manual](Job& job) {
        if (job.Error) {
            if (manual) {
                reportJobError(this, job, std::string());
            } else {
                try {
                    // An exception_ptr gives its message only by being thrown again and caught.
                    // The rows read earlier stay on the screen under this status text.
                    std::rethrow_exception(job.Error);
                } catch (const std::exception& e) {
                    lblStatus_->setText(qs("Журнал изменений недоступен: " + errorText(e)));
                }
            }
            UpdateActions();
            return;
        }
        Registers_ = std::move(*read);
        // The ages and the attention marks are counted from this moment. A redraw caused by a
        // filter uses the same time, so it agrees with the list as it was read.
        ReadAt_ = std::time(nullptr);
        // The groups, the one chosen kept.
        const QString chosenGroup = cbGroup_->currentIndex() > 0 ? cbGroup_->currentText() : QString();
        {
            // Clearing and filling the list changes its index, and the index is wired to
            // ShowRegisters. Without the blocker the grid would be redrawn in the middle, with the
            // group filter lost for the moment; one call below does it once.
            const QSignalBlocker quiet(cbGroup_);
            cbGroup_->clear();
            cbGroup_->addItem(QStringLiteral("Все группы"));
            for (const std::string& g : allGroups(Registers_))
                cbGroup_->addItem(qs(g));
            // A group that no register has any more gives -1 from findText, which max turns into
            // item 0, all groups.
            cbGroup_->setCurrentIndex(std::max(0, cbGroup_->findText(chosenGroup)));
        }
        ShowRegisters();
    });
    UpdateActions();
}

// Redraws the grid from Registers_ under the current filters, then brings the choice and the lower
// panel in line with it. It works in two passes: the first picks the rows and their reasons, the
// second fills the cells, so the row count is known before a cell is set.
void ViewRegisters::ShowRegisters()
{
    const std::string group = cbGroup_->currentIndex() > 0 ? cbGroup_->currentText().toStdString() : std::string();
    const bool attentionOnly = cbAttention_->isChecked();
    const int days = seBackupDays_->value();
    Shown_.clear();
    std::vector<std::vector<std::string>> reasons;
    int needing = 0;
    for (size_t i = 0; i < Registers_.size(); ++i) {
        const BookRegister& r = Registers_[i];
        std::vector<std::string> why = attentionReasons(r, days, ReadAt_);
        // Counted before the filters, so the status line speaks of the whole list. With 10
        // registers, 3 of them needing attention, and filters that leave 1, it says 10, shown 1,
        // needing attention 3.
        needing += why.empty() ? 0 : 1;
        if (!group.empty() && !inAnyGroup(r.inventory, {group}))
            continue;
        if (attentionOnly && why.empty())
            continue;
        // Shown_ and reasons grow together: reasons[row] belongs to Registers_[Shown_[row]].
        Shown_.push_back(i);
        reasons.push_back(std::move(why));
    }
    {
        // Refilling and selectRow would otherwise run the selection handler, which clears Adding_
        // and refills the entry. A refresh by the timer would then wipe what the operator is
        // typing.
        const QSignalBlocker quiet(gdRegisters_);
        gdRegisters_->clearContents();
        gdRegisters_->setRowCount(int(Shown_.size()));
        int chosenRow = -1;
        for (size_t row = 0; row < Shown_.size(); ++row) {
            const BookRegister& r = Registers_[Shown_[row]];
            std::string attention;
            for (const std::string& w : reasons[row])
                attention += (attention.empty() ? "" : ", ") + w;
            // The values follow the column names given to newGrid in the constructor. Their number
            // must also match ColumnCount, because the loop below calls item() on each of those
            // columns and gets null for a cell that was not set.
            setRow(gdRegisters_, int(row),
                   {r.serial, r.inventory.name, attention, r.inventory.place, groupsShown(r.inventory.groups), r.port(),
                    shownTime(r.lastSeen), shownTime(r.lastBackupAt), ageText(r.lastBackupAt, ReadAt_), checkText(r),
                    jobText(r)});
            if (!attention.empty())
                for (int c = 0; c < ColumnCount; ++c)
                    gdRegisters_->item(int(row), c)->setBackground(kAttentionColour);
            if (r.serial == Chosen_)
                chosenRow = int(row);
        }
        gdRegisters_->resizeColumnsToContents();
        // When the chosen register is gone or filtered out, the first row takes its place; an
        // empty grid leaves nothing chosen.
        if (chosenRow < 0 && !Shown_.empty())
            chosenRow = 0;
        if (chosenRow >= 0)
            gdRegisters_->selectRow(chosenRow);
    }
    // The signals were blocked, so Chosen_ is brought up to date by hand. The old value tells
    // whether the choice really moved: if so the entry is filled anew, if not only the backups are
    // read again.
    const std::string before = Chosen_;
    Chosen_ = ChosenSerial();
    lblStatus_->setText(
        qs(strFormat("ККТ: %d, показано: %d, требуют внимания: %d; прочитано %s", int(Registers_.size()),
                     int(Shown_.size()), needing, bookLocalTime(bookNow()).c_str())));
    // The entry being edited stays as typed while the same register stays chosen.
    if (!Adding_ && Chosen_ != before)
        ShowChosen();
    else if (!Adding_)
        ShowBackups();
}

std::string ViewRegisters::ChosenSerial() const
{
    // Goes from the grid row through Shown_ to the register: with Shown_ holding 0, 4, 7, row 2 is
    // Registers_[7]. No current row, or one outside Shown_, gives an empty string, which the
    // callers take as nothing chosen.
    const int row = gdRegisters_->currentRow();
    if (row < 0 || row >= int(Shown_.size()))
        return std::string();
    return Registers_[Shown_[size_t(row)]].serial;
}

void ViewRegisters::ShowChosen()
{
    const std::string serial = ChosenSerial();
    const BookRegister* r = nullptr;
    // The pointer leads into Registers_, which the next read replaces, so it is used only within
    // this call. With nothing chosen it stays null and the fields below are emptied.
    for (const BookRegister& reg : Registers_)
        if (reg.serial == serial && !serial.empty())
            r = &reg;
    edSerial_->setReadOnly(true);
    edSerial_->setText(r ? qs(r->serial) : QString());
    edName_->setText(r ? qs(r->inventory.name) : QString());
    edPlace_->setText(r ? qs(r->inventory.place) : QString());
    QString groups;
    if (r)
        for (const std::string& g : r->inventory.groups)
            groups += (groups.isEmpty() ? QString() : QStringLiteral("\n")) + qs(g);
    mmGroups_->setPlainText(groups);
    // The stored inventory port, while the grid shows port(). An entry without a port of its own
    // stays empty here and is saved empty.
    edPort_->setText(r ? qs(r->inventory.port) : QString());
    ShowBackups();
}

// Unlike the list of registers, the backups are read straight from the book on the GUI thread.
// Rows of gdBackups_ are indexes in Backups_, so the two are refilled together.
void ViewRegisters::ShowBackups()
{
    const std::string serial = ChosenSerial();
    Backups_.clear();
    if (!serial.empty() && Journal_)
        Backups_ = Book().backups(serial);
    gdBackups_->clearContents();
    gdBackups_->setRowCount(int(Backups_.size()));
    for (size_t i = 0; i < Backups_.size(); ++i) {
        const BookBackup& b = Backups_[i];
        setRow(gdBackups_, int(i),
               {bookLocalTime(b.at), nativePath(b.file).toStdString(), std::to_string(b.tables),
                std::to_string(b.records), std::to_string(b.size), b.sha256});
    }
    gdBackups_->resizeColumnsToContents();
    if (!Backups_.empty())
        gdBackups_->selectRow(0);
    // Called outright as well, because an empty list selects no row and so may send no signal that
    // would turn off the opening of a backup.
    UpdateActions();
}

void ViewRegisters::aConnectExecute(QAction*)
{
    const int row = gdRegisters_->currentRow();
    if (row < 0 || row >= int(Shown_.size()) || !OnConnect)
        return;
    const BookRegister& r = Registers_[Shown_[size_t(row)]];
    // Checked here and not by disabling the button, so the operator is told how to give the
    // register a port.
    if (r.port().empty())
        throw EKelmo1Fdb("У ККТ " + r.serial + " нет порта: укажите его в учёте и нажмите «Записать в учёт»");
    OnConnect(r.port());
}

void ViewRegisters::aOpenBackupExecute(QAction*)
{
    const int row = gdBackups_->currentRow();
    if (row < 0 || row >= int(Backups_.size()) || !OnOpenBackup)
        return;
    OnOpenBackup(Backups_[size_t(row)].file);
}

void ViewRegisters::aNewRegisterExecute(QAction*)
{
    Adding_ = true;
    {
        // clearSelection would run the selection handler, which sets Adding_ back to false and
        // fills the fields from the grid. The blocker lets the adding mode survive its own start.
        const QSignalBlocker quiet(gdRegisters_);
        gdRegisters_->clearSelection();
    }
    edSerial_->setReadOnly(false);
    for (QLineEdit* e : {edSerial_, edName_, edPlace_, edPort_})
        e->clear();
    mmGroups_->clear();
    // Emptied together with the rows of the grid, which index it; the backups of the register
    // chosen before do not belong to the new one.
    Backups_.clear();
    gdBackups_->setRowCount(0);
    edSerial_->setFocus();
    UpdateActions();
}

void ViewRegisters::aSaveInventoryExecute(QAction*)
{
    BookInventoryEntry e;
    e.serial = inventoryTrimmed(edSerial_->text().toStdString());
    int64_t serial = 0;
    // The serial number has to fit 32 unsigned bits. Signs are refused even where the value would
    // pass, such as "+5" or "-0". The test for an empty text stands before the reading of its
    // first character and must stay there.
    if (!tryStrToInt(e.serial, serial) || serial < 0 || serial > 0xFFFFFFFFLL || e.serial.empty() ||
        e.serial[0] == '+' || e.serial[0] == '-')
        throw EKelmo1Fdb("Серийный номер ККТ «" + e.serial + "»: ожидается десятичное число от 0 до 4294967295");
    // Written back in plain form, so "00123" becomes "123". The serial number is compared as text
    // below and in ShowRegisters, and another spelling would pass for another register.
    e.serial = std::to_string(serial);
    e.name = inventoryTrimmed(edName_->text().toStdString());
    e.place = inventoryTrimmed(edPlace_->text().toStdString());
    e.port = inventoryTrimmed(edPort_->text().toStdString());
    // One group a line; blank lines are skipped, and so is a group the entry already has, so
    // repeating a line does no harm.
    for (const QString& g : mmGroups_->toPlainText().split(QLatin1Char('\n'))) {
        const std::string group = inventoryTrimmed(g.trimmed().toStdString());
        if (!group.empty() && !inAnyGroup(e, {group}))
            e.groups.push_back(group);
    }
    if (const std::string problem = inventoryProblem(e); !problem.empty())
        throw EKelmo1Fdb(problem);
    // Registers_ is the list as last read. A register counts as met when it has a port it was last
    // seen on; without one, an empty port field would leave no way to reach it, so the save is
    // refused.
    const bool seen = std::any_of(Registers_.begin(), Registers_.end(),
                                  [&](const BookRegister& r) { return r.serial == e.serial && !r.lastPort.empty(); });
    if (e.port.empty() && !seen)
        throw EKelmo1Fdb("ККТ " + e.serial + " ещё не встречалась: укажите её порт");
    Book().setInventory(e, bookOsUser(), bookComputerName());
    // Set before the refresh and only after the write has succeeded: a refused entry stays in
    // adding mode with its text. Chosen_ lets the redraw select the saved register if the filters
    // show it.
    Adding_ = false;
    Chosen_ = e.serial;
    aRefreshExecute(aRefresh_);
}

void ViewRegisters::aRemoveRegisterExecute(QAction*)
{
    const std::string serial = ChosenSerial();
    if (serial.empty())
        return;
    // Anything but a yes leaves the book as it is.
    if (!DialogService::instance().question(this, QStringLiteral("Подтвердите действие"),
                                            qs("Убрать ККТ " + serial + " из учёта?")))
        return;
    Book().removeFromInventory(serial, bookOsUser(), bookComputerName());
    // Forgotten so that the redraw falls back to the first row shown and, as the choice then
    // differs from the empty one, fills the entry from it.
    Chosen_.clear();
    aRefreshExecute(aRefresh_);
}

void ViewRegisters::aClosesViewExecute(QAction*)
{
    closeViewTab(this);
}

void ViewRegisters::UpdateActions()
{
    // The upper bound matters as much as the lower, since Shown_ is indexed by this row. The
    // handlers repeat the test for themselves.
    const bool chosen = gdRegisters_->currentRow() >= 0 && gdRegisters_->currentRow() < int(Shown_.size());
    aRefresh_->setEnabled(!Jobs_.Running());
    aConnect_->setEnabled(chosen && OnConnect);
    // Off while a new register is typed: the grid's current row may still point at the register
    // chosen before, which is not the one in the entry.
    aRemoveRegister_->setEnabled(chosen && !Adding_);
    aSaveInventory_->setEnabled(chosen || Adding_);
    aOpenBackup_->setEnabled(OnOpenBackup && gdBackups_->currentRow() >= 0 &&
                             gdBackups_->currentRow() < int(Backups_.size()));
}

} // namespace kelmo
