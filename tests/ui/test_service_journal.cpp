// The register book in the program: a save in a table tab journaled; "Журнал изменений" lists it,
// filters and saves it to CSV; «Вернуть прежние значения» shows the old values in the restore tab
// and writes them, journaled as a restore; "Кассы" lists the register and opens its backup; both
// open without a register; one operation's writes together; «Проверить журнал»; a damaged book.
#include "test_service_fixture.h"

#include "base/programjournal.h"
#include "bookprocess.h"
#include "booktestplace.h"
#include "fileio.h"
#include "models/datasetmodel.h"
#include "models/journalmodel.h"
#include "models/restoredifferencesmodel.h"
#include "registerrestore.h"
#include "views/registerbackupview.h"
#include "views/registerrestoreview.h"
#include "views/viewdbtables.h"
#include "views/viewjournal.h"
#include "views/viewregisters.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QTableView>
#include <QTableWidget>

#include <fstream>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace kelmo::uitest {
namespace {

class JournalTabs : public ServiceTest {
protected:
    // Table 8 (four lines of text) opened, a line changed and saved through the tab.
    void saveLine(TfmKelmo1Fdb& w, int row, const QString& text)
    {
        QAction* action = findAction(&w, "aTableEdits0008");
        ASSERT_NE(action, nullptr);
        action->trigger();
        auto* v = qobject_cast<TTViewDBTables*>(w.FindView(QStringLiteral("editTables08")));
        ASSERT_NE(v, nullptr);
        ASSERT_TRUE(waitUntil([&] { return !v->JobRunning(); }));
        int column = -1;
        for (int c = 0; c < v->dsMain()->columnCount(); ++c)
            if (v->dsMain()->FieldAt(c)->FieldName() == TVioTable::makeFieldsName(8, 1))
                column = c;
        ASSERT_GE(column, 0);
        ASSERT_TRUE(v->dsMain()->setData(v->dsMain()->index(row, column), text));
        v->UpdateActions();
        v->aSaveData()->trigger();
        ASSERT_TRUE(waitUntil([&] { return !v->JobRunning(); }));
        ASSERT_TRUE(dialogs_->errors().empty());
    }
    std::string line(int record)
    {
        std::string text;
        sim_->withRegister(
            [&](sim::RegisterModel& m) { text = std::get<std::string>(m.table(8).records[size_t(record - 1)][0]); });
        return text;
    }
    // A backup through the program's own tab, into kkt.XML.
    void backupThroughTheTab(TfmKelmo1Fdb& w)
    {
        dialogs_->expectSaveFile(tempPath(QStringLiteral("kkt")));
        w.aBackupTables()->trigger();
        ASSERT_TRUE(waitUntil([&] {
            auto* b = w.FindView(QStringLiteral("registerBackup"));
            return b && !static_cast<RegisterBackupView*>(b)->JobRunning();
        }));
    }
    ViewJournal* openJournal(TfmKelmo1Fdb& w)
    {
        QAction* a = w.findChild<QAction*>(QStringLiteral("aJournal"));
        EXPECT_NE(a, nullptr);
        EXPECT_TRUE(w.miService()->actions().contains(a));
        a->trigger();
        return view<ViewJournal>(w, "journalView");
    }
};

TEST_F(JournalTabs, SaveIsListedFilteredExportedAndReverted)
{
    auto w = connectedWindow();
    const std::string before2 = line(2), before3 = line(3);
    saveLine(*w, 1, QStringLiteral("Первая правка"));
    saveLine(*w, 2, QStringLiteral("Вторая правка"));
    ASSERT_EQ(line(2), "Первая правка");

    ViewJournal* v = openJournal(*w);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(w->pcMain()->tabText(w->pcMain()->currentIndex()), QStringLiteral("Журнал изменений"));
    ASSERT_EQ(v->mdWrites()->rowCount(), 2);
    // Newest first, with the register, the source, the value read before and the value written.
    auto shown = [&](int row, int column) {
        return v->mdWrites()->data(v->mdWrites()->index(row, column)).toString().toStdString();
    };
    EXPECT_EQ(shown(0, JournalModel::Field), "08.0003.01");
    EXPECT_EQ(shown(0, JournalModel::Before), before3);
    EXPECT_EQ(shown(0, JournalModel::Value), "Вторая правка");
    EXPECT_EQ(shown(0, JournalModel::State), "записано");
    EXPECT_EQ(shown(0, JournalModel::Source), "сохранение");
    EXPECT_EQ(shown(1, JournalModel::Serial), "123456");
    EXPECT_EQ(v->cbRegister()->findData(QStringLiteral("123456")), 1) << "the register is among the filters";

    // Filters: the text of one value; then a table with nothing.
    v->edText()->setText(QStringLiteral("Первая"));
    v->aRefresh()->trigger();
    ASSERT_EQ(v->mdWrites()->rowCount(), 1);
    EXPECT_EQ(shown(0, JournalModel::Field), "08.0002.01");
    v->edText()->clear();
    v->edTable()->setText(QStringLiteral("4"));
    v->aRefresh()->trigger();
    EXPECT_EQ(v->mdWrites()->rowCount(), 0);
    v->edTable()->setText(QStringLiteral("x"));
    dialogs_->expectWarning(QStringLiteral("Номер таблицы «x»"));
    v->aRefresh()->trigger();
    const size_t warned = dialogs_->errors().size();
    EXPECT_EQ(warned, 1u) << "the refused table number is said";
    v->edTable()->clear();
    v->aRefresh()->trigger();
    ASSERT_EQ(v->mdWrites()->rowCount(), 2);

    // The rows of the filter in a CSV file.
    dialogs_->expectSaveFile(tempPath(QStringLiteral("journal.csv")));
    v->aExportCsv()->trigger();
    const QByteArray raw = readFile(tempPath(QStringLiteral("journal.csv")));
    EXPECT_TRUE(raw.startsWith("\xEF\xBB\xBF"));
    const QString csv = QString::fromUtf8(raw);
    EXPECT_TRUE(csv.contains(QStringLiteral("Время;ККТ;Источник;"))) << csv.toStdString();
    EXPECT_EQ(csv.count(QStringLiteral(";сохранение;")), 2);

    // Both rows chosen: the restore tab shows record 2's old value; record 3 was put back by hand
    // meanwhile, so it no longer differs.
    sim_->withRegister([&](sim::RegisterModel& m) { m.table(8).records[2][0] = before3; });
    v->tvWrites()->selectAll();
    v->UpdateActions();
    ASSERT_TRUE(v->aRevert()->isEnabled());
    v->aRevert()->trigger();
    auto* r = view<RegisterRestoreView>(*w, "registerRevert");
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_TRUE(waitUntil([&] { return !r->JobRunning(); }));
    EXPECT_EQ(dialogs_->errors().size(), warned);
    ASSERT_EQ(r->CurrentStage(), RegisterRestoreView::Stage::Compared);
    EXPECT_EQ(r->mdDifferences()->CheckedTables(), (std::vector<int>{8}));
    sim_->clearLog();
    r->aWriteChecked()->trigger();
    ASSERT_TRUE(waitUntil([&] { return !r->JobRunning(); }));
    EXPECT_EQ(dialogs_->errors().size(), warned);
    EXPECT_EQ(sim_->commandCount(0x1E), 1u) << "only the field that still differs";
    EXPECT_EQ(line(2), before2);
    EXPECT_EQ(line(3), before3);

    // The restore is in the book as a restore from the journal.
    v->cbSource()->setCurrentIndex(v->cbSource()->findData(QStringLiteral("restore")));
    v->aRefresh()->trigger();
    ASSERT_EQ(v->mdWrites()->rowCount(), 1);
    EXPECT_EQ(shown(0, JournalModel::Before), "Первая правка");
    EXPECT_EQ(shown(0, JournalModel::Value), before2);
}

// «Вернуть прежние значения» opens a tab of its own: a restore's report in its tab stays as it
// was, and the earlier values stand under «Прежнее значение», not under a file's column.
TEST_F(JournalTabs, EarlierValuesHaveATabOfTheirOwnBesideTheRestore)
{
    auto w = connectedWindow();
    backupThroughTheTab(*w);
    const QString file = tempPath(QStringLiteral("kkt.XML"));
    dialogs_->expectOpenFile(file);
    w->aRestoreTables()->trigger();
    auto* restore = view<RegisterRestoreView>(*w, "registerRestore");
    ASSERT_NE(restore, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !restore->JobRunning(); }));
    ASSERT_EQ(restore->CurrentStage(), RegisterRestoreView::Stage::Choose);
    // The backup's time as the operator writes it.
    const QString header = restore->lblInfo()->text();
    EXPECT_TRUE(header.contains(QRegularExpression(QStringLiteral("сохранена \\d\\d\\.\\d\\d\\.\\d{4} "
                                                                  "\\d\\d:\\d\\d:\\d\\d"))))
        << header.toStdString();
    EXPECT_EQ(restore->mdDifferences()->headerData(RestoreDifferencesModel::ColInFile, Qt::Horizontal).toString(),
              QStringLiteral("В файле"));

    saveLine(*w, 1, QStringLiteral("Правка"));
    ViewJournal* journal = openJournal(*w);
    ASSERT_NE(journal, nullptr);
    ASSERT_EQ(journal->mdWrites()->rowCount(), 1);
    journal->tvWrites()->selectAll();
    journal->UpdateActions();
    journal->aRevert()->trigger();
    auto* revert = view<RegisterRestoreView>(*w, "registerRevert");
    ASSERT_NE(revert, nullptr);
    ASSERT_NE(revert, restore);
    ASSERT_TRUE(waitUntil([&] { return !revert->JobRunning(); }));
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(w->pcMain()->tabText(w->pcMain()->currentIndex()), QStringLiteral("Вернуть прежние значения"));
    ASSERT_EQ(revert->CurrentStage(), RegisterRestoreView::Stage::Compared);
    EXPECT_EQ(revert->mdDifferences()->headerData(RestoreDifferencesModel::ColInFile, Qt::Horizontal).toString(),
              QStringLiteral("Прежнее значение"));

    // The restore's tab is untouched: its file, its stage, its column.
    EXPECT_EQ(QString::fromStdString(restore->FileName()), QDir::toNativeSeparators(file));
    EXPECT_EQ(restore->CurrentStage(), RegisterRestoreView::Stage::Choose);
    EXPECT_EQ(restore->mdDifferences()->headerData(RestoreDifferencesModel::ColInFile, Qt::Horizontal).toString(),
              QStringLiteral("В файле"));
}

TEST_F(JournalTabs, RegistersListTheRegisterAndOpenItsBackup)
{
    auto w = connectedWindow();
    backupThroughTheTab(*w);
    ASSERT_TRUE(dialogs_->errors().empty());

    QAction* a = w->findChild<QAction*>(QStringLiteral("aRegisters"));
    ASSERT_NE(a, nullptr);
    a->trigger();
    auto* v = view<ViewRegisters>(*w, "registersView");
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !v->Refreshing(); }));
    EXPECT_TRUE(dialogs_->errors().empty());
    ASSERT_EQ(v->gdRegisters()->rowCount(), 1);
    EXPECT_EQ(v->gdRegisters()->item(0, ViewRegisters::Serial)->text(), QStringLiteral("123456"));
    EXPECT_EQ(v->gdRegisters()->item(0, ViewRegisters::Port)->text().toStdString(), port_);
    ASSERT_EQ(v->gdBackups()->rowCount(), 1);
    const QString file = v->gdBackups()->item(0, 1)->text();
    EXPECT_TRUE(file.endsWith(QStringLiteral("kkt.XML"))) << file.toStdString();
    EXPECT_EQ(v->gdBackups()->item(0, 5)->text().size(), 64) << "its SHA-256";

    ASSERT_TRUE(v->aOpenBackup()->isEnabled());
    v->aOpenBackup()->trigger();
    auto* r = view<RegisterRestoreView>(*w, "registerRestore");
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !r->JobRunning(); }));
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(QString::fromStdString(r->FileName()), file);
    EXPECT_EQ(r->CurrentStage(), RegisterRestoreView::Stage::Choose) << "its tables listed to choose from";
}

// «Сервис → Журнал изменений» and «Кассы» open without a register: the book is on this computer
// or the server. The service commands that need a register wait for a connect.
TEST_F(JournalTabs, JournalAndRegistersOpenWithoutARegister)
{
    auto w = makeWindow();
    ASSERT_TRUE(w->connectedPort().empty());
    EXPECT_FALSE(w->aDeviceInfo()->isEnabled());
    for (const char* name : {"aJournal", "aRegisters"}) {
        SCOPED_TRACE(name);
        QAction* a = w->findChild<QAction*>(QLatin1String(name));
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(a->isEnabled());
        a->trigger();
    }
    EXPECT_NE(view<ViewJournal>(*w, "journalView"), nullptr);
    EXPECT_NE(view<ViewRegisters>(*w, "registersView"), nullptr);
    EXPECT_TRUE(dialogs_->errors().empty());
}

// The journal's rows name the computer, the port, the file and the operation; one operation's
// writes are shown together, the operation described above them; the text filter folds
// Cyrillic letters; a day the calendar does not have is refused naming it.
TEST_F(JournalTabs, ColumnsOperationsAndFilters)
{
    auto w = connectedWindow();
    saveLine(*w, 1, QStringLiteral("Первая правка"));
    saveLine(*w, 2, QStringLiteral("Вторая правка"));
    ViewJournal* v = openJournal(*w);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->mdWrites()->rowCount(), 2);
    auto shown = [&](int row, int column) {
        return v->mdWrites()->data(v->mdWrites()->index(row, column)).toString().toStdString();
    };
    EXPECT_EQ(shown(0, JournalModel::Computer), bookComputerName());
    EXPECT_EQ(shown(0, JournalModel::Port), port_);
    const int64_t last = v->mdWrites()->Write(0).operation;
    EXPECT_EQ(shown(0, JournalModel::Operation), std::to_string(last) + " (выполнена)");
    EXPECT_NE(v->mdWrites()->Write(1).operation, last);

    v->tvWrites()->setCurrentIndex(v->mdWrites()->index(1, 0));
    v->UpdateActions();
    ASSERT_TRUE(v->aShowOperation()->isEnabled());
    v->aShowOperation()->trigger();
    EXPECT_EQ(v->edOperation()->text().toLongLong(), v->mdWrites()->Write(0).operation);
    ASSERT_EQ(v->mdWrites()->rowCount(), 1);
    EXPECT_EQ(shown(0, JournalModel::Value), "Первая правка");
    EXPECT_TRUE(v->lblOperation()->text().startsWith(
        QStringLiteral("Операция %1: сохранение, ").arg(v->mdWrites()->Write(0).operation)))
        << v->lblOperation()->text().toStdString();
    v->edOperation()->clear();

    v->edText()->setText(QStringLiteral("ВТОРАЯ"));
    v->aRefresh()->trigger();
    ASSERT_EQ(v->mdWrites()->rowCount(), 1);
    EXPECT_EQ(shown(0, JournalModel::Value), "Вторая правка");
    v->edText()->clear();

    v->edSince()->setText(QStringLiteral("31.02.2026"));
    dialogs_->expectWarning(QStringLiteral("Дата «31.02.2026» невозможна: в феврале 2026 года 28 дней"));
    v->aRefresh()->trigger();
    EXPECT_EQ(dialogs_->pending(), 0);
    v->edSince()->clear();

    dialogs_->expectSaveFile(tempPath(QStringLiteral("journal.csv")));
    v->aRefresh()->trigger();
    v->aExportCsv()->trigger();
    const QString csv = QString::fromUtf8(readFile(tempPath(QStringLiteral("journal.csv"))));
    EXPECT_TRUE(csv.contains(QStringLiteral(";Компьютер;Порт;Файл;Операция;Итог операции\r\n"))) << csv.toStdString();
    EXPECT_TRUE(csv.contains(QString::fromStdString(";" + port_ + ";;" + std::to_string(last) + ";выполнена\r\n")))
        << csv.toStdString();
}

// «Проверить журнал» recomputes the chain on a job and says the book is whole, with its head to
// keep; after a value is changed behind the program's back it names the entry.
TEST_F(JournalTabs, VerifyInTheWindow)
{
    auto w = connectedWindow();
    saveLine(*w, 1, QStringLiteral("Первая правка"));
    ViewJournal* v = openJournal(*w);
    ASSERT_NE(v, nullptr);
    dialogs_->expectInformation(QStringLiteral("Журнал изменений цел: записи 1–"));
    v->aVerify()->trigger();
    ASSERT_TRUE(waitUntil([&] { return !v->VerifyRunning(); }));
    EXPECT_EQ(dialogs_->pending(), 0);
    std::string why;
    const BookHead head = programJournal()->book(why)->head();
    EXPECT_TRUE(v->lblVerify()->text().contains(QString::fromStdString(head.text())))
        << v->lblVerify()->text().toStdString();

    openSqliteDatabase((dataFolder() + QStringLiteral("journal.sqlite")).toStdString())
        ->run("UPDATE writes SET value_written = 'Чужая правка'");
    dialogs_->expectWarning(QStringLiteral("изменена: её содержимое не совпадает с её хешем"));
    v->aVerify()->trigger();
    ASSERT_TRUE(waitUntil([&] { return !v->VerifyRunning(); }));
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_TRUE(v->lblVerify()->text().startsWith(QStringLiteral("Журнал изменений изменён")));
}

// A book found damaged when the journal opens is said in the window: where it went, and that the
// history shown starts now.
TEST_F(JournalTabs, DamagedBookIsSaidInTheWindow)
{
    QDir().mkpath(dataFolder());
    test::damageBook((dataFolder() + QStringLiteral("journal.sqlite")).toStdString());
    auto w = makeWindow();
    dialogs_->expectWarning(QStringLiteral("повреждён и переименован в «"));
    w->findChild<QAction*>(QStringLiteral("aJournal"))->trigger();
    EXPECT_EQ(dialogs_->pending(), 0);
    ViewJournal* v = view<ViewJournal>(*w, "journalView");
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->lblNotice()->isVisibleTo(v));
    EXPECT_TRUE(v->lblNotice()->text().contains(QStringLiteral("история изменений в нём начинается с этого момента")));
    EXPECT_EQ(v->mdWrites()->rowCount(), 0);
}

// A book that cannot be opened is said with its kind's advice (a server that does not answer:
// check the server and the address), as every failure of the program is.
TEST_F(JournalTabs, ABookThatCannotBeOpenedIsSaidWithItsAdvice)
{
#ifdef _WIN32
    GTEST_SKIP() << "the Windows build keeps its book in SQLite alone";
#endif
    QDir().mkpath(dataFolder());
    std::ofstream(utf8Path((dataFolder() + QStringLiteral("kelmo1fdb.ini")).toStdString()), std::ios::binary)
        << "[kelmo1Fdb]\r\nJournal=postgresql://kelmo:Secret77@127.0.0.1:1/kkt?connect_timeout=1\r\n";
    auto w = makeWindow();
    dialogs_->expectWarning(QStringLiteral("Журнал изменений недоступен"));
    w->findChild<QAction*>(QStringLiteral("aJournal"))->trigger();
    EXPECT_EQ(dialogs_->pending(), 0);
    const QString said = dialogs_->shown().empty() ? QString() : dialogs_->shown().back().text;
    EXPECT_TRUE(said.contains(QStringLiteral("\nПроверьте, что сервер журнала изменений запущен")))
        << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("Secret77"))) << said.toStdString();
}

#ifndef _WIN32
// The program keeps the book of its settings open for the run; one the settings no longer name
// is closed once the window that used it goes (its file and locks are not held for the run).
TEST_F(JournalTabs, ABookTheSettingsNoLongerNameIsLetGoWhenItsWindowCloses)
{
    const std::string first = (dataFolder() + QStringLiteral("journal.sqlite")).toStdString();
    const auto heldByThisProgram = [&first] {
        const int fd = ::open(first.c_str(), O_RDONLY);
        const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0)
            ::close(fd);
        return held;
    };
    {
        auto w = makeWindow();
        std::string why;
        ASSERT_NE(programJournal()->book(why), nullptr) << why;
    }
    ASSERT_TRUE(heldByThisProgram()) << "the book of the settings stays open";
    std::ofstream(utf8Path((dataFolder() + QStringLiteral("kelmo1fdb.ini")).toStdString()), std::ios::binary)
        << "[kelmo1Fdb]\r\nJournal=other.sqlite\r\n";
    {
        auto w = makeWindow();
        std::string why;
        ASSERT_NE(programJournal()->book(why), nullptr) << why;
    }
    EXPECT_FALSE(heldByThisProgram());
}
#endif

} // namespace
} // namespace kelmo::uitest
