// Registers behind a serial device server: the "Сетевой порт..." dialog and what it accepts,
// network ports remembered in the settings file across a restart, connecting, editing and
// recovering from a lost connection over TCP, auto-search over the remembered network ports,
// and the program's --version.
#include "test_service_fixture.h"

#include "dialogs/networkportdialog.h"
#include "inifile.h"
#include "kelmoversion.h"
#include "mainwindow/commandline.h"
#include "models/datasetmodel.h"
#include "portbackend.h"
#include "views/viewdbtables.h"
#include "viotable.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <optional>
#include <variant>

namespace kelmo::uitest {
namespace {

// ---------------------------------------------------------------------------------------------
// What the dialog accepts

struct NameCase {
    // Every row fills either name or problem and leaves the other nullptr. The loops choose their
    // checks by name, so a new row has to keep to that.
    const char* host;
    const char* port;
    const char* name;    // the port name, nullptr when refused
    const char* problem; // a part of the refusal
};

// A table-driven check of MakePortName. An accepted row must give the exact name and survive the
// trip back through parseNetworkPortName; a refused row must give no name and a message containing
// the row's text.
TEST(NetworkPortName, HostsAndPortsAreCheckedAndNamedAsTheLinkReadsThem)
{
    // The accepted rows also fix the normal form: blanks around either field are dropped, "0502"
    // becomes 502, and an IPv6 host gets brackets unless it was typed with them. Among the refused
    // ones, "1:2:3:4:5:6:7" has seven groups and no "::" to stand for the eighth, and "1::2::3"
    // has two "::".
    const NameCase cases[] = {
        {"192.168.0.7", "4001", "tcp://192.168.0.7:4001", nullptr},
        {" kkt-3.shop ", " 502 ", "tcp://kkt-3.shop:502", nullptr},
        {"localhost", "1", "tcp://localhost:1", nullptr},
        {"fe80::1", "4001", "tcp://[fe80::1]:4001", nullptr},
        {"[::1]", "65535", "tcp://[::1]:65535", nullptr},
        {"2001:db8:0:0:0:0:0:1", "23", "tcp://[2001:db8:0:0:0:0:0:1]:23", nullptr},
        {"::ffff:10.0.0.1", "23", "tcp://[::ffff:10.0.0.1]:23", nullptr},
        {"fe80::1%eth0", "23", "tcp://[fe80::1%eth0]:23", nullptr},
        {"10.0.0.1", "0502", "tcp://10.0.0.1:502", nullptr},
        {"", "4001", nullptr, "Укажите адрес сервера"},
        {"256.1.1.1", "4001", nullptr, "Неверный адрес IPv4: 256.1.1.1"},
        {"10.0.0", "4001", nullptr, "Неверный адрес IPv4"},
        {"010.0.0.1", "4001", nullptr, "Неверный адрес IPv4"},
        {"fe80:::1", "4001", nullptr, "Неверный адрес IPv6: fe80:::1"},
        {"1:2:3:4:5:6:7:8:9", "4001", nullptr, "Неверный адрес IPv6"},
        {"1:2:3:4:5:6:7", "4001", nullptr, "Неверный адрес IPv6"},
        {"1::2::3", "4001", nullptr, "Неверный адрес IPv6"},
        {"[::1", "4001", nullptr, "Неверный адрес IPv6"},
        {"fe80::g1", "4001", nullptr, "Неверный адрес IPv6"},
        {"-kkt.shop", "4001", nullptr, "Неверное имя узла: -kkt.shop"},
        {"kkt..shop", "4001", nullptr, "Неверное имя узла"},
        {"kkt shop", "4001", nullptr, "Неверное имя узла"},
        {"ккт.магазин", "4001", nullptr, "Неверное имя узла"},
        {"kkt.shop", "", nullptr, "Укажите порт TCP"},
        {"kkt.shop", "0", nullptr, "Неверный порт TCP: 0"},
        {"kkt.shop", "65536", nullptr, "Неверный порт TCP"},
        {"kkt.shop", "40a1", nullptr, "Неверный порт TCP"},
        {"kkt.shop", "-1", nullptr, "Неверный порт TCP"},
    };
    for (const NameCase& c : cases) {
        QString problem;
        const std::optional<std::string> name =
            NetworkPortDialog::MakePortName(QString::fromUtf8(c.host), QString::fromUtf8(c.port), &problem);
        // A refused row ends with the continue below, because the checks after it read both the
        // name and c.name.
        if (!c.name) {
            EXPECT_FALSE(name.has_value()) << c.host << " " << c.port << " gave " << name.value_or("");
            EXPECT_TRUE(problem.contains(QString::fromUtf8(c.problem))) << problem.toStdString();
            continue;
        }
        // This has to be an ASSERT: the next lines dereference the optional, which is undefined
        // when it is empty.
        ASSERT_TRUE(name.has_value()) << c.host << " " << c.port << ": " << problem.toStdString();
        EXPECT_EQ(*name, c.name);
        // The link reads the name back into the same host and port.
        const TcpAddress address = parseNetworkPortName(*name);
        // The expected host is rebuilt from the typed one, trimmed and without brackets, because
        // the link's parser returns the bare address: "[::1]" has 5 characters, and substr(1, 3)
        // leaves "::1".
        std::string host = QString::fromUtf8(c.host).trimmed().toStdString();
        // front() needs a non-empty string. The row with an empty host is a refused one and has
        // already left the loop.
        if (host.front() == '[')
            host = host.substr(1, host.size() - 2);
        EXPECT_EQ(address.host, host);
        // stoi skips leading blanks, stops at trailing ones and reads base 10, so " 502 " and
        // "0502" both become 502 before the comparison.
        EXPECT_EQ(address.port, std::to_string(std::stoi(c.port)));
    }
}

// Here the address field carries the port too. The port field may then stay empty or repeat the
// same number; a different number is refused rather than one of the two being preferred. The
// scheme is matched in either case and comes out in lower case.
TEST(NetworkPortName, AWholePortNamePastedIntoTheAddressBringsItsPort)
{
    // What the simulator prints and the tool takes, typed or pasted where the address goes.
    const NameCase cases[] = {
        {"tcp://127.0.0.1:42087", "", "tcp://127.0.0.1:42087", nullptr},
        {"TCP://kkt-3.shop:502", "", "tcp://kkt-3.shop:502", nullptr},
        {"10.0.0.7:4001", "", "tcp://10.0.0.7:4001", nullptr},
        {"[fe80::1]:4001", "", "tcp://[fe80::1]:4001", nullptr},
        {"10.0.0.7:4001", "4001", "tcp://10.0.0.7:4001", nullptr},
        {"10.0.0.7:4001", "502", nullptr, "Порт TCP указан дважды: 4001 в адресе и 502 в поле порта"},
        {"10.0.0.7:", "", nullptr, "Укажите порт TCP"},
        {"10.0.0.7:70000", "", nullptr, "Неверный порт TCP: 70000"},
        {"tcp://", "4001", nullptr, "Укажите адрес сервера"},
        {"fe80::1", "4001", "tcp://[fe80::1]:4001", nullptr}, // two colons: an address, not a port
        {"rfc2217://10.0.0.7:4001", "", "rfc2217://10.0.0.7:4001", nullptr},
        {"RFC2217://[fe80::1]:4001", "", "rfc2217://[fe80::1]:4001", nullptr},
        {"rfc2217://", "4001", nullptr, "Укажите адрес сервера"},
    };
    for (const NameCase& c : cases) {
        QString problem;
        const std::optional<std::string> name =
            NetworkPortDialog::MakePortName(QString::fromUtf8(c.host), QString::fromUtf8(c.port), &problem);
        if (c.name) {
            // A refusal is turned into text, so a failing row shows its reason and the loop still
            // goes on to the remaining rows, where an ASSERT would end the test.
            EXPECT_EQ(name.value_or("refused: " + problem.toStdString()), c.name) << c.host << " " << c.port;
        } else {
            EXPECT_FALSE(name.has_value()) << c.host << " " << c.port << " gave " << name.value_or("");
            EXPECT_TRUE(problem.contains(QString::fromUtf8(c.problem))) << c.host << ": " << problem.toStdString();
        }
    }
}

TEST(NetworkPortName, TheServersModeChoosesTheSchemeUnlessAPastedNameBringsItsOwn)
{
    // The optional is compared directly with the text: an empty one is unequal to any string, so a
    // refusal fails the check without being dereferenced. The nullptr shows that a caller may do
    // without the refusal's text.
    EXPECT_EQ(NetworkPortDialog::MakePortName(QStringLiteral("10.0.0.7"), QStringLiteral("4001"), nullptr, true),
              "rfc2217://10.0.0.7:4001");
    EXPECT_EQ(NetworkPortDialog::MakePortName(QStringLiteral("fe80::1"), QStringLiteral("4001"), nullptr, true),
              "rfc2217://[fe80::1]:4001");
    EXPECT_EQ(NetworkPortDialog::MakePortName(QStringLiteral("tcp://10.0.0.7:4001"), QString(), nullptr, true),
              "tcp://10.0.0.7:4001");

    // The dialog is not executed here: PortName() and the hint follow the fields and radio buttons
    // as they are set, with no OK pressed.
    NetworkPortDialog dialog;
    EXPECT_EQ(dialog.rbTcp()->text(), QStringLiteral("TCP (линия настроена на сервере)"));
    EXPECT_EQ(dialog.rbRfc2217()->text(), QStringLiteral("RFC 2217 (линию задаёт программа)"));
    EXPECT_TRUE(dialog.rbTcp()->isChecked()) << "a server in TCP mode, as before";
    dialog.edHost()->setText(QStringLiteral("kkt-3.shop"));
    dialog.edPort()->setText(QStringLiteral("4001"));
    EXPECT_EQ(dialog.PortName(), "tcp://kkt-3.shop:4001");
    dialog.rbRfc2217()->setChecked(true);
    EXPECT_EQ(dialog.PortName(), "rfc2217://kkt-3.shop:4001");
    EXPECT_EQ(dialog.lblHint()->text(), QStringLiteral("Имя порта: rfc2217://kkt-3.shop:4001"));
}

// networkPorts is an optional list with two different kinds of nothing when saving: no value means
// "not my concern" and keeps what the file holds, while an empty vector clears it.
TEST(NetworkPortSettings, TheListIsKeptAndASaveWithoutItKeepsIt)
{
    QTemporaryDir dir;
    const std::string file = dir.filePath(QStringLiteral("kelmo1fdb.ini")).toStdString();
    TKelmoSettings program;
    program.portName = "tcp://[::1]:4001";
    program.networkPorts = std::vector<std::string>{"tcp://192.168.0.7:4001", "tcp://[::1]:4001"};
    program.save(file);
    EXPECT_EQ(TKelmoSettings::load(file).networkPorts, program.networkPorts);

    // A save that knows nothing of network ports (the tool's) leaves the list alone.
    TKelmoSettings other = TKelmoSettings::load(file);
    // reset() takes the value away altogether; assigning an empty vector here would erase the list
    // from the file instead.
    other.networkPorts.reset();
    other.portName = "/dev/ttyUSB0";
    other.save(file);
    const TKelmoSettings again = TKelmoSettings::load(file);
    EXPECT_EQ(again.portName, "/dev/ttyUSB0");
    EXPECT_EQ(again.networkPorts, program.networkPorts);

    // The program's empty list is written empty and read as none.
    program.networkPorts = std::vector<std::string>{};
    program.save(file);
    // The trip through the file is therefore not exact for an empty list: it is saved as an empty
    // vector and loaded as no value.
    EXPECT_FALSE(TKelmoSettings::load(file).networkPorts.has_value());
}

// ---------------------------------------------------------------------------------------------
// The program with a register behind a network port

// A loopback TCP port that nothing listens on once this returns: one a simulator took from the
// system and let go again.
int freeLoopbackPort()
{
    sim::SimOptions options;
    options.pty = false;
    // Port 0 leaves the choice of a free port to the system; the number it picked is known only
    // from the address start() returns.
    options.tcp = "0";
    sim::TRegisterSim probe(options);
    const std::string address = probe.start(); // "tcp://127.0.0.1:PORT"
    probe.stop();
    return std::stoi(address.substr(address.rfind(':') + 1));
}

// Fixture for a window whose register is reached over TCP. startTcpSim sets sim_ and port_;
// answerDialog must be armed before the action that opens the dialog, and leaves what it saw in
// okEnabled_ and hint_ for the test to check once the action returns.
class NetworkPort : public ServiceTest {
protected:
    void TearDown() override
    {
        // The window goes first, while everything the base fixture takes down is still in place
        // for it.
        window_.reset();
        ServiceTest::TearDown();
    }

    // The simulator on a loopback TCP port alone; port_ is its port name.
    void startTcpSim(int port)
    {
        sim::SimOptions options;
        options.reg = smallRegister();
        options.pty = false;
        // The port is given explicitly rather than left to the system, so a simulator stopped and
        // started again comes back under the same port name.
        options.tcp = "127.0.0.1:" + std::to_string(port);
        sim_ = std::make_unique<sim::TRegisterSim>(options);
        port_ = sim_->start();
    }

    // Answers the next network port dialog: types host and port, notes whether OK was enabled
    // and what the hint said, then presses OK when it can (else cancels).
    void answerDialog(const QString& host, const QString& port)
    {
        // Triggering the action does not return until the dialog is closed, so the answer has to
        // come from a timer running in the dialog's own event loop. The timer has no parent and
        // disposes of itself after the answer.
        auto* poll = new QTimer;
        poll->setInterval(5);
        QObject::connect(poll, &QTimer::timeout, [this, poll, host, port] {
            // Until the dialog is up this gives null or some other widget, and the timer just
            // tries again 5 ms later.
            auto* dialog = qobject_cast<NetworkPortDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            // Stopped before the dialog is touched, so that it is answered once. deleteLater puts
            // off the deletion until this slot, which the timer itself is calling, has returned.
            poll->stop();
            poll->deleteLater();
            dialog->edHost()->setText(host);
            dialog->edPort()->setText(port);
            QPushButton* ok = dialog->bbButtons()->button(QDialogButtonBox::Ok);
            okEnabled_ = ok->isEnabled();
            hint_ = dialog->lblHint()->text();
            // click() does nothing on a disabled button, so without the reject() the dialog would
            // stay open and the test would hang in it.
            if (ok->isEnabled())
                ok->click();
            else
                dialog->reject();
        });
        poll->start();
    }

    // The captions of the port entries in menu order. They are recognised by the object name
    // prefix "aSerialPort"; the action called exactly that is not a port and is left out.
    static QStringList portMenu(TfmKelmo1Fdb& w)
    {
        QStringList names;
        for (QAction* a : w.miSerialPort()->actions())
            if (a->objectName().startsWith(QLatin1String("aSerialPort")) &&
                a->objectName() != QLatin1String("aSerialPort"))
                names << a->text();
        return names;
    }

    // Reads a text field from the simulator's own memory, past the window and the link, so it
    // proves what really reached the register. Record and field count from 1: registerText(8, 2,
    // 1) is records[1][0] of table 8. std::get throws if the field does not hold text.
    std::string registerText(int table, int record, int field)
    {
        std::string v;
        sim_->withRegister([&](sim::RegisterModel& m) {
            v = std::get<std::string>(m.table(table).records[size_t(record - 1)][size_t(field - 1)]);
        });
        return v;
    }

    // A member rather than a local, so that TearDown can destroy it ahead of the base fixture even
    // when an ASSERT leaves the test early.
    std::unique_ptr<TfmKelmo1Fdb> window_;
    bool okEnabled_ = false;
    QString hint_;
};

// One run through the life of a network port: refused input, adding, entering it twice, connecting
// and saving an edit, then a restart. The steps build on each other, hence the ASSERTs where a
// later step would make no sense.
TEST_F(NetworkPort, TheDialogAddsTheRememberedPortThatConnectsAgainAfterARestart)
{
    const int tcpPort = freeLoopbackPort();
    ASSERT_GT(tcpPort, 0);
    startTcpSim(tcpPort);
    const std::string name = "tcp://127.0.0.1:" + std::to_string(tcpPort);
    ASSERT_EQ(port_, name);
    window_ = makeWindow("kelmo1fdb", "/dev/ttyS0");
    window_->show();
    // "Сетевой порт..." follows "Автопоиск..." in the Port menu.
    const QList<QAction*> entries = window_->miSerialPort()->actions();
    // Guards the two index accesses below.
    ASSERT_GE(entries.size(), 2);
    EXPECT_EQ(entries[0], window_->aAutoScan());
    EXPECT_EQ(entries[1], window_->aNetworkPort());
    // The ampersand marks the menu mnemonic. text() returns a copy, so removing it here leaves the
    // action as it was.
    EXPECT_EQ(window_->aNetworkPort()->text().remove(QLatin1Char('&')), QStringLiteral("Сетевой порт..."));

    // Bad input keeps OK disabled and says what is wrong; nothing is added.
    answerDialog(QStringLiteral("127.0.0.1"), QStringLiteral("70000"));
    window_->aNetworkPort()->trigger();
    EXPECT_FALSE(okEnabled_);
    EXPECT_TRUE(hint_.contains(QStringLiteral("Неверный порт TCP: 70000"))) << hint_.toStdString();
    EXPECT_EQ(portMenu(*window_), QStringList{QStringLiteral("/dev/ttyS0")});

    answerDialog(QStringLiteral("127.0.0.1"), QString::number(tcpPort));
    window_->aNetworkPort()->trigger();
    EXPECT_TRUE(okEnabled_);
    EXPECT_EQ(portMenu(*window_), (QStringList{QStringLiteral("/dev/ttyS0"), QString::fromStdString(name)}));
    EXPECT_EQ(window_->portName(), name) << "the new port is chosen";
    EXPECT_EQ(window_->statusText(1), QString::fromStdString(name));
    // Entered again: chosen, not listed twice.
    answerDialog(QStringLiteral("127.0.0.1"), QString::number(tcpPort));
    window_->aNetworkPort()->trigger();
    EXPECT_EQ(portMenu(*window_).size(), 2);
    EXPECT_EQ(window_->networkPorts(), std::vector<std::string>{name});

    // Connecting, a table, an edit and its save go over the network port as over a serial one.
    window_->aMakeLink()->trigger();
    ASSERT_TRUE(waitIdle(*window_));
    ASSERT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(window_->connectedPort(), name);
    findAction(window_.get(), "aTableEdits0008")->trigger();
    ASSERT_TRUE(waitIdle(*window_));
    auto* trailer = view<TTViewDBTables>(*window_, "editTables08");
    ASSERT_NE(trailer, nullptr);
    ASSERT_EQ(trailer->dsMain()->rowCount(), 4);
    // Model rows count from 0 and column 1 is the record's first field, so index(1, 1) is the cell
    // that registerText(8, 2, 1) reads below.
    ASSERT_TRUE(trailer->dsMain()->setData(trailer->dsMain()->index(1, 1), QStringLiteral("По сети")));
    trailer->aSaveData()->trigger();
    ASSERT_TRUE(waitIdle(*window_));
    EXPECT_EQ(registerText(8, 2, 1), "По сети");

    // A restart: the port is listed and chosen again, and connects.
    window_.reset();
    // Ports are held by TVioPasIO, not by the window, so destroying the window is not enough to
    // imitate a restart; the connect below has to open the port anew.
    TVioPasIO::closeAll();
    // Only /dev/ttyS0 is passed in, so the network port found in the menu below can have come only
    // from the settings.
    window_ = makeWindow("kelmo1fdb", "/dev/ttyS0");
    window_->show();
    EXPECT_EQ(portMenu(*window_), (QStringList{QStringLiteral("/dev/ttyS0"), QString::fromStdString(name)}));
    EXPECT_EQ(window_->portName(), name);
    window_->aMakeLink()->trigger();
    ASSERT_TRUE(waitIdle(*window_));
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(window_->connectedPort(), name);
}

TEST_F(NetworkPort, ALostConnectionIsRecoveredAndTheEditsAreSaved)
{
    const int tcpPort = freeLoopbackPort();
    ASSERT_GT(tcpPort, 0);
    startTcpSim(tcpPort);
    window_ = makeWindow("kelmo1fdb", "");
    window_->show();
    // Adds the port without the dialog and also chooses it, which is why the connect that follows
    // needs no further choice.
    window_->AddNetworkPort(port_);
    window_->aMakeLink()->trigger();
    ASSERT_TRUE(waitIdle(*window_));
    ASSERT_EQ(window_->connectedPort(), port_);
    findAction(window_.get(), "aTableEdits0008")->trigger();
    ASSERT_TRUE(waitIdle(*window_));
    auto* trailer = view<TTViewDBTables>(*window_, "editTables08");
    ASSERT_NE(trailer, nullptr);
    ASSERT_TRUE(trailer->dsMain()->setData(trailer->dsMain()->index(0, 1), QStringLiteral("До обрыва")));
    trailer->aSaveData()->trigger();
    ASSERT_TRUE(waitIdle(*window_));
    // Makes sure the success message is really on show, otherwise the later check that it has gone
    // would prove nothing.
    ASSERT_EQ(window_->statusText(0), QStringLiteral("Таблица 08 сохранена в ККТ"));
    // Edited while the line still works, so an unsaved change is already waiting when the server
    // disappears.
    ASSERT_TRUE(trailer->dsMain()->setData(trailer->dsMain()->index(1, 1), QStringLiteral("Вернулись")));

    // The device server goes away: the save fails as a lost port and the edit waits.
    sim_->stop();
    // Announced before the save is triggered, because the warning comes up while the save runs;
    // pending() being 0 afterwards proves that it was shown.
    dialogs_->expectWarning(QString::fromStdString("Связь с ККТ на порту " + port_ + " потеряна"));
    trailer->aSaveData()->trigger();
    ASSERT_TRUE(waitIdle(*window_));
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_TRUE(window_->connectedPort().empty());
    EXPECT_FALSE(TVioPasIO::isOpen(port_));
    EXPECT_TRUE(trailer->Modified());
    EXPECT_FALSE(window_->statusText(0).contains(QStringLiteral("сохранена"))) << "no success stays on show";

    // Back again: connect and save.
    sim_->start();
    window_->aMakeLink()->trigger();
    ASSERT_TRUE(waitIdle(*window_));
    EXPECT_EQ(window_->connectedPort(), port_);
    // The same tab is saved with no new edit: the change made before the loss must have survived
    // both the failure and the reconnect.
    trailer->aSaveData()->trigger();
    ASSERT_TRUE(waitIdle(*window_));
    // The one entry is the expected warning about the lost port; the reconnect and the second save
    // added none.
    EXPECT_EQ(dialogs_->errors().size(), 1u);
    EXPECT_FALSE(trailer->Modified());
    EXPECT_EQ(registerText(8, 2, 1), "Вернулись");
}

// Three kinds of port in one search: a silent serial line, a TCP port that refuses and the
// register's own. Neither of the first two may stop the search from reaching the third.
TEST_F(NetworkPort, AutoSearchProbesTheRememberedNetworkPorts)
{
    KELMO_SKIP_WITHOUT_PTY();
    const int tcpPort = freeLoopbackPort();
    const int deadPort = freeLoopbackPort(); // nothing listens: the connection is refused
    ASSERT_GT(tcpPort, 0);
    ASSERT_GT(deadPort, 0);
    startTcpSim(tcpPort);
    SilentPty silent;
    ASSERT_FALSE(silent.path().empty());
    window_ = makeWindow("kelmo1fdb", silent.path());
    window_->show();
    const std::string dead = "tcp://127.0.0.1:" + std::to_string(deadPort);
    window_->AddNetworkPort(dead);
    window_->AddNetworkPort(port_);
    ASSERT_EQ(window_->portNames().size(), 3u);

    // The false answers "Нет" to the offer to connect. The port found is still chosen, but it must
    // be left closed.
    dialogs_->expectQuestion(QString::fromStdString(port_ + " — КЕЛЬМО-1Ф"), false);
    window_->aAutoScan()->trigger();
    ASSERT_TRUE(waitIdle(*window_));
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_EQ(window_->portName(), port_);
    EXPECT_FALSE(dialogs_->shown().back().text.contains(QString::fromStdString(dead)));
    EXPECT_FALSE(TVioPasIO::isOpen(port_)) << "the search closes what it opened";
    // A connect would send 0xFC too, so a count of one shows that the register was probed once and
    // that the declined offer led to no connect.
    EXPECT_EQ(sim_->commandCount(0xFC), 1u);
}

// ---------------------------------------------------------------------------------------------
// --version

TEST(CommandLine, OnlyVersionIsReadAndTheRestIsIgnored)
{
    // The first argument of asksVersion is the count, which must bound the reading: with a count
    // of 1 the same array has only the program's name in view and the answer is false. The other
    // arrays show that the option may stand at any position but must match exactly, case and both
    // dashes included.
    const char* version[] = {"kelmo1fdb", "--version"};
    const char* later[] = {"kelmo1fdb", "-x", "file.csv", "--version"};
    const char* none[] = {"kelmo1fdb", "-version", "--Version", "version"};
    EXPECT_TRUE(asksVersion(2, version));
    EXPECT_TRUE(asksVersion(4, later));
    EXPECT_FALSE(asksVersion(4, none));
    EXPECT_FALSE(asksVersion(1, version));
    EXPECT_EQ(versionLine(), std::string("kelmo1fdb ") + KELMO_VERSION_TEXT);
}

#ifdef KELMO_PROGRAM_PATH
// Runs the built program itself, so it is compiled only when the build supplies the program's
// path.
TEST(CommandLine, TheProgramPrintsItsVersionAndOpensNoWindow)
{
    QProcess program;
    // No display at all: a program that tried to open its window would fail to start Qt.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // Overrides any platform inherited from the test run, such as offscreen, with which a window
    // could open even without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(KELMO_PROGRAM_PATH), {QStringLiteral("--ignored"), QStringLiteral("--version")});
    // The limit is in milliseconds. False also covers a program that could not be started, and the
    // checks below would then have no result to look at.
    ASSERT_TRUE(program.waitForFinished(20000));
    // Checked apart from the exit code, which has a meaning only after a normal exit.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    // The whole output is compared byte for byte, so any extra line fails it. The newline is added
    // by the program, as versionLine() has none. KELMO_VERSION_TEXT has to be a string literal for
    // the pieces to join.
    EXPECT_EQ(program.readAllStandardOutput(), QByteArray("kelmo1fdb " KELMO_VERSION_TEXT "\n"));
}
#endif

} // namespace
} // namespace kelmo::uitest
