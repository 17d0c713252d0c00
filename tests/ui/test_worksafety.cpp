// The operator's work is never lost without a question: the four ways to leave unsaved edits
// behind, a failed save or load that keeps the tab, and a register that goes away and comes
// back while edits wait to be saved.
#include "test_service_fixture.h"

#include "jobs/tablejobs.h"
#include "models/datasetmodel.h"
#include "strutil.h"
#include "views/viewdbtables.h"
#include "violink.h"
#include "viotable.h"

#include <QAction>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include <functional>
#include <variant>

namespace kelmo::uitest {
namespace {

// Drives a window against a simulated register and checks that edits to a table survive until they
// are saved or given up on purpose. Most tests start from editedGoods, which leaves one changed
// cell in row 0. They line up dialog answers in dialogs_, and faults in sim_ where needed, then
// trigger an action and wait for the window to go idle. The outcome is read from both sides: the
// grid's dataset and its Modified flag, and the register's records and write count. Answers and
// faults have to be set before the action that meets them.
constexpr int kGoods = 4;
// Must differ from the name the simulated register starts with, or a saved edit could not be told
// from a discarded one; LosingEdits asserts this.
const QString kEdited = QStringLiteral("Изменённый товар");

class WorkSafety : public ServiceTest {
protected:
    void TearDown() override
    {
        // The window has to go while the fixture's services still stand. Left to the destructor,
        // it would outlive ServiceTest::TearDown, because members are destroyed after TearDown has
        // run.
        window_.reset();
        ServiceTest::TearDown();
    }

    // The grid cell of a register field in the view (row from 0).
    static QModelIndex fieldCell(TTViewDBTables& view, int row, int field)
    {
        // The column is found by its field's name, so the tests do not depend on the grid's column
        // order. Columns with no field behind them are passed over.
        const std::string name = TVioTable::makeFieldsName(view.TableNo, field);
        for (int c = 0; c < view.dsMain()->columnCount(); ++c)
            if (view.dsMain()->FieldAt(c) && view.dsMain()->FieldAt(c)->FieldName() == name)
                return view.dsMain()->index(row, c);
        // ADD_FAILURE marks the test failed but does not stop it, so the caller goes on with an
        // invalid index.
        ADD_FAILURE() << "no column " << name;
        return {};
    }

    std::string registerName(int record)
    {
        // Reads the simulator's own table, not the grid, so it shows what was really written.
        // Records count from 1 and the vector from 0: record 1 is records[0], the same record as
        // grid row 0. The name is copied out inside the callback, and std::get throws if that
        // value is not a string.
        std::string v;
        sim_->withRegister(
            [&](sim::RegisterModel& m) { v = std::get<std::string>(m.table(kGoods).records[size_t(record - 1)][0]); });
        return v;
    }

    QAction* rangeAction(TTViewDBTables& view, int first)
    {
        // The number is padded to four digits: 0 gives aRangeAction0000 and 100 gives
        // aRangeAction0100, the action that loads records 101 to 200.
        return findAction(&view, QString::asprintf("aRangeAction%.4d", first).toLatin1().constData());
    }

    // The goods tab with records 1..100 loaded and the name of record 1 edited, not saved.
    TTViewDBTables* editedGoods(const std::string& linkPath = std::string())
    {
        // Failures here are EXPECTs with a null return, because gtest's ASSERT macros work only in
        // functions returning void. Each caller therefore asserts the returned view before using
        // it.
        startSim(smallRegister(), linkPath);
        window_ = makeWindow();
        window_->resize(1000, 700);
        EXPECT_TRUE(connectWindow(*window_));
        QAction* open = findAction(window_.get(), "aTableEdits0004");
        if (!open)
            return nullptr;
        open->trigger();
        auto* view = qobject_cast<TTViewDBTables*>(window_->FindView(QStringLiteral("editTables04")));
        EXPECT_NE(view, nullptr);
        if (!view)
            return nullptr;
        // Opening the tab starts work of its own; the range is asked for only after that has
        // ended.
        EXPECT_TRUE(waitIdle(*window_));
        rangeAction(*view, 0)->trigger();
        EXPECT_TRUE(waitIdle(*window_));
        EXPECT_EQ(view->dsMain()->rowCount(), 100);
        // The edit goes straight into the dataset, as a finished cell edit would, so Modified is
        // true at once. TypingInACell covers the case where the text is still in an editor.
        EXPECT_TRUE(view->dsMain()->setData(fieldCell(*view, 0, 1), kEdited));
        EXPECT_TRUE(view->Modified());
        // Drops the traffic of connecting and loading, so that what a test counts later comes from
        // its own steps.
        sim_->clearLog();
        return view;
    }

    // Owned by the fixture, so it outlives the view pointers the tests hold. It stays null in a
    // test that makes its own window, and TearDown's reset then does nothing.
    std::unique_ptr<TfmKelmo1Fdb> window_;
};

// ---------------------------------------------------------------------------------------------
// The four ways to lose edits, each answered Да, Нет and Отмена

enum class Way {
    CloseTab,
    LoadRange,
    Quit,
    // Closes the window directly, without the aQuit action, so the question must be asked on that
    // path as well.
    CloseBox
};

struct LoseCase {
    // Becomes the last part of the test's name, so it must be unique within the suite and hold
    // only letters, digits or underscores.
    const char* label;
    Way way;
    DialogService::SaveChoice answer;
};

// The parameter comes in through WithParamInterface because ServiceTest is already a gtest
// fixture; TestWithParam would add a second Test base.
class LosingEdits : public WorkSafety, public ::testing::WithParamInterface<LoseCase> {};

TEST_P(LosingEdits, AsksFirstAndSavesDiscardsOrGoesBack)
{
    const LoseCase& c = GetParam();
    // A QPointer turns null when the view is deleted, which is how the tests see that a tab has
    // really closed.
    QPointer<TTViewDBTables> view = editedGoods();
    ASSERT_TRUE(view);
    const std::string original = registerName(1);
    ASSERT_NE(original, kEdited.toStdString());

    dialogs_->expectSaveChanges(QStringLiteral("Сохранить изменения в таблице 04?"), c.answer);
    switch (c.way) {
    case Way::CloseTab: view->tbClosesView()->click(); break;
    case Way::LoadRange: rangeAction(*view, 100)->trigger(); break;
    case Way::Quit: window_->aQuit()->trigger(); break;
    case Way::CloseBox: window_->close(); break;
    }
    // Checked before any waiting: the question has to come up within the action itself, before a
    // job can touch the edits.
    ASSERT_FALSE(dialogs_->shown().empty());
    EXPECT_EQ(dialogs_->shown().back().caption, QStringLiteral("Подтвердите действие"));
    ASSERT_TRUE(waitIdle(*window_));
    QCoreApplication::sendPostedEvents(); // a close that follows a save is queued
    EXPECT_TRUE(dialogs_->errors().empty());

    // Save and Discard both carry on with the action, but only Save writes. One edited cell makes
    // one 1E command; Discard and Cancel make none and leave the register's original name.
    const bool saved = c.answer == DialogService::SaveChoice::Save;
    const bool proceeded = c.answer != DialogService::SaveChoice::Cancel;
    EXPECT_EQ(sim_->commandCount(0x1E), saved ? 1u : 0u);
    EXPECT_EQ(registerName(1), saved ? kEdited.toStdString() : original);

    switch (c.way) {
    case Way::CloseTab:
        // The tab may be deleted only after control is back in the event loop, so its end is
        // waited for and not tested at once.
        if (proceeded)
            EXPECT_TRUE(waitUntil([&] { return view.isNull(); }));
        else
            EXPECT_FALSE(view.isNull());
        break;
    case Way::LoadRange:
        ASSERT_TRUE(view);
        // Ranges add up: the 100 records already shown plus 101 to 200 make 200 rows. After Отмена
        // the 100 rows stay.
        EXPECT_EQ(view->dsMain()->rowCount(), proceeded ? 200 : 100);
        // Triggering a checkable action flips its mark, so a load that was called off has to take
        // the mark back.
        EXPECT_EQ(rangeAction(*view, 100)->isChecked(), proceeded);
        break;
    case Way::Quit:
    // A closed window is only hidden; window_ still owns it, so it can be asked for its state.
    case Way::CloseBox: EXPECT_EQ(window_->isVisible(), !proceeded); break;
    }
    // Tests the pointer and not the way taken, since a view may still exist after the window has
    // closed.
    if (view && proceeded) {
        // What the grid shows is what the register holds.
        EXPECT_FALSE(view->Modified());
        EXPECT_EQ(view->dsMain()->data(fieldCell(*view, 0, 1)).toString(), QString::fromStdString(registerName(1)));
    }
    if (!proceeded) {
        ASSERT_TRUE(view);
        EXPECT_TRUE(view->Modified()) << "Отмена returns to the work as it was";
        EXPECT_EQ(view->dsMain()->data(fieldCell(*view, 0, 1)).toString(), kEdited);
    }
}

using Choice = DialogService::SaveChoice;
// All twelve pairs of four ways and three answers. The last argument names each test by its label
// in place of a number.
INSTANTIATE_TEST_SUITE_P(Ways, LosingEdits,
                         ::testing::Values(LoseCase{"closeTabSave", Way::CloseTab, Choice::Save},
                                           LoseCase{"closeTabDiscard", Way::CloseTab, Choice::Discard},
                                           LoseCase{"closeTabCancel", Way::CloseTab, Choice::Cancel},
                                           LoseCase{"rangeSave", Way::LoadRange, Choice::Save},
                                           LoseCase{"rangeDiscard", Way::LoadRange, Choice::Discard},
                                           LoseCase{"rangeCancel", Way::LoadRange, Choice::Cancel},
                                           LoseCase{"quitSave", Way::Quit, Choice::Save},
                                           LoseCase{"quitDiscard", Way::Quit, Choice::Discard},
                                           LoseCase{"quitCancel", Way::Quit, Choice::Cancel},
                                           LoseCase{"closeBoxSave", Way::CloseBox, Choice::Save},
                                           LoseCase{"closeBoxDiscard", Way::CloseBox, Choice::Discard},
                                           LoseCase{"closeBoxCancel", Way::CloseBox, Choice::Cancel}),
                         [](const ::testing::TestParamInfo<LoseCase>& info) { return std::string(info.param.label); });

// The counterpart of LosingEdits: the same range load and tab close, with no answer lined up, must
// go through without a single dialog.
TEST_F(WorkSafety, WithoutEditsNothingIsAsked)
{
    QPointer<TTViewDBTables> view = editedGoods();
    ASSERT_TRUE(view);
    view->DiscardEdits();
    EXPECT_FALSE(view->Modified());
    rangeAction(*view, 100)->trigger();
    ASSERT_TRUE(waitIdle(*window_));
    view->tbClosesView()->click();
    EXPECT_TRUE(waitUntil([&] { return view.isNull(); }));
    EXPECT_TRUE(dialogs_->shown().empty());
}

// ---------------------------------------------------------------------------------------------
// A value still being typed in a cell, when the operator saves or leaves with the keys

enum class Leave {
    // The one member that does not leave: it saves, so no question is expected unless the value is
    // refused.
    CtrlS,
    CtrlQ,
    CloseBox
};

struct TypingCase {
    const char* label;
    Leave leave;
    // Also picks the column: fieldCell turns this number into the cell where the editor is opened.
    int field;         // the goods field typed into: 1 name, 2 price
    const char* typed; // what the operator types over the cell's text
    bool refused;      // the field does not take it
};

class TypingInACell : public WorkSafety, public ::testing::WithParamInterface<TypingCase> {};

// Text in an open editor is not in the dataset yet, so saving or leaving must first commit it. An
// accepted value then counts as an edit like any other; a refused one stops the action and leaves
// the editor open.
TEST_P(TypingInACell, CountsAsAnEditAndARefusedValueKeepsItsEditor)
{
    const TypingCase& c = GetParam();
    QPointer<TTViewDBTables> view = editedGoods();
    ASSERT_TRUE(view);
    view->DiscardEdits(); // the only edit is the one in the editor
    const std::string original = registerName(1);

    // The operator types into the cell and, without leaving it, presses the keys.
    window_->show();
    window_->activateWindow();
    // Focus and keyboard shortcuts work only in the active window, so the keys would be lost if
    // sent earlier.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    const QModelIndex cell = fieldCell(*view, 0, c.field);
    view->gdMain()->setFocus();
    view->gdMain()->setCurrentIndex(cell);
    QTest::keyClick(view->gdMain(), Qt::Key_F2);
    // For a cell being edited, indexWidget returns its editor. The cast gives null if F2 opened
    // nothing or something other than a line edit.
    auto* editor = qobject_cast<QLineEdit*>(view->gdMain()->indexWidget(cell));
    ASSERT_NE(editor, nullptr);
    // Selecting the old text makes the typing replace it; otherwise the result would mix old and
    // new.
    editor->selectAll();
    QTest::keyClicks(editor, QString::fromUtf8(c.typed));
    EXPECT_FALSE(view->Modified()) << "still in the editor";

    // Three outcomes: a refused value brings a warning that quotes it, an accepted one brings the
    // save question when leaving, and an accepted one with Ctrl+S brings no dialog, so nothing is
    // lined up.
    if (c.refused)
        dialogs_->expectWarning(QString::fromUtf8(c.typed));
    else if (c.leave != Leave::CtrlS)
        dialogs_->expectSaveChanges(QStringLiteral("Сохранить изменения в таблице 04?"),
                                    DialogService::SaveChoice::Cancel);
    // The keys go to the editor, which has the focus, and must still reach the window's commands.
    // The close box sends no key at all, so the commit cannot hang on a key press.
    switch (c.leave) {
    case Leave::CtrlS: QTest::keyClick(editor, Qt::Key_S, Qt::ControlModifier); break;
    case Leave::CtrlQ: QTest::keyClick(editor, Qt::Key_Q, Qt::ControlModifier); break;
    case Leave::CloseBox: window_->close(); break;
    }
    ASSERT_TRUE(waitIdle(*window_));
    // Nothing left pending means that the expected dialog did appear.
    EXPECT_EQ(dialogs_->pending(), 0);
    ASSERT_FALSE(view.isNull());
    // Holds for every case here: Ctrl+S does not close, leaving is answered with Отмена, and a
    // refused value stops the close.
    EXPECT_TRUE(window_->isVisible()) << "nothing typed is lost without a question";

    if (c.refused) {
        // Nothing is written; the operator is back in the editor with what they typed.
        EXPECT_EQ(sim_->commandCount(0x1E), 0u);
        // Compares pointers: it must be the very editor opened above, not a new one over the same
        // cell.
        EXPECT_EQ(view->gdMain()->indexWidget(cell), editor);
        EXPECT_EQ(editor->text(), QString::fromUtf8(c.typed));
        EXPECT_FALSE(view->Modified());
    } else if (c.leave == Leave::CtrlS) {
        EXPECT_EQ(sim_->commandCount(0x1E), 1u);
        EXPECT_EQ(registerName(1), c.typed);
        EXPECT_FALSE(view->Modified());
    } else {
        EXPECT_EQ(sim_->commandCount(0x1E), 0u);
        EXPECT_EQ(registerName(1), original);
        EXPECT_TRUE(view->Modified()) << "Отмена returns to the work with the typed value in it";
        // The value was committed before the question was asked, so Отмена finds it in the dataset
        // as an unsaved edit.
        EXPECT_EQ(view->dsMain()->data(cell).toString(), QString::fromUtf8(c.typed));
    }
}

// The refused cases type "12x" into field 2, the price; the accepted ones type a plain name into
// field 1, which the register must then hold letter for letter.
INSTANTIATE_TEST_SUITE_P(Keys, TypingInACell,
                         ::testing::Values(TypingCase{"ctrlS", Leave::CtrlS, 1, "Typed name", false},
                                           TypingCase{"ctrlQ", Leave::CtrlQ, 1, "Typed name", false},
                                           TypingCase{"closeBox", Leave::CloseBox, 1, "Typed name", false},
                                           TypingCase{"ctrlSRefused", Leave::CtrlS, 2, "12x", true},
                                           TypingCase{"ctrlQRefused", Leave::CtrlQ, 2, "12x", true}),
                         [](const ::testing::TestParamInfo<TypingCase>& info) {
                             return std::string(info.param.label);
                         });

// ---------------------------------------------------------------------------------------------
// Failed and aborted jobs keep the tab

TEST_F(WorkSafety, AFailedSaveBeforeClosingKeepsTheTabAndItsEditsUntilSavedAgain)
{
    QPointer<TTViewDBTables> view = editedGoods();
    ASSERT_TRUE(view);
    // A second edit: the register refuses the first write, so neither is written.
    ASSERT_TRUE(view->dsMain()->setData(fieldCell(*view, 1, 1), QStringLiteral("Второй")));
    // The refusal reaches the operator as "1E: 4A", the command and the status in hex. It is not
    // cleared before the second save, which must succeed, so it may strike only once.
    sim_->setFault(0x1E, sim::FaultSpec{sim::Fault::Status, 0x4A, 0, 0, 0, 1});
    // A part of the question is enough to match; LosingEdits gives it in full.
    dialogs_->expectSaveChanges(QStringLiteral("таблице 04"), DialogService::SaveChoice::Save);
    dialogs_->expectWarning(QStringLiteral("Ошибка выполнения команды 1E: 4A"));
    view->tbClosesView()->click();
    ASSERT_TRUE(waitIdle(*window_));
    // Delivers a close that might have been queued after the save; without this the check that the
    // tab is still there could pass too early.
    QCoreApplication::sendPostedEvents();
    ASSERT_FALSE(view.isNull()) << "a failed save stops the close";
    EXPECT_TRUE(view->Modified());
    EXPECT_EQ(view->GridDataset(), &view->mdUser);
    EXPECT_TRUE(view->pnlWaitExec()->isHidden());
    EXPECT_EQ(view->dsMain()->data(fieldCell(*view, 0, 1)).toString(), kEdited);
    view->UpdateActions();
    EXPECT_TRUE(view->aSaveData()->isEnabled());

    // "Сохранить" again writes what was not written.
    view->aSaveData()->trigger();
    ASSERT_TRUE(waitIdle(*window_));
    // Still the one warning from the first attempt; the second save adds none.
    EXPECT_EQ(dialogs_->errors().size(), 1u);
    EXPECT_FALSE(view->Modified());
    EXPECT_EQ(registerName(1), kEdited.toStdString());
    EXPECT_EQ(registerName(2), "Второй");
    EXPECT_EQ(window_->statusText(0), QStringLiteral("Таблица 04 сохранена в ККТ"));
}

TEST_F(WorkSafety, AnAbortedSaveKeepsWhatWasNotWrittenMarkedChanged)
{
    QPointer<TTViewDBTables> view = editedGoods();
    ASSERT_TRUE(view);
    // Ten edits on a slow line: the abort lands between two of the writes.
    for (int row = 1; row < 10; ++row)
        ASSERT_TRUE(view->dsMain()->setData(fieldCell(*view, row, 1), QStringLiteral("Новое имя %1").arg(row)));
    // Slows each write so that the save is still running when the close button is clicked.
    sim_->setFault(0x1E, sim::FaultSpec{sim::Fault::Delay, 0, 0, 30});
    view->aSaveData()->trigger();
    // Two writes seen and more to come: the abort is sure to fall inside the save.
    ASSERT_TRUE(waitUntil([&] { return sim_->commandCount(0x1E) >= 2; }));
    dialogs_->expectQuestion(QStringLiteral("Прервать выполнение операции?"), true);
    dialogs_->expectInformation(QStringLiteral("Операция прервана пользователем"));
    // While a job runs, the close button offers to interrupt it; the tab stays open after the
    // abort.
    view->tbClosesView()->click();
    ASSERT_TRUE(waitIdle(*window_));
    ASSERT_FALSE(view.isNull());
    // Row 0 from editedGoods and rows 1 to 9 make ten edits, so fewer than ten writes proves that
    // the save was cut short.
    const size_t written = sim_->commandCount(0x1E);
    EXPECT_LT(written, 10u);
    EXPECT_TRUE(view->Modified());

    sim_->clearFaults();
    view->aSaveData()->trigger();
    ASSERT_TRUE(waitIdle(*window_));
    // The count runs over both saves. If three names went out before the abort, the second save
    // must send the other seven; a written field still marked changed would push the total past
    // ten.
    EXPECT_EQ(sim_->commandCount(0x1E), 10u) << "each field is written once in all";
    // Row 9 is record 10, so its name carries the number 9.
    EXPECT_EQ(registerName(10), "Новое имя 9");
    EXPECT_FALSE(view->Modified());
}

TEST_F(WorkSafety, AFailedRangeLoadKeepsWhatTheTabShowed)
{
    QPointer<TTViewDBTables> view = editedGoods();
    ASSERT_TRUE(view);
    view->DiscardEdits();
    sim_->setFault(0x1F, sim::FaultSpec{sim::Fault::Status, 0x4F, 0, 0, 20, 1});
    dialogs_->expectWarning(QStringLiteral("Ошибка выполнения команды 1F: 4F"));
    rangeAction(*view, 100)->trigger();
    ASSERT_TRUE(waitIdle(*window_));
    ASSERT_FALSE(view.isNull());
    EXPECT_EQ(view->GridDataset(), &view->mdUser);
    EXPECT_EQ(view->dsMain()->rowCount(), 100);
    EXPECT_TRUE(view->pnlWaitExec()->isHidden());
    // The marks must match the rows shown: the failed range is unmarked again and the first one
    // stays marked.
    EXPECT_FALSE(rangeAction(*view, 100)->isChecked());
    EXPECT_TRUE(rangeAction(*view, 0)->isChecked());

    // The same range loads once the register answers again.
    rangeAction(*view, 100)->trigger();
    ASSERT_TRUE(waitIdle(*window_));
    EXPECT_EQ(view->dsMain()->rowCount(), 200);
}

TEST_F(WorkSafety, RangeLoadCountsTheRecordsOfItsRange)
{
    // Progress of record n of the whole table, as the range load sees it: the numbers of the
    // step, and the text made from them.
    TableSession session;
    // The job is never started; only RangeProgress is called on it, so the test needs no register.
    TAsyncLoadThread job(std::string(), kGoods, session);
    const auto step = [](TVioProgress::Operation operation, long long done, long long total) {
        TVioProgress p;
        p.operation = operation;
        p.table = kGoods;
        p.done = done;
        p.total = total;
        p.text = strFormat(operation == TVioProgress::Operation::Load ? "Загрузка данных таблицы %lld / %lld"
                                                                      : "Загрузка структуры таблицы %lld / %lld",
                           done, total);
        return p;
    };
    const auto load = [&](long long done, long long total) {
        return job.RangeProgress(step(TVioProgress::Operation::Load, done, total)).text;
    };
    // For 101 to 200, the 100 records before the range are taken off: 135 becomes 35 of 100.
    // Results stay within the range, so record 7 gives 0 and record 9000 gives 100. With 150
    // records in the table the range ends at 150, which makes 50 of 50.
    job.Range = TRecordRange{101, 200};
    EXPECT_EQ(load(135, 10000), "Загрузка данных таблицы 35 / 100");
    // The numbers must be converted along with the text, so that both tell the same progress.
    const TVioProgress inRange = job.RangeProgress(step(TVioProgress::Operation::Load, 135, 10000));
    EXPECT_EQ(inRange.done, 35);
    EXPECT_EQ(inRange.total, 100);
    EXPECT_EQ(load(7, 10000), "Загрузка данных таблицы 0 / 100");
    EXPECT_EQ(load(9000, 10000), "Загрузка данных таблицы 100 / 100");
    // The last range of a table counts only the records the table has.
    EXPECT_EQ(load(150, 150), "Загрузка данных таблицы 50 / 50");
    // Structure steps do not count records, so the range leaves 2 of 4 as it is.
    EXPECT_EQ(job.RangeProgress(step(TVioProgress::Operation::Structure, 2, 4)).text,
              "Загрузка структуры таблицы 2 / 4");
    job.Range = kAllRecords;
    EXPECT_EQ(load(135, 250), "Загрузка данных таблицы 135 / 250");
}

// ---------------------------------------------------------------------------------------------
// A register that goes away and comes back

TEST_F(WorkSafety, ALostRegisterIsRecoveredWithoutARestartAndTheEditsAreSaved)
{
    KELMO_SKIP_WITHOUT_PTY();
    // A fixed path, so the register comes back under the same port name after its restart.
    const std::string link = home_.path().toStdString() + "/ttyKELMO";
    QPointer<TTViewDBTables> view = editedGoods(link);
    ASSERT_TRUE(view);
    ASSERT_EQ(window_->connectedPort(), link);
    EXPECT_TRUE(window_->aDisconnect()->isEnabled());

    // The register goes away in the middle of the save.
    sim_->setFault(0x1E, sim::FaultSpec{sim::Fault::Vanish});
    // Ends where the system's reason begins, as that part differs between systems.
    dialogs_->expectWarning(QString::fromStdString("Связь с ККТ на порту " + link + " потеряна: "));
    view->aSaveData()->trigger();
    ASSERT_TRUE(waitIdle(*window_));
    // Has to be an ASSERT, because the next check reads errors()[0].
    ASSERT_EQ(dialogs_->errors().size(), 1u);
    // Said in Russian with the system's code, never in the link's own English.
    EXPECT_TRUE(dialogs_->errors()[0].contains(QStringLiteral("(код ")) &&
                !dialogs_->errors()[0].contains(QStringLiteral("Communication error")))
        << dialogs_->errors()[0].toStdString();

    // The window is back to "not connected"; the tab keeps its data and its edits.
    EXPECT_FALSE(TVioPasIO::isOpen(link));
    EXPECT_TRUE(window_->connectedPort().empty());
    EXPECT_EQ(window_->windowTitle(), QStringLiteral("KELMO 1Ф вер. 1.0.2.18"));
    EXPECT_EQ(window_->statusText(2), QString());
    EXPECT_FALSE(window_->miTables()->menuAction()->isEnabled());
    EXPECT_FALSE(window_->aDeviceInfo()->isEnabled());
    EXPECT_FALSE(window_->miDataExhange()->menuAction()->isEnabled());
    EXPECT_FALSE(window_->aDisconnect()->isEnabled());
    EXPECT_TRUE(window_->aMakeLink()->isEnabled());
    ASSERT_FALSE(view.isNull());
    EXPECT_TRUE(view->Modified());
    EXPECT_EQ(view->dsMain()->data(fieldCell(*view, 0, 1)).toString(), kEdited);

    // The device is back: "Подключить" works again and the save finishes the job.
    sim_->stop();
    // Cleared before the restart; otherwise the register could vanish again at the next write.
    sim_->clearFaults();
    sim_->start();
    ASSERT_TRUE(connectWindow(*window_));
    EXPECT_EQ(window_->connectedPort(), link);
    EXPECT_TRUE(window_->windowTitle().startsWith(QStringLiteral("KELMO 1Ф [КЕЛЬМО-1Ф")));
    // The same tab saves over the new connection, so it must not hold on to the one that was lost.
    view->aSaveData()->trigger();
    ASSERT_TRUE(waitIdle(*window_));
    EXPECT_EQ(dialogs_->errors().size(), 1u);
    EXPECT_FALSE(view->Modified());
    EXPECT_EQ(registerName(1), kEdited.toStdString());
}

TEST_F(WorkSafety, DisconnectClosesThePortAndAConnectOpensItAgain)
{
    auto w = connectedWindow();
    EXPECT_TRUE(w->aDisconnect()->isEnabled());
    w->aDisconnect()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_TRUE(dialogs_->errors().empty());
    // The port itself must be closed, not just shown as disconnected; the window's state is
    // checked separately below.
    EXPECT_FALSE(TVioPasIO::isOpen(port_));
    EXPECT_FALSE(w->aDisconnect()->isEnabled());
    EXPECT_FALSE(w->miTables()->menuAction()->isEnabled());
    EXPECT_EQ(w->windowTitle(), QStringLiteral("KELMO 1Ф вер. 1.0.2.18"));
    ASSERT_TRUE(connectWindow(*w));
    EXPECT_TRUE(TVioPasIO::isOpen(port_));
    EXPECT_TRUE(w->aDisconnect()->isEnabled());
    EXPECT_TRUE(w->miTables()->menuAction()->isEnabled());
}

TEST_F(WorkSafety, DisconnectAndConnectWhileATabsCommandRunsOpenThePortAgain)
{
    QPointer<TTViewDBTables> view = editedGoods();
    ASSERT_TRUE(view);
    // The save's one write is answered late: "Отключить" comes while it is on the line.
    sim_->setFault(0x1E, sim::FaultSpec{sim::Fault::Delay, 0, 0, 1500});
    view->aSaveData()->trigger();
    ASSERT_TRUE(waitUntil([&] { return sim_->commandCount(0x1E) >= 1; }));
    // Confirms that the write is still unanswered, so the disconnect really meets a running job.
    ASSERT_TRUE(view->JobRunning());
    window_->aDisconnect()->trigger();
    // Waits only for the window's own command, so the port is checked as soon as the disconnect
    // reports its end.
    ASSERT_TRUE(waitUntil([&] { return !window_->commandRunning(); }));
    EXPECT_FALSE(TVioPasIO::isOpen(port_));

    // Closing waited for the write to end, so the port is free for the connect at once.
    ASSERT_TRUE(connectWindow(*window_)) << dialogs_->errors().back().toStdString();
    EXPECT_TRUE(TVioPasIO::isOpen(port_));
    ASSERT_TRUE(waitIdle(*window_));
    EXPECT_TRUE(dialogs_->errors().empty());
    ASSERT_FALSE(view.isNull());
    // The write under way was allowed to finish and was counted as saved: no edit is left, and the
    // register holds the new name.
    EXPECT_FALSE(view->Modified());
    EXPECT_EQ(registerName(1), kEdited.toStdString());
}

} // namespace
} // namespace kelmo::uitest
