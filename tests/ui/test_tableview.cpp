// The table editor view against the simulated register: loading, editing and saving, ranges,
// the single-record view, the cell editors, abort, CSV through the actions, imports, dumps, and
// closing the window while a job runs.
#include "uitestsupport.h"

#include "dbio4csv.h"
#include "models/datasetmodel.h"
#include "views/viewdbtables.h"
#include "views/viewtabs.h"
#include "violink.h"
#include "viotable.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSet>
#include <QStyleOptionViewItem>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <variant>

namespace kelmo::uitest {
namespace {

// Owns one window connected to the simulated register. A test calls connect() first, sets any
// faults or delays next, and then open(); faults set after connect() do not disturb the
// connection, and those set before open() already affect the first load.
class TableViewTest : public UiTest {
protected:
    void TearDown() override
    {
        // As a member of this class the window would otherwise live until the fixture's
        // destructor, past the base tear-down. It is destroyed here first, which also stops a job
        // that a failed test may have left running.
        window_.reset();
        UiTest::TearDown();
    }

    void connect(const sim::RegisterConfig& config = {})
    {
        // The simulator has to run before the window connects to it. A failed ASSERT in this
        // helper leaves the helper alone, so the test's own check of the opened view is what stops
        // it afterwards.
        startSim(config);
        window_ = makeWindow();
        ASSERT_TRUE(connectWindow(*window_));
    }

    // Chooses the table in the Tables menu and waits for its first load to end.
    TTViewDBTables* open(int table, bool wait = true)
    {
        // The two names pad the number differently: table 8 has the action aTableEdits0008 and the
        // view editTables08. A table without a menu action gives nullptr and records no failure
        // here, so callers assert on the result.
        QAction* action = findAction(window_.get(), QString::asprintf("aTableEdits%.4d", table).toLatin1().constData());
        if (!action)
            return nullptr;
        action->trigger();
        auto* view = qobject_cast<TTViewDBTables*>(window_->FindView(QString::asprintf("editTables%.2d", table)));
        EXPECT_NE(view, nullptr);
        // With wait set to false the view is handed back while its first load still runs, which
        // the tests of aborting, progress and closing depend on. They slow the reads down first,
        // or the load could end before they act.
        if (view && wait) {
            EXPECT_TRUE(waitUntil([&] { return !view->JobRunning(); }));
        }
        return view;
    }

    static bool waitJob(TTViewDBTables* view)
    {
        // The pointer is read on every poll, so this is for views that outlive their job. A view
        // that closes itself when the job ends is watched through a QPointer instead.
        return waitUntil([&] { return !view->JobRunning(); });
    }

    // The grid column showing a dataset field.
    static int column(TTViewDBTables& view, const std::string& fieldName)
    {
        // The search goes through the dataset bound to the grid at the moment, so the column has
        // to be looked up while no job has the grid unbound.
        for (int c = 0; c < view.dsMain()->columnCount(); ++c)
            if (view.dsMain()->FieldAt(c)->FieldName() == fieldName)
                return c;
        // A function that returns a value cannot use ASSERT, so the failure is recorded and -1
        // handed back; the test itself goes on.
        ADD_FAILURE() << "no column " << fieldName;
        return -1;
    }

    static QModelIndex cell(TTViewDBTables& view, int row, int table, int field)
    {
        // The row counts from 0 in the grid, while table and field are the register's numbers from
        // 1: row 1, table 8, field 1 is the first field of the second record shown.
        return view.dsMain()->index(row, column(view, TVioTable::makeFieldsName(table, field)));
    }

    static QString text(TTViewDBTables& view, const QModelIndex& index)
    {
        return view.dsMain()->data(index).toString();
    }

    sim::SimValue registerValue(int table, int record, int field)
    {
        sim::SimValue v;
        // Record and field count from 1 and the stored vectors from 0, so registerValue(8, 2, 1)
        // reads records[1][0]. The value is copied out inside the callback, so nothing refers to
        // the register's model after it returns.
        sim_->withRegister(
            [&](sim::RegisterModel& m) { v = m.table(table).records[size_t(record - 1)][size_t(field - 1)]; });
        return v;
    }

    void slowDownFieldReads(int delayMs)
    {
        // The delay applies to the field reads and makes a load long enough to act on. Table 3 has
        // 16 records of 6 fields, so at 5 ms each its 96 reads take about half a second.
        sim::FaultSpec fault;
        fault.kind = sim::Fault::Delay;
        fault.delayMs = delayMs;
        sim_->setFault(0x1F, fault);
    }

    // Held by pointer so that a test can destroy the window in the middle of a job and look at
    // what the register receives afterwards.
    std::unique_ptr<TfmKelmo1Fdb> window_;
};

// Anchored at both ends: the status must be the whole line with exactly three decimals, such as
// "Загрузка: 0.125 с".
const QRegularExpression kLoadTime(QStringLiteral("^Загрузка: \\d+\\.\\d{3} с$"));

TEST_F(TableViewTest, SmallTableIsLoadedEditedAndOnlyTheChangedFieldIsSaved)
{
    connect();
    TTViewDBTables* view = open(8);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(sim_->commandCount(0x1F), 4u * 2u) << "every field of every record is read";
    // A table of several records is edited in mdUser directly. A table of one record is shown
    // through mdView instead, so this pointer tells which of the two layouts the grid has.
    EXPECT_EQ(view->GridDataset(), &view->mdUser);
    EXPECT_EQ(view->dsMain()->rowCount(), 4);
    EXPECT_TRUE(view->pnlWaitExec()->isHidden());
    EXPECT_TRUE(kLoadTime.match(view->statusText(1)).hasMatch()) << view->statusText(1).toStdString();
    EXPECT_EQ(view->State(), TTViewDBTables::ViewState::Idle);
    EXPECT_FALSE(view->aSaveData()->isEnabled()) << "nothing to save yet";
    EXPECT_TRUE(view->aExportCSV()->isEnabled());
    EXPECT_TRUE(view->aImportCSV()->isEnabled());
    EXPECT_FALSE(view->aLoadRanges()->isEnabled());

    // The record number column is fixed; the register's fields are editable.
    EXPECT_FALSE(view->dsMain()->flags(view->dsMain()->index(0, 0)) & Qt::ItemIsEditable);
    const QModelIndex line2 = cell(*view, 1, 8, 1);
    EXPECT_TRUE(view->dsMain()->flags(line2) & Qt::ItemIsEditable);
    EXPECT_EQ(text(*view, line2), QStringLiteral("Ждём вас снова"));

    // Writing the same text again changes nothing.
    EXPECT_TRUE(view->dsMain()->setData(line2, QStringLiteral("Ждём вас снова")));
    // setData() reports success for an equal value but leaves the dataset unmodified, so retyping
    // the same text does not offer a save or cause a write.
    EXPECT_FALSE(view->Modified());

    ASSERT_TRUE(view->dsMain()->setData(line2, QStringLiteral("Приходите ещё")));
    EXPECT_TRUE(view->Modified());
    // The actions are refreshed by hand, so the check does not depend on when the program would
    // next do it by itself.
    view->UpdateActions();
    EXPECT_TRUE(view->aSaveData()->isEnabled());

    // The log still holds the reads of the opening. It is cleared so that the write count below
    // covers the save alone.
    sim_->clearLog();
    view->aSaveData()->trigger();
    // These states are checked straight after the trigger, before waitJob() lets the view take in
    // the end of the job.
    EXPECT_EQ(view->State(), TTViewDBTables::ViewState::Busy);
    EXPECT_EQ(view->GridDataset(), nullptr) << "the grid is unbound while the worker runs";
    EXPECT_FALSE(view->aSaveData()->isEnabled());
    EXPECT_FALSE(view->aExportCSV()->isEnabled());
    ASSERT_TRUE(waitJob(view));
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(sim_->commandCount(0x1E), 1u) << "only the changed field is written";
    EXPECT_EQ(std::get<std::string>(registerValue(8, 2, 1)), "Приходите ещё");
    EXPECT_TRUE(view->statusText(1).startsWith(QStringLiteral("Сохранение: ")));
    EXPECT_FALSE(view->Modified());
    EXPECT_FALSE(view->aSaveData()->isEnabled());
    EXPECT_EQ(view->GridDataset(), &view->mdUser);
    // The index was taken before the save unbound the grid. It can be used again because the same
    // dataset comes back with its rows and columns in the same places.
    EXPECT_EQ(text(*view, line2), QStringLiteral("Приходите ещё"));
}

TEST_F(TableViewTest, LargeTableOpensEmptyAndLoadsRangesWithCheckMarks)
{
    connect(); // the goods table holds 10,000 records
    TTViewDBTables* view = open(4);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(sim_->commandCount(0x1F), 0u) << "no record is read on opening";
    EXPECT_EQ(view->dsMain()->rowCount(), 0);
    EXPECT_FALSE(view->pnlWaitExec()->isHidden());
    EXPECT_EQ(view->lblWaitExec()->text(), QStringLiteral("Выберите диапазон загрузки данных"));
    EXPECT_TRUE(view->RangeNeeded());
    EXPECT_TRUE(view->aLoadRanges()->isEnabled());
    // The window says what the register holds, not "записей: 0" as if the table were empty.
    EXPECT_EQ(window_->statusText(0), QStringLiteral("Таблица 04: записей в ККТ 10000, выберите диапазон загрузки"));

    // pmRanges: "Загрузить всё" (the whole table at any size), a separator, ten groups of ten
    // ranges, each captioned with the records it holds: "0001–1000", "1001–2000" do not overlap.
    const QList<QAction*> items = view->pmRanges()->actions();
    ASSERT_EQ(items.size(), 12);
    EXPECT_EQ(items[0]->text(), QStringLiteral("Загрузить всё"));
    EXPECT_TRUE(items[0]->isEnabled());
    EXPECT_TRUE(items[1]->isSeparator());
    for (int g = 0; g < 10; ++g) {
        QAction* group = items[2 + g];
        EXPECT_EQ(group->objectName(), QString::asprintf("aRangeGroup%.4d", g * 1000));
        EXPECT_EQ(group->text(),
                  QString::asprintf("%.4d", g * 1000 + 1) + QChar(0x2013) + QString::asprintf("%.4d", g * 1000 + 1000));
        ASSERT_NE(group->menu(), nullptr);
        const QList<QAction*> ranges = group->menu()->actions();
        ASSERT_EQ(ranges.size(), 10);
        for (int k = 0; k < 10; ++k) {
            const int v = g * 1000 + 100 * k;
            EXPECT_EQ(ranges[k]->objectName(), QString::asprintf("aRangeAction%.4d", v));
            EXPECT_EQ(ranges[k]->text(),
                      QString::asprintf("%.4d", v + 1) + QChar(0x2013) + QString::asprintf("%.4d", v + 100));
            EXPECT_EQ(actionTag(ranges[k]), v);
            EXPECT_FALSE(ranges[k]->isChecked());
        }
    }

    QAction* second = findAction(view, "aRangeAction0100");
    QAction* first = findAction(view, "aRangeAction0000");
    second->trigger();
    EXPECT_FALSE(second->isChecked()) << "the mark comes when the range has been loaded";
    ASSERT_TRUE(waitJob(view));
    EXPECT_TRUE(second->isChecked());
    EXPECT_EQ(view->dsMain()->rowCount(), 100);
    EXPECT_EQ(view->dsMain()->data(view->dsMain()->index(0, 0)).toString(), QStringLiteral("101"));
    EXPECT_TRUE(view->pnlWaitExec()->isHidden());

    first->trigger();
    ASSERT_TRUE(waitJob(view));
    EXPECT_TRUE(first->isChecked());
    EXPECT_TRUE(second->isChecked());
    ASSERT_EQ(view->dsMain()->rowCount(), 200) << "the grid shows every range loaded so far";
    for (int row : {0, 99, 100, 199})
        EXPECT_EQ(view->dsMain()->data(view->dsMain()->index(row, 0)).toString(), QString::number(row + 1));
    EXPECT_EQ(sim_->commandCount(0x1F), 200u * 4u);
    EXPECT_EQ(view->pmRanges()->actions().size(), 12) << "range loads do not rebuild the menu";
}

// One size of the goods table and what opening it must give. The number of rows also fixes the
// expected reads, at four fields per row, and the number of groups the length of the range menu.
struct BoundaryCase {
    int records;
    int rows;
    bool rangeNeeded;
    const char* waitText; // nullptr: the panel is hidden
    int groups;
};

class TableBoundaryTest : public TableViewTest, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(TableBoundaryTest, OpeningLoadsAllOrOffersRanges)
{
    const BoundaryCase& c = GetParam();
    sim::RegisterConfig config;
    config.goodsCount = c.records;
    connect(config);
    TTViewDBTables* view = open(4);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(view->dsMain()->rowCount(), c.rows);
    EXPECT_EQ(view->RangeNeeded(), c.rangeNeeded);
    EXPECT_EQ(view->aLoadRanges()->isEnabled(), c.rangeNeeded);
    // The two fixed entries, "load all" and the separator, are there for every size, even for a
    // table that has no groups at all.
    EXPECT_EQ(view->pmRanges()->actions().size(), 2 + c.groups);
    EXPECT_EQ(sim_->commandCount(0x1F), size_t(c.rows) * 4u);
    if (c.waitText) {
        EXPECT_FALSE(view->pnlWaitExec()->isHidden());
        EXPECT_EQ(view->lblWaitExec()->text(), QString::fromUtf8(c.waitText));
    } else {
        EXPECT_TRUE(view->pnlWaitExec()->isHidden());
    }
}

// The sizes stand on both sides of each limit. 250 records are still loaded whole, while 251 load
// nothing and offer ranges. 1001 needs a second group for its one last record. An empty table
// offers no ranges and says that it has no records.
INSTANTIATE_TEST_SUITE_P(Sizes, TableBoundaryTest,
                         ::testing::Values(BoundaryCase{250, 250, false, nullptr, 0},
                                           BoundaryCase{251, 0, true, "Выберите диапазон загрузки данных", 1},
                                           BoundaryCase{1001, 0, true, "Выберите диапазон загрузки данных", 2},
                                           BoundaryCase{0, 0, false, "Нет записей", 0}));

TEST_F(TableViewTest, SingleRecordTableIsShownOneRowPerFieldAndSaved)
{
    connect();
    TTViewDBTables* view = open(10); // "Параметры ОФД": one record, four fields
    ASSERT_NE(view, nullptr);
    // The single record is turned on its side: mdView holds a row for each field, with number,
    // name and value, while the record itself stays in mdUser. Model row 1 is therefore field 2 of
    // the register.
    EXPECT_EQ(view->GridDataset(), &view->mdView);
    DatasetModel& model = *view->dsMain();
    ASSERT_EQ(model.rowCount(), 4);
    ASSERT_EQ(model.columnCount(), 3);
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Номер записи"));
    EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("Название"));
    EXPECT_EQ(model.headerData(2, Qt::Horizontal).toString(), QStringLiteral("Значение"));
    EXPECT_EQ(model.data(model.index(1, 0)).toString(), QStringLiteral("2"));
    EXPECT_EQ(model.data(model.index(1, 1)).toString(), QStringLiteral("Порт"));
    EXPECT_EQ(model.data(model.index(1, 2)).toString(), QStringLiteral("7777"));
    EXPECT_FALSE(model.flags(model.index(1, 0)) & Qt::ItemIsEditable);
    EXPECT_FALSE(model.flags(model.index(1, 1)) & Qt::ItemIsEditable);
    // The type hint reads the row's own field, in whichever column the current cell is.
    view->gdMain()->setCurrentIndex(model.index(1, 2));
    EXPECT_EQ(view->statusText(0), QStringLiteral("Тип: число [1 - 65535]"));
    view->gdMain()->setCurrentIndex(model.index(0, 1));
    EXPECT_EQ(view->statusText(0), QStringLiteral("Тип: строка, размер: 64"));
    EXPECT_TRUE(model.flags(model.index(1, 2)) & Qt::ItemIsEditable);

    // The value editor follows the register's field: the server address takes 64 characters.
    QStyleOptionViewItem option;
    std::unique_ptr<QWidget> editor(view->gdMainEditors()->createEditor(nullptr, option, model.index(0, 2)));
    // With no parent given to createEditor() the widget belongs to the caller, hence the
    // unique_ptr around it. The length must come from the register's field of this row, as one
    // value column serves fields of different types.
    ASSERT_NE(qobject_cast<QLineEdit*>(editor.get()), nullptr);
    EXPECT_EQ(qobject_cast<QLineEdit*>(editor.get())->maxLength(), 64);

    // A port number outside the field's limits is refused before anything changes.
    dialogs_->expectWarning(QString());
    EXPECT_FALSE(model.setData(model.index(1, 2), QStringLiteral("70000")));
    // The refusal is known as soon as setData() returns, but the warning may be shown later, so
    // the test waits for it. Both datasets must keep 7777, because a value refused in the view
    // must not have reached the record.
    ASSERT_TRUE(waitUntil([&] { return dialogs_->errors().size() == 1; }));
    EXPECT_EQ(model.data(model.index(1, 2)).toString(), QStringLiteral("7777"));
    EXPECT_EQ(view->mdUser.Field(1).AsString(), "7777");
    EXPECT_FALSE(view->Modified());

    ASSERT_TRUE(model.setData(model.index(1, 2), QStringLiteral("8080")));
    // An accepted value passes from the view to the record at once, without waiting for the save,
    // which writes the fields changed in mdUser.
    EXPECT_EQ(view->mdUser.Field(1).AsString(), "8080");
    EXPECT_TRUE(view->Modified());

    sim_->clearLog();
    view->aSaveData()->trigger();
    ASSERT_TRUE(waitJob(view));
    // The one message is the refused port from above; the save has added none.
    EXPECT_TRUE(dialogs_->errors().size() == 1);
    EXPECT_EQ(sim_->commandCount(0x1E), 1u);
    EXPECT_EQ(std::get<int64_t>(registerValue(10, 1, 2)), 8080);
    EXPECT_EQ(view->GridDataset(), &view->mdView) << "after saving the grid shows the record view again";
}

// A text typed into the alignment cell and whether it is taken. The cell starts as "1", so no case
// uses that value: an equal value would count as accepted but leave the table unmodified.
struct EditCase {
    const char* text;
    bool accepted;
};

class GridEditTest : public TableViewTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(GridEditTest, IntegerCellsTakeOnlyNumbersWithinTheFieldsLimits)
{
    const EditCase& c = GetParam();
    connect();
    TTViewDBTables* view = open(8); // field 2 "Выравнивание": 0..2
    ASSERT_NE(view, nullptr);
    const QModelIndex align = cell(*view, 0, 8, 2);
    if (!c.accepted)
        dialogs_->expectWarning(QString());
    // For a refused text a warning is scripted beforehand. For an accepted one none is, so an
    // unexpected message would also fail the test.
    EXPECT_EQ(view->dsMain()->setData(align, QString::fromUtf8(c.text)), c.accepted);
    if (c.accepted) {
        EXPECT_EQ(text(*view, align), QString::fromUtf8(c.text));
        EXPECT_TRUE(view->Modified());
    } else {
        ASSERT_TRUE(waitUntil([&] { return dialogs_->errors().size() == 1; }));
        EXPECT_FALSE(dialogs_->errors()[0].isEmpty());
        EXPECT_EQ(text(*view, align), QStringLiteral("1"));
        EXPECT_FALSE(view->Modified());
        // A dataset left in its edit state would take the next change as part of the refused one,
        // so a refusal has to cancel the edit and not just keep the old text.
        EXPECT_EQ(view->mdUser.GetState(), TMemDataset::State::Browse) << "the failed edit was cancelled";
    }
}

// 0 and 2 are the ends of the allowed range, with -1 and 3 just outside them. "1.5" must not be
// cut to 1, and 99999999999 does not fit in 32 bits and must be refused, not wrapped round to some
// other number.
INSTANTIATE_TEST_SUITE_P(Texts, GridEditTest,
                         ::testing::Values(EditCase{"2", true}, EditCase{"0", true}, EditCase{"3", false},
                                           EditCase{"-1", false}, EditCase{"abc", false}, EditCase{"1.5", false},
                                           EditCase{"99999999999", false}));

TEST_F(TableViewTest, EditorsAndTypeHintFollowTheFields)
{
    connect();
    TTViewDBTables* view = open(8);
    ASSERT_NE(view, nullptr);
    QStyleOptionViewItem option;
    std::unique_ptr<QWidget> textEditor(view->gdMainEditors()->createEditor(nullptr, option, cell(*view, 0, 8, 1)));
    auto* line = qobject_cast<QLineEdit*>(textEditor.get());
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->maxLength(), 40) << "a 40-character field";

    view->gdMainCellClick(column(*view, TVioTable::makeFieldsName(8, 1)));
    EXPECT_EQ(view->statusText(0), QStringLiteral("Тип: строка, размер: 40"));
    view->gdMainCellClick(column(*view, TVioTable::makeFieldsName(8, 2)));
    EXPECT_EQ(view->statusText(0), QStringLiteral("Тип: число [0 - 2]"));
    // The hint follows the current cell whoever moves it: here the keyboard's Left.
    view->gdMain()->setCurrentIndex(cell(*view, 0, 8, 2));
    EXPECT_EQ(view->statusText(0), QStringLiteral("Тип: число [0 - 2]"));
    view->gdMain()->setFocus();
    QKeyEvent left(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
    // The key is sent straight to the grid, so the test needs neither a shown window nor the
    // focus. The current cell was put on field 2 first, so Left has a register field to move to
    // and the hint has to change from number to text.
    QCoreApplication::sendEvent(view->gdMain(), &left);
    EXPECT_EQ(view->gdMain()->currentIndex().column(), column(*view, TVioTable::makeFieldsName(8, 1)));
    EXPECT_EQ(view->statusText(0), QStringLiteral("Тип: строка, размер: 40"));
    // The range button opens its menu wherever it is clicked.
    EXPECT_EQ(view->tbLoadRanges()->popupMode(), QToolButton::InstantPopup);
}

TEST_F(TableViewTest, TheTypeHintGivesTheValuesTheFieldTakes)
{
    connect();
    TTViewDBTables* view = open(13); // sale lines: numbers without limits from the register
    ASSERT_NE(view, nullptr);
    ASSERT_GT(view->dsMain()->rowCount(), 0);
    const struct {
        int field; // 0: the record number
        const char* hint;
    } cases[] = {
        {0, "Номер записи в ККТ (не изменяется)"},
        {1, "Тип: число [0 - 1]"},                    // one byte, limits 0..1
        {2, "Тип: число [0 - 65535]"},                // two bytes, no limits
        {3, "Тип: число [-2147483648 - 2147483647]"}, // four bytes, no limits
    };
    for (const auto& c : cases) {
        // The record number is not a field of the register and has its own naming function, so 0
        // in the list stands for it.
        const int col = c.field == 0 ? column(*view, TVioTable::recordIdFieldName(13))
                                     : column(*view, TVioTable::makeFieldsName(13, c.field));
        view->gdMain()->setCurrentIndex(view->dsMain()->index(0, col));
        EXPECT_EQ(view->statusText(0), QString::fromUtf8(c.hint)) << "field " << c.field;
    }
    // The hint holds what the field takes: the top of the two-byte range is taken, one more is not.
    const QModelIndex code = cell(*view, 0, 13, 2);
    // 65535 is the largest value of two bytes. Taking it and refusing 65536 shows that the hint
    // and the check of input use the same limits, also for a field to which the register itself
    // gives none.
    EXPECT_TRUE(view->dsMain()->setData(code, QStringLiteral("65535")));
    dialogs_->expectWarning(QStringLiteral("65536"));
    EXPECT_FALSE(view->dsMain()->setData(code, QStringLiteral("65536")));
    // The scripted warning is used up when it is shown, so a pending count of 0 means that it
    // really came, with the refused number in its text.
    ASSERT_TRUE(waitUntil([&] { return dialogs_->pending() == 0; }));
}

TEST_F(TableViewTest, AfterATableOpensTheKeyboardGoesOnInItsGrid)
{
    connect();
    window_->show();
    window_->activateWindow();
    // Qt reports a focus widget only for an active window, so the test waits for activation before
    // it looks at where the focus went.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    TTViewDBTables* view = open(2);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), view->gdMain());
    // On the first record, in the first column the operator can edit (the name).
    const QModelIndex start = view->gdMain()->currentIndex();
    ASSERT_TRUE(start.isValid());
    EXPECT_EQ(start.row(), 0);
    // The first column holds the record number, which cannot be edited, so the cursor has to start
    // one field further on for typing to work at once.
    EXPECT_EQ(start.column(), column(*view, TVioTable::makeFieldsName(2, 1)));
    // The keys as the operator presses them: down one record, type a name, Enter.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    for (char c : std::string("Anna")) // each key to the widget that has the focus by then: the editor
        QTest::keyClick(QApplication::focusWidget(), c);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    // The editor hands its text over once the event loop turns.
    EXPECT_TRUE(waitUntil([&] { return text(*view, cell(*view, 1, 2, 1)) == QStringLiteral("Anna"); }, 5000));
    EXPECT_TRUE(view->Modified());

    // A large table shows nothing yet: the keyboard is on the range button, Space opens it.
    TTViewDBTables* goods = open(4);
    ASSERT_NE(goods, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), goods->tbLoadRanges());
    bool shown = false;
    // The menu can run an event loop of its own inside keyClick(), which then does not return
    // until the menu closes. The timer is therefore set before the key: it fires within that loop,
    // notes that the menu is visible and closes it.
    QTimer::singleShot(0, goods, [&] {
        shown = goods->pmRanges()->isVisible();
        goods->pmRanges()->close();
    });
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_TRUE(waitUntil([&] { return shown; }, 5000));
}

TEST_F(TableViewTest, ARefusedValueIsAWarningAndItsEditorStaysOpen)
{
    connect();
    TTViewDBTables* view = open(8);
    ASSERT_NE(view, nullptr);
    window_->show();
    const QModelIndex align = cell(*view, 0, 8, 2); // 0..2
    view->gdMain()->setCurrentIndex(align);
    view->gdMain()->edit(align);
    // indexWidget() gives the editor that edit() has just opened on the cell. The pointer is kept
    // to show later that the same editor, with the text the operator typed, survives the refusal.
    auto* editor = qobject_cast<QLineEdit*>(view->gdMain()->indexWidget(align));
    ASSERT_NE(editor, nullptr);
    editor->setText(QStringLiteral("7"));
    dialogs_->expectWarning(QStringLiteral("Выравнивание"));
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(editor, &enter);
    // Checked without waiting: the warning is raised while the key is being handled, so it has
    // already been used up when sendEvent() returns.
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_EQ(view->gdMain()->indexWidget(align), editor) << "the editor stays open on the cell";
    EXPECT_EQ(editor->text(), QStringLiteral("7"));
    EXPECT_FALSE(view->Modified());

    // A value the field takes goes in with the same key.
    editor->setText(QStringLiteral("2"));
    QKeyEvent again(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(editor, &again);
    // The editor is not necessarily gone when the key has been handled, so its removal from the
    // cell is waited for before the stored value is read.
    EXPECT_TRUE(waitUntil([&] { return view->gdMain()->indexWidget(align) == nullptr; }));
    EXPECT_EQ(text(*view, align), QStringLiteral("2"));
    EXPECT_TRUE(view->Modified());
}

TEST_F(TableViewTest, ARefusedValueNamesTheRegistersRecord)
{
    connect();
    TTViewDBTables* view = open(4);
    ASSERT_NE(view, nullptr);
    findAction(view, "aRangeAction0100")->trigger(); // records 101..200
    ASSERT_TRUE(waitJob(view));
    window_->show();
    // The second range alone is loaded, so grid row 4 is record 105. The message must give the
    // register's number; the row number would send the operator to the wrong record.
    const QModelIndex name = cell(*view, 4, 4, 1);
    view->gdMain()->setCurrentIndex(name);
    view->gdMain()->edit(name);
    auto* editor = qobject_cast<QLineEdit*>(view->gdMain()->indexWidget(name));
    ASSERT_NE(editor, nullptr);
    editor->setText(QStringLiteral("Złoty"));
    dialogs_->expectWarning(QStringLiteral("записи 105 содержит символ «ł»"));
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(editor, &enter);
    EXPECT_EQ(dialogs_->pending(), 0);
}

TEST_F(TableViewTest, SavingKeepsTheOperatorsPlaceInTheGrid)
{
    connect();
    // The window is kept low so that a hundred rows do not fit. Reaching row 80 then needs
    // scrolling, and the later check cannot pass merely because the position was 0 all along.
    window_->resize(1000, 500);
    window_->show();
    TTViewDBTables* view = open(4);
    ASSERT_NE(view, nullptr);
    findAction(view, "aRangeAction0000")->trigger();
    ASSERT_TRUE(waitJob(view));
    const QModelIndex price = cell(*view, 80, 4, 2);
    view->gdMain()->setCurrentIndex(price);
    view->gdMain()->scrollTo(price);
    const int scrolled = view->gdMain()->verticalScrollBar()->value();
    ASSERT_GT(scrolled, 0);
    ASSERT_TRUE(view->dsMain()->setData(price, QStringLiteral("777")));

    // After the save, and after a save that fails, the grid is where the operator left it.
    for (bool fails : {false, true}) {
        if (fails) {
            // The first save clears the modified state, so the second pass needs a new value or
            // there would be nothing to write and no error to provoke. The expected message
            // repeats the refused command 1E and the status 4A set for it.
            ASSERT_TRUE(view->dsMain()->setData(price, QStringLiteral("778")));
            sim_->setFault(0x1E, sim::FaultSpec{sim::Fault::Status, 0x4A, 0, 0, 0, 1});
            dialogs_->expectWarning(QStringLiteral("Ошибка выполнения команды 1E: 4A"));
        }
        view->aSaveData()->trigger();
        ASSERT_TRUE(waitJob(view));
        EXPECT_EQ(dialogs_->pending(), 0);
        // After a failed save the table must still count as modified, so that the operator can try
        // again; after a good one it must not.
        EXPECT_EQ(view->Modified(), fails);
        EXPECT_EQ(view->gdMain()->currentIndex(), price) << (fails ? "failed save" : "save");
        EXPECT_EQ(view->gdMain()->verticalScrollBar()->value(), scrolled) << (fails ? "failed save" : "save");
    }
}

TEST_F(TableViewTest, TheTabsButtonsAreWithinReachOfTheKeyboard)
{
    connect();
    window_->show();
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    TTViewDBTables* view = open(4);
    ASSERT_NE(view, nullptr);
    // Tab from the tab bar walks the tab's buttons before it reaches the grid.
    window_->pcMain()->tabBar()->setFocus();
    QSet<QWidget*> reached;
    // The limit of ten steps ends the loop when the tab order never arrives at the grid. The
    // widgets are gathered in a set, so the test asks that the buttons are reached and does not
    // fix their order.
    for (int i = 0; i < 10 && QApplication::focusWidget() != view->gdMain(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached.insert(QApplication::focusWidget());
    }
    EXPECT_TRUE(reached.contains(view->tbImportCSV()));
    EXPECT_TRUE(reached.contains(view->tbExportCSV()));
    EXPECT_TRUE(reached.contains(view->tbLoadRanges()));
    EXPECT_TRUE(reached.contains(view->tbClosesView()));

    // Space on the range button opens the ranges.
    view->tbLoadRanges()->setFocus();
    bool shown = false;
    // Set before the key press for the same reason as in the test of the grid's keyboard: the open
    // menu may hold keyClick() until something closes it.
    QTimer::singleShot(0, view, [&] {
        shown = view->pmRanges()->isVisible();
        view->pmRanges()->close();
    });
    QTest::keyClick(view->tbLoadRanges(), Qt::Key_Space);
    EXPECT_TRUE(waitUntil([&] { return shown; }, 5000));
}

TEST_F(TableViewTest, ARefusedValueInTheRecordViewKeepsItsEditorOpenOnTheRow)
{
    connect();
    TTViewDBTables* view = open(10); // one record: one row per field, "Порт" 1..65535 in row 2
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->GridDataset(), &view->mdView);
    window_->show();
    // Row 1 is the register's field 2, and column 2 holds the values; the number and the name in
    // the two columns before it cannot be edited.
    const QModelIndex port = view->dsMain()->index(1, 2);
    view->gdMain()->setCurrentIndex(port);
    view->gdMain()->edit(port);
    auto* editor = qobject_cast<QLineEdit*>(view->gdMain()->indexWidget(port));
    ASSERT_NE(editor, nullptr);
    editor->setText(QStringLiteral("70000"));
    dialogs_->expectWarning(QStringLiteral("70000"));
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(editor, &enter);
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_EQ(view->gdMain()->indexWidget(port), editor) << "the editor stays open on the row";
    // The editor still shows 70000 here, but the record behind the view must hold the old port, so
    // saving at this moment would not send the refused number.
    EXPECT_EQ(view->mdUser.Field(1).AsString(), "7777");
    EXPECT_FALSE(view->Modified());

    editor->setText(QStringLiteral("8080"));
    QKeyEvent again(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(editor, &again);
    EXPECT_TRUE(waitUntil([&] { return view->gdMain()->indexWidget(port) == nullptr; }));
    EXPECT_EQ(view->mdUser.Field(1).AsString(), "8080");
    EXPECT_TRUE(view->Modified());
}

TEST_F(TableViewTest, AbortAnsweredNoLetsTheLoadFinish)
{
    connect();
    slowDownFieldReads(5);
    TTViewDBTables* view = open(3, false); // 16 records of 6 fields
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(view->JobRunning());
    EXPECT_FALSE(view->pnlWaitExec()->isHidden());
    // The answer is scripted before the click because the question is asked inside it. The close
    // button on a running job asks first and does not close the tab.
    dialogs_->expectQuestion(QStringLiteral("Прервать выполнение операции?"), false);
    view->tbClosesView()->click();
    EXPECT_EQ(dialogs_->shown().back().caption, QStringLiteral("Подтвердите действие"));
    ASSERT_TRUE(waitJob(view));
    EXPECT_TRUE(dialogs_->errors().empty());
    // The job went on behind the question: 16 rows are all the records of the table, and the tab
    // is still open.
    EXPECT_EQ(view->dsMain()->rowCount(), 16);
    EXPECT_EQ(window_->pcMain()->count(), 1);
}

TEST_F(TableViewTest, AbortAnsweredYesStopsTheLoadAndClosesTheTab)
{
    connect();
    slowDownFieldReads(5);
    // The view is destroyed when the aborted load closes its tab, so a plain pointer would dangle.
    // The QPointer turns null and is itself the sign that the tab is gone.
    QPointer<TTViewDBTables> view = open(3, false);
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->JobRunning());
    dialogs_->expectQuestion(QStringLiteral("Прервать выполнение операции?"), true);
    // The operator's own abort is a plain message; the tab had nothing to show yet and closes.
    dialogs_->expectInformation(QStringLiteral("Операция прервана пользователем."));
    view->tbClosesView()->click();
    ASSERT_TRUE(waitUntil([&] { return view.isNull(); }));
    EXPECT_EQ(window_->pcMain()->count(), 0);
    // A full load takes 16 times 6, that is 96 reads, so a lower count proves that the worker
    // stopped instead of finishing unseen.
    EXPECT_LT(sim_->commandCount(0x1F), 16u * 6u) << "the load stopped early";
}

TEST_F(TableViewTest, ProgressReachesTheWaitPanelThroughTheTimer)
{
    connect();
    slowDownFieldReads(5);
    TTViewDBTables* view = open(3, false);
    ASSERT_NE(view, nullptr);
    // The panel's text is the fixed title, a line break and then the progress. The wait below asks
    // for something after the break, so the title alone does not satisfy it.
    const QString title = QString::fromUtf8(TTViewDBTables::kWaitTitle) + QLatin1Char('\n');
    ASSERT_TRUE(waitUntil([&] {
        return view->lblWaitExec()->text().startsWith(title) && view->lblWaitExec()->text().size() > title.size();
    }));
    ASSERT_TRUE(waitJob(view));
}

TEST_F(TableViewTest, CsvExportAndImportGoThroughTheActions)
{
    connect();
    TTViewDBTables* view = open(8);
    ASSERT_NE(view, nullptr);

    const QString exported = home_.path() + QStringLiteral("/trailer");
    dialogs_->expectSaveFile(exported); // no extension: ".csv" is added
    view->aExportCSV()->trigger();
    ASSERT_TRUE(dialogs_->errors().empty());
    const ScriptedDialogs::Shown& save = dialogs_->shown().back();
    EXPECT_EQ(save.options.Filter, QStringLiteral("CSV, разделитель «;» (*.csv *.CSV)"));
    EXPECT_EQ(save.options.DefaultExt, QStringLiteral(".csv"));
    ASSERT_TRUE(QFileInfo::exists(exported + QStringLiteral(".csv")));
    // The chosen name as the system spells it (C:\Users\... on Windows).
    EXPECT_EQ(view->dgSave.FileName, QDir::toNativeSeparators(exported + QStringLiteral(".csv")));
    // The export ends with a line naming the file.
    EXPECT_EQ(window_->statusText(0),
              QStringLiteral("Данные сохранены в файл ") + QDir::toNativeSeparators(exported + QStringLiteral(".csv")));

    TStringLines lines;
    TDBIO4CSV::loadLinesFromFile(lines, (exported + QStringLiteral(".csv")).toStdString());
    ASSERT_EQ(lines.size(), 5u) << "header and four records";
    EXPECT_NE(lines[1].find("СПАСИБО ЗА ПОКУПКУ!"), std::string::npos);
    const size_t at = lines[2].find("Ждём вас снова");
    ASSERT_NE(at, std::string::npos);
    lines[2].replace(at, std::string("Ждём вас снова").size(), "Приходите ещё");
    const std::string edited = home_.path().toStdString() + "/trailer-edited.csv";
    TDBIO4CSV::saveLinesToFile(lines, edited);

    dialogs_->expectOpenFile(QString::fromStdString(edited));
    view->aImportCSV()->trigger();
    ASSERT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(text(*view, cell(*view, 1, 8, 1)), QStringLiteral("Приходите ещё"));
    EXPECT_EQ(text(*view, cell(*view, 0, 8, 1)), QStringLiteral("СПАСИБО ЗА ПОКУПКУ!"));
    EXPECT_TRUE(view->Modified());

    sim_->clearLog();
    view->aSaveData()->trigger();
    ASSERT_TRUE(waitJob(view));
    EXPECT_EQ(sim_->commandCount(0x1E), 1u);
    EXPECT_EQ(std::get<std::string>(registerValue(8, 2, 1)), "Приходите ещё");

    // A cancelled dialog does nothing.
    dialogs_->expectOpenFile(QString());
    view->aImportCSV()->trigger();
    EXPECT_FALSE(view->Modified());
}

TEST_F(TableViewTest, ImportFileStartsFromPlaceholdersAndReusesTheOpenTab)
{
    connect();
    // The CSV text of table 8 with one changed line.
    TStringLines lines;
    {
        TTViewDBTables* view = open(8);
        ASSERT_NE(view, nullptr);
        TDBIO4CSV::exportToLines(lines, view->mdUser, ';');
        view->tbClosesView()->click();
        // A closed view is deleted later, through the event queue. Delivering those events now
        // makes sure that the import below has to open a new tab and does not find the old view
        // still waiting to be deleted.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    ASSERT_EQ(window_->pcMain()->count(), 0);
    const size_t at = lines[3].find("Часы работы");
    ASSERT_NE(at, std::string::npos);
    lines[3].replace(at, std::string("Часы работы").size(), "Работаем");
    const std::string file = home_.path().toStdString() + "/import.csv";
    TDBIO4CSV::saveLinesToFile(lines, file);

    sim_->clearLog();
    window_->OpenTableWithFile(8, file);
    ASSERT_EQ(window_->pcMain()->count(), 1);
    auto* view = qobject_cast<TTViewDBTables*>(window_->FindView(QStringLiteral("editTables08")));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->windowTitle(), QStringLiteral("08: Окончание чека"));
    EXPECT_TRUE(view->JobRunning()) << "the register is asked on the view's job";
    ASSERT_TRUE(waitJob(view));
    // The tab asks the register what the table looks like but not for its values. The rows start
    // as placeholders and are filled from the file, so the table is modified at once and the
    // operator has to save it.
    EXPECT_EQ(sim_->commandCount(0x1F), 0u) << "no value is read from the register";
    EXPECT_EQ(view->dsMain()->rowCount(), 4);
    EXPECT_EQ(text(*view, cell(*view, 2, 8, 1)), QStringLiteral("Работаем: 8:00-22:00"));
    EXPECT_TRUE(view->Modified());
    EXPECT_TRUE(kLoadTime.match(view->statusText(1)).hasMatch());

    // Importing lines into the same table reuses its tab.
    lines[1] = lines[1].substr(0, lines[1].find(';') + 1) + "Спасибо!;1";
    window_->OpenTableWithStrings(8, lines);
    ASSERT_TRUE(waitJob(view));
    EXPECT_EQ(window_->pcMain()->count(), 1);
    EXPECT_EQ(text(*view, cell(*view, 0, 8, 1)), QStringLiteral("Спасибо!"));

    view->aSaveData()->trigger();
    ASSERT_TRUE(waitJob(view));
    EXPECT_TRUE(dialogs_->errors().empty());
    // Both changed records must arrive: the one from the file and the one from the second import
    // into the same tab.
    EXPECT_EQ(std::get<std::string>(registerValue(8, 1, 1)), "Спасибо!");
    EXPECT_EQ(std::get<std::string>(registerValue(8, 3, 1)), "Работаем: 8:00-22:00");
}

TEST_F(TableViewTest, ImportIntoATabWhoseLoadStillRunsIsRefused)
{
    connect();
    slowDownFieldReads(5);
    TTViewDBTables* view = open(8, false);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(view->JobRunning());
    // The refusal is an exception thrown to the caller at once. The load that is running must
    // neither be stopped nor mixed with the imported lines, which the four rows at the end
    // confirm.
    EXPECT_THROW(window_->OpenTableWithStrings(8, {"a;b"}), EKelmo1Fdb);
    ASSERT_TRUE(waitJob(view));
    EXPECT_EQ(view->dsMain()->rowCount(), 4) << "the load was not disturbed";
}

TEST_F(TableViewTest, TableTheRegisterDoesNotHaveEndsWithAClearMessage)
{
    connect();
    QPointer<TTViewDBTables> view = qobject_cast<TTViewDBTables*>(window_->CreateView(
        QStringLiteral("editTables99"), TfmKelmo1Fdb::ViewClass<TTViewDBTables>(), window_->aTablesEdit()));
    ASSERT_TRUE(view);
    // The view is created directly and not through the menu, so the port and the table number have
    // to be set here before StartLoad() uses them.
    view->PortName = port_;
    view->TableNo = 99;
    dialogs_->expectWarning(QStringLiteral("Таблица 99 отсутствует в устройстве."));
    view->StartLoad();
    // A view whose first load fails has nothing to show, so it closes itself after the message;
    // the QPointer becomes null when it is destroyed.
    ASSERT_TRUE(waitUntil([&] { return view.isNull(); }));
    EXPECT_EQ(window_->pcMain()->count(), 0);
}

TEST_F(TableViewTest, ReadOnlyCopyOfADataset)
{
    connect();
    TMemDataset& info = window_->mdMain;
    info.Open();
    for (auto [name, value] : {std::pair{"Версия ПО", "1.0"}, std::pair{"Заводской номер", "123456"}}) {
        // Append() opens a new record and Post() stores it; the two fields have to be set between
        // these calls.
        info.Append();
        info.FieldByName("keyName").SetAsString(name);
        info.FieldByName("keyData").SetAsString(value);
        info.Post();
    }
    auto* view = qobject_cast<TTViewDBTables*>(window_->CreateView(
        QStringLiteral("deviceInfo"), TfmKelmo1Fdb::ViewClass<TTViewDBTables>(), window_->aDeviceInfo()));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(window_->pcMain()->tabText(0), QStringLiteral("Информация об устройстве"));
    view->ShowDataset(info);
    EXPECT_EQ(view->GridDataset(), &view->mdView);
    EXPECT_TRUE(view->GridReadOnly());
    ASSERT_EQ(view->dsMain()->rowCount(), 2);
    EXPECT_EQ(view->dsMain()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Параметр"));
    EXPECT_EQ(view->dsMain()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Значение"));
    EXPECT_EQ(view->dsMain()->data(view->dsMain()->index(1, 1)).toString(), QStringLiteral("123456"));
    // The lock is checked at both levels: the flags keep the grid from opening an editor, and
    // setData() refuses a value that comes past the flags. Export stays enabled because it just
    // reads, while import and save have nothing to write back to.
    EXPECT_FALSE(view->dsMain()->flags(view->dsMain()->index(1, 1)) & Qt::ItemIsEditable);
    EXPECT_FALSE(view->dsMain()->setData(view->dsMain()->index(1, 1), QStringLiteral("0")));
    EXPECT_TRUE(view->pnlWaitExec()->isHidden());
    view->UpdateActions();
    EXPECT_FALSE(view->aImportCSV()->isEnabled());
    EXPECT_TRUE(view->aExportCSV()->isEnabled());
    EXPECT_FALSE(view->aSaveData()->isEnabled());
}

TEST_F(TableViewTest, DumpRunsOnTheWorkerAndReportsItsDuration)
{
    sim::RegisterConfig config;
    // Twenty chunks fix the size of the file: 19 full ones of 248 bytes and a last one of 10 give
    // 4722, the number that the closing message must also show.
    config.dumpChunks4 = 20;
    connect(config);
    auto* view = qobject_cast<TTViewDBTables*>(window_->CreateView(
        QStringLiteral("deviceDump04"), TfmKelmo1Fdb::ViewClass<TTViewDBTables>(), window_->aDeviceDump0x04nvram()));
    ASSERT_NE(view, nullptr);
    // As with any view created without the menu, the port and the number are set before the job
    // starts; the number here selects the dump and not a table to edit.
    view->PortName = port_;
    view->TableNo = 4;
    const std::string file = home_.path().toStdString() + "/nvram.bin";
    view->StartDump(file, window_->dumpPassword());
    EXPECT_EQ(view->State(), TTViewDBTables::ViewState::Dump);
    ASSERT_TRUE(waitJob(view));
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(QFileInfo(QString::fromStdString(file)).size(), 19 * 248 + 10);
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^Чтение дампа: \\d+\\.\\d{3} с$")).match(view->statusText(1)).hasMatch());
    // The wait panel says the dump is finished, with the file and its size; so does the window.
    const QString done = QStringLiteral("Дамп сохранён: %1 (4722 байт)").arg(QString::fromStdString(file));
    // After a load the panel is hidden, but a dump leaves the grid empty, so the panel stays
    // visible to carry the result.
    EXPECT_FALSE(view->pnlWaitExec()->isHidden());
    EXPECT_EQ(view->lblWaitExec()->text(), done);
    EXPECT_EQ(window_->statusText(0), done);
    EXPECT_FALSE(view->ProgressText().empty());
    // Nothing is shown in the grid, so there is nothing to export or import.
    EXPECT_FALSE(view->aExportCSV()->isEnabled());
    EXPECT_FALSE(view->aImportCSV()->isEnabled());
}

TEST_F(TableViewTest, ClosingTheWindowDuringALoadStopsTheWorkerFirst)
{
    connect();
    slowDownFieldReads(5);
    QPointer<TTViewDBTables> view = open(3, false);
    ASSERT_TRUE(view && view->JobRunning());
    // A few reads are let through first, so that the window is closed in the middle of the load
    // and not before the worker has begun.
    ASSERT_TRUE(waitUntil([&] { return sim_->commandCount(0x1F) >= 3; }));

    window_->close();
    ASSERT_TRUE(view) << "closing does not destroy the views";
    // This is checked directly after close(), with no waiting: the job has to be over by the time
    // the call returns, not some time later.
    EXPECT_FALSE(view->JobRunning()) << "the worker was aborted and waited for";
    window_.reset();
    EXPECT_TRUE(view.isNull());

    // No command reaches the register any more.
    const size_t reads = sim_->commandCount(0x1F);
    EXPECT_LT(reads, 16u * 6u);
    // The count was taken after the window was gone. The register is then given time to become
    // idle, so a late command from a worker that had not really stopped would make the second
    // count differ.
    EXPECT_TRUE(sim_->waitIdle(2000));
    EXPECT_EQ(sim_->commandCount(0x1F), reads);
    // Nothing of the ended load is shown afterwards: its end, queued before the wait
    // returned, finds no view.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialogs_->shown().empty());
}

TEST_F(TableViewTest, DestroyingTheWindowDuringASaveStopsTheWorkerFirst)
{
    connect();
    TTViewDBTables* view = open(3);
    ASSERT_NE(view, nullptr);
    // One field is changed in each of the 16 records, so a complete save is 16 writes. With 10 ms
    // for each the save lasts long enough for the window to be destroyed during it.
    for (int row = 0; row < 16; ++row)
        ASSERT_TRUE(view->dsMain()->setData(cell(*view, row, 3, 1), QStringLiteral("Отдел %1").arg(row)));
    sim::FaultSpec fault;
    fault.kind = sim::Fault::Delay;
    fault.delayMs = 10;
    sim_->setFault(0x1E, fault);
    view->aSaveData()->trigger();
    ASSERT_TRUE(view->JobRunning());
    window_.reset(); // no close first: the destructor alone stops the job
    const size_t writes = sim_->commandCount(0x1E);
    // Fewer than 16 writes show that the save was cut short: the records already sent stay changed
    // in the register and the rest are not written. The view's pointer is not used after the
    // reset, as the view went with the window.
    EXPECT_LT(writes, 16u);
    EXPECT_TRUE(sim_->waitIdle(2000));
    EXPECT_EQ(sim_->commandCount(0x1E), writes);
}

} // namespace
} // namespace kelmo::uitest
