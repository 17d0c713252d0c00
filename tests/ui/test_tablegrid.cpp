// The table tab as a tool for a day's work: find, sort, copy and paste with a spreadsheet, clearing,
// undo and redo, the value back from the register, one field written or read, the page for the
// service report, a large table loaded whole, and the mends the day found (Esc during a load, the
// last answer to «Закрыть», no type hint in a read-only list).
#include "test_service_fixture.h"

#include "models/gridundostack.h"
#include "views/gridfindbar.h"
#include "views/viewjournal.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QToolButton>

namespace kelmo::uitest {
namespace {

// Fields are numbered from 1, as onRegister shows by taking 1 off before it indexes. These are not
// grid columns: cellOf and column turn a field number into the model's column, and column 0 holds
// the record number.
constexpr int kGoods = 4;
constexpr int kName = 1;
constexpr int kPrice = 2;
constexpr int kDepartment = 3;

// The tests reach the tab from both ends. The helpers type into and read the grid's model, while
// onRegister looks straight into the simulated register, so a test can tell a pending edit from a
// value really written. Rows count from 0 and records from 1, and the two part ways further once
// the grid is sorted.
class TableGrid : public ServiceTest {
protected:
    TTViewDBTables* goods(TfmKelmo1Fdb& w)
    {
        // A tab that did not open comes back as null, so each caller asserts on the pointer before
        // its first use.
        TTViewDBTables* v = openTable(w, kGoods);
        if (v)
            v->UpdateActions();
        return v;
    }
    // The window in front with the keyboard in the view's grid, so that keys go through the
    // shortcut map as the operator's do.
    void focusGrid(TfmKelmo1Fdb& w, TTViewDBTables& v)
    {
        // A widget has the keyboard focus only in an active window, hence the order: show,
        // activate, wait, and only then setFocus. The ASSERT macros return without a value, so a
        // helper that uses them has to be void.
        w.show();
        w.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
        v.gdMain()->setFocus();
        ASSERT_TRUE(waitUntil([&] { return v.gdMain()->hasFocus(); }, 5000));
    }
    static QString shown(TTViewDBTables& v, int row, int field)
    {
        // The row is the one on the screen. After a sort it no longer gives the record, and
        // recordAt must be asked which record stands there.
        return v.dsMain()->data(cellOf(v, row, kGoods, field)).toString();
    }
    static void type(TTViewDBTables& v, int row, int field, const QString& text)
    {
        // The text goes in through the model with no editor opened. A value the model refuses
        // makes setData return false and fails the test here. The actions are then updated by
        // hand, so that a test can look at Undo or Save at once.
        ASSERT_TRUE(v.dsMain()->setData(cellOf(v, row, kGoods, field), text));
        v.UpdateActions();
    }
    sim::SimValue onRegister(int record, int field)
    {
        // The value is copied out while withRegister lends the model, so nothing points into the
        // register afterwards. Record 1, field 2 is read from records[0][1]; a 0 for either would
        // wrap round to a huge index.
        sim::SimValue value;
        sim_->withRegister(
            [&](sim::RegisterModel& m) { value = m.table(kGoods).records[size_t(record - 1)][size_t(field - 1)]; });
        return value;
    }
    // The record number the grid shows in a row.
    static int recordAt(TTViewDBTables& v, int row) { return v.dsMain()->data(v.dsMain()->index(row, 0)).toInt(); }
};

// ---------------------------------------------------------------------------------------------
// Find

TEST_F(TableGrid, FindMovesToEachMatchIgnoringLetterCaseAndGoesRound)
{
    // The two texts sit in rows 19 and 149 and differ in letter case, and the second has a tail,
    // so a match needs only a part of the cell. Starting from row 0 fixes the order in which they
    // are found: 19, 149, then 19 again.
    auto w = connectedWindow(tinyRegister(200));
    TTViewDBTables* v = goods(*w);
    ASSERT_NE(v, nullptr);
    type(*v, 19, kName, QStringLiteral("Сгущёнка «Ёжик»"));
    type(*v, 149, kName, QStringLiteral("сгущёнка «ёжик» 0,5"));
    focusGrid(*w, *v);
    v->gdMain()->setCurrentIndex(v->dsMain()->index(0, 0));

    // The key goes to the grid and not to the bar, so the shortcut itself is tested. isVisible is
    // true only when the parents are on the screen too, which focusGrid has seen to.
    QTest::keyClick(v->gdMain(), Qt::Key_F, Qt::ControlModifier);
    GridFindBar* bar = v->pnlFind();
    ASSERT_TRUE(bar->isVisible());
    EXPECT_TRUE(bar->edFind()->hasFocus());
    EXPECT_EQ(bar->cbFindColumn()->itemText(0), QStringLiteral("Все столбцы"));
    EXPECT_FALSE(bar->lblFindPartial()->isVisible()) << "every record is loaded";
    bar->edFind()->setText(QStringLiteral("СГУЩЁНКА «ЁЖИК»"));
    QTest::keyClick(bar->edFind(), Qt::Key_Return);
    EXPECT_EQ(v->gdMain()->currentIndex(), cellOf(*v, 19, kGoods, kName));
    QTest::keyClick(bar->edFind(), Qt::Key_F3);
    EXPECT_EQ(v->gdMain()->currentIndex(), cellOf(*v, 149, kGoods, kName));
    // An empty result line here makes the next check meaningful: the message appears only when the
    // search passes the end, going from row 149 back to row 19.
    EXPECT_TRUE(bar->Result().isEmpty());
    QTest::keyClick(bar->edFind(), Qt::Key_F3);
    EXPECT_EQ(v->gdMain()->currentIndex(), cellOf(*v, 19, kGoods, kName));
    EXPECT_EQ(bar->Result(), QStringLiteral("Поиск продолжен с начала"));
    // Backwards from row 19 there is no earlier match, so the search goes round the other way and
    // lands on row 149.
    QTest::keyClick(bar->edFind(), Qt::Key_F3, Qt::ShiftModifier);
    EXPECT_EQ(v->gdMain()->currentIndex(), cellOf(*v, 149, kGoods, kName));

    // One column: the prices hold no such text.
    bar->SetColumn(column(*v, kGoods, kPrice));
    QTest::keyClick(bar->edFind(), Qt::Key_Return);
    EXPECT_EQ(bar->Result(), QStringLiteral("Не найдено"));
    // A search that finds nothing leaves the current cell alone, even though that cell lies
    // outside the searched column.
    EXPECT_EQ(v->gdMain()->currentIndex(), cellOf(*v, 149, kGoods, kName));

    // Esc closes the bar, the window's commands untouched, and the keyboard is back in the grid.
    QTest::keyClick(bar->edFind(), Qt::Key_Escape);
    // Esc is also the key that stops a job, so the tab count is checked to show that the bar kept
    // the key to itself.
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(v->gdMain()->hasFocus());
    EXPECT_EQ(w->pcMain()->count(), 1);
}

TEST_F(TableGrid, FindInATableLoadedByRangesSaysSoAndLoadsTheRest)
{
    auto w = connectedWindow(tinyRegister(300));
    TTViewDBTables* v = goods(*w);
    ASSERT_NE(v, nullptr);
    // The range action leaves 100 of the 300 records in the grid, which is the state the partial
    // search notice is for.
    findAction(v, "aRangeAction0000")->trigger();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_EQ(v->dsMain()->rowCount(), 100);
    v->aFind()->trigger();
    GridFindBar* bar = v->pnlFind();
    // isHidden asks for the label's own flag. This test never shows the window, so isVisible could
    // not be relied on to tell the two states apart.
    EXPECT_FALSE(bar->lblFindPartial()->isHidden());
    EXPECT_EQ(bar->lblFindPartial()->text(), QStringLiteral("Поиск только среди загруженных записей"));
    ASSERT_TRUE(bar->btFindLoadAll()->isEnabled());
    // The button starts a job, so the row count and the label are looked at only after waitIdle.
    bar->btFindLoadAll()->click();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(v->dsMain()->rowCount(), 300);
    EXPECT_TRUE(bar->lblFindPartial()->isHidden());
}

// ---------------------------------------------------------------------------------------------
// Sort

TEST_F(TableGrid, HeaderClicksSortNumbersAsNumbersThenReverseThenRecordOrder)
{
    auto w = connectedWindow(tinyRegister(30));
    TTViewDBTables* v = goods(*w);
    ASSERT_NE(v, nullptr);
    // Prices whose texts sort otherwise than their numbers.
    const int prices[] = {900, 10000, 25, 3000};
    // Records 1 to 4 get 900, 10000, 25 and 3000. As numbers they go 25, 900, 3000, 10000, that is
    // records 3, 1, 4, 2; as texts "10000" would come first and the records would be 2, 3, 4, 1.
    for (int r = 0; r < 4; ++r)
        type(*v, r, kPrice, QString::number(prices[r]));
    // The other records get 100004 to 100029, all above the four, so the first four rows after an
    // ascending sort are known and record 30 has the largest price.
    for (int r = 4; r < 30; ++r)
        type(*v, r, kPrice, QString::number(100000 + r));
    QHeaderView* header = v->gdMain()->horizontalHeader();
    const int price = column(*v, kGoods, kPrice);

    // The header needs its laid out sizes for the click below. The current cell is put in the name
    // column, away from the header that is clicked.
    w->show();
    v->gdMain()->setCurrentIndex(cellOf(*v, 5, kGoods, kName));
#ifndef _WIN32
    // A click as the mouse makes it: it sorts, and selects no column (Delete would clear it).
    const QPoint middle(header->sectionViewportPosition(price) + header->sectionSize(price) / 2, header->height() / 2);
    // The point is in the viewport's coordinates, which is why the viewport and not the header
    // takes the click. At most one cell, the current one, may be selected afterwards; a selected
    // column would give 30.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, middle);
    EXPECT_LE(v->gdMain()->selectionModel()->selectedIndexes().size(), 1);
#else
    // Under Wine the offscreen platform does not hand QTest's clicks to the header: the click's
    // signal stands in for it there.
    emit header->sectionClicked(price);
#endif
    EXPECT_TRUE(header->isSortIndicatorShown());
    EXPECT_EQ(header->sortIndicatorSection(), price);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
    EXPECT_EQ((std::vector<int>{recordAt(*v, 0), recordAt(*v, 1), recordAt(*v, 2), recordAt(*v, 3)}),
              (std::vector<int>{3, 1, 4, 2}));
    // A record edited and saved stays where the operator saw it until the next sort.
    type(*v, 0, kPrice, QStringLiteral("999999"));
    // Row 0 is record 3, whose price goes from 25 to 999999. Sorting again on an edit or a save
    // would send it to the last row, so finding it still in row 0 shows that neither does.
    v->aSaveData()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(recordAt(*v, 0), 3);
    EXPECT_EQ(shown(*v, 0, kPrice), QStringLiteral("999999"));
    // The second click sorts afresh with the new price: record 3 leads with 999999, record 30
    // follows with 100029, and record 1 with 900 is last, since the 25 is gone.
    emit header->sectionClicked(price);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
    EXPECT_EQ(recordAt(*v, 0), 3);
    EXPECT_EQ(recordAt(*v, 1), 30);
    EXPECT_EQ(recordAt(*v, 29), 1);
    // The third click ends the cycle: no indicator, and row r holds record r + 1 again.
    emit header->sectionClicked(price);
    EXPECT_FALSE(header->isSortIndicatorShown());
    for (int r = 0; r < 30; ++r)
        EXPECT_EQ(recordAt(*v, r), r + 1);
}

TEST_F(TableGrid, TextsSortInRussianOrderAndEditsAndSavesKeepTheirRecords)
{
    auto w = connectedWindow(tinyRegister(5));
    TTViewDBTables* v = goods(*w);
    ASSERT_NE(v, nullptr);
    const QStringList names = {QStringLiteral("Яблоко"), QStringLiteral("ёж"), QStringLiteral("арбуз"),
                               QStringLiteral("Банан"), QStringLiteral("вишня")};
    // The texts are typed in record order, so the sorted rows hold records 3, 4, 5, 2, 1. By
    // character codes it would be Банан, Яблоко, арбуз, вишня, ёж.
    for (int r = 0; r < 5; ++r)
        type(*v, r, kName, names[r]);
    emit v->gdMain()->horizontalHeader()->sectionClicked(column(*v, kGoods, kName));
    QStringList sorted;
    for (int r = 0; r < 5; ++r)
        sorted << shown(*v, r, kName);
    // Not the order of the characters' codes (upper case first, «ё» after «я»).
    EXPECT_EQ(sorted, (QStringList{"арбуз", "Банан", "вишня", "ёж", "Яблоко"}));

    // In sorted order a cell edited is its record's cell; marks, find and save follow the records.
    ASSERT_EQ(recordAt(*v, 0), 3);
    // Row 0 shows record 3 now. An edit that took the row for the record would reach record 1, and
    // the check on the register after the save would catch it.
    type(*v, 0, kPrice, QStringLiteral("4590"));
    EXPECT_EQ(v->dsMain()->data(cellOf(*v, 0, kGoods, kPrice), Qt::BackgroundRole).value<QColor>(),
              DatasetModel::changedBackground());
    v->aFind()->trigger();
    v->pnlFind()->SetText(QStringLiteral("ЁЖ"));
    // The match is in row 3, which holds record 2. The record number is compared rather than the
    // row, so the test proves that the search goes by the sorted order.
    v->FindNext(true);
    EXPECT_EQ(recordAt(*v, v->gdMain()->currentIndex().row()), 2);
    v->aSaveData()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(std::get<int64_t>(onRegister(3, kPrice)), 4590);
    EXPECT_EQ(std::get<std::string>(onRegister(1, kName)), "Яблоко");
    EXPECT_EQ(recordAt(*v, 0), 3) << "the sort holds across the save";
    EXPECT_TRUE(v->gdMain()->horizontalHeader()->isSortIndicatorShown());
}

// ---------------------------------------------------------------------------------------------
// Copy, paste, clearing

TEST_F(TableGrid, CopyGivesTheSelectedCellsAsASpreadsheetTakesThem)
{
    auto w = connectedWindow(tinyRegister(5));
    TTViewDBTables* v = goods(*w);
    ASSERT_NE(v, nullptr);
    // The quotes and the tab inside the name would break a plain tab separated text. The cell is
    // therefore expected in quotes, with its own quotes doubled and the tab kept.
    type(*v, 1, kName, QStringLiteral("Сок \"Добрый\"\tяблоко"));
    const QModelIndex from = cellOf(*v, 0, kGoods, kName);
    const QModelIndex to = cellOf(*v, 1, kGoods, kPrice);
    v->gdMain()->selectionModel()->select(QItemSelection(from, to), QItemSelectionModel::ClearAndSelect);
    // The selection was set through the selection model, so the actions are updated before Copy is
    // asked whether it is enabled.
    v->UpdateActions();
    ASSERT_TRUE(v->aCopy()->isEnabled());
    v->aCopy()->trigger();
    // Tabs go between cells and each row ends in CRLF, the last one too. The first row is compared
    // unquoted, which holds as long as the register's generated names contain no quote, tab or
    // line break.
    const QString expected = shown(*v, 0, kName) + "\t" + shown(*v, 0, kPrice) + "\r\n" +
                             "\"Сок \"\"Добрый\"\"\tяблоко\"\t" + shown(*v, 1, kPrice) + "\r\n";
    EXPECT_EQ(QApplication::clipboard()->text(), expected);
}

TEST_F(TableGrid, AColumnOfPricesFromASpreadsheetPastesAsTypedAndUndoesAsOneStep)
{
    auto w = connectedWindow(tinyRegister(30));
    TTViewDBTables* v = goods(*w);
    ASSERT_NE(v, nullptr);
    const QString before = shown(*v, 2, kPrice);
    // The current cell is where the block begins. Three lines from row 2 fill rows 2 to 4, which
    // are records 3 to 5.
    v->gdMain()->setCurrentIndex(cellOf(*v, 2, kGoods, kPrice));
    QApplication::clipboard()->setText(QStringLiteral("1590\r\n2590\r\n3590\r\n"));
    v->UpdateActions();
    v->aPaste()->trigger();
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(shown(*v, 2, kPrice), QStringLiteral("1590"));
    EXPECT_EQ(shown(*v, 4, kPrice), QStringLiteral("3590"));
    EXPECT_TRUE(v->Modified());
    // Row 3 is record 4. The hint must match what the register still holds, which also shows that
    // a paste writes nothing to it before the save.
    EXPECT_EQ(v->dsMain()->data(cellOf(*v, 3, kGoods, kPrice), Qt::ToolTipRole).toString(),
              QStringLiteral("В ККТ: «%1»").arg(std::get<int64_t>(onRegister(4, kPrice))));

    ASSERT_TRUE(v->aUndo()->isEnabled());
    // One undo has to restore all three cells. Were each cell a step of its own, only one would go
    // back and the tab would still count as modified.
    v->aUndo()->trigger();
    EXPECT_EQ(shown(*v, 2, kPrice), before);
    EXPECT_FALSE(v->Modified()) << "the whole block went back in one step";
    ASSERT_TRUE(v->aRedo()->isEnabled());
    v->aRedo()->trigger();
    EXPECT_EQ(shown(*v, 3, kPrice), QStringLiteral("2590"));
    // The redone values are saved, not merely shown: row 4 reaches record 5 as 3590. The save also
    // empties the undo steps, so an undo cannot quietly bring back a value older than the
    // register's.
    v->aSaveData()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(std::get<int64_t>(onRegister(5, kPrice)), 3590);
    EXPECT_FALSE(v->aUndo()->isEnabled()) << "undo stops at what was saved";
}

// One case of a paste that must be refused. The name becomes part of the test's name, so it has to
// be unique and made of letters, digits or underscores.
struct RefusedBlock {
    const char* name;
    int row; // where the paste starts, in the price column
    QString block;
    QString said; // a part of the warning
};

// The fixture with a case added through GetParam. The tests written for TableGrid itself are not
// repeated for the cases.
class TableGridRefusal : public TableGrid, public ::testing::WithParamInterface<RefusedBlock> {};

TEST_P(TableGridRefusal, ABlockThatCannotBeTakenWholePastesNothingAndSaysWhy)
{
    auto w = connectedWindow(tinyRegister(30));
    TTViewDBTables* v = goods(*w);
    ASSERT_NE(v, nullptr);
    const RefusedBlock& c = GetParam();
    // The whole price and department columns are kept, not only the cells under the block, so a
    // stray write in another row is noticed as well.
    QStringList before;
    for (int r = 0; r < 30; ++r)
        before << shown(*v, r, kPrice) + "|" + shown(*v, r, kDepartment);
    v->gdMain()->setCurrentIndex(cellOf(*v, c.row, kGoods, kPrice));
    // The warning is announced before the paste because it is shown while PasteText runs. A
    // pending count of 0 afterwards proves that it really came.
    dialogs_->expectWarning(c.said);
    // The block is handed over directly, so the refusal is tested without the clipboard.
    v->PasteText(c.block);
    EXPECT_EQ(dialogs_->pending(), 0);
    QStringList after;
    for (int r = 0; r < 30; ++r)
        after << shown(*v, r, kPrice) + "|" + shown(*v, r, kDepartment);
    EXPECT_EQ(after, before);
    EXPECT_FALSE(v->Modified());
    EXPECT_FALSE(v->aUndo()->isEnabled());
}

// In the first three cases the first line is good by itself, so a paste that wrote as it went
// would leave a trace. The record named follows from the start row: the second line from row 5 is
// row 6, record 7. Three lines from row 28 need row 30, while 30 records end at row 29.
INSTANTIATE_TEST_SUITE_P(
    Blocks, TableGridRefusal,
    ::testing::Values(
        RefusedBlock{"ARefusedValueNamesItsCell", 0, QStringLiteral("100\t1\r\n200\t99\r\n300\t2\r\n"),
                     QStringLiteral("запись 2, поле «Номер отдела», значение «99»")},
        RefusedBlock{"TextInANumber", 5, QStringLiteral("100\r\nдесять\r\n"),
                     QStringLiteral("запись 7, поле «Цена товара», значение «десять»")},
        RefusedBlock{"PastTheLastRecord", 28, QStringLiteral("1\r\n2\r\n3\r\n"), QStringLiteral("последнюю запись")},
        RefusedBlock{"PastTheLastField", 0, QStringLiteral("1\t1\tx\tлишнее\r\n"), QStringLiteral("последнее поле")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TableGrid, DeleteClearsTextsToEmptyAndNumbersToZeroAndUndoBringsThemBack)
{
    auto w = connectedWindow(tinyRegister(5));
    TTViewDBTables* v = goods(*w);
    ASSERT_NE(v, nullptr);
    const QString name = shown(*v, 1, kName);
    const QString price = shown(*v, 1, kPrice);
    // The record number is in the selection: it stays.
    v->gdMain()->selectionModel()->select(QItemSelection(v->dsMain()->index(1, 0), cellOf(*v, 1, kGoods, kPrice)),
                                          QItemSelectionModel::ClearAndSelect);
    focusGrid(*w, *v);
    // The cells are selected again once the grid has the focus, so that Delete acts on exactly
    // these cells whatever the change of focus did to the selection.
    v->gdMain()->selectionModel()->select(QItemSelection(v->dsMain()->index(1, 0), cellOf(*v, 1, kGoods, kPrice)),
                                          QItemSelectionModel::ClearAndSelect);
    v->UpdateActions();
    QTest::keyClick(v->gdMain(), Qt::Key_Delete);
    // The record number was selected too but is no field of the table, so it still reads 2.
    EXPECT_EQ(recordAt(*v, 1), 2);
    EXPECT_EQ(shown(*v, 1, kName), QString());
    EXPECT_EQ(shown(*v, 1, kPrice), QStringLiteral("0"));
    QTest::keyClick(v->gdMain(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(shown(*v, 1, kName), name);
    EXPECT_EQ(shown(*v, 1, kPrice), price);
    // Redo answers to two shortcuts. After Ctrl+Shift+Z the clearing is undone once more, so that
    // Ctrl+Y has a step to bring back.
    QTest::keyClick(v->gdMain(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(shown(*v, 1, kPrice), QStringLiteral("0"));
    QTest::keyClick(v->gdMain(), Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(v->gdMain(), Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(shown(*v, 1, kName), QString());
}

// A department's number is refused past 16: the clearing writes 0, which the field refuses too.
TEST_F(TableGrid, AClearingTheFieldRefusesChangesNothing)
{
    auto w = connectedWindow(tinyRegister(5));
    TTViewDBTables* v = goods(*w);
    ASSERT_NE(v, nullptr);
    const QString name = shown(*v, 0, kName);
    // The name could be emptied, but the department at the end of the selection refuses its 0. The
    // name being unchanged afterwards shows that one refusal cancels the clearing for all the
    // cells.
    v->gdMain()->selectionModel()->select(
        QItemSelection(cellOf(*v, 0, kGoods, kName), cellOf(*v, 0, kGoods, kDepartment)),
        QItemSelectionModel::ClearAndSelect);
    v->UpdateActions();
    dialogs_->expectWarning(
        QStringLiteral("Очистка отменена, ничего не очищено: запись 1, поле «Номер отдела», значение «0»"));
    v->aClearCells()->trigger();
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_EQ(shown(*v, 0, kName), name);
    EXPECT_FALSE(v->Modified());
}

// ---------------------------------------------------------------------------------------------
// Undo over typing and an import; the register's value back

TEST_F(TableGrid, UndoTakesBackTypingAndAnImportDownToWhatWasRead)
{
    auto w = connectedWindow(tinyRegister(5));
    TTViewDBTables* v = goods(*w);
    ASSERT_NE(v, nullptr);
    const QString name1 = shown(*v, 0, kName);
    const QString name2 = shown(*v, 1, kName);
    type(*v, 0, kName, QStringLiteral("Первая правка"));
    // A CSV file of the table whose record 2 has another name.
    TStringLines lines = v->Session.exportLines();
    // Guards lines[2], which the search below confirms to be the line of record 2.
    ASSERT_GE(lines.size(), 3u);
    const std::string old2 = name2.toStdString();
    const size_t at = lines[2].find(old2);
    ASSERT_NE(at, std::string::npos) << lines[2];
    // The line is UTF-8, so the position and the length are in bytes. The length must come from
    // old2, since the QString counts a Cyrillic letter as one where the bytes are two.
    lines[2].replace(at, old2.size(), "Из файла");
    const QString file = tempPath(QStringLiteral("goods.csv"));
    TDBIO4CSV::saveLinesToFile(lines, file.toStdString());
    // The answer to the file dialog is laid ready first, because the dialog is asked for inside
    // the import action.
    dialogs_->expectOpenFile(file);
    v->aImportCSV()->trigger();
    ASSERT_EQ(dialogs_->pending(), 0);
    EXPECT_EQ(shown(*v, 1, kName), QStringLiteral("Из файла"));

    v->aUndo()->trigger(); // the import
    EXPECT_EQ(shown(*v, 1, kName), name2);
    EXPECT_EQ(shown(*v, 0, kName), QStringLiteral("Первая правка")) << "the typing before the import stays";
    v->aUndo()->trigger(); // the typing
    EXPECT_EQ(shown(*v, 0, kName), name1);
    EXPECT_FALSE(v->Modified());
    EXPECT_FALSE(v->aUndo()->isEnabled());
    // The first redo brings back the typing and the second the import, the reverse of the order in
    // which they were undone.
    v->aRedo()->trigger();
    v->aRedo()->trigger();
    EXPECT_EQ(shown(*v, 0, kName), QStringLiteral("Первая правка"));
    EXPECT_EQ(shown(*v, 1, kName), QStringLiteral("Из файла"));
    // Reading again would lose the pending edits, so the tab asks first. With Discard the table is
    // read anew, and the old undo steps go, since they belong to the values before the reading.
    dialogs_->expectSaveChanges(QStringLiteral("Сохранить изменения в таблице 04?"),
                                DialogService::SaveChoice::Discard);
    v->aRefresh()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_FALSE(v->aUndo()->isEnabled()) << "undo stops at what was read";
}

TEST_F(TableGrid, AChangedCellTellsTheRegistersValueAndGetsItBack)
{
    auto w = connectedWindow(tinyRegister(5));
    TTViewDBTables* v = goods(*w);
    ASSERT_NE(v, nullptr);
    const QString held = shown(*v, 2, kName);
    const QModelIndex cell = cellOf(*v, 2, kGoods, kName);
    EXPECT_TRUE(v->dsMain()->data(cell, Qt::ToolTipRole).toString().isEmpty());
    type(*v, 2, kName, QStringLiteral("Другое"));
    EXPECT_EQ(v->dsMain()->data(cell, Qt::ToolTipRole).toString(), QStringLiteral("В ККТ: «%1»").arg(held));
    // No UpdateActions is called from here on: moving the current cell is by itself enough to
    // switch the action off and on again.
    v->gdMain()->setCurrentIndex(cellOf(*v, 1, kGoods, kName));
    EXPECT_FALSE(v->aRevertField()->isEnabled()) << "an unchanged cell";
    v->gdMain()->setCurrentIndex(cell);
    ASSERT_TRUE(v->aRevertField()->isEnabled());
    EXPECT_TRUE(v->pmMain()->actions().contains(v->aRevertField()));
    v->aRevertField()->trigger();
    EXPECT_EQ(shown(*v, 2, kName), held);
    EXPECT_FALSE(v->Modified());
    // Putting the register's value back is an undo step like any other, so undo returns the typed
    // text and not some earlier state.
    v->aUndo()->trigger();
    EXPECT_EQ(shown(*v, 2, kName), QStringLiteral("Другое"));
}

TEST_F(TableGrid, TheRecordViewOfASingleRecordTableUndoesAndPutsBackTheRegistersValueToo)
{
    auto w = connectedWindow(tinyRegister(5));
    TTViewDBTables* v = openTable(*w, 10); // "Параметры ОФД": one record, a row per field
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->GridDataset(), &v->mdView);
    DatasetModel& model = *v->dsMain();
    // In this view a row is a field: row 1 is the second field and column 2 its value. The type
    // helper is of no use here, as it looks cells up in the goods table.
    const QModelIndex port = model.index(1, 2);
    ASSERT_EQ(model.data(port).toString(), QStringLiteral("7777"));
    ASSERT_TRUE(model.setData(port, QStringLiteral("8888")));
    v->gdMain()->setCurrentIndex(port);
    v->UpdateActions();
    EXPECT_EQ(model.data(port, Qt::ToolTipRole).toString(), QStringLiteral("В ККТ: «7777»"));
    ASSERT_TRUE(v->aRevertField()->isEnabled());
    v->aRevertField()->trigger();
    EXPECT_EQ(model.data(port).toString(), QStringLiteral("7777"));
    EXPECT_FALSE(v->Modified());
    // Two steps are on the stack, the typing and the putting back. The first undo gives 8888 again
    // and the second 7777, at which point the tab no longer counts as modified.
    v->aUndo()->trigger();
    EXPECT_EQ(model.data(port).toString(), QStringLiteral("8888"));
    v->aUndo()->trigger();
    EXPECT_EQ(model.data(port).toString(), QStringLiteral("7777"));
    EXPECT_FALSE(v->Modified());
    // A field's own limits hold in a paste too.
    dialogs_->expectWarning(QStringLiteral("Вставка отменена"));
    // The paste starts at the current cell, still the port, and 70000 must be refused with the old
    // value left in place.
    v->PasteText(QStringLiteral("70000\r\n"));
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_EQ(model.data(port).toString(), QStringLiteral("7777"));
}

// «Записать поле» and «Прочитать поле» were disabled on a changed cell, where they are wanted.
TEST_F(TableGrid, OneChangedFieldIsWrittenOrReadAloneFromTheGridsMenu)
{
    auto w = connectedWindow(tinyRegister(5));
    TTViewDBTables* v = goods(*w);
    ASSERT_NE(v, nullptr);
    // Three edits in three records: the first will be written alone, the third read back alone,
    // and the second must stay pending through both.
    type(*v, 0, kPrice, QStringLiteral("1234"));
    type(*v, 1, kPrice, QStringLiteral("5678"));
    type(*v, 2, kName, QStringLiteral("Прочитать заново"));
    v->gdMain()->setCurrentIndex(cellOf(*v, 1, kGoods, kName));
    EXPECT_FALSE(v->aSaveOneField()->isEnabled()) << "an unchanged cell";
    v->gdMain()->setCurrentIndex(cellOf(*v, 0, kGoods, kPrice));
    ASSERT_TRUE(v->aSaveOneField()->isEnabled());
    ASSERT_TRUE(v->aReadOneField()->isEnabled());
    // The counts below start from here, without the commands that connecting and opening the table
    // have sent.
    sim_->clearLog();
    v->aSaveOneField()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(sim_->commandCount(0x1E), 1u);
    EXPECT_EQ(std::get<int64_t>(onRegister(1, kPrice)), 1234);
    EXPECT_NE(std::get<int64_t>(onRegister(2, kPrice)), 5678) << "the other edits stay pending";
    EXPECT_TRUE(v->Modified());
    EXPECT_EQ(shown(*v, 1, kPrice), QStringLiteral("5678"));

    // Taken from the register before the reading, so that the grid is compared with the held value
    // and not with itself.
    const std::string held = std::get<std::string>(onRegister(3, kName));
    v->gdMain()->setCurrentIndex(cellOf(*v, 2, kGoods, kName));
    v->UpdateActions();
    ASSERT_TRUE(v->aReadOneField()->isEnabled());
    v->aReadOneField()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(shown(*v, 2, kName), QString::fromStdString(held));
    EXPECT_EQ(sim_->commandCount(0x1F), 1u);
    // Record 1 is already written and the edit in record 3 was replaced by the reading, so only
    // the price of record 2 is left. That makes the second 0x1E command since the log was cleared.
    v->aSaveData()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(std::get<int64_t>(onRegister(2, kPrice)), 5678);
    EXPECT_EQ(sim_->commandCount(0x1E), 2u) << "only what was still pending";
}

// ---------------------------------------------------------------------------------------------
// The page for the service report

TEST_F(TableGrid, ThePdfHoldsTheCaptionTheRegisterTheRecordsAndPageNumbers)
{
    // Comes first, so that a machine without the tool skips the test before a window is built.
    KELMO_SKIP_WITHOUT_PDFTOTEXT();
    auto w = connectedWindow(tinyRegister(120));
    TTViewDBTables* v = goods(*w);
    ASSERT_NE(v, nullptr);
    // Row 118 is the last but one of 120, so its name shows that the records near the end are
    // printed too. It is left unsaved on purpose, for the note about unsaved changes checked
    // below.
    type(*v, 118, kName, QStringLiteral("Последний «Ёжик»"));
    const QString file = tempPath(QStringLiteral("goods.pdf"));
    dialogs_->expectSaveFile(file);
    v->UpdateActions();
    ASSERT_TRUE(v->aSavePdf()->isEnabled());
    v->aSavePdf()->trigger();
    ASSERT_EQ(dialogs_->pending(), 0);
    EXPECT_TRUE(dialogs_->shown().back().options.FileName.endsWith(QStringLiteral(".pdf")));
    EXPECT_TRUE(dialogs_->errors().empty());
    const QString text = pdfText(file);
    ASSERT_FALSE(text.isEmpty());
    EXPECT_TRUE(text.contains(v->Caption())) << text.left(400).toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("заводской номер"))) << text.left(400).toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Дата и время: ")));
    EXPECT_TRUE(text.contains(QStringLiteral("Цена товара")));
    EXPECT_TRUE(text.contains(shown(*v, 0, kName)));
    EXPECT_TRUE(text.contains(QStringLiteral("Последний «Ёжик»")));
    EXPECT_TRUE(text.contains(QStringLiteral("Отмеченные изменения не сохранены в ККТ")));
    // At 120 records the report is expected to take 2 to 9 pages. The second pattern repeats the
    // captured digit, so it matches only a last page such as «страница 3 из 3»; a report of ten
    // pages or more would fail both.
    EXPECT_TRUE(text.contains(QRegularExpression(QStringLiteral("страница 1 из [2-9]"))));
    EXPECT_TRUE(text.contains(QRegularExpression(QStringLiteral("страница ([2-9]) из \\1"))));
}

TEST_F(TableGrid, TheJournalsShownRowsGoToAPdfToo)
{
    KELMO_SKIP_WITHOUT_PDFTOTEXT();
    auto w = connectedWindow(tinyRegister(5));
    TTViewDBTables* v = goods(*w);
    ASSERT_NE(v, nullptr);
    // The journal needs a change that was really written, so the name is typed and saved before
    // the journal is opened.
    type(*v, 0, kName, QStringLiteral("Записано в журнал"));
    v->aSaveData()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    w->findChild<QAction*>(QStringLiteral("aJournal"))->trigger();
    auto* journal = view<ViewJournal>(*w, "journalView");
    ASSERT_NE(journal, nullptr);
    // The journal's rows are not there at once; its PDF action becoming enabled is the sign to go
    // on.
    ASSERT_TRUE(waitUntil([&] { return journal->aSavePdf()->isEnabled(); }));
    const QString file = tempPath(QStringLiteral("journal.pdf"));
    dialogs_->expectSaveFile(file);
    journal->aSavePdf()->trigger();
    ASSERT_EQ(dialogs_->pending(), 0);
    const QString text = pdfText(file);
    EXPECT_TRUE(text.contains(QStringLiteral("Журнал изменений")));
    EXPECT_TRUE(text.contains(QStringLiteral("Записано в журнал"))) << text.left(600).toStdString();
}

// ---------------------------------------------------------------------------------------------
// Large tables whole; the mends

TEST_F(TableGrid, TheWholeGoodsTableOfThreeThousandLoadsWithProgressAndItsAbort)
{
    auto w = connectedWindow(tinyRegister(3000));
    TTViewDBTables* v = goods(*w);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->miRangeLoadAll()->isEnabled()) << "enabled at 3,000 goods";
    EXPECT_TRUE(v->miRangeLoadAll()->toolTip().contains(QStringLiteral("3000")));
    v->miRangeLoadAll()->trigger();
    ASSERT_TRUE(v->JobRunning());
    // Waiting for the total in the progress text makes sure that Esc meets a load well under way
    // and not one about to start.
    ASSERT_TRUE(waitUntil([&] { return v->ProgressText().find("/ 3000") != std::string::npos; }));
    // Esc stops it as it stops the window's own commands; the tab keeps what it showed.
    focusGrid(*w, *v);
    QTest::keyClick(v, Qt::Key_Escape);
    // The message may be announced after the key because it comes only when the job winds down,
    // during waitIdle.
    dialogs_->expectInformation(QStringLiteral("Операция прервана пользователем"));
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(dialogs_->pending(), 0);
    // The bound is 4 commands for each of 3000 records, 12000 in all; staying below it shows that
    // the load was cut short.
    EXPECT_LT(sim_->commandCount(0x1F), 3000u * 4u);
    EXPECT_EQ(w->pcMain()->count(), 1);
}

TEST_F(TableGrid, EscCancelsATabsLoad)
{
    auto w = connectedWindow(tinyRegister(200));
    sim::FaultSpec slow;
    // With no count given, the 5 ms delay is not limited to one command as in the next test. 800
    // commands would take some 4 seconds, which leaves time for the key to arrive during the load.
    slow.kind = sim::Fault::Delay;
    slow.delayMs = 5;
    sim_->setFault(0x1F, slow);
    findAction(w.get(), "aTableEdits0004")->trigger();
    // The tab may be deleted while the test runs; a QPointer turns null then, where a plain
    // pointer would dangle.
    QPointer<TTViewDBTables> v = qobject_cast<TTViewDBTables*>(w->FindView(QStringLiteral("editTables04")));
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->JobRunning());
    w->show();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    v->setFocus();
    // The tab showed nothing yet: it closes, as after «Закрыть» answered Yes.
    dialogs_->expectInformation(QStringLiteral("Операция прервана пользователем"));
    // The key goes to whichever widget has the focus, as from a real keyboard, or to the tab
    // itself when none has it.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : v.data(), Qt::Key_Escape);
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_LT(sim_->commandCount(0x1F), 200u * 4u) << "the load stopped early";
}

TEST_F(TableGrid, CloseAnsweredYesThenNoLeavesTheTabOpen)
{
    auto w = connectedWindow(tinyRegister(20));
    // The first read waits long enough for both answers to come while it is on the line.
    sim::FaultSpec slow;
    slow.kind = sim::Fault::Delay;
    slow.delayMs = 1500;
    // Only the first read is held up, for 1.5 seconds; the rest go at full speed once both answers
    // are given.
    slow.count = 1;
    sim_->setFault(0x1F, slow);
    findAction(w.get(), "aTableEdits0004")->trigger();
    QPointer<TTViewDBTables> v = qobject_cast<TTViewDBTables*>(w->FindView(QStringLiteral("editTables04")));
    ASSERT_TRUE(v);
    // The answers must fall while the read is on the line, so the test waits until the register
    // has received it.
    ASSERT_TRUE(waitUntil([&] { return sim_->commandCount(0x1F) >= 1; }));
    dialogs_->expectQuestion(QStringLiteral("Прервать выполнение операции?"), true);
    // Yes does not close the tab at once, since the job first has to come back from its read. That
    // leaves room for the second click, whose No must replace the Yes.
    v->tbClosesView()->click();
    dialogs_->expectQuestion(QStringLiteral("Прервать выполнение операции?"), false);
    v->tbClosesView()->click();
    ASSERT_TRUE(waitIdle(*w));
    // The QPointer would be null had the first answer closed the tab. All 20 rows show that the
    // load was not merely kept open but ran to its end.
    ASSERT_TRUE(v) << "the last answer, No, holds";
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(v->dsMain()->rowCount(), 20);
    EXPECT_EQ(w->pcMain()->count(), 1);
}

TEST_F(TableGrid, AReadOnlyListShowsNoFieldType)
{
    auto w = connectedWindow(tinyRegister(5));
    w->aDeviceInfo()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    // The device information uses the same view class as the tables, so the hint on field types
    // has to be kept out of it separately.
    auto* info = view<TTViewDBTables>(*w, "deviceInfo");
    ASSERT_NE(info, nullptr);
    ASSERT_GT(info->dsMain()->rowCount(), 1);
    info->gdMain()->setCurrentIndex(info->dsMain()->index(1, 1));
    // The handler is called directly in place of a click, after the current cell is set, and the
    // first part of the status line must stay empty.
    info->gdMainCellClick(1);
    EXPECT_EQ(info->statusText(0), QString());
}

} // namespace
} // namespace kelmo::uitest
