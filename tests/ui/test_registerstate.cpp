// The tabs against what the register holds: a restore re-reads the open tabs of the tables it
// wrote (or marks the ones with edits out of date until "Обновить из ККТ"), a catalogue that
// fails changes no tab, an interrupted save says what it wrote, edits are marked, the range menu
// fits the table, the tables menu is the connected register's, and the smaller mends.
#include "test_service_fixture.h"

#include "backupfile.h"
#include "base/ekelmo1fdb.h"
#include "dialogs/qttexts.h"
#include "jobs/jobthread.h"
#include "models/datasetmodel.h"
#include "registerrestore.h"
#include "views/registerrestoreview.h"
#include "views/viewdbtables.h"
#include "views/viewtabs.h"
#include "viotable.h"

#include <QAbstractProxyModel>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLabel>
#include <QMenu>
#include <QRegularExpression>
#include <QSet>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <filesystem>
#include <new>

namespace kelmo::uitest {
namespace {

using sim::RegisterModel;
using sim::SimValue;

// The tests read a tab by its cell text and its caption, and change the register without the
// window's knowledge. A tab that is already open therefore still shows its old values until
// something makes it read again.
class RegisterState : public ServiceTest {
protected:
    // The row counts from 0 within the loaded rows, while records count from 1. With the whole
    // table loaded, record 2 is row 1; with only records 101 to 200 loaded, record 150 is row 49.
    static QString shown(TTViewDBTables& v, int row, int table, int field)
    {
        return cellOf(v, row, table, field).data().toString();
    }
    // The page that the tab widget knows is the view's parent, not the view. indexOf on the view
    // itself would give -1, and the caption would come back empty.
    static QString tabText(TfmKelmo1Fdb& w, QWidget* v)
    {
        return w.pcMain()->tabText(w.pcMain()->indexOf(v->parentWidget()));
    }

    // The value goes straight into the simulator's model and not through the window, so it stands
    // for a change made elsewhere. The record counts from 1 here.
    void setCell(int table, int record, int field, const SimValue& v)
    {
        sim_->withRegister([&](RegisterModel& m) { m.setValue(table, record, field, v); });
    }
};

// ---------------------------------------------------------------------------------------------
// What the register holds after the program wrote it by another path

TEST_F(RegisterState, ARestoreRereadsTheOpenTabsOfItsTablesAndMarksOneWithEditsOutOfDate)
{
    auto w = connectedWindow(tinyRegister());
    // The backup has to be read before the two changes below. It still holds "Иванова Мария" and
    // "Ждём вас снова", which the later checks expect to find back in record 2 of each table.
    RegisterBackup backup = readRegisterBackup(port_, "test");
    const std::string file = tempPath(QStringLiteral("kkt.xml")).toStdString();
    saveBackupFile(backup, file);
    // After the backup the register changes: the restore puts the file's values back.
    setCell(2, 2, 1, std::string("Другая кассирша"));
    setCell(8, 2, 1, std::string("Другой текст"));

    TTViewDBTables* cashiers = openTable(*w, 2);
    TTViewDBTables* texts = openTable(*w, 8);
    // Fatal checks, because the pointers are dereferenced right after; the EXPECT checks further
    // on let the test go on and report more than one difference.
    ASSERT_NE(cashiers, nullptr);
    ASSERT_NE(texts, nullptr);
    EXPECT_EQ(shown(*cashiers, 1, 2, 1), QStringLiteral("Другая кассирша"));
    // An edit of its own in the receipt texts: another record than the restore writes.
    ASSERT_TRUE(texts->dsMain()->setData(cellOf(*texts, 0, 8, 1), QStringLiteral("Моя строка")));
    EXPECT_EQ(tabText(*w, texts), QStringLiteral("08: Окончание чека *"));

    // The answers to dialogs are queued before the action that opens them. A pending() of 0 later
    // proves that each queued dialog was really shown.
    dialogs_->expectOpenFile(QString::fromStdString(file));
    w->aRestoreTables()->trigger();
    auto* restore = view<RegisterRestoreView>(*w, "registerRestore");
    ASSERT_NE(restore, nullptr);
    ASSERT_TRUE(waitIdle(*w));
    restore->aCompare()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    // The test ticks nothing itself, so what gets written is what the comparison left checked. The
    // comparison must have ended first, hence the waitIdle between the steps.
    restore->aWriteChecked()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    ASSERT_TRUE(dialogs_->errors().empty()) << dialogs_->errors().front().toStdString();

    // The tab without edits shows what the register holds now.
    EXPECT_EQ(shown(*cashiers, 1, 2, 1), QStringLiteral("Иванова Мария"));
    EXPECT_FALSE(cashiers->Stale());
    EXPECT_EQ(tabText(*w, cashiers), QStringLiteral("02: Кассиры"));
    // The tab with edits keeps them and says it is out of date.
    EXPECT_TRUE(texts->Stale());
    EXPECT_FALSE(texts->lblStale()->isHidden());
    EXPECT_EQ(tabText(*w, texts), QStringLiteral("08: Окончание чека * (устарели)"));
    EXPECT_EQ(shown(*texts, 0, 8, 1), QStringLiteral("Моя строка"));
    // Record 2 was restored in the register, yet this row still shows the value read before. A tab
    // with edits is not re-read in part: it stays whole, with its old rows and its edit, until the
    // operator decides.
    EXPECT_EQ(shown(*texts, 1, 8, 1), QStringLiteral("Другой текст"));

    // F5 in that tab asks about the edits; Отмена reads nothing.
    w->pcMain()->setCurrentWidget(texts->parentWidget());
    // The F5 shortcut works only in an active window, so the window is shown and waited for before
    // the keys are sent.
    w->show();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    texts->gdMain()->setFocus();
    // The log is emptied so that the counts below cover only what F5 causes, not the reads made
    // when the tab was opened.
    sim_->clearLog();
    dialogs_->expectSaveChanges(QStringLiteral("Сохранить изменения в таблице 08?"), DialogService::SaveChoice::Cancel);
    QTest::keyClick(texts->gdMain(), Qt::Key_F5);
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(sim_->commandCount(0x1F), 0u);
    EXPECT_TRUE(texts->Stale());
    // Нет throws the edits away and reads the table again.
    dialogs_->expectSaveChanges(QStringLiteral("Сохранить изменения в таблице 08?"),
                                DialogService::SaveChoice::Discard);
    QTest::keyClick(texts->gdMain(), Qt::Key_F5);
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(dialogs_->pending(), 0);
    // This count starts from the same cleared log as the one after Отмена, which was 0, so the
    // reads come from the second F5 alone.
    EXPECT_GT(sim_->commandCount(0x1F), 0u);
    EXPECT_FALSE(texts->Stale());
    EXPECT_TRUE(texts->lblStale()->isHidden());
    EXPECT_EQ(tabText(*w, texts), QStringLiteral("08: Окончание чека"));
    // The value the restore wrote to record 2 shows up only now, after the edits were thrown away
    // and the table was read again.
    EXPECT_EQ(shown(*texts, 1, 8, 1), QStringLiteral("Ждём вас снова"));
}

// Loads the second hundred of a 300-record table, changes one record in the register and
// refreshes. The number of reads shows that the other two hundreds were not touched, and the range
// marks must come through the refresh unchanged.
TEST_F(RegisterState, RefreshIsOnTheTabsToolBarAndMenuAndRereadsOnlyTheLoadedRanges)
{
    auto w = connectedWindow(tinyRegister(300));
    TTViewDBTables* goods = openTable(*w, 4);
    ASSERT_NE(goods, nullptr);
    EXPECT_TRUE(goods->pmMain()->actions().contains(goods->aRefresh()));
    EXPECT_EQ(goods->tbRefresh()->defaultAction(), goods->aRefresh());
    EXPECT_EQ(goods->aRefresh()->shortcut(), QKeySequence(Qt::Key_F5));

    // This item covers records 101 to 200. Record 150, changed below, therefore lands in row 150 -
    // 101 = 49.
    findAction(goods, "aRangeAction0100")->trigger();
    ASSERT_TRUE(waitIdle(*w));
    setCell(4, 150, 1, std::string("Новое название"));
    sim_->clearLog();
    goods->aRefresh()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_TRUE(dialogs_->errors().empty());
    // Each field of each record takes one 0x1F command: 100 records of 4 fields make 400. Reading
    // the whole table would make 1200.
    EXPECT_EQ(sim_->commandCount(0x1F), 100u * 4u) << "the one range loaded, read again";
    EXPECT_EQ(shown(*goods, 49, 4, 1), QStringLiteral("Новое название"));
    EXPECT_TRUE(findAction(goods, "aRangeAction0100")->isChecked());
    EXPECT_FALSE(findAction(goods, "aRangeAction0000")->isChecked());
}

// ---------------------------------------------------------------------------------------------
// A 1C catalogue that fails changes nothing

struct FailedCatalogue {
    // Becomes the end of the test's name through the lambda of the instantiation, so it may hold
    // only letters, digits and underscores, and must differ between the cases.
    const char* name;
    const char* content; // nullptr: the register's own backup file
    const char* message; // a part of the warning; %1 is the file's name
};

// The fixture already derives from a test class, so the parameter comes in through
// WithParamInterface and not through TestWithParam, which would bring in a second test base.
class FailedCatalogueTest : public RegisterState, public ::testing::WithParamInterface<FailedCatalogue> {};

// Runs once for each bad catalogue. One tab is open beforehand, so the test can tell both kinds of
// damage apart: a new tab opened, or the open one changed.
TEST_P(FailedCatalogueTest, OpensAndChangesNoTabAndNamesTheFile)
{
    const FailedCatalogue& c = GetParam();
    auto w = connectedWindow(tinyRegister(30));
    // The departments tab is open already, without edits: it stays so.
    TTViewDBTables* departments = openTable(*w, 3);
    ASSERT_NE(departments, nullptr);
    const QString before = shown(*departments, 0, 3, 1);
    const QString file = tempPath(QStringLiteral("goods.xml"));
    if (c.content) {
        writeFile(file, QByteArray(c.content));
    } else {
        // A well-formed XML file written by the program itself, so what has to stop the load is
        // the root element and not a parse error.
        saveBackupFile(readRegisterBackup(port_, "test"), file.toStdString());
    }
    sim_->clearLog();

    dialogs_->expectOpenFile(file);
    // The file's path goes into %1 with the platform's separators, as the warning shows it. Only
    // this part of the warning is given, not its whole text.
    dialogs_->expectWarning(QString::fromUtf8(c.message).arg(QDir::toNativeSeparators(file)));
    w->a1CLoadRefs()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(dialogs_->pending(), 0);
    // The one tab is the departments tab opened above.
    EXPECT_EQ(w->pcMain()->count(), 1) << "no tab opened";
    EXPECT_FALSE(departments->Modified());
    EXPECT_EQ(shown(*departments, 0, 3, 1), before);
    EXPECT_EQ(tabText(*w, departments), QStringLiteral("03: Отделы"));
    EXPECT_EQ(sim_->commandCount(0x1E), 0u);
}

// The register has 30 goods, so code 31 is the first one past the end. The good with code 5 before
// it is in range: a load that filled the grid while still reading the file would already have
// changed a tab when it met the second one.
INSTANTIATE_TEST_SUITE_P(
    Catalogues, FailedCatalogueTest,
    ::testing::Values(
        FailedCatalogue{"GoodPastTheGoodsTable",
                        "<Catalog><Goods>"
                        "<RecordGood Name=\"Хлеб\" Code=\"5\" Price=\"1\" Tax=\"0\"/>"
                        "<RecordGood Name=\"Чай\" Code=\"31\" Price=\"1\" Tax=\"0\"/>"
                        "</Goods></Catalog>",
                        "Недопустимый код товара: 31 (допустимый диапазон: 1 - 30) (RecordGood «Чай», код 31), "
                        "файл %1"},
        FailedCatalogue{"BackupFile", nullptr,
                        "Файл %1 не является каталогом товаров 1С: корневой элемент <KelmoBackup>"}),
    [](const ::testing::TestParamInfo<FailedCatalogue>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// An interrupted save, and edits that show

TEST_F(RegisterState, ASaveCutOffSaysWhatWasWrittenAndKeepsTheRestMarked)
{
    // The fault used below takes the line itself away, which needs a pseudo-terminal, so the test
    // is skipped where there is none.
    KELMO_SKIP_WITHOUT_PTY();
    startSim(tinyRegister(), home_.path().toStdString() + "/ttyKELMO");
    auto w = makeWindow();
    ASSERT_TRUE(connectWindow(*w));
    TTViewDBTables* goods = openTable(*w, 4);
    ASSERT_NE(goods, nullptr);
    // Ten records with one changed field each, prices 7000 to 7009, make ten writes. That is why
    // the warning below counts 10 records and 10 fields.
    for (int row = 0; row < 10; ++row)
        ASSERT_TRUE(goods->dsMain()->setData(cellOf(*goods, row, 4, 2), QString::number(7000 + row)));
    // Edits are marked: the cells and the tab's caption.
    EXPECT_EQ(cellOf(*goods, 3, 4, 2).data(Qt::BackgroundRole).value<QColor>(), DatasetModel::changedBackground());
    // Only the edited cell is marked: not its neighbour in the same row, and not row 12, which
    // lies past the ten edited rows.
    EXPECT_FALSE(cellOf(*goods, 3, 4, 1).data(Qt::BackgroundRole).isValid());
    EXPECT_FALSE(cellOf(*goods, 12, 4, 2).data(Qt::BackgroundRole).isValid());
    EXPECT_EQ(tabText(*w, goods), QStringLiteral("04: Товары *"));

    // The line goes at the fifth write.
    sim_->setFault(0x1E, sim::FaultSpec{sim::Fault::Vanish, 0, 0, 0, 4});
    // The fifth write went out and got no answer: its record is neither written nor not written.
    dialogs_->expectWarning(
        QStringLiteral("Записано 4 из 10 записей (полей: 4 из 10); запись 5: поле 2 — неизвестно; "
                       "не записаны записи 6–10: они отмечены как изменённые.\nПроверьте кабель, переходник"));
    // The fault lets four writes through and strikes the fifth. Prices 7000 to 7003 are in the
    // register, the fate of 7004 in record 5 is unknown, and records 6 to 10 were not sent.
    goods->aSaveData()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(dialogs_->pending(), 0);
    // The expectation above covers only a part of the warning. Its beginning is checked here,
    // along with the absence of the English error text.
    const QString told = dialogs_->shown().back().text;
    EXPECT_TRUE(told.startsWith(QStringLiteral("Связь с ККТ на порту "))) << told.toStdString();
    EXPECT_FALSE(told.contains(QStringLiteral("Communication error"))) << told.toStdString();
    // Row 3 is record 4, the last one written, and has lost its mark. Row 4 is record 5, whose
    // write got no answer, and it keeps the mark as if unwritten.
    EXPECT_FALSE(cellOf(*goods, 3, 4, 2).data(Qt::BackgroundRole).isValid()) << "written";
    EXPECT_TRUE(cellOf(*goods, 4, 4, 2).data(Qt::BackgroundRole).isValid()) << "not written";
    EXPECT_EQ(tabText(*w, goods), QStringLiteral("04: Товары *"));
}

TEST_F(RegisterState, AnImportSaysWhatItDidAndWarnsOfNumbersASpreadsheetShortened)
{
    auto w = connectedWindow(tinyRegister());
    TTViewDBTables* goods = openTable(*w, 4);
    ASSERT_NE(goods, nullptr);
    goods->aSaveData()->setEnabled(false);
    const QString file = tempPath(QStringLiteral("goods.csv"));
    // The shortened numbers come once with a decimal comma and once quoted with a decimal point.
    // The whole thirteen-digit number between them must not be warned about.
    writeFile(file, QStringLiteral("Номер записи;Название товара;Цена товара;Номер отдела;Штрих-код\r\n"
                                   "2;Хлеб;100;1;4,60311E+12\r\n"
                                   "3;Соль;200;1;4601234567890\r\n"
                                   "5;Чай;300;1;\"4.60311E+12\"\r\n")
                        .toUtf8());
    // The warning counts lines of the file, header included, and not records: the line it calls 4
    // holds record 5.
    dialogs_->expectOpenFile(file);
    // Each line's own value is quoted.
    dialogs_->expectWarning(QStringLiteral("Строка 2: «4,60311E+12», строка 4: «4.60311E+12» — так электронная таблица "
                                           "записывает длинные числа"));
    goods->aImportCSV()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(dialogs_->pending(), 0);
    // The import stops at the grid. The status says so, and the caption's asterisk and the absence
    // of 0x1E commands below confirm it.
    EXPECT_EQ(w->statusText(0), QStringLiteral("Импортировано записей: 3, не сохранено в ККТ"));
    EXPECT_EQ(shown(*goods, 1, 4, 4), QStringLiteral("4,60311E+12")) << "imported as the text it is";
    EXPECT_EQ(tabText(*w, goods), QStringLiteral("04: Товары *"));
    EXPECT_EQ(sim_->commandCount(0x1E), 0u);
}

// A file of the payment types opened in the tax rates' tab (a slip of one digit): its header is
// asked about; "Нет" leaves the tab as it was, "Да" takes the columns by their order.
TEST_F(RegisterState, AHeaderThatIsNotTheTablesIsAskedAboutBeforeTheImport)
{
    auto w = connectedWindow(tinyRegister());
    TTViewDBTables* taxes = openTable(*w, 5);
    ASSERT_NE(taxes, nullptr);
    const QString file = tempPath(QStringLiteral("payments.csv"));
    writeFile(file, QStringLiteral("Номер записи;Название типа оплаты;Разрешена;Вид оплаты\r\n"
                                   "1;НАЛИЧНЫМИ;1;0\r\n")
                        .toUtf8());
    // The first column, the record number, is common to both tables, so the question names the
    // second column as the one that does not fit.
    const QString question =
        QStringLiteral("Заголовок файла не совпадает с полями таблицы 05 («Название типа оплаты» — нет "
                       "такого поля). Загрузить по порядку столбцов?");
    dialogs_->expectOpenFile(file);
    // The second argument is the operator's answer: false is "Нет", true is "Да".
    dialogs_->expectQuestion(question, false);
    taxes->aImportCSV()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_FALSE(taxes->Modified());
    EXPECT_EQ(shown(*taxes, 0, 5, 1), QStringLiteral("БЕЗ НДС"));

    // The same file is offered again with the other answer. The first refusal left no edits in the
    // tab, so Modified() below can come only from this import.
    dialogs_->expectOpenFile(file);
    dialogs_->expectQuestion(question, true);
    taxes->aImportCSV()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_TRUE(taxes->Modified());
    // By order, the file's second column falls on field 1. Its only line is for record 1, so "БЕЗ
    // НДС" in row 0 gives way to "НАЛИЧНЫМИ".
    EXPECT_EQ(shown(*taxes, 0, 5, 1), QStringLiteral("НАЛИЧНЫМИ"));
    EXPECT_EQ(sim_->commandCount(0x1E), 0u) << "the grid shows it; nothing is saved yet";
}

TEST_F(RegisterState, TheDeviceInformationGivesDatesAsOperatorsWriteThem)
{
    auto w = connectedWindow();
    w->aDeviceInfo()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    auto* info = view<TTViewDBTables>(*w, "deviceInfo");
    ASSERT_NE(info, nullptr);
    TMemDataset& ds = *info->GridDataset();
    // Anchored at both ends, so the cell must hold the date and nothing else; a form like
    // 2020-01-31 does not match.
    const QRegularExpression date(QStringLiteral("^\\d{2}\\.\\d{2}\\.\\d{4}$"));
    const QRegularExpression dateTime(QStringLiteral("^\\d{2}\\.\\d{2}\\.\\d{4} \\d{2}:\\d{2}:\\d{2}$"));
    // Finds a row by its caption in column 0 and gives the text of column 1. A missing row is
    // reported with ADD_FAILURE, since a fatal check cannot be used in a function that returns a
    // value; the empty string returned then fails the pattern too.
    auto valueOf = [&ds](const std::string& caption) {
        for (int r = 0; r < ds.RecordCount(); ++r)
            if (ds.CellText(r, 0) == caption)
                return QString::fromStdString(ds.CellText(r, 1));
        ADD_FAILURE() << "no row " << caption;
        return QString();
    };
    EXPECT_TRUE(date.match(valueOf("Дата ПО")).hasMatch()) << valueOf("Дата ПО").toStdString();
    EXPECT_TRUE(dateTime.match(valueOf("Дата / время")).hasMatch()) << valueOf("Дата / время").toStdString();
}

// ---------------------------------------------------------------------------------------------
// The keyboard reaches everything

TEST_F(RegisterState, TheKeyboardSwitchesTabsLeavesTheGridAndReachesTheTabsCommandsByMenu)
{
    auto w = connectedWindow(tinyRegister(300));
    w->show();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    TTViewDBTables* cashiers = openTable(*w, 2);
    TTViewDBTables* goods = openTable(*w, 4);
    ASSERT_NE(cashiers, nullptr);
    ASSERT_NE(goods, nullptr);
    // The tab opened last is the current one. The key steps below start from index 1.
    ASSERT_EQ(w->pcMain()->currentIndex(), 1);

    // Ctrl+Tab and Ctrl+PgUp/PgDn from the grid.
    cashiers->gdMain()->setFocus();
    // Each step starts where the previous one ended. With two tabs the first Ctrl+Tab wraps from 1
    // to 0, then the indexes go 1, 0, 1, 0. A changed order or an added step shifts the expected
    // values after it.
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int tab;
    } steps[] = {{Qt::Key_Tab, Qt::ControlModifier, 0},
                 {Qt::Key_Tab, Qt::ControlModifier, 1},
                 {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, 0},
                 {Qt::Key_PageDown, Qt::ControlModifier, 1},
                 {Qt::Key_PageUp, Qt::ControlModifier, 0}};
    for (const auto& step : steps) {
        // The key goes to whatever widget has the focus after the last switch, so this also shows
        // that a switch leaves the focus where the next shortcut still works.
        QTest::keyClick(QApplication::focusWidget(), step.key, step.modifiers);
        EXPECT_EQ(w->pcMain()->currentIndex(), step.tab) << int(step.key);
    }

    // Tab leaves the grid for the tab's buttons.
    ASSERT_EQ(w->pcMain()->currentIndex(), 0);
    cashiers->gdMain()->setFocus();
    QTest::keyClick(cashiers->gdMain(), Qt::Key_Tab);
    QWidget* focus = QApplication::focusWidget();
    EXPECT_NE(focus, cashiers->gdMain());
    // The focus has to be on a direct child of the tab's tool bar, that is, on one of its buttons.
    EXPECT_TRUE(focus && focus->parentWidget() == static_cast<QWidget*>(cashiers->ToolBar1()))
        << (focus ? focus->objectName().toStdString() : "");

    // «Вкладка» holds the current tab's commands, each with a letter of its own.
    w->pcMain()->setCurrentIndex(1);
    // The menu is not opened here, so it is filled by hand for the tab just made current.
    w->BuildTabMenu();
    QSet<QChar> letters;
    QStringList captions;
    for (QAction* a : w->miTab()->actions()) {
        if (a->isSeparator())
            continue;
        captions << a->text();
        // The letter after the ampersand is the one that triggers the item: "Указать &диапазон"
        // gives "д". Letters are compared in lower case, because the keyboard does not tell the
        // two cases apart in a menu.
        const int amp = int(a->text().indexOf(QLatin1Char('&')));
        // This has to be fatal: with no ampersand, amp is -1 and amp + 1 would take the first
        // letter of the caption as if it were the marked one.
        ASSERT_GE(amp, 0) << a->text().toStdString();
        const QChar letter = a->text().at(amp + 1).toLower();
        EXPECT_FALSE(letters.contains(letter)) << a->text().toStdString();
        letters.insert(letter);
    }
    EXPECT_TRUE(captions.contains(goods->aImportCSV()->text()));
    EXPECT_TRUE(captions.contains(goods->aExportCSV()->text()));
    EXPECT_TRUE(captions.contains(w->aSaveItemsLstTemplate()->text()));
    EXPECT_TRUE(captions.contains(QStringLiteral("Указать &диапазон")));
    for (QMenu* sub : {w->miGoodsLst(), w->mi1CKKMOffline()})
        EXPECT_TRUE(sub->title().contains(QLatin1Char('&'))) << sub->title().toStdString();
}

// ---------------------------------------------------------------------------------------------
// The range menu fits the table

TEST_F(RegisterState, TheRangeMenuOffersOnlyTheTablesRangesAndLoadsAllWhenItFits)
{
    auto w = connectedWindow(tinyRegister(300));
    TTViewDBTables* goods = openTable(*w, 4);
    ASSERT_NE(goods, nullptr);
    const QList<QAction*> items = goods->pmRanges()->actions();
    // The third item is a submenu for the whole table. Its caption gives the first and last
    // record, and its entries cut that span into hundreds: 300 records make three.
    ASSERT_EQ(items.size(), 3);
    EXPECT_TRUE(goods->miRangeLoadAll()->isEnabled());
    EXPECT_EQ(items[2]->text(), QStringLiteral("0001–0300"));
    QStringList ranges;
    for (QAction* a : items[2]->menu()->actions())
        ranges << a->text();
    EXPECT_EQ(ranges, (QStringList{"0001–0100", "0101–0200", "0201–0300"}));

    sim_->clearLog();
    goods->miRangeLoadAll()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(goods->dsMain()->rowCount(), 300);
    // 300 records of 4 fields, one command each, make 1200 reads: every range is read, and none
    // twice.
    EXPECT_EQ(sim_->commandCount(0x1F), 300u * 4u);
    for (QAction* a : items[2]->menu()->actions())
        EXPECT_TRUE(a->isChecked()) << a->text().toStdString();
}

// ---------------------------------------------------------------------------------------------
// The tabs belong to the register, and connecting elsewhere cuts nothing off

TEST_F(RegisterState, TabsFollowTheirRegisterToAnotherPortAndAskBeforeWorkingOnAnotherOne)
{
    KELMO_SKIP_WITHOUT_PTY();
    // One register reached by two names (its line and a link to it), and a second register.
    startSim(tinyRegister(), home_.path().toStdString() + "/ttyKELMO");
    // port_ is the link given to startSim, and canonical() resolves it to the line behind it. The
    // two strings differ while the register is the same.
    const std::string link = port_;
    const std::string line = std::filesystem::canonical(link).string();
    sim::RegisterConfig otherConfig = tinyRegister();
    otherConfig.serialNumber = 1001;
    // Declared before the window, so it is destroyed after it, and the second register outlives
    // the window that talks to it.
    sim::TRegisterSim other(simOptions(otherConfig));
    const std::string otherPort = other.start();
    auto w = makeWindow("kelmo1fdb", link + "," + line + "," + otherPort);
    ASSERT_TRUE(connectWindow(*w));
    TTViewDBTables* texts = openTable(*w, 8);
    ASSERT_NE(texts, nullptr);
    ASSERT_TRUE(texts->dsMain()->setData(cellOf(*texts, 0, 8, 1), QStringLiteral("Строка 1")));

    // The line is connected under its other name: the tab works there, nothing asked.
    w->aDisconnect()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    choosePort(*w, line);
    w->aMakeLink()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_EQ(w->connectedPort(), line);
    // The tab has moved to the new port name by itself, because the register behind it is the same
    // one.
    EXPECT_EQ(texts->PortName, line);
    EXPECT_FALSE(texts->OtherRegister());
    sim_->clearLog();
    texts->aSaveData()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_TRUE(dialogs_->errors().empty()) << dialogs_->errors().front().toStdString();
    // One edited cell, one write, and it went out through the new name without a question.
    EXPECT_EQ(sim_->commandCount(0x1E), 1u);

    // Another register: the tab says so and writes nothing until the operator agrees.
    choosePort(*w, otherPort);
    w->aMakeLink()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_EQ(w->connectedPort(), otherPort);
    EXPECT_TRUE(texts->OtherRegister());
    EXPECT_FALSE(texts->lblStale()->isHidden());
    EXPECT_TRUE(texts->lblStale()->text().contains(QStringLiteral("з/н 123456, а подключена ККТ з/н 1001")));
    // The edit was saved above, so the caption has no asterisk, only the mark of the other
    // register.
    EXPECT_EQ(tabText(*w, texts), QStringLiteral("08: Окончание чека (другая ККТ)"));
    // A new edit, so that the save has something to write; otherwise a count of 0 after "Нет"
    // would prove nothing.
    ASSERT_TRUE(texts->dsMain()->setData(cellOf(*texts, 0, 8, 1), QStringLiteral("Строка 2")));
    other.clearLog();
    dialogs_->expectQuestion(QStringLiteral("открыта для ККТ з/н 123456, а подключена ККТ з/н 1001"), false);
    texts->aSaveData()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(other.commandCount(0x1E), 0u);
    EXPECT_TRUE(texts->Modified());
    dialogs_->expectQuestion(QStringLiteral("открыта для ККТ з/н 123456, а подключена ККТ з/н 1001"), true);
    texts->aSaveData()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_EQ(other.commandCount(0x1E), 1u);
    // Agreeing once hands the tab over to the connected register: its port changes, and both the
    // notice and the mark of another register go away.
    EXPECT_EQ(texts->PortName, otherPort);
    EXPECT_FALSE(texts->OtherRegister());
    EXPECT_TRUE(texts->lblStale()->isHidden());
    // Ports are held by name in TVioPasIO and not by the window. This one belongs to a simulator
    // local to the test, so it is closed before that simulator goes.
    TVioPasIO::closePort(otherPort);
}

TEST_F(RegisterState, AConnectElsewhereKeepsTheRegisterUntilTheNewOneAnswersAndAsksWhileWorkRuns)
{
    startSim(tinyRegister(300));
    sim::RegisterConfig otherConfig = tinyRegister();
    otherConfig.serialNumber = 1001;
    sim::TRegisterSim other(simOptions(otherConfig));
    const std::string otherPort = other.start();
    auto w = makeWindow("kelmo1fdb", port_ + "," + otherPort);
    ASSERT_TRUE(connectWindow(*w));

    // A port whose register refuses its identification: the window stays with the good one.
    sim::FaultSpec refused;
    // The second register answers 0x11 with an error status. Its line is fine, so the connect
    // fails only after the port has been opened.
    refused.kind = sim::Fault::Status;
    refused.status = 0x33;
    other.setFault(0x11, refused);
    choosePort(*w, otherPort);
    dialogs_->expectWarning(QStringLiteral("11"));
    w->aMakeLink()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_EQ(w->connectedPort(), port_);
    EXPECT_TRUE(TVioPasIO::isOpen(port_));
    // The port that was tried is closed again, while the first one stayed open all along: the old
    // connection is given up only once the new register has identified itself.
    EXPECT_FALSE(TVioPasIO::isOpen(otherPort));
    EXPECT_EQ(w->deviceID(), 123456u);
    EXPECT_TRUE(w->miTables()->menuAction()->isEnabled());
    TTViewDBTables* goods = openTable(*w, 4);
    ASSERT_NE(goods, nullptr);
    // The one message is the refusal expected above; opening the table through the kept connection
    // added none.
    EXPECT_TRUE(dialogs_->errors().size() == 1u) << "the register still answers";

    // While a load runs on it, a connect elsewhere is asked about; No leaves everything as it is.
    other.clearFaults();
    // With 10 ms for each read, the 400 reads of one range last about 4 seconds, so the load is
    // still running when the connect is triggered.
    sim::FaultSpec slow;
    slow.kind = sim::Fault::Delay;
    slow.delayMs = 10;
    sim_->setFault(0x1F, slow);
    findAction(goods, "aRangeAction0000")->trigger();
    ASSERT_TRUE(goods->JobRunning());
    other.clearLog();
    dialogs_->expectQuestion(QStringLiteral("выполняется операция"), false);
    // The second port is still the chosen one from the attempt above, so this connect goes
    // elsewhere. The question is answered inside trigger(), which is why pending() is checked
    // before any waiting.
    w->aMakeLink()->trigger();
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_FALSE(w->commandRunning());
    ASSERT_TRUE(waitIdle(*w));
    // Not even the start of an exchange reached the other register. After "Нет" the connect must
    // stop before it touches the port.
    EXPECT_EQ(other.enqCount(), 0u);
    EXPECT_EQ(w->connectedPort(), port_);
    EXPECT_EQ(goods->dsMain()->rowCount(), 100) << "the load ran to its end";
    EXPECT_EQ(dialogs_->errors().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Smaller mends

TEST_F(RegisterState, ATableNameWithAnAmpersandIsShownWhole)
{
    // The simulator is started apart from the window, because the table's name has to be changed
    // before the window connects and reads the names.
    startSim(tinyRegister());
    sim_->withRegister([](RegisterModel& m) { m.tables[7].name = "Чеки & отчёты"; });
    auto w = makeWindow();
    ASSERT_TRUE(connectWindow(*w));
    QAction* entry = findAction(w.get(), "aTableEdits0008");
    // The single ampersand marks 8 as the menu letter, and the doubled one in the name is shown as
    // one. The window title below is no menu text, so there the name stays as the register gives
    // it.
    EXPECT_EQ(entry->text(), QStringLiteral("0&8: Чеки && отчёты"));
    TTViewDBTables* v = openTable(*w, 8);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->windowTitle(), QStringLiteral("08: Чеки & отчёты"));
    EXPECT_EQ(tabText(*w, v), QStringLiteral("08: Чеки && отчёты")) << "&& is how a tab shows one ampersand";
}

TEST_F(RegisterState, CloseAnsweredYesDuringARangeLoadClosesTheTab)
{
    auto w = connectedWindow(tinyRegister(300));
    TTViewDBTables* goods = openTable(*w, 4);
    ASSERT_NE(goods, nullptr);
    sim::FaultSpec slow;
    slow.kind = sim::Fault::Delay;
    slow.delayMs = 20;
    sim_->setFault(0x1F, slow);
    findAction(goods, "aRangeAction0000")->trigger();
    // Closing has to come while reads are going on. Two commands in the log prove that the load
    // has started, and at 20 ms each its 400 reads are far from done.
    ASSERT_TRUE(waitUntil([&] { return sim_->commandCount(0x1F) >= 2; }));
    dialogs_->expectQuestion(QStringLiteral("Прервать выполнение операции?"), true);
    // Queued in the order the operator meets them: first the question whether to interrupt, then
    // the message that the operation was interrupted.
    dialogs_->expectInformation(QStringLiteral("Операция прервана пользователем"));
    goods->aClosesView()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    // The tab's removal is waited for separately, as it may come a little after the window has
    // become idle.
    ASSERT_TRUE(waitUntil([&] { return view<TTViewDBTables>(*w, "editTables04") == nullptr; }));
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_EQ(w->pcMain()->count(), 0);
}

TEST_F(RegisterState, AnInformationTabWhoseReplyCannotBeShownGoesInsteadOfWaitingForever)
{
    auto w = connectedWindow();
    // The view is created by hand under the name and action of the device information, so the test
    // can give it a command of its own in place of the real request.
    auto* info = qobject_cast<TTViewDBTables*>(
        w->CreateView(QStringLiteral("deviceInfo"), TfmKelmo1Fdb::ViewClass<TTViewDBTables>(), w->aDeviceInfo()));
    ASSERT_NE(info, nullptr);
    info->PortName = port_;
    dialogs_->expectWarning(QStringLiteral("Ответ ККТ не прочитан"));
    // The command itself succeeds and does nothing; the second function, which would show the
    // reply, throws. The tab then has nothing to show, so it must report the error and go away by
    // itself.
    info->StartCommand([](Job&) {}, [] { throw EKelmo1Fdb("Ответ ККТ не прочитан"); });
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_TRUE(waitUntil([&] { return view<TTViewDBTables>(*w, "deviceInfo") == nullptr; }));
}

TEST(QtTexts, TheFileDialogsTypesAreRussianToo)
{
#ifdef _WIN32
    GTEST_SKIP() << "on Windows the file dialogs are the system's own, in its language, and Qt's translations are "
                    "built into the program's executable, not into this suite";
#endif
    // The translations go into the application object that the tests of this process share. Both
    // texts are read while they are installed, and the translations are taken out before any
    // check, so that other tests see Qt's own texts.
    installQtTexts(*QCoreApplication::instance());
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QFileIconProvider icons;
    const QString type = icons.type(QFileInfo(folder.path()));
    const QString cancel = QCoreApplication::translate("QPlatformTheme", "Cancel");
    removeQtTexts(*QCoreApplication::instance());
    EXPECT_EQ(type, QStringLiteral("Папка"));
    EXPECT_EQ(cancel, QStringLiteral("Отмена")) << "Qt's own translations are loaded";
    EXPECT_EQ(icons.type(QFileInfo(folder.path())), QStringLiteral("Folder")) << "taken out again";
}

TEST(QtTexts, TheFileDialogGivesDatesAsOperatorsWriteThem)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QFile file(folder.filePath(QStringLiteral("kkt.xml")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    QFileDialog dialog(nullptr, QString(), folder.path());
    // Only Qt's own dialog has the proxy model and the file system model that are examined below;
    // a native one is drawn by the system.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    showRussianFileDates(dialog);
    QAbstractItemModel* shown = dialog.proxyModel();
    ASSERT_NE(shown, nullptr);
    auto* files = qobject_cast<QFileSystemModel*>(dialog.findChild<QFileSystemModel*>());
    ASSERT_NE(files, nullptr);
    QModelIndex row;
    // QFileSystemModel reads the folder in the background, so the file may not be there at once.
    // The lookup is repeated for up to 10 seconds until the row exists in the proxy model too,
    // since that is the model the dialog shows.
    ASSERT_TRUE(waitUntil(
        [&] {
            const QModelIndex source = files->index(file.fileName());
            row = source.isValid() ? static_cast<QAbstractProxyModel*>(shown)->mapFromSource(source) : QModelIndex();
            return row.isValid();
        },
        10000));
    // Column 3 of a QFileSystemModel is the modification date, after name, size and type. It is
    // read through the proxy, where the Russian form is applied.
    const QString date = shown->index(row.row(), 3, row.parent()).data().toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{2}\\.\\d{2}\\.\\d{4} \\d{2}:\\d{2}$")).match(date).hasMatch())
        << date.toStdString();
}

TEST_F(RegisterState, AJobThatRunsOutOfMemoryNamesItsOperation)
{
    QWidget owner;
    JobRunner runner(&owner);
    auto job = std::make_unique<FunctionJob>([](Job&) { throw std::bad_alloc(); });
    // Set before the job is handed over: after std::move the pointer is null.
    job->Operation = "Загрузка таблицы 04";
    bool ended = false;
    // The handler at the end of the job reports the error and sets the flag that the test waits
    // for. It holds references to local variables, so the test must not leave before it has run.
    runner.Start(std::move(job), [&](Job& j) {
        ended = true;
        reportJobError(&owner, j, std::string());
    });
    dialogs_->expectWarning(QStringLiteral("Недостаточно памяти для операции «Загрузка таблицы 04»."));
    ASSERT_TRUE(waitUntil([&] { return ended; }));
    EXPECT_EQ(dialogs_->pending(), 0);
    // The exception's own text is of no use to an operator; the warning names the operation
    // instead.
    EXPECT_FALSE(dialogs_->shown().back().text.contains(QStringLiteral("bad_alloc")));
}

} // namespace
} // namespace kelmo::uitest
