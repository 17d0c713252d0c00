// Start-up and settings of the program window, and the Port menu.
#include "uitestsupport.h"

#include "views/viewdbtables.h"
#include "violink.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QRect>
#include <QRegularExpression>
#include <QScreen>

namespace kelmo::uitest {
namespace {

// Gives the bytes as they lie on disk: the file is opened without text translation, so the \r\n in
// the expected settings is compared exactly. A file that can't be opened gives an empty array, so
// a check on its content then fails as a mismatch.
QByteArray readAll(const QString& fileName)
{
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Puts a file in place before a window reads it, making the folders above it first, since a test's
// data folder may not exist yet. It returns void because ASSERT_TRUE needs that; a failed open
// marks the test as failed but leaves only this helper, and the caller goes on.
void writeAll(const QString& fileName, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(fileName).absolutePath());
    QFile f(fileName);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// The port entries of the Port menu, in menu order.
std::vector<QAction*> portEntries(TfmKelmo1Fdb& window)
{
    std::vector<QAction*> out;
    // The object name tells a port from the menu's fixed entries and separator. The result is
    // empty until the window is first shown, because the menu is filled then.
    for (QAction* a : window.miSerialPort()->actions())
        if (a->objectName().startsWith(QLatin1String("aSerialPort")))
            out.push_back(a);
    return out;
}

// The window's place, written after the other settings.
const QString kWindowKeys =
    QStringLiteral("WindowLeft=-?\\d+\r\nWindowTop=-?\\d+\r\nWindowWidth=\\d+\r\nWindowHeight=\\d+\r\n$");

class StartupTest : public UiTest {};

// The inner block is one run of the program: the settings are written as the window goes at its
// closing brace. What must hold before exit is checked inside the block, and the written file
// after it.
TEST_F(StartupTest, FirstRunReadsNothingAndWritesTheSettingsOnlyAtExit)
{
    const QString ini = dataFolder() + QStringLiteral("kelmo1fdb.ini");
    {
        auto window = makeWindow();
        window->show();
        EXPECT_EQ(window->windowTitle(), QStringLiteral("KELMO 1Ф вер. 1.0.2.18"));
        EXPECT_EQ(window->GetVersionText(), "1.0.2.18");
        EXPECT_EQ(window->statusText(1), QString()) << "no port is named before one is chosen";
        EXPECT_EQ(window->statusText(2), QString());
        EXPECT_TRUE(window->portName().empty());
        EXPECT_EQ(window->SettingsFileName(), ini.toStdString());
        EXPECT_FALSE(QFileInfo::exists(dataFolder())) << "nothing is created at start";
    }
    ASSERT_TRUE(QFileInfo::exists(ini));
    // The pattern is anchored at both ends, so an extra key, a missing one or another order fails.
    // Left and top may be negative, width and height may not.
    EXPECT_TRUE(QRegularExpression(
                    QStringLiteral("^\\[kelmo1Fdb\\]\r\nPortName=\r\nPassword=30\r\nDumpPassword=5\r\n") + kWindowKeys)
                    .match(QString::fromUtf8(readAll(ini)))
                    .hasMatch())
        << readAll(ini).toStdString();
    if (kHasFileModes) {
        // Masking with the group and other bits must leave nothing: only the owner may read or
        // write the file, which holds the passwords.
        EXPECT_EQ(QFileInfo(ini).permissions() &
                      (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                  QFileDevice::Permissions());
    }
}

// Two windows, one after the other, stand for two starts. The port and the status text are there
// before the second is shown, while the check mark can be looked at only after show() has built
// the menu.
TEST_F(StartupTest, ChosenPortIsRestoredAtTheNextStart)
{
    {
        auto window = makeWindow("kelmo1fdb", "COM3,COM7");
        window->show();
        choosePort(*window, "COM7");
        EXPECT_EQ(window->statusText(1), QStringLiteral("COM7"));
    }
    auto window = makeWindow("kelmo1fdb", "COM3,COM7");
    EXPECT_EQ(window->portName(), "COM7");
    EXPECT_EQ(window->statusText(1), QStringLiteral("COM7"));
    window->show();
    auto entries = portEntries(*window);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_FALSE(entries[0]->isChecked());
    EXPECT_TRUE(entries[1]->isChecked());
}

#ifdef __linux__
TEST_F(StartupTest, AnAdaptersStableNameIsListedConnectsAndIsKeptInTheSettings)
{
    // The system's own list (no test list given), its /dev/serial/by-id replaced by a folder
    // holding a link to the simulator's pseudo-terminal.
    const std::string tty = startSim();
    const QString byId = home_.path() + QStringLiteral("/by-id");
    ASSERT_TRUE(QDir().mkpath(byId));
    const QString stable = byId + QStringLiteral("/usb-FTDI_FT232R_USB_UART_A10K5XYZ-if00-port0");
    ASSERT_TRUE(QFile::link(QString::fromStdString(tty), stable));
    // Set before the window exists and removed only after it has gone, so that the port list is
    // built from this folder and tests run later in the same process don't inherit it.
    qputenv("KELMO1FDB_SERIAL_BY_ID", byId.toUtf8());
    {
        // Built by hand rather than with makeWindow(), which passes a port list of its own; with
        // none in the options the window looks the ports up itself.
        MainWindowOptions options;
        options.ExecutablePath = home_.path() + QStringLiteral("/bin/kelmo1fdb");
        TfmKelmo1Fdb window(options);
        window.show();
        choosePort(window, stable.toStdString());
        window.aMakeLink()->trigger();
        ASSERT_TRUE(waitUntil([&] { return !window.commandRunning(); }));
        EXPECT_TRUE(dialogs_->errors().empty());
        // The connection is known by the link's name, not by the terminal it resolves to, and the
        // same name goes into the settings below.
        EXPECT_EQ(window.connectedPort(), stable.toStdString());
    }
    qunsetenv("KELMO1FDB_SERIAL_BY_ID");
    EXPECT_TRUE(readAll(dataFolder() + QStringLiteral("kelmo1fdb.ini"))
                    .startsWith("[kelmo1Fdb]\r\nPortName=" + stable.toUtf8() + "\r\n"));
}
#endif

TEST_F(StartupTest, AnotherExecutableNameUsesItsOwnSettingsFile)
{
    {
        auto window = makeWindow("kelmo1fdb", "COM1,COM2");
        window->show();
        choosePort(*window, "COM1");
    }
    {
        auto tool = makeWindow("tool", "COM1,COM2");
        EXPECT_EQ(tool->SettingsFileName(), (dataFolder() + QStringLiteral("tool.ini")).toStdString());
        EXPECT_TRUE(tool->portName().empty()) << "tool.ini does not exist yet";
        tool->show();
        choosePort(*tool, "COM2");
    }
    // Both files are read after both runs: the second run must have written its own file and left
    // COM1 in the first one's.
    EXPECT_TRUE(readAll(dataFolder() + QStringLiteral("tool.ini")).startsWith("[kelmo1Fdb]\r\nPortName=COM2\r\n"));
    EXPECT_TRUE(readAll(dataFolder() + QStringLiteral("kelmo1fdb.ini")).startsWith("[kelmo1Fdb]\r\nPortName=COM1\r\n"));
}

TEST_F(StartupTest, EmptyOrMissingPortNameBehavesLikeAFirstRun)
{
    // Two ways to have no port: the key is there but empty, or the whole section is absent. The
    // file is written anew in each round, since the window of the round before saves its settings
    // as it goes.
    for (const QByteArray& content : {QByteArray("[kelmo1Fdb]\r\nPortName=\r\n"), QByteArray("[other]\r\nX=1\r\n")}) {
        writeAll(dataFolder() + QStringLiteral("kelmo1fdb.ini"), content);
        auto window = makeWindow();
        EXPECT_TRUE(window->portName().empty());
        EXPECT_EQ(window->statusText(1), QString()) << "no port is named before one is chosen";
    }
}

TEST_F(StartupTest, PasswordsAreReadAppliedAndWrittenBack)
{
    const QString ini = dataFolder() + QStringLiteral("kelmo1fdb.ini");
    writeAll(ini, "[kelmo1Fdb]\r\nPortName=COM4\r\nPassword=7\r\nDumpPassword=9\r\n");
    {
        auto window = makeWindow("kelmo1fdb", "COM4");
        EXPECT_EQ(window->password(), 7u);
        EXPECT_EQ(window->dumpPassword(), 9u);
        // This default is static, shared by the whole process, and not a member of the window.
        EXPECT_EQ(TVioPasIO::defaultPassword(), 7u);
        // Neither password is shown anywhere in the window.
        for (int panel = 0; panel < 3; ++panel)
            EXPECT_FALSE(window->statusText(panel).contains(QLatin1Char('7')));
    }
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^\\[kelmo1Fdb\\]\r\nPortName=COM4\r\nPassword=7\r\nDumpPassword=9\r\n") +
                           kWindowKeys)
            .match(QString::fromUtf8(readAll(ini)))
            .hasMatch())
        << readAll(ini).toStdString();

    // Values that are not 32-bit unsigned numbers keep the defaults.
    writeAll(ini, "[kelmo1Fdb]\r\nPassword=abc\r\nDumpPassword=-1\r\n");
    auto window = makeWindow();
    EXPECT_EQ(window->password(), 30u);
    EXPECT_EQ(window->dumpPassword(), 5u);
    // The earlier window had set this to 7, so a start that falls back to the defaults must also
    // put the shared value back to 30.
    EXPECT_EQ(TVioPasIO::defaultPassword(), 30u);
}

TEST_F(StartupTest, TheWindowFitsItsScreenAndRemembersItsPlace)
{
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    const QString ini = dataFolder() + QStringLiteral("kelmo1fdb.ini");
    {
        // The design size is wider than this screen: the window is made to fit it.
        auto window = makeWindow();
        EXPECT_TRUE(room.contains(window->geometry()))
            << window->geometry().width() << "x" << window->geometry().height();
        // Half the room's size at a small offset stays on the screen, so the next start has no
        // reason to adjust it. In a room of 800 by 600 at 0,0 this is 400 by 300 at 10,30.
        window->setGeometry(room.left() + 10, room.top() + 30, room.width() / 2, room.height() / 2);
    }
    {
        auto window = makeWindow();
        EXPECT_EQ(window->geometry(), QRect(room.left() + 10, room.top() + 30, room.width() / 2, room.height() / 2));
    }
    // A place off the screen (a screen that is gone) comes back onto it.
    writeAll(ini, QByteArray("[kelmo1Fdb]\r\nPortName=\r\nWindowLeft=5000\r\nWindowTop=4000\r\n"
                             "WindowWidth=3000\r\nWindowHeight=2000\r\n"));
    auto window = makeWindow();
    // The whole window must lie inside, not just a corner: the saved size is cut down too where it
    // exceeds the room, besides the place being moved.
    EXPECT_TRUE(room.contains(window->geometry()));
}

TEST_F(StartupTest, TwoCopiesKeepEachOthersSettings)
{
    const QString ini = dataFolder() + QStringLiteral("kelmo1fdb.ini");
    writeAll(ini, "[kelmo1Fdb]\r\nPortName=COM3\r\nPassword=30\r\nDumpPassword=5\r\n");
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect moved(room.left() + 20, room.top() + 40, room.width() / 2, room.height() / 2);
    {
        // Both run at once; the first chooses a port, the second its passwords and its place.
        auto first = makeWindow("kelmo1fdb", "COM3,COM7");
        // Created before the first copy saves anything, so it has read COM3 and still holds it
        // while the first one changes the port.
        auto second = makeWindow("kelmo1fdb", "COM3,COM7");
        first->show();
        second->show();
        choosePort(*first, "COM7");
        second->SetPasswords(7, 9);
        second->setGeometry(moved);
        // Without this the locals would go in reverse order and the second copy would save first.
        // Now the first writes COM7, and the second, saving last with its stale COM3, must write
        // only what it changed itself.
        first.reset(); // closed first
    }
    const QString text = QString::fromUtf8(readAll(ini));
    EXPECT_TRUE(text.contains(QStringLiteral("PortName=COM7\r\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Password=7\r\nDumpPassword=9\r\n"))) << text.toStdString();
    auto next = makeWindow("kelmo1fdb", "COM3,COM7");
    EXPECT_EQ(next->portName(), "COM7");
    EXPECT_EQ(next->geometry(), moved);
}

TEST_F(StartupTest, UnwritableDataFolderEndsTheProgramQuietly)
{
    // The data folder's parent is a plain file: nothing can be created there.
    writeAll(home_.path() + QStringLiteral("/data/Tolvern Technology"), "not a folder");
    {
        auto window = makeWindow("kelmo1fdb", "COM1");
        window->show();
        // Gives the window a changed setting to save, so that the exit really meets the folder it
        // can't create.
        choosePort(*window, "COM1");
    } // no error box: the scripted dialogs would fail the test
    EXPECT_FALSE(QFileInfo::exists(dataFolder() + QStringLiteral("kelmo1fdb.ini")));
}

TEST_F(StartupTest, PortMenuIsSortedByNumberIgnoringCaseAndHoldsTheVirtualPorts)
{
    // A list parted by colons, with an empty item that must give no entry and a com2 that repeats
    // COM2 in another case.
    qputenv("KELMO1FDB_PORTS", "/tmp/vport-b:/tmp/vport-a::com2");
    auto window = makeWindow("kelmo1fdb", "COM2,COM10,COM1");
    EXPECT_TRUE(portEntries(*window).empty()) << "the menu is built when the window is first shown";
    window->show();

    const QList<QAction*> all = window->miSerialPort()->actions();
    ASSERT_GE(all.size(), 4);
    EXPECT_EQ(all[0], window->aAutoScan());
    EXPECT_EQ(all[1], window->aNetworkPort());
    EXPECT_EQ(all[2], window->miRemoveNetworkPort()->menuAction());
    EXPECT_TRUE(all[3]->isSeparator());

    auto entries = portEntries(*window);
    // Numbers are compared as numbers: COM10 comes after COM2, where plain text order would put it
    // right after COM1. Of COM2 and com2 the upper-case spelling is the one kept.
    const std::vector<QString> captions = {"/tmp/vport-a", "/tmp/vport-b", "COM1", "COM2", "COM10"};
    ASSERT_EQ(entries.size(), captions.size()) << "a name listed twice (ignoring case) appears once";
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i]->text(), captions[i]);
        // The number is the place in the menu, padded to four digits, and not the port's own:
        // COM10, fifth here, is aSerialPort0004.
        EXPECT_EQ(entries[i]->objectName(), QString::asprintf("aSerialPort%.4d", int(i)));
        EXPECT_FALSE(entries[i]->isChecked());
    }

    // Showing the window again does not build the menu twice.
    window->hide();
    window->show();
    EXPECT_EQ(portEntries(*window).size(), captions.size());
}

TEST_F(StartupTest, ChoosingAPortSetsTheStatusAndOneCheckMark)
{
    auto window = makeWindow("kelmo1fdb", "COM1,COM10,COM2");
    window->show();
    auto entries = portEntries(*window);
    ASSERT_EQ(entries.size(), 3u);
    for (int round = 0; round < 2; ++round) { // choosing it again changes nothing
        // The menu is sorted, so index 2 is COM10 though it was given second. A checkable action
        // flips its mark when triggered, so the second round would clear it if the window didn't
        // keep it set.
        entries[2]->trigger();                // COM10
        EXPECT_EQ(window->portName(), "COM10");
        EXPECT_EQ(window->statusText(1), QStringLiteral("COM10"));
        EXPECT_FALSE(entries[0]->isChecked());
        EXPECT_FALSE(entries[1]->isChecked());
        EXPECT_TRUE(entries[2]->isChecked());
    }
    entries[1]->trigger(); // COM2
    EXPECT_FALSE(entries[2]->isChecked());
    EXPECT_TRUE(entries[1]->isChecked());
}

// The saved name is kept and shown in the status even when the port is absent, and no listed port
// is marked in its stead.
TEST_F(StartupTest, RememberedPortThatIsNoLongerListedHasNoCheckMark)
{
    writeAll(dataFolder() + QStringLiteral("kelmo1fdb.ini"), "[kelmo1Fdb]\r\nPortName=COM9\r\n");
    auto window = makeWindow("kelmo1fdb", "COM1,COM2");
    window->show();
    EXPECT_EQ(window->statusText(1), QStringLiteral("COM9"));
    for (QAction* a : portEntries(*window))
        EXPECT_FALSE(a->isChecked());
}

} // namespace
} // namespace kelmo::uitest
