#include "views/viewregisters.h"

#include "base/ekelmo1fdb.h"
#include "base/guiutil.h"
#include "dialogs/dialogservice.h"
#include "strutil.h"
#include "views/viewjournal.h"
#include "views/viewtabs.h"

#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QSplitter>
#include <QTableWidget>
#include <QToolBar>
#include <QVBoxLayout>

namespace kelmo {
namespace {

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

void setRow(QTableWidget* grid, int row, const std::vector<std::string>& values)
{
    for (size_t c = 0; c < values.size(); ++c)
        grid->setItem(row, int(c), new QTableWidgetItem(qs(values[c])));
}

} // namespace

ViewRegisters::ViewRegisters(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("registersView"));
    aRefresh_ = new QAction(QStringLiteral("Обновить"), this);
    aRefresh_->setObjectName(QStringLiteral("aRefresh"));
    connect(aRefresh_, &QAction::triggered, this, [this] { runGuarded(this, [this] { aRefreshExecute(aRefresh_); }); });
    aOpenBackup_ = new QAction(QStringLiteral("Открыть копию"), this);
    aOpenBackup_->setObjectName(QStringLiteral("aOpenBackup"));
    aOpenBackup_->setToolTip(QStringLiteral("Открыть выбранную резервную копию во вкладке восстановления"));
    connect(aOpenBackup_, &QAction::triggered, this,
            [this] { runGuarded(this, [this] { aOpenBackupExecute(aOpenBackup_); }); });
    const ViewCloser closer = makeViewCloser(this, [this](QAction* sender) { aClosesViewExecute(sender); });
    aClosesView_ = closer.Action;
    tbMain_ = closer.Bar;
    tbMain_->insertAction(aClosesView_, aRefresh_);
    tbMain_->insertAction(aClosesView_, aOpenBackup_);

    gdRegisters_ = newGrid(this, "gdRegisters",
                           {"Серийный номер", "Модель", "Название", "Версия", "Впервые", "Последний раз", "Порт",
                            "Последняя копия", "Файл копии"});
    gdBackups_ = newGrid(this, "gdBackups", {"Время", "Файл", "Таблиц", "Записей", "Размер, байт", "SHA-256"});
    connect(gdRegisters_, &QTableWidget::itemSelectionChanged, this,
            [this] { runGuarded(this, [this] { ShowBackups(); }); });
    connect(gdBackups_, &QTableWidget::itemSelectionChanged, this, [this] { UpdateActions(); });
    connect(gdBackups_, &QTableWidget::cellDoubleClicked, this, [this] { aOpenBackup_->trigger(); });

    auto* split = new QSplitter(Qt::Vertical, this);
    split->addWidget(gdRegisters_);
    auto* lower = new QWidget(split);
    auto* lowerLayout = new QVBoxLayout(lower);
    lowerLayout->setContentsMargins(0, 0, 0, 0);
    lowerLayout->addWidget(new QLabel(QStringLiteral("Резервные копии выбранной ККТ:"), lower));
    lowerLayout->addWidget(gdBackups_, 1);
    split->addWidget(lower);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tbMain_);
    layout->addWidget(split, 1);
    UpdateActions();
}

RegisterBook& ViewRegisters::Book()
{
    std::string whyNot;
    RegisterBook* book = Journal_ ? Journal_->book(whyNot) : nullptr;
    if (!book)
        throw EKelmo1Fdb("Журнал изменений недоступен: " + (Journal_ ? whyNot : std::string("не выбран")));
    return *book;
}

void ViewRegisters::SetJournal(Journal* journal)
{
    Journal_ = journal;
    (void)Book();
    ViewJournal::SayBookNotice(this, journal);
    aRefreshExecute(aRefresh_);
}

void ViewRegisters::aRefreshExecute(QAction*)
{
    Registers_ = Book().registers();
    gdRegisters_->clearContents();
    gdRegisters_->setRowCount(int(Registers_.size()));
    for (size_t i = 0; i < Registers_.size(); ++i) {
        const BookRegister& r = Registers_[i];
        setRow(gdRegisters_, int(i),
               {r.serial, r.model, r.name, r.firmware, bookLocalTime(r.firstSeen), bookLocalTime(r.lastSeen),
                r.lastPort, r.lastBackupAt.empty() ? "нет" : bookLocalTime(r.lastBackupAt), r.lastBackupFile});
    }
    gdRegisters_->resizeColumnsToContents();
    if (!Registers_.empty())
        gdRegisters_->selectRow(0);
    ShowBackups();
}

void ViewRegisters::ShowBackups()
{
    const int row = gdRegisters_->currentRow();
    Backups_.clear();
    if (row >= 0 && row < int(Registers_.size()))
        Backups_ = Book().backups(Registers_[size_t(row)].serial);
    gdBackups_->clearContents();
    gdBackups_->setRowCount(int(Backups_.size()));
    for (size_t i = 0; i < Backups_.size(); ++i) {
        const BookBackup& b = Backups_[i];
        setRow(gdBackups_, int(i),
               {bookLocalTime(b.at), b.file, std::to_string(b.tables), std::to_string(b.records),
                std::to_string(b.size), b.sha256});
    }
    gdBackups_->resizeColumnsToContents();
    if (!Backups_.empty())
        gdBackups_->selectRow(0);
    UpdateActions();
}

void ViewRegisters::aOpenBackupExecute(QAction*)
{
    const int row = gdBackups_->currentRow();
    if (row < 0 || row >= int(Backups_.size()) || !OnOpenBackup)
        return;
    OnOpenBackup(Backups_[size_t(row)].file);
}

void ViewRegisters::aClosesViewExecute(QAction*)
{
    closeViewTab(this);
}

void ViewRegisters::UpdateActions()
{
    aOpenBackup_->setEnabled(OnOpenBackup && gdBackups_->currentRow() >= 0 &&
                             gdBackups_->currentRow() < int(Backups_.size()));
}

} // namespace kelmo
