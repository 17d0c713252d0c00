// The program window against the simulated register: connect and identification, the Tables
// menu, views as tabs.
#include "test_service_fixture.h"

#include "models/datasetmodel.h"
#include "views/viewdbtables.h"
#include "views/viewtabs.h"
#include "violink.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QSet>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

namespace kelmo::uitest {
namespace {

// Runs the program window against one or two simulated registers and checks its title, status
// panels, menus, tabs and open ports. A test usually sets up the simulator first, then makes the
// window, connects it and triggers actions as the operator would. Connecting, loading and saving
// run as jobs, so a test waits for them before it looks at their results or at the simulator's
// command counts. Dialogs are scripted, and an expected one is queued before the action that
// raises it.
class MainWindowTest : public UiTest {
protected:
    // A menu's state in the menu bar is that of its menuAction, so that is what gets asked.
    static bool enabled(QMenu* menu) { return menu->menuAction()->isEnabled(); }
};

TEST_F(MainWindowTest, ConnectIdentifiesASupportedRegister)
{
    sim::RegisterConfig config;
    config.deviceName = "N";
    config.serialNumber = 123;
    startSim(config);
    auto window = makeWindow();
    // Before the connect, the commands that need a register are disabled, while the device and
    // help menus can already be used.
    EXPECT_FALSE(enabled(window->miTables()));
    // «Сервис» opens without a register for the register book; its register commands wait.
    EXPECT_TRUE(enabled(window->miService()));
    EXPECT_FALSE(window->aDeviceInfo()->isEnabled());
    EXPECT_FALSE(window->aBackupTables()->isEnabled());
    EXPECT_FALSE(enabled(window->miDataExhange()));
    EXPECT_TRUE(enabled(window->mmDevice()));
    EXPECT_TRUE(enabled(window->miHelp()));

    ASSERT_TRUE(connectWindow(*window));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("KELMO 1Ф [N, з/н: 123] вер. 1.0.2.18"));
    EXPECT_EQ(window->statusText(2), QStringLiteral("N, з/н: 123"));
    EXPECT_EQ(window->statusText(1), QString::fromStdString(port_));
    EXPECT_TRUE(window->modelSupported());
    EXPECT_TRUE(enabled(window->miTables()));
    EXPECT_TRUE(window->aDeviceInfo()->isEnabled());
    EXPECT_TRUE(window->aBackupTables()->isEnabled());
    EXPECT_TRUE(enabled(window->miDataExhange()));
    EXPECT_TRUE(TVioPasIO::isOpen(port_));
    // Exactly one of each: the connect does not repeat its identification commands.
    EXPECT_EQ(sim_->commandCount(0xFC), 1u);
    EXPECT_EQ(sim_->commandCount(0x11), 1u);
}

// Identities the register may report, and what the window makes of them.
struct IdentityCase {
    // The label becomes the end of the test's name, so it has to be unique and made of letters and
    // digits.
    const char* label;
    uint8_t deviceType, deviceSubType, deviceModel;
    const char* deviceName;
    bool supported;
    // Title and panel text are UTF-8 and go through fromUtf8 before they are compared.
    const char* title;
    const char* panel2;
};

class IdentityTest : public MainWindowTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityTest, TitleStatusAndExchangeMenuFollowTheIdentity)
{
    const IdentityCase& c = GetParam();
    sim::RegisterConfig config;
    config.deviceType = c.deviceType;
    config.deviceSubType = c.deviceSubType;
    config.deviceModel = c.deviceModel;
    config.deviceName = c.deviceName;
    config.serialNumber = 123456;
    startSim(config);
    auto window = makeWindow();
    ASSERT_TRUE(connectWindow(*window));
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8(c.title));
    EXPECT_EQ(window->statusText(2), QString::fromUtf8(c.panel2));
    EXPECT_EQ(window->modelSupported(), c.supported);
    // The exchange menu alone depends on the supported model. The tables and service menus open
    // for an unsupported register too.
    EXPECT_EQ(enabled(window->miDataExhange()), c.supported);
    EXPECT_TRUE(enabled(window->miTables()));
    EXPECT_TRUE(enabled(window->miService()));
}

// The first case is the supported identity. The next two change one number each, the model to 193
// or the subtype to 1, and that is enough to lose support while title and panel stay the same.
// With an empty name the bracketed part of the title and the panel text disappear, serial number
// included, but the register remains supported.
INSTANTIATE_TEST_SUITE_P(
    Identities, IdentityTest,
    ::testing::Values(IdentityCase{"supported", 0, 2, 192, "КЕЛЬМО-1Ф", true,
                                   "KELMO 1Ф [КЕЛЬМО-1Ф, з/н: 123456] вер. 1.0.2.18", "КЕЛЬМО-1Ф, з/н: 123456"},
                      IdentityCase{"model193", 0, 2, 193, "КЕЛЬМО-1Ф", false,
                                   "KELMO 1Ф [КЕЛЬМО-1Ф, з/н: 123456] вер. 1.0.2.18", "КЕЛЬМО-1Ф, з/н: 123456"},
                      IdentityCase{"subtype1", 0, 1, 192, "КЕЛЬМО-1Ф", false,
                                   "KELMO 1Ф [КЕЛЬМО-1Ф, з/н: 123456] вер. 1.0.2.18", "КЕЛЬМО-1Ф, з/н: 123456"},
                      IdentityCase{"emptyName", 0, 2, 192, "", true, "KELMO 1Ф вер. 1.0.2.18", ""}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return std::string(info.param.label); });

TEST_F(MainWindowTest, EverySerialNumberTheRegisterCanReportIsShown)
{
    sim::RegisterConfig config;
    config.deviceName = "N";
    config.serialNumber = 3000000001u; // above the largest signed 32-bit number
    startSim(config);
    auto window = makeWindow();
    ASSERT_TRUE(connectWindow(*window));
    // As a signed 32-bit number this would come out as -1294967295, so the value has to stay
    // unsigned all the way to the title and the status panel.
    EXPECT_EQ(window->deviceID(), 3000000001u);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("KELMO 1Ф [N, з/н: 3000000001] вер. 1.0.2.18"));
    EXPECT_EQ(window->statusText(2), QStringLiteral("N, з/н: 3000000001"));
}

TEST_F(MainWindowTest, MenusHaveAltKeysAndTheCommandsTheirShortcuts)
{
    // No simulator is started: the menu letters and the shortcuts exist without a connect.
    auto window = makeWindow();
    // Every top-level menu has a letter of its own for Alt.
    QSet<QChar> letters;
    for (QAction* menu : window->mmMain()->actions()) {
        const QString caption = menu->text();
        const int amp = int(caption.indexOf(QLatin1Char('&')));
        // indexOf gives -1 when the caption has no mark, so this has to stop the test before the
        // next character is read.
        ASSERT_GE(amp, 0) << caption.toStdString();
        // Letters are compared in lower case, because Alt does not tell the cases apart.
        const QChar letter = caption.at(amp + 1).toLower();
        EXPECT_FALSE(letters.contains(letter)) << caption.toStdString();
        letters.insert(letter);
    }
    EXPECT_EQ(window->aHtmlHelp()->shortcut(), QKeySequence(Qt::Key_F1));
    EXPECT_EQ(window->aQuit()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    EXPECT_EQ(window->aSaveCurrent()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_S));
    EXPECT_EQ(window->aCloseCurrent()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_W));
    // A tab's caption carries no Alt mark.
    window->aHtmlHelp()->setText(QStringLiteral("&Справка"));
    // The view sits inside a page of the tab control, so the tab is looked up by the view's parent
    // and not by the view.
    QWidget* view = window->CreateView(QStringLiteral("x"), TfmKelmo1Fdb::ViewClass<QWidget>(), window->aHtmlHelp());
    EXPECT_EQ(window->pcMain()->tabText(window->pcMain()->indexOf(view->parentWidget())), QStringLiteral("Справка"));
}

TEST_F(MainWindowTest, CtrlSSavesAndCtrlWClosesTheCurrentTab)
{
    startSim();
    auto window = makeWindow();
    ASSERT_TRUE(connectWindow(*window));
    findAction(window.get(), "aTableEdits0008")->trigger();
    ASSERT_TRUE(waitIdle(*window));
    // QPointer turns null when the view is destroyed, which is how the end of this test sees that
    // the tab has really gone.
    QPointer<TTViewDBTables> view = qobject_cast<TTViewDBTables*>(window->FindView(QStringLiteral("editTables08")));
    ASSERT_TRUE(view);
    // Editing through the model makes the view modified, so there is something for Ctrl+S to save.
    ASSERT_TRUE(view->dsMain()->setData(view->dsMain()->index(0, 1), QStringLiteral("До свидания")));
    sim_->clearLog();
    // The keys as the operator presses them, with the focus in the grid: through the window's
    // shortcut map, where two actions on one key would cancel each other.
    window->show();
    window->activateWindow();
    // Shortcuts are matched only in the active window, so the keys must not be sent before this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    view->gdMain()->setFocus();
    QTest::keyClick(view->gdMain(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(waitIdle(*window));
    // One changed field gives one write command.
    EXPECT_EQ(sim_->commandCount(0x1E), 1u);
    EXPECT_FALSE(view->Modified());

    // Ctrl+W closes the tab as its own button does, asking about unsaved edits first.
    ASSERT_TRUE(view->dsMain()->setData(view->dsMain()->index(0, 1), QStringLiteral("Ещё раз")));
    // The same key is pressed twice with different answers: Cancel has to keep the view with its
    // edit, and Discard has to let it go.
    dialogs_->expectSaveChanges(QStringLiteral("таблице 08"), DialogService::SaveChoice::Cancel);
    QTest::keyClick(view->gdMain(), Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(view.isNull());
    dialogs_->expectSaveChanges(QStringLiteral("таблице 08"), DialogService::SaveChoice::Discard);
    QTest::keyClick(view->gdMain(), Qt::Key_W, Qt::ControlModifier);
    // The view may be destroyed after the key press returns, so its end is waited for.
    EXPECT_TRUE(waitUntil([&] { return view.isNull(); }));
    // The count is still that of the earlier save: discarding wrote nothing to the register.
    EXPECT_EQ(sim_->commandCount(0x1E), 1u);
}

TEST_F(MainWindowTest, ConnectWithoutAPortSendsNothing)
{
    startSim();
    auto window = makeWindow();
    window->show();
    dialogs_->expectWarning(
        QStringLiteral("Не указан порт: пожалуйста, укажите порт в меню \"Устройство\" - \"Порт\"."));
    window->aMakeLink()->trigger();
    // Not even the first enquiry goes out on the line, although a simulator is running.
    EXPECT_EQ(sim_->enqCount(), 0u);
    EXPECT_FALSE(enabled(window->miTables()));
    // The expected warning is the one box shown, and its caption is the program's name.
    ASSERT_EQ(dialogs_->shown().size(), 1u);
    EXPECT_EQ(dialogs_->shown()[0].caption, QStringLiteral("Kelmo 1Ф"));
}

TEST_F(MainWindowTest, SecondConnectOnTheSamePortFailsAndBuildsNothingTwice)
{
    startSim();
    auto window = makeWindow();
    ASSERT_TRUE(connectWindow(*window));
    const int entries = int(window->miTables()->actions().size());
    // The number of tables in the simulated register; building the menu a second time without
    // clearing it would give 28.
    EXPECT_EQ(entries, 14);
    // The window already holds this port, so the second attempt is refused and must not tear down
    // the first connect.
    dialogs_->expectWarning(QString::fromStdString("Порт " + port_ + " уже открыт!"));
    window->aMakeLink()->trigger();
    ASSERT_TRUE(waitIdle(*window));
    EXPECT_EQ(int(window->miTables()->actions().size()), entries);
    EXPECT_TRUE(TVioPasIO::isOpen(port_)) << "the first connect's port stays open";
}

TEST_F(MainWindowTest, FailingConnectClosesThePortAgain)
{
    startSim();
    auto window = makeWindow();
    window->show();
    sim::FaultSpec fault;
    fault.kind = sim::Fault::Status;
    fault.status = 0x33;
    // The fault hits 0x11 alone, so the connect gets part of the way and then fails, after the
    // port was opened.
    sim_->setFault(0x11, fault);
    dialogs_->expectWarning(QStringLiteral("11"));
    EXPECT_FALSE(connectWindow(*window));
    // A port left open here would make the next connect fail with "уже открыт".
    EXPECT_FALSE(TVioPasIO::isOpen(port_));
    // What was read before the failure stays: the name, and the title with it.
    EXPECT_EQ(window->deviceName(), "КЕЛЬМО-1Ф");
    // The serial number was not read before the failure, so the title shows 0 beside the name that
    // was.
    EXPECT_TRUE(window->windowTitle().startsWith(QStringLiteral("KELMO 1Ф [КЕЛЬМО-1Ф, з/н: 0]")));
    EXPECT_FALSE(enabled(window->miTables())) << "the menus keep their states";

    sim_->clearFaults();
    // With the fault gone the same window connects again, and the serial number now replaces the
    // 0.
    EXPECT_TRUE(connectWindow(*window)) << "the next connect opens the port again";
    EXPECT_EQ(window->deviceID(), 123456);
    EXPECT_TRUE(enabled(window->miTables()));
}

TEST_F(MainWindowTest, TablesMenuListsTheRegistersTables)
{
    startSim();
    std::vector<std::string> names;
    // The names are copied from the register model, so the test follows the simulator's tables
    // instead of repeating their list.
    sim_->withRegister([&](sim::RegisterModel& m) {
        for (const auto& t : m.tables)
            names.push_back(t.name);
    });
    auto window = makeWindow();
    ASSERT_TRUE(connectWindow(*window));
    const QList<QAction*> entries = window->miTables()->actions();
    // The sizes must agree before the loop, which uses the menu's index to read from names.
    ASSERT_EQ(size_t(entries.size()), names.size());
    for (int i = 0; i < entries.size(); ++i) {
        // Table numbers start at 1 and are padded to four digits: the first entry is
        // aTableEdits0001 and the tenth aTableEdits0010.
        EXPECT_EQ(entries[i]->objectName(), QString::asprintf("aTableEdits%.4d", i + 1));
        // The number's last digit is the entry's Alt key.
        EXPECT_EQ(entries[i]->text(),
                  QString::asprintf("%d&%d: ", (i + 1) / 10, (i + 1) % 10) + QString::fromStdString(names[size_t(i)]));
        // The tag carries the table number, one more than the entry's place in the menu.
        EXPECT_EQ(actionTag(entries[i]), i + 1);
        EXPECT_EQ(actionImageIndex(entries[i]), 2);
        EXPECT_FALSE(entries[i]->icon().isNull());
    }
    EXPECT_EQ(window->tableNames(), names);
}

TEST_F(MainWindowTest, TheTablesMenuIsBuiltAnewFromEachConnectedRegister)
{
    startSim();
    sim_->withRegister([](sim::RegisterModel& m) { m.tables[0].name = "Первая"; });
    // A second register with one more table and other names.
    sim::TRegisterSim second(simOptions());
    const std::string secondPort = second.start();
    second.withRegister([](sim::RegisterModel& m) {
        m.tables[0].name = "Другая первая";
        m.tables[1].name = "Другая вторая";
        // The extra table has one field and one record, and as the fifteenth it checks that the
        // menu grows with the register.
        m.tables.push_back(sim::SimTable{"Лишняя", {sim::SimField{"Поле", 0, 1, 0, 9}}, {{int64_t(1)}}});
    });

    // The window gets both ports as one list separated by a comma, so that either can be chosen
    // later.
    auto window = makeWindow("kelmo1fdb", port_ + "," + secondPort);
    ASSERT_TRUE(connectWindow(*window));
    ASSERT_EQ(window->miTables()->actions().size(), 14);
    EXPECT_EQ(window->miTables()->actions()[0]->text(), QStringLiteral("0&1: Первая"));

    choosePort(*window, secondPort);
    // The action is triggered directly while the first register is still connected, so this is a
    // change of registers without a disconnect between them.
    window->aMakeLink()->trigger();
    ASSERT_TRUE(waitIdle(*window));
    EXPECT_TRUE(dialogs_->errors().empty());
    QList<QAction*> entries = window->miTables()->actions();
    ASSERT_EQ(entries.size(), 15) << "the second register's extra table is offered";
    EXPECT_EQ(entries[0]->text(), QStringLiteral("0&1: Другая первая"));
    EXPECT_EQ(entries[1]->text(), QStringLiteral("0&2: Другая вторая"));
    EXPECT_EQ(entries[14]->text(), QStringLiteral("1&5: Лишняя"));
    EXPECT_EQ(window->tableNames().size(), 15u);

    // Back on the first register: its fourteen tables, the extra one gone.
    choosePort(*window, port_);
    window->aMakeLink()->trigger();
    ASSERT_TRUE(waitIdle(*window));
    EXPECT_TRUE(dialogs_->errors().empty());
    entries = window->miTables()->actions();
    ASSERT_EQ(entries.size(), 14);
    EXPECT_EQ(entries[0]->text(), QStringLiteral("0&1: Первая"));
    EXPECT_EQ(entries[1]->text(), QStringLiteral("0&2: Кассиры"));
    // The action itself must be gone, not just its menu entry, because tests and code that look up
    // aTableEdits0015 by name would still find it among the window's children.
    EXPECT_EQ(window->findChild<QAction*>(QStringLiteral("aTableEdits0015"), Qt::FindDirectChildrenOnly), nullptr);
    // The second simulator lives only as long as this test, so its port is not left open behind
    // it.
    if (TVioPasIO::isOpen(secondPort))
        TVioPasIO::closePort(secondPort);
}

TEST_F(MainWindowTest, TheConnectedRegistersCommandsGoToItsPortWhateverPortIsChosenSince)
{
    // The second port here is a bare pseudo-terminal, so the test is skipped where there are none.
    KELMO_SKIP_WITHOUT_PTY();
    startSim();
    // A port the operator picks in the menu after the connect, with nothing behind it.
    SilentPty other;
    ASSERT_FALSE(other.path().empty());
    auto window = makeWindow("kelmo1fdb", port_ + "," + other.path());
    ASSERT_TRUE(connectWindow(*window));
    choosePort(*window, other.path());
    // portName is the port chosen in the menu, and from here on it differs from the one that is
    // connected.
    ASSERT_EQ(window->portName(), other.path());

    // The menus still offer the connected register's tables and commands: they reach it.
    const struct {
        const char* action;
        const char* view;
    } commands[] = {{"aTableEdits0002", "editTables02"}, {"aDeviceInfo", "deviceInfo"}};
    for (const auto& c : commands) {
        findAction(window.get(), c.action)->trigger();
        ASSERT_TRUE(waitIdle(*window));
        // The view is searched for by name below the tab control. It would be missing if the load
        // had failed, since an error closes it.
        auto* view = window->pcMain()->findChild<TTViewDBTables*>(QLatin1String(c.view));
        ASSERT_NE(view, nullptr) << c.view << " closed after an error";
        // The view has to take its port from the connection and not from the menu's choice.
        EXPECT_EQ(view->PortName, port_) << c.view;
        ASSERT_NE(view->GridDataset(), nullptr) << c.view;
        // Rows prove that the data really arrived through that port; the chosen one has nothing
        // behind it that could answer.
        EXPECT_GT(view->dsMain()->rowCount(), 0) << c.view;
    }
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(dialogs_->errors().empty()) << dialogs_->errors().front().toStdString();
    EXPECT_FALSE(TVioPasIO::isOpen(other.path())) << "the chosen port is for the next connect only";
}

TEST_F(MainWindowTest, AConnectToAnotherRegisterLetsTheFirstPortGoSoItConnectsAgainLater)
{
    startSim();
    sim::TRegisterSim second(simOptions());
    const std::string secondPort = second.start();
    auto window = makeWindow("kelmo1fdb", port_ + "," + secondPort);
    ASSERT_TRUE(connectWindow(*window));

    choosePort(*window, secondPort);
    window->aMakeLink()->trigger();
    ASSERT_TRUE(waitIdle(*window));
    EXPECT_EQ(window->connectedPort(), secondPort);
    // The old port is released by the successful connect to the new one, without a command from
    // the operator.
    EXPECT_FALSE(TVioPasIO::isOpen(port_)) << "the first register's port is let go";

    // Back to the first register: no "уже открыт" (the script fails on any box).
    EXPECT_TRUE(connectWindow(*window));
    EXPECT_EQ(window->connectedPort(), port_);
    EXPECT_TRUE(TVioPasIO::isOpen(port_));
    // The rule holds in both directions: at most one of the two ports is open after a connect.
    EXPECT_FALSE(TVioPasIO::isOpen(secondPort));
    // "Отключить" lets go of the one port still open.
    window->aDisconnect()->trigger();
    ASSERT_TRUE(waitIdle(*window));
    EXPECT_FALSE(TVioPasIO::isOpen(port_));
}

TEST_F(MainWindowTest, RegisterWithoutTablesLeavesAnEmptyEnabledTablesMenu)
{
    startSim();
    // The register rejects every table number, as it does past its last table.
    sim::FaultSpec fault;
    fault.kind = sim::Fault::Status;
    fault.status = 0x5D;
    // The fault is set before the connect, so the very first table is refused. The refusal ends
    // the list of tables and does not fail the connect.
    sim_->setFault(0x2D, fault);
    auto window = makeWindow();
    ASSERT_TRUE(connectWindow(*window));
    EXPECT_TRUE(window->miTables()->actions().isEmpty());
    // The menu's state follows the connection and not the number of its entries.
    EXPECT_TRUE(enabled(window->miTables()));
}

TEST_F(MainWindowTest, ChoosingATableTwiceOpensOneTab)
{
    startSim();
    auto window = makeWindow();
    ASSERT_TRUE(connectWindow(*window));
    // The tab control stays hidden until the first view is opened.
    EXPECT_FALSE(window->pcMain()->isVisible());
    QAction* table8 = findAction(window.get(), "aTableEdits0008");
    table8->trigger();
    // There is no wait here: the tab is there as soon as trigger() returns, while its records are
    // still to be loaded.
    ASSERT_EQ(window->pcMain()->count(), 1);
    EXPECT_TRUE(window->pcMain()->isVisible());
    EXPECT_EQ(window->pcMain()->tabText(0), QStringLiteral("08: Окончание чека"));
    EXPECT_FALSE(window->pcMain()->tabIcon(0).isNull());
    auto* view = qobject_cast<TTViewDBTables*>(window->FindView(QStringLiteral("EDITTABLES08")));
    ASSERT_NE(view, nullptr) << "view names compare ignoring case";
    EXPECT_EQ(view->objectName(), QStringLiteral("editTables08"));
    EXPECT_EQ(view->windowTitle(), QStringLiteral("08: Окончание чека"));
    EXPECT_EQ(view->PortName, port_);
    EXPECT_EQ(view->TableNo, 8);
    ASSERT_TRUE(waitUntil([&] { return !view->JobRunning(); }));

    // The close button sits at the right-hand end of the tool bar.
    QToolButton* closer = view->tbClosesView();
    const QList<QAction*> tools = view->ToolBar1()->actions();
    // Two tools are needed, because the spacer is looked for in the place before the last.
    ASSERT_GE(tools.size(), 2);
    EXPECT_EQ(view->ToolBar1()->widgetForAction(tools.last()), closer);
    QWidget* spacer = view->ToolBar1()->widgetForAction(tools[tools.size() - 2]);
    ASSERT_NE(spacer, nullptr);
    // The expanding spacer takes up the free width, and that pushes the close button to the
    // right-hand end.
    EXPECT_EQ(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);

    findAction(window.get(), "aTableEdits0001")->trigger();
    ASSERT_EQ(window->pcMain()->count(), 2);
    EXPECT_EQ(window->pcMain()->currentIndex(), 1);
    auto* first = qobject_cast<TTViewDBTables*>(window->FindView(QStringLiteral("editTables01")));
    ASSERT_NE(first, nullptr);
    // Both loads have to be over before the count is taken, or a late command would look like a
    // reload of table 8.
    ASSERT_TRUE(waitUntil([&] { return !first->JobRunning(); }));
    const size_t loads = sim_->commandCount(0x2D);
    table8->trigger();
    // The second trigger finds the open view by its name, so the number of tabs stays at two.
    EXPECT_EQ(window->pcMain()->count(), 2);
    EXPECT_EQ(window->pcMain()->currentIndex(), 0) << "the table's tab comes to the front";
    EXPECT_EQ(sim_->commandCount(0x2D), loads) << "the table is not reloaded";
}

TEST_F(MainWindowTest, ClosingEveryTabLeavesAVisibleEmptyPageControl)
{
    startSim();
    auto window = makeWindow();
    ASSERT_TRUE(connectWindow(*window));
    findAction(window.get(), "aTableEdits0005")->trigger();
    findAction(window.get(), "aTableEdits0006")->trigger();
    // Both tabs are opened before any load is waited for, so the loop below waits for each view
    // before closing it.
    ASSERT_EQ(window->pcMain()->count(), 2);
    for (const char* name : {"editTables05", "editTables06"}) {
        QPointer<TTViewDBTables> view = qobject_cast<TTViewDBTables*>(window->FindView(QLatin1String(name)));
        ASSERT_TRUE(view);
        ASSERT_TRUE(waitUntil([&] { return !view->JobRunning(); }));
        view->tbClosesView()->click();
        ASSERT_TRUE(waitUntil([&] { return view.isNull(); })) << "the view goes with its tab";
    }
    EXPECT_EQ(window->pcMain()->count(), 0);
    // Closing the last tab does not bring back the hidden state the control had before the first
    // one.
    EXPECT_TRUE(window->pcMain()->isVisible());
}

TEST_F(MainWindowTest, ImportIntoATableTheRegisterDidNotListFailsClearly)
{
    startSim();
    auto window = makeWindow();
    window->show();
    // No connect yet: no table actions at all.
    try {
        // The error comes to the caller as an exception and not as a dialog, so it is caught here.
        // FAIL leaves the test if nothing is thrown.
        window->OpenTableWithStrings(3, {"a;b", "1;2"});
        FAIL() << "no error";
    } catch (const EKelmo1Fdb& e) {
        EXPECT_STREQ(e.what(), "Таблица 3 не найдена в устройстве");
    }
    ASSERT_TRUE(connectWindow(*window));
    try {
        // After the connect there are table actions, but none for number 20. The file does not
        // exist either, and the message is about the table, so the table is looked up before a
        // missing file is reported.
        window->OpenTableWithFile(20, "/nonexistent.csv");
        FAIL() << "no error";
    } catch (const EKelmo1Fdb& e) {
        EXPECT_STREQ(e.what(), "Таблица 20 не найдена в устройстве");
    }
    // Both failures happen before a view is created.
    EXPECT_EQ(window->pcMain()->count(), 0) << "no tab is opened";
}

TEST_F(MainWindowTest, QuitClosesTheWindow)
{
    auto window = makeWindow();
    window->show();
    // No register was connected and nothing was edited, so the window closes without a question.
    window->aQuit()->trigger();
    EXPECT_FALSE(window->isVisible());
}

} // namespace
} // namespace kelmo::uitest
