// "Сохранить все таблицы..." and "Восстановить таблицы...": the whole register into a backup file
// and back, each in its tab on a job, against the simulated register: the file's content, an
// abort or a lost port leaving no file, the differences listed exactly, the checked tables alone
// written, the other register's question, the refusals, an interrupted write finished by a
// second one, and the window staying usable meanwhile.
#include "test_service_fixture.h"

#include "backupfile.h"
#include "errors.h"
#include "models/restoredifferencesmodel.h"
#include "registerrestore.h"
#include "views/registerbackupview.h"
#include "views/registerrestoreview.h"
#include "views/viewdbtables.h"

#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTimer>
#include <QTreeView>

#include <functional>

namespace kelmo::uitest {
namespace {

using sim::RegisterModel;
using sim::SimValue;

// Fixture for both directions. startBackup and startRestore drive the window as an operator does;
// backupFile and expectRegisterEqualsFile use the core directly; setCell and cell reach into the
// simulator's model without a command on the line. A typical test makes a file, changes some
// cells, restores the file and looks at the cells again.
class BackupRestore : public ServiceTest {
protected:
    // thenExpect queues the dialogs expected after the file dialog.
    RegisterBackupView* startBackup(TfmKelmo1Fdb& w, const QString& baseName,
                                    const std::function<void()>& thenExpect = nullptr)
    {
        // Dialogs are queued in the order they appear, so the file name comes first and thenExpect
        // adds what follows it. The view exists when trigger() returns, though its job may still
        // run. EXPECT is used because a gtest ASSERT cannot leave a function that returns a value;
        // the callers assert the pointer themselves.
        dialogs_->expectSaveFile(tempPath(baseName));
        if (thenExpect)
            thenExpect();
        w.aBackupTables()->trigger();
        auto* v = view<RegisterBackupView>(w, "registerBackup");
        EXPECT_NE(v, nullptr);
        return v;
    }

    // The restore of a file, on to its comparison of every table of the file once they are
    // listed for the operator's choice (unless compareAll is false).
    RegisterRestoreView* startRestore(TfmKelmo1Fdb& w, const std::string& file,
                                      const std::function<void()>& thenExpect = nullptr, bool compareAll = true)
    {
        dialogs_->expectOpenFile(QString::fromStdString(file));
        if (thenExpect)
            thenExpect();
        w.aRestoreTables()->trigger();
        auto* v = view<RegisterRestoreView>(w, "registerRestore");
        EXPECT_NE(v, nullptr);
        // A restore that was refused or declined is no longer in the Choose stage, and then
        // nothing is triggered. On return the comparison may still be running, so callers wait
        // once more before they read its results.
        if (v && compareAll) {
            EXPECT_TRUE(waitIdle(w));
            if (v->CurrentStage() == RegisterRestoreView::Stage::Choose)
                v->aCompare()->trigger();
        }
        return v;
    }

    // The register's backup as the core writes it, changed by adjust first; the simulator's log
    // starts empty afterwards.
    std::string backupFile(const std::function<void(RegisterBackup&)>& adjust = nullptr)
    {
        // The requests of this read would spoil the command counts of the tests, hence clearLog at
        // the end. adjust works on the backup before it is saved, so a test can get a file that
        // this register would not have produced, with serial number 777 for example.
        RegisterBackup backup = readRegisterBackup(port_, "test");
        if (adjust)
            adjust(backup);
        const std::string file = tempPath(QStringLiteral("kkt.xml")).toStdString();
        saveBackupFile(backup, file);
        sim_->clearLog();
        return file;
    }

    // Changes the register without a 0x1E in the log, so the writes counted later are those of the
    // restore. Table, record and field are numbered from 1.
    void setCell(int table, int record, int field, const SimValue& v)
    {
        sim_->withRegister([&](RegisterModel& m) { m.setValue(table, record, field, v); });
    }
    SimValue cell(int table, int record, int field)
    {
        // The table's number is passed on as it is, while record and field become indexes: cell(4,
        // 3, 1) reads records[2][0] of table 4. at() throws for a number out of range instead of
        // reading past the end.
        SimValue v;
        sim_->withRegister(
            [&](RegisterModel& m) { v = m.table(table).records.at(size_t(record - 1)).at(size_t(field - 1)); });
        return v;
    }

    // Every table of the register holds what the file holds.
    void expectRegisterEqualsFile(const std::string& file)
    {
        // The register is read in full again, which adds requests to the simulator's log, so
        // command counts have to be checked before this call. The size check protects the index
        // into inFile.tables. A failed ASSERT leaves this helper but not the test that called it.
        const RegisterBackup inFile = loadBackupFile(file);
        const RegisterBackup now = readRegisterBackup(port_, "test");
        ASSERT_EQ(now.tables.size(), inFile.tables.size());
        for (size_t i = 0; i < now.tables.size(); ++i)
            EXPECT_EQ(now.tables[i].records, inFile.tables[i].records) << "table " << now.tables[i].number;
    }

    // The differences the tab lists under a table: "04 | 0003 | 01 Название товара | ... ".
    static std::vector<std::string> listed(RegisterRestoreView& v, int table)
    {
        // The differences are children of their table's row. TableRow gives -1 for a table without
        // a row, so this is meant for tables that are listed. The last column is empty until the
        // field is written, which is why the texts expected before a write end in " | ".
        std::vector<std::string> rows;
        RestoreDifferencesModel& m = *v.mdDifferences();
        const QModelIndex parent = m.index(m.TableRow(table), 0);
        for (int r = 0; r < m.rowCount(parent); ++r) {
            QStringList cells;
            for (int c = 0; c < RestoreDifferencesModel::ColumnCount; ++c)
                cells << m.index(r, c, parent).data().toString();
            rows.push_back(cells.join(QStringLiteral(" | ")).toStdString());
        }
        return rows;
    }
    static QString tableLine(RegisterRestoreView& v, int table)
    {
        RestoreDifferencesModel& m = *v.mdDifferences();
        return m.index(m.TableRow(table), 0).data().toString();
    }
};

// The saved file is checked in three ways: against known values of the simulated register, against
// a second full read of it, and against what the tab says about it.
TEST_F(BackupRestore, ABackupWritesTheWholeRegisterAndTheTabSaysWhatItHolds)
{
    auto w = connectedWindow(tinyRegister());
    EXPECT_EQ(w->aBackupTables()->text(), QStringLiteral("&Сохранить все таблицы..."));
    EXPECT_EQ(w->aRestoreTables()->text(), QStringLiteral("&Восстановить таблицы..."));
    EXPECT_TRUE(w->miService()->actions().contains(w->aBackupTables()));
    EXPECT_TRUE(w->miService()->actions().contains(w->aRestoreTables()));

    RegisterBackupView* v = startBackup(*w, QStringLiteral("kkt"));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(dialogs_->shown().front().options.DefaultExt, QStringLiteral(".XML"));
    EXPECT_TRUE(dialogs_->shown().front().text.contains(QStringLiteral("*.xml")));
    EXPECT_EQ(w->pcMain()->tabText(w->pcMain()->currentIndex()), QStringLiteral("Резервная копия ККТ"));
    // trigger() has returned while the job goes on, so the file and the tab's final text can be
    // looked at only after waitIdle.
    EXPECT_TRUE(v->JobRunning());
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_TRUE(dialogs_->errors().empty());

    // The file holds the register as it is, read back by the core.
    const std::string file = tempPath(QStringLiteral("kkt.XML")).toStdString();
    const RegisterBackup saved = loadBackupFile(file);
    EXPECT_EQ(saved.identity.serialNumber, 123456u);
    EXPECT_EQ(saved.identity.deviceName, "КЕЛЬМО-1Ф");
    EXPECT_EQ(saved.programVersion, "kelmo1fdb " + w->GetVersionText());
    ASSERT_EQ(saved.tables.size(), 14u);
    // Indexes are one below the numbers the operator sees: tables[3] is table 04, and
    // tables[7].records[1][0] is table 08, record 2, field 1.
    EXPECT_EQ(saved.tables[3].records.size(), 30u);
    EXPECT_EQ(saved.tables[7].records[1][0], "Ждём вас снова");
    expectRegisterEqualsFile(file);

    // Added up from the file, so that the figure in the tab is checked against what was saved and
    // not against a constant.
    int records = 0;
    for (const BackupTable& t : saved.tables)
        records += int(t.records.size());
    const QString done = v->lblWaitExec()->text();
    // The file as the system spells it (C:\Users\... on Windows).
    const QString shownFile = QDir::toNativeSeparators(QString::fromStdString(file));
    EXPECT_TRUE(done.contains(QStringLiteral("Резервная копия ККТ сохранена в файл ") + shownFile))
        << done.toStdString();
    EXPECT_TRUE(done.contains(QStringLiteral("Таблиц: 14, записей: %1").arg(records))) << done.toStdString();
    EXPECT_EQ(v->gdTables()->rowCount(), 14);
    // Row 3 is table 04; column 1 holds its name, column 3 its number of records.
    EXPECT_EQ(v->gdTables()->item(3, 1)->text(), QStringLiteral("Товары"));
    EXPECT_EQ(v->gdTables()->item(3, 3)->text(), QStringLiteral("30"));
    EXPECT_TRUE(w->statusText(0).contains(shownFile)) << w->statusText(0).toStdString();

    // Idle: the close button closes the tab without a question.
    v->aClosesView()->trigger();
    EXPECT_TRUE(waitUntil([&] { return view<RegisterBackupView>(*w, "registerBackup") == nullptr; }));
}

TEST_F(BackupRestore, ABackupAbortedHalfWayLeavesNoFile)
{
    auto w = connectedWindow(tinyRegister());
    // The slowed line keeps the backup going long enough to be caught. Waiting for more than 20
    // reads of values places the abort in the midst of the tables.
    sim_->setPacing(57600);
    RegisterBackupView* v = startBackup(*w, QStringLiteral("kkt"));
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(waitUntil([&] { return sim_->commandCount(0x1F) > 20; }));
    sim_->withRegister([&](RegisterModel&) {
        // In a lambda this leaves the lambda and not the test. The job must still run here,
        // because an idle tab closes without a question and the queued one would be left over.
        ASSERT_TRUE(v->JobRunning());
        dialogs_->expectQuestion(QStringLiteral("Прервать выполнение операции?"), true);
        v->aClosesView()->trigger();
        EXPECT_NE(view<RegisterBackupView>(*w, "registerBackup"), nullptr) << "the job ends first";
    });
    // Queued once the question is answered, as this notice follows when the job has stopped.
    dialogs_->expectInformation(QStringLiteral("Операция прервана пользователем"));
    ASSERT_TRUE(waitUntil([&] { return view<RegisterBackupView>(*w, "registerBackup") == nullptr; }));
    EXPECT_EQ(dialogs_->pending(), 0);
    sim_->setPacing(0);
    // No file, and nothing left behind in its folder.
    EXPECT_TRUE(QDir(home_.path()).entryList({QStringLiteral("*kkt*")}, QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_TRUE(w->statusText(0).contains(QStringLiteral("не сохранена"))) << w->statusText(0).toStdString();
}

TEST_F(BackupRestore, APortLostDuringABackupIsTheWindowsLostPortAndLeavesNoFile)
{
    auto w = connectedWindow(tinyRegister());
    // Ten reads of values are answered before the register disappears, so the loss falls in the
    // middle of the backup.
    sim_->setFault(0x1F, sim::FaultSpec{sim::Fault::Vanish, 0, 0, 0, 10});
    RegisterBackupView* v = startBackup(*w, QStringLiteral("kkt"), [&] {
        dialogs_->expectWarning(QString::fromStdString("Связь с ККТ на порту " + port_ + " потеряна: "));
    });
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_FALSE(QFileInfo::exists(tempPath(QStringLiteral("kkt.XML"))));
    // With the port gone the window counts as disconnected, and the backup action goes off with
    // it.
    EXPECT_TRUE(w->connectedPort().empty());
    EXPECT_FALSE(w->aBackupTables()->isEnabled());
    // The tab stays and says so.
    ASSERT_EQ(view<RegisterBackupView>(*w, "registerBackup"), v);
    EXPECT_TRUE(v->lblWaitExec()->text().startsWith(QStringLiteral("Резервная копия ККТ не сохранена")));
}

// Three tables differ from the file by one field apiece: a text replaced, a number made negative,
// a text cleared. The first write leaves table 8 out and the second takes it, so the 0x1E count
// goes from 0 to 2 to 3, one command for each field.
TEST_F(BackupRestore, RestoreListsTheDifferencesAndWritesTheCheckedTablesOnly)
{
    auto w = connectedWindow(tinyRegister());
    const std::string file = backupFile();
    // Fetched before the cell is cleared below; the same text must show up as the file's value and
    // later be back on the register.
    const std::string goods3 = std::get<std::string>(cell(4, 3, 1));
    // After the backup: a text changed, a number made negative, a text cleared.
    setCell(8, 2, 1, std::string("Другой текст"));
    setCell(1, 1, 13, int64_t(-120));
    setCell(4, 3, 1, std::string());

    RegisterRestoreView* v = startRestore(*w, file);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(w->pcMain()->tabText(w->pcMain()->currentIndex()), QStringLiteral("Восстановление ККТ"));
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_TRUE(dialogs_->errors().empty());
    ASSERT_EQ(v->CurrentStage(), RegisterRestoreView::Stage::Compared);
    EXPECT_EQ(sim_->commandCount(0x1E), 0u) << "a comparison writes nothing";

    EXPECT_EQ(v->mdDifferences()->TableCount(), 14);
    // The register's value stands before the file's: -120 is there now, and 0 is what a write
    // would put in its place.
    EXPECT_EQ(listed(*v, 1), (std::vector<std::string>{"01 | 0001 | 13 Коррекция времени, с | -120 | 0 | "}));
    EXPECT_EQ(listed(*v, 4),
              (std::vector<std::string>{"04 | 0003 | 01 Название товара | \"\" | \"" + goods3 + "\" | "}));
    EXPECT_EQ(listed(*v, 8),
              (std::vector<std::string>{"08 | 0002 | 01 Текст строки | \"Другой текст\" | \"Ждём вас снова\" | "}));
    // No value runs on into the next column: each is narrower than its column by two characters.
    const QFontMetrics metrics = v->tvDifferences()->fontMetrics();
    const int gap = metrics.horizontalAdvance(QStringLiteral("00"));
    for (int table : {1, 4, 8}) {
        const QModelIndex parent = v->mdDifferences()->index(v->mdDifferences()->TableRow(table), 0);
        // The last column, ColWritten, is left out, as it is empty until a write. Each of the
        // three tables has one difference, so row 0 covers them.
        for (int c = RestoreDifferencesModel::ColTable; c < RestoreDifferencesModel::ColWritten; ++c) {
            const QString text = v->mdDifferences()->index(0, c, parent).data().toString();
            EXPECT_GE(v->tvDifferences()->columnWidth(c), metrics.horizontalAdvance(text) + gap)
                << table << " " << c << " " << text.toStdString();
        }
    }
    // Nothing is written yet: the tables say what will change.
    EXPECT_EQ(tableLine(*v, 4), QStringLiteral("Таблица 04 «Товары»: будет изменено записей: 1, полей: 1"));
    // A table without differences says so and has nothing to check.
    EXPECT_EQ(tableLine(*v, 5), QStringLiteral("Таблица 05 «Налоговые ставки»: отличий нет"));
    const QModelIndex taxes = v->mdDifferences()->index(v->mdDifferences()->TableRow(5), 0);
    EXPECT_FALSE(taxes.data(Qt::CheckStateRole).isValid());
    EXPECT_FALSE(v->mdDifferences()->flags(taxes) & Qt::ItemIsUserCheckable);
    // The tables with differences start out checked; the other eleven of the fourteen are not
    // among them.
    EXPECT_EQ(v->mdDifferences()->CheckedTables(), (std::vector<int>{1, 4, 8}));

    // Table 8 unchecked: the write leaves it alone.
    ASSERT_TRUE(v->mdDifferences()->setData(v->mdDifferences()->index(v->mdDifferences()->TableRow(8), 0),
                                            Qt::Unchecked, Qt::CheckStateRole));
    ASSERT_TRUE(v->aWriteChecked()->isEnabled());
    v->aWriteChecked()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_TRUE(dialogs_->errors().empty());
    // One field in table 1 and one in table 4; a third command would mean that table 8 was
    // touched.
    EXPECT_EQ(sim_->commandCount(0x1E), 2u);
    EXPECT_EQ(cell(1, 1, 13), SimValue(int64_t(0)));
    EXPECT_EQ(cell(4, 3, 1), SimValue(goods3));
    EXPECT_EQ(cell(8, 2, 1), SimValue(std::string("Другой текст")));
    QString log = v->mmLog()->toPlainText();
    EXPECT_TRUE(log.contains(QStringLiteral("01.0001.13 Коррекция времени, с: -120 -> 0"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Таблица 01: изменено записей: 1, записано полей: 1")));
    EXPECT_TRUE(log.contains(QStringLiteral("Таблица 04: изменено записей: 1, записано полей: 1")));
    EXPECT_FALSE(log.contains(QStringLiteral("Таблица 08: изменено")));
    EXPECT_EQ(listed(*v, 1).front(), "01 | 0001 | 13 Коррекция времени, с | -120 | 0 | записано");
    EXPECT_EQ(tableLine(*v, 1), QStringLiteral("Таблица 01 «Настройки ККТ»: изменено записей: 1, полей: 1 — записано"));
    // A written table loses its check and table 8 was unchecked by hand, so nothing is left to
    // write and the action goes off until SetChecked marks table 8 below.
    EXPECT_TRUE(v->mdDifferences()->CheckedTables().empty());
    EXPECT_FALSE(v->aWriteChecked()->isEnabled());

    // Checked now, table 8 is written too, and the register equals the file.
    v->mdDifferences()->SetChecked(8, true);
    ASSERT_TRUE(v->aWriteChecked()->isEnabled());
    v->aWriteChecked()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(sim_->commandCount(0x1E), 3u);
    log = v->mmLog()->toPlainText();
    EXPECT_TRUE(log.contains(QStringLiteral("Таблица 08: изменено записей: 1, записано полей: 1")));
    // The closing line counts the latest write alone: 1 record and 1 field, not the three of both
    // writes.
    EXPECT_TRUE(log.endsWith(QStringLiteral("Восстановление завершено: записано записей: 1, полей: 1.")))
        << log.toStdString();
    expectRegisterEqualsFile(file);
    EXPECT_FALSE(v->aWriteChecked()->isEnabled());
}

// A cashier's password that differs is listed and written, its values shown nowhere in the tab:
// the row and the log read «пароль изменён».
TEST_F(BackupRestore, APasswordsValuesAreNotShown)
{
    auto w = connectedWindow(tinyRegister());
    const std::string file = backupFile();
    // Kept to prove that the real number comes back to the register although the tab does not show
    // it.
    const SimValue inFile = cell(2, 2, 2);
    setCell(2, 2, 2, int64_t(4321));

    RegisterRestoreView* v = startRestore(*w, file);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_EQ(v->CurrentStage(), RegisterRestoreView::Stage::Compared);
    // The register's column stays empty and the notice stands in the file's column, so neither
    // number can be read from the row.
    EXPECT_EQ(listed(*v, 2), (std::vector<std::string>{"02 | 0002 | 02 Пароль |  | пароль изменён | "}));
    ASSERT_TRUE(v->aWriteChecked()->isEnabled());
    v->aWriteChecked()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(cell(2, 2, 2), inFile);
    const QString log = v->mmLog()->toPlainText();
    EXPECT_TRUE(log.contains(QStringLiteral("02.0002.02 Пароль: пароль изменён"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("4321"))) << log.toStdString();
}

// A backup of the morning restored in the evening, after the sale log was cleared: the goods are
// left out before the comparison, the sale log is listed unchecked and not checkable with its
// reason, and the other tables are compared and written.
TEST_F(BackupRestore, AfterTheSaleLogWasClearedItIsLeftOutAndTheOtherTablesAreWritten)
{
    auto w = connectedWindow(tinyRegister());
    const std::string file = backupFile();
    const size_t sales = loadBackupFile(file).findTable(13)->records.size();
    // With no sales in the file the emptied log would have the same number of records, and table
    // 13 would not be left out at all.
    ASSERT_GT(sales, 0u);
    dialogs_->expectQuestion(QStringLiteral("Очистить журнал продаж?"), true);
    dialogs_->expectInformation(QStringLiteral("Журнал продаж очищен!"));
    w->aClearSaleLog()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    setCell(8, 2, 1, std::string("Другой текст"));
    // Clearing the sale log went over the line as well; the counts below are to be those of the
    // restore.
    sim_->clearLog();

    // The last argument stops the helper at the choice, so that table 4 can be unchecked before
    // the comparison starts reading.
    RegisterRestoreView* v = startRestore(*w, file, nullptr, false);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_EQ(v->CurrentStage(), RegisterRestoreView::Stage::Choose);
    RestoreDifferencesModel& m = *v->mdDifferences();
    EXPECT_EQ(m.TableCount(), 14);
    EXPECT_EQ(m.ChosenTables().size(), 14u) << "every table of the file is checked at first";
    EXPECT_EQ(tableLine(*v, 4), QStringLiteral("Таблица 04 «Товары»: записей в файле 30"));
    EXPECT_EQ(sim_->commandCount(0x1F), 0u) << "nothing is read before the choice";
    // The goods are left out from the start.
    ASSERT_TRUE(m.setData(m.index(m.TableRow(4), 0), Qt::Unchecked, Qt::CheckStateRole));
    ASSERT_TRUE(v->aCompare()->isEnabled());
    v->aCompare()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_TRUE(dialogs_->errors().empty());
    ASSERT_EQ(v->CurrentStage(), RegisterRestoreView::Stage::Compared);
    size_t goodsReads = 0;
    // The conditional covers the whole && chain: a request adds 1 if it is a 0x1F whose fifth
    // parameter, the table's number, is 4. The size is tested first so that params[4] is in range.
    for (const sim::SimRequest& r : sim_->requests())
        goodsReads += r.code == 0x1F && r.params.size() > 4 && r.params[4] == 4 ? 1 : 0;
    EXPECT_EQ(goodsReads, 0u) << "a table left out is not read";

    const QModelIndex log = m.index(m.TableRow(13), 0);
    EXPECT_EQ(log.data().toString(), QStringLiteral("Таблица 13 «Журнал продаж»: не сравнивается — записей на ККТ 0, в "
                                                    "файле %1")
                                         .arg(sales));
    // Table 13 is listed for its reason alone. It has a check state but no way to change it: the
    // flags withhold the box from the user, and setData refuses the change from code, so it cannot
    // get into a write.
    EXPECT_EQ(log.data(Qt::CheckStateRole), QVariant(Qt::Unchecked));
    EXPECT_FALSE(m.flags(log) & Qt::ItemIsUserCheckable);
    EXPECT_FALSE(m.setData(log, Qt::Checked, Qt::CheckStateRole)) << "it cannot be checked";
    // Table 4 has no row at all, unlike table 13, which was chosen but could not be compared.
    EXPECT_EQ(m.TableRow(4), -1) << "the goods were not compared";
    EXPECT_EQ(m.CheckedTables(), (std::vector<int>{8}));
    EXPECT_TRUE(v->lblWaitExec()->text().contains(QStringLiteral("Не восстанавливаются (число записей отличается от "
                                                                 "файла): 13")))
        << v->lblWaitExec()->text().toStdString();

    ASSERT_TRUE(v->aWriteChecked()->isEnabled());
    v->aWriteChecked()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_TRUE(dialogs_->errors().empty());
    // The single command is the text in table 8; the log below counts that one field and still
    // names table 13 as not restored.
    EXPECT_EQ(sim_->commandCount(0x1E), 1u);
    EXPECT_EQ(cell(8, 2, 1), SimValue(std::string("Ждём вас снова")));
    const QString written = v->mmLog()->toPlainText();
    EXPECT_TRUE(written.contains(QStringLiteral("Таблица 13 «Журнал продаж» не восстанавливается: записей на ККТ 0")))
        << written.toStdString();
    EXPECT_TRUE(written.contains(QStringLiteral("Восстановление завершено: записано записей: 1, полей: 1.")));
}

struct SerialCase {
    const char* label;
    // The answer to the question about the serial number; false must end the restore with nothing
    // read from the tables and nothing written.
    bool answerYes;
};

class OtherRegister : public BackupRestore, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(OtherRegister, TheOperatorDecidesWhetherAnotherRegistersFileIsWritten)
{
    const SerialCase& c = GetParam();
    auto w = connectedWindow(tinyRegister());
    // The file says 777 and the register 123456, with the rest of the file's identity untouched,
    // so the question turns on the number alone. The cell changed next gives the restore something
    // to write.
    const std::string file = backupFile([](RegisterBackup& b) { b.identity.serialNumber = 777; });
    setCell(8, 2, 1, std::string("Другой текст"));
    RegisterRestoreView* v = startRestore(*w, file, [&] {
        dialogs_->expectQuestion(
            QStringLiteral("Серийный номер ККТ (123456) отличается от серийного номера в файле (777)"), c.answerYes);
    });
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_EQ(dialogs_->shown().back().caption, QStringLiteral("Подтвердите действие"));
    EXPECT_TRUE(dialogs_->errors().empty());
    // After the answer "no" the stage is Ended before startRestore could trigger the comparison.
    // No table was read, and there is no earlier comparison to repeat, so both actions are off.
    if (!c.answerYes) {
        EXPECT_EQ(v->CurrentStage(), RegisterRestoreView::Stage::Ended);
        EXPECT_TRUE(v->lblWaitExec()->text().contains(QStringLiteral("ничего не записано")));
        EXPECT_EQ(sim_->commandCount(0x1F), 0u) << "no table is read after Нет";
        EXPECT_FALSE(v->aWriteChecked()->isEnabled());
        EXPECT_FALSE(v->aCompareAgain()->isEnabled());
        EXPECT_EQ(cell(8, 2, 1), SimValue(std::string("Другой текст")));
        return;
    }
    ASSERT_EQ(v->CurrentStage(), RegisterRestoreView::Stage::Compared);
    EXPECT_EQ(v->mdDifferences()->FieldsLeft(), 1);
    v->aWriteChecked()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(sim_->commandCount(0x1E), 1u);
    EXPECT_EQ(cell(8, 2, 1), SimValue(std::string("Ждём вас снова")));

    // The same register compared again is not asked about a second time.
    const size_t shownBefore = dialogs_->shown().size();
    v->aCompareAgain()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(dialogs_->shown().size(), shownBefore);
    EXPECT_EQ(v->CurrentStage(), RegisterRestoreView::Stage::Compared);
    // The write made register and file equal, so the second comparison finds nothing.
    EXPECT_EQ(v->mdDifferences()->FieldsLeft(), 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, OtherRegister, ::testing::Values(SerialCase{"No", false}, SerialCase{"Yes", true}),
                         [](const ::testing::TestParamInfo<SerialCase>& info) {
                             return std::string(info.param.label);
                         });

// The register on the cable is replaced by another one of the same model after the comparison
// (the next register of a shop's set): neither writing the listed differences nor comparing
// again may put the file on it without the serial number's question.
struct SwapCase {
    const char* label;
    bool compareAgain; // false: "Записать отмеченные" at once
};

class RegisterSwappedAfterTheComparison : public BackupRestore, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(RegisterSwappedAfterTheComparison, NothingIsWrittenWithoutTheQuestion)
{
    const SwapCase& c = GetParam();
    auto w = connectedWindow(tinyRegister());
    const std::string file = backupFile();
    setCell(8, 2, 1, std::string("Другой текст"));
    RegisterRestoreView* v = startRestore(*w, file);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_EQ(v->CurrentStage(), RegisterRestoreView::Stage::Compared);
    // A difference is listed and ready before the swap, so a write that went through would be seen
    // in the cell.
    ASSERT_EQ(v->mdDifferences()->FieldsLeft(), 1);

    // The new serial number stands for the swap. Port, model and tables stay as they were, so
    // nothing but the number tells the two registers apart.
    sim_->withRegister([](RegisterModel& m) { m.config.serialNumber = 999; });
    // Comparing again asks, because the number no longer matches the file's, and the operator
    // declines. Writing at once gives a warning without a choice, because the listed differences
    // were found on the other register.
    if (c.compareAgain) {
        dialogs_->expectQuestion(
            QStringLiteral("Серийный номер ККТ (999) отличается от серийного номера в файле (123456)"), false);
        v->aCompareAgain()->trigger();
    } else {
        dialogs_->expectWarning(QStringLiteral("На порту %1 теперь другая ККТ («КЕЛЬМО-1Ф», з/н: 999), таблицы "
                                               "сравнивались с ККТ «КЕЛЬМО-1Ф», з/н: 123456: ничего не записано")
                                    .arg(QString::fromStdString(port_)));
        v->aWriteChecked()->trigger();
    }
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_EQ(sim_->commandCount(0x1E), 0u);
    EXPECT_EQ(cell(8, 2, 1), SimValue(std::string("Другой текст")));
    if (c.compareAgain) {
        EXPECT_EQ(v->CurrentStage(), RegisterRestoreView::Stage::Ended);
        EXPECT_FALSE(v->aWriteChecked()->isEnabled());
        EXPECT_TRUE(v->lblInfo()->text().contains(QStringLiteral("з/н: 999"))) << v->lblInfo()->text().toStdString();
    }

    // The first register back on the cable: comparing again lists its difference and writes it.
    sim_->withRegister([](RegisterModel& m) { m.config.serialNumber = 123456; });
    // Comparing again is offered on both paths, even after the declined question, unlike after a
    // "no" at the start of a restore. The number matches the file's once more, so no question is
    // queued.
    ASSERT_TRUE(v->aCompareAgain()->isEnabled());
    v->aCompareAgain()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_EQ(v->CurrentStage(), RegisterRestoreView::Stage::Compared);
    ASSERT_EQ(v->mdDifferences()->FieldsLeft(), 1);
    v->aWriteChecked()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    // The warning on the direct path stays in the list of errors shown; a declined question does
    // not count as one.
    EXPECT_EQ(dialogs_->errors().size(), c.compareAgain ? 0u : 1u);
    EXPECT_EQ(cell(8, 2, 1), SimValue(std::string("Ждём вас снова")));
}

INSTANTIATE_TEST_SUITE_P(Paths, RegisterSwappedAfterTheComparison,
                         ::testing::Values(SwapCase{"Write", false}, SwapCase{"CompareAgain", true}),
                         [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.label); });

struct RefusalCase {
    const char* label;
    std::function<void(RegisterBackup&)> adjust; // makes the file one the register refuses
    const char* message;                         // a part of the core's refusal
    // If false, the test demands that no 0x2D was sent; if true, that count is left unchecked.
    bool tablesRead;                             // the refusal comes after reading tables
};

class Refusal : public BackupRestore, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, IsShownAsAWarningAndNothingIsWritten)
{
    const RefusalCase& c = GetParam();
    auto w = connectedWindow(tinyRegister());
    // adjust changes a normal backup of this same register, so the file differs from it in one
    // point and the refusal can have no other cause.
    const std::string file = backupFile(c.adjust);
    // Something the restore would write if it went on.
    setCell(8, 2, 1, std::string("Другой текст"));
    RegisterRestoreView* v = startRestore(*w, file, [&] { dialogs_->expectWarning(QString::fromUtf8(c.message)); });
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_EQ(v->CurrentStage(), RegisterRestoreView::Stage::Ended);
    EXPECT_TRUE(v->lblWaitExec()->text().contains(QStringLiteral("ничего не записано")));
    EXPECT_TRUE(v->lblWaitExec()->text().contains(QString::fromUtf8(c.message)));
    // After a refusal the list is empty, so there is nothing that could be checked and written.
    EXPECT_EQ(v->mdDifferences()->TableCount(), 0);
    EXPECT_FALSE(v->aWriteChecked()->isEnabled());
    EXPECT_EQ(sim_->commandCount(0x1E), 0u);
    if (!c.tablesRead) {
        EXPECT_EQ(sim_->commandCount(0x2D), 0u) << "refused before any table is read";
    }
    EXPECT_EQ(cell(8, 2, 1), SimValue(std::string("Другой текст")));
}

// The indexes are one below the numbers in the messages: tables[1].fields[0] is field 1 of table
// 02, and records[0][12] is record 1, field 13 of table 01. A model is shown as type, subtype and
// model, so deviceModel 193 changes 0.2.192 into 0.2.193. That case is refused by identity alone;
// the other two need the register's table structure.
INSTANTIATE_TEST_SUITE_P(
    Files, Refusal,
    ::testing::Values(
        RefusalCase{"otherModel", [](RegisterBackup& b) { b.identity.deviceModel = 193; },
                    "Модель ККТ 0.2.192 «КЕЛЬМО-1Ф» отличается от модели в файле 0.2.193", false},
        RefusalCase{"otherStructure", [](RegisterBackup& b) { b.tables[1].fields[0].name = "Имя"; },
                    "Таблица 02 «Кассиры»: структура отличается: поле 1 «Имя»: название на ККТ «Имя кассира»", true},
        RefusalCase{"valueTheRegisterCannotHold", [](RegisterBackup& b) { b.tables[0].records[0][12] = "99999"; },
                    "Таблица 01, запись 1, поле 13", true}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.label); });

TEST_F(BackupRestore, AnInterruptedWriteSaysWhatWasWrittenAndWritingAgainFinishesIt)
{
    auto w = connectedWindow(tinyRegister());
    const std::string file = backupFile();
    // Each record gets its own number as the changed value, so a record not yet restored can be
    // told from a restored one later.
    for (int r = 1; r <= 30; ++r)
        setCell(4, r, 2, int64_t(r));
    RegisterRestoreView* v = startRestore(*w, file);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_EQ(v->mdDifferences()->FieldsLeft(), 30);

    // At this pace the write is still under way after its third command, which leaves time to
    // abort it.
    sim_->setPacing(9600);
    v->aWriteChecked()->trigger();
    ASSERT_TRUE(waitUntil([&] { return sim_->commandCount(0x1E) >= 3; }));
    sim_->withRegister([&](RegisterModel&) {
        ASSERT_TRUE(v->JobRunning());
        dialogs_->expectQuestion(QStringLiteral("Прервать выполнение операции?"), true);
        v->aClosesView()->trigger();
    });
    dialogs_->expectInformation(QStringLiteral("Операция прервана пользователем"));
    ASSERT_TRUE(waitIdle(*w));
    sim_->setPacing(0);
    EXPECT_EQ(dialogs_->pending(), 0);
    // The tab stays with what was written and offers the rest.
    ASSERT_EQ(view<RegisterRestoreView>(*w, "registerRestore"), v);
    // Read after the job has ended, since more fields may have been written while the abort took
    // effect. Every record has one differing field, so commands, records and fields share this
    // number.
    const int written = int(sim_->commandCount(0x1E));
    ASSERT_LT(written, 30);
    QString log = v->mmLog()->toPlainText();
    EXPECT_TRUE(
        log.contains(QStringLiteral("Запись прервана: записано записей: %1, полей: %1; осталось записать полей: %2.")
                         .arg(written)
                         .arg(30 - written)))
        << log.toStdString();
    EXPECT_EQ(v->mdDifferences()->FieldsLeft(), 30 - written);
    EXPECT_TRUE(v->aWriteChecked()->isEnabled());
    // The records are written in ascending order, so the border lies at written. If written is 5,
    // record 5 no longer holds 5 and both sides are false, while record 6 still holds 6 and both
    // sides are true.
    for (int r = 1; r <= 30; ++r)
        EXPECT_EQ(cell(4, r, 2) == SimValue(int64_t(r)), r > written) << r;

    // Writing again writes the rest and nothing twice.
    v->aWriteChecked()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_TRUE(dialogs_->errors().empty());
    // Counted over both writes: the second one sent just the 30 - written commands that were left.
    EXPECT_EQ(sim_->commandCount(0x1E), 30u);
    log = v->mmLog()->toPlainText();
    EXPECT_TRUE(log.contains(QStringLiteral("Таблица 04: изменено записей: %1, записано полей: %1").arg(30 - written)))
        << log.toStdString();
    expectRegisterEqualsFile(file);

    // Compared again, nothing differs any more.
    ASSERT_TRUE(v->aCompareAgain()->isEnabled());
    v->aCompareAgain()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(v->CurrentStage(), RegisterRestoreView::Stage::Compared);
    EXPECT_EQ(v->mdDifferences()->FieldsLeft(), 0);
    EXPECT_TRUE(v->lblWaitExec()->text().contains(QStringLiteral("совпадают с файлом")));
}

TEST_F(BackupRestore, APortLostDuringAWriteIsTheWindowsLostPortAndTheWriteFinishesAfterAConnect)
{
    // The test needs a line that can be reached under a fixed name, and is skipped where there is
    // no pseudo-terminal.
    KELMO_SKIP_WITHOUT_PTY();
    // A link to the simulator's line, so that the port keeps its name when the register is back.
    startSim(tinyRegister(), home_.path().toStdString() + "/ttyKELMO");
    auto w = makeWindow();
    ASSERT_TRUE(connectWindow(*w));
    const std::string file = backupFile();
    for (int r = 1; r <= 10; ++r)
        setCell(4, r, 2, int64_t(r));
    RegisterRestoreView* v = startRestore(*w, file);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_EQ(v->mdDifferences()->FieldsLeft(), 10);

    // The register goes away at the fifth field.
    sim_->setFault(0x1E, sim::FaultSpec{sim::Fault::Vanish, 0, 0, 0, 4});
    dialogs_->expectWarning(QString::fromStdString("Связь с ККТ на порту " + port_ + " потеряна: "));
    v->aWriteChecked()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_TRUE(w->connectedPort().empty());
    EXPECT_FALSE(w->aBackupTables()->isEnabled());
    ASSERT_EQ(view<RegisterRestoreView>(*w, "registerRestore"), v);
    // Of the ten fields four were answered. The one whose answer did not come counts as not
    // written, so it is among the six left.
    EXPECT_TRUE(v->mmLog()->toPlainText().contains(QStringLiteral("Запись прервана: записано записей: 4, полей: 4")))
        << v->mmLog()->toPlainText().toStdString();
    EXPECT_EQ(v->mdDifferences()->FieldsLeft(), 6);

    // The register is back: after a connect the same tab writes the rest.
    sim_->stop();
    // Removed while the simulator is stopped, so that the six remaining writes are answered after
    // the start.
    sim_->clearFaults();
    sim_->start();
    ASSERT_TRUE(connectWindow(*w));
    ASSERT_TRUE(v->aWriteChecked()->isEnabled());
    v->aWriteChecked()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    // Still the one warning about the lost port; connecting and writing the rest added none.
    EXPECT_EQ(dialogs_->errors().size(), 1u);
    EXPECT_EQ(v->mdDifferences()->FieldsLeft(), 0);
    expectRegisterEqualsFile(file);
}

TEST_F(BackupRestore, TheWindowKeepsAnsweringAndAnotherTabWorksWhileABackupWaitsOnASlowRegister)
{
    auto w = connectedWindow(tinyRegister());
    // One answer 1.2 s late: a frozen window would miss many turns of its event loop.
    sim_->setFault(0x2E, sim::FaultSpec{sim::Fault::Delay, 0, 0, 1200, 0, 1});
    // The late answer is no error, because 1.2 s is within the link's default response time-out of
    // 2.5 s, and the fault applies once.
    RegisterBackupView* v = startBackup(*w, QStringLiteral("kkt"));
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->JobRunning()) << "the backup runs on its job, not on the window's thread";
    EXPECT_FALSE(v->pnlWaitExec()->isHidden());

    // The timer fires only while the window's event loop runs. In 1.2 s it could fire about 120
    // times, so the 20 demanded below leave a wide margin for a slow machine.
    int turns = 0;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&turns] { ++turns; });
    tick.start();
    // Another tab meanwhile: the cashiers' table opens and loads beside the backup.
    findAction(w.get(), "aTableEdits0002")->trigger();
    auto* cashiers = view<TTViewDBTables>(*w, "editTables02");
    ASSERT_NE(cashiers, nullptr);
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_GE(turns, 20);
    EXPECT_TRUE(dialogs_->errors().empty());
    // waitIdle covers both jobs, so by now the cashiers' table is loaded and the backup's file is
    // complete.
    EXPECT_EQ(cashiers->mdUser.RecordCount(), 8);
    EXPECT_TRUE(QFileInfo::exists(tempPath(QStringLiteral("kkt.XML"))));
}

TEST_F(BackupRestore, TheDifferencesGoToAPdfEachTablesLineAboveItsFields)
{
    // The page is checked by reading its text back out of the PDF, which takes an external
    // program.
    KELMO_SKIP_WITHOUT_PDFTOTEXT();
    auto w = connectedWindow(tinyRegister());
    const std::string file = backupFile();
    setCell(8, 2, 1, std::string("Другой текст"));
    RegisterRestoreView* v = startRestore(*w, file);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_EQ(v->CurrentStage(), RegisterRestoreView::Stage::Compared);
    const QString pdf = tempPath(QStringLiteral("restore.pdf"));
    dialogs_->expectSaveFile(pdf);
    v->aSavePdf()->trigger();
    // The page is written by the time trigger() returns, so no wait is needed before the file is
    // read.
    ASSERT_EQ(dialogs_->pending(), 0);
    EXPECT_TRUE(dialogs_->errors().empty());
    const QString shown = pdfText(pdf);
    // The expected line comes from the model, so the page is compared with what the tab shows. On
    // failure the first 800 characters of the page are printed.
    EXPECT_TRUE(shown.contains(tableLine(*v, 8))) << shown.left(800).toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("Другой текст")));
    EXPECT_TRUE(shown.contains(QStringLiteral("Ждём вас снова")));
    EXPECT_EQ(sim_->commandCount(0x1E), 0u) << "a page writes nothing";
}

} // namespace
} // namespace kelmo::uitest
