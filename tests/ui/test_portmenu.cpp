// The Port menu and the ports as an operator meets them: the system's ports read again when the
// menu opens and before a search (an adapter plugged in later), COM ports by number, the status
// bar naming the port the commands go to, a network port entered by mistake removed, the
// auto-search offering to connect, a connect cancelled with Esc, and a register looked for by its
// serial number when the port it was on is gone.
#include "test_service_fixture.h"

#include "inifile.h"

#include <QAction>
#include <QFile>
#include <QMenu>
#include <QToolButton>

#include <memory>

namespace kelmo::uitest {
namespace {

class PortMenuTest : public ServiceTest {
protected:
    // A window whose system port list is whatever *ports holds when it is read.
    std::unique_ptr<TfmKelmo1Fdb> windowOverPorts(std::shared_ptr<std::string> ports)
    {
        MainWindowOptions options;
        options.ExecutablePath = home_.path() + QStringLiteral("/bin/kelmo1fdb");
        options.ListPorts = [ports] { return *ports; };
        return std::make_unique<TfmKelmo1Fdb>(options);
    }
    static QStringList captions(TfmKelmo1Fdb& w)
    {
        QStringList out;
        for (QAction* a : w.miSerialPort()->actions())
            if (a->objectName().startsWith(QLatin1String("aSerialPort")))
                out << a->text();
        return out;
    }
};

TEST_F(PortMenuTest, ThePortsAreReadAgainWhenTheMenuOpensAndBeforeASearchAndComPortsGoByNumber)
{
    startSim(tinyRegister());
    // Ports no system here has (under Wine COM5 and COM12 are the suites' lines).
    auto ports = std::make_shared<std::string>("COM112,COM9");
    auto w = windowOverPorts(ports);
    w->show();
    EXPECT_EQ(captions(*w), QStringList({"COM9", "COM112"}));

    // An adapter plugged in while the program runs: listed when the menu opens next.
    *ports = "COM112,COM9,COM71";
    emit w->miSerialPort()->aboutToShow();
    EXPECT_EQ(captions(*w), QStringList({"COM9", "COM71", "COM112"}));

    // The register on a port that came since: the search finds it and offers to connect there.
    *ports = "COM112,COM9,COM71," + port_;
    dialogs_->expectQuestion(QString::fromStdString(port_ + " — КЕЛЬМО-1Ф"), true);
    w->aAutoScan()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_TRUE(waitUntil([&] { return !w->connectedPort().empty(); }, 10000));
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(w->connectedPort(), port_);
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_TRUE(dialogs_->errors().empty());
}

TEST_F(PortMenuTest, TheStatusBarNamesThePortTheCommandsGoTo)
{
    startSim(tinyRegister());
    auto w = makeWindow("kelmo1fdb", port_ + ",COM7");
    ASSERT_TRUE(connectWindow(*w));
    EXPECT_EQ(w->statusText(1), QString::fromStdString(port_));

    // Another port chosen while connected is for the next connect: the panel keeps the one in use.
    choosePort(*w, "COM7");
    EXPECT_EQ(w->portName(), "COM7");
    EXPECT_EQ(w->statusText(1), QString::fromStdString(port_));
    EXPECT_TRUE(w->statusText(0).contains(QStringLiteral("COM7 выбран для следующего подключения")))
        << w->statusText(0).toStdString();

    // Disconnected: the chosen port is the one the next commands go to.
    w->aDisconnect()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(w->statusText(1), QStringLiteral("COM7"));
}

TEST_F(PortMenuTest, ANetworkPortEnteredByMistakeIsRemovedFromTheMenuAndTheSettings)
{
    const std::string typo = "tcp://10.0.0.1:4010";
    const std::string good = "tcp://10.0.0.1:4001";
    {
        auto w = makeWindow("kelmo1fdb", "COM1");
        w->show();
        w->AddNetworkPort(typo);
        w->AddNetworkPort(good);
        ASSERT_EQ(w->miRemoveNetworkPort()->actions().size(), 2);
        EXPECT_TRUE(w->miRemoveNetworkPort()->menuAction()->isEnabled());

        // «Нет» keeps it, and says so.
        dialogs_->expectQuestion(QString::fromStdString("Удалить сетевой порт " + typo), false);
        w->miRemoveNetworkPort()->actions()[0]->trigger();
        EXPECT_EQ(w->networkPorts().size(), 2u);
        EXPECT_FALSE(w->statusText(0).isEmpty());

        dialogs_->expectQuestion(QString::fromStdString("Удалить сетевой порт " + typo), true);
        w->miRemoveNetworkPort()->actions()[0]->trigger();
        EXPECT_EQ(w->networkPorts(), std::vector<std::string>{good});
        EXPECT_EQ(captions(*w), QStringList({"COM1", QString::fromStdString(good)}));
        EXPECT_EQ(w->portName(), good) << "the port chosen stays";

        // The last one, the chosen one: the choice goes with it.
        dialogs_->expectQuestion(QString::fromStdString("Удалить сетевой порт " + good), true);
        w->miRemoveNetworkPort()->actions()[0]->trigger();
        EXPECT_TRUE(w->networkPorts().empty());
        EXPECT_TRUE(w->portName().empty());
        EXPECT_FALSE(w->miRemoveNetworkPort()->menuAction()->isEnabled());
    }
    // Not back after a restart.
    auto w = makeWindow("kelmo1fdb", "COM1");
    w->show();
    EXPECT_TRUE(w->networkPorts().empty());
    EXPECT_EQ(captions(*w), QStringList({"COM1"}));
}

TEST_F(PortMenuTest, EscDuringAConnectEndsAsACancelNotAsTheRegistersSilence)
{
    startSim(tinyRegister());
    auto w = makeWindow();
    w->show();
    choosePort(*w, port_);
    // The register never answers the identification: the cancel waits for the command's time-out.
    sim_->setFault(0xFC, sim::FaultSpec{sim::Fault::NoResponse});
    w->aMakeLink()->trigger();
    ASSERT_TRUE(w->commandRunning());
    // Esc once the command is on the line, waiting for the answer.
    ASSERT_TRUE(waitUntil([&] { return sim_->commandCount(0xFC) > 0; }, 10000));
    dialogs_->expectInformation(QStringLiteral("Операция прервана пользователем"));
    w->tbCancelCommand()->click();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_TRUE(dialogs_->errors().empty()) << dialogs_->errors().front().toStdString();
    EXPECT_TRUE(w->connectedPort().empty());
    EXPECT_FALSE(TVioPasIO::isOpen(port_));
}

TEST_F(PortMenuTest, WhenTheSettingsPortIsGoneTheRegisterIsLookedForByItsSerialNumber)
{
    KELMO_SKIP_WITHOUT_PTY();
    // The adapter as ttyUSB0 first; then it comes back as ttyUSB1.
    const std::string usb0 = home_.path().toStdString() + "/ttyUSB0";
    const std::string usb1 = home_.path().toStdString() + "/ttyUSB1";
    startSim(tinyRegister(), usb0);
    auto ports = std::make_shared<std::string>(usb0);
    {
        auto w = windowOverPorts(ports);
        ASSERT_TRUE(connectWindow(*w));
    }
    TVioPasIO::closeAll(); // as the program does at its end
    ASSERT_TRUE(sim_->waitIdle());
    sim_->clearLog();
    ASSERT_TRUE(QFile::remove(QString::fromStdString(usb0)));
    ASSERT_TRUE(QFile::link(QString::fromStdString(sim_->slavePath()), QString::fromStdString(usb1)));
    *ports = usb0 + "," + usb1; // the system still lists the old name for a moment, or the operator typed it

    auto w = windowOverPorts(ports);
    w->show();
    ASSERT_EQ(w->portName(), usb0) << "the port of the settings";
    // «Нет» leaves a line in the status bar and searches nothing.
    dialogs_->expectQuestion(QString::fromStdString("Порт " + usb0 + " не найден"), false);
    w->aMakeLink()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_TRUE(w->statusText(0).contains(QStringLiteral("не выполнялся"))) << w->statusText(0).toStdString();
    EXPECT_EQ(sim_->commandCount(0x11), 0u);

    dialogs_->expectQuestion(QStringLiteral("з/н 123456"), true);
    dialogs_->expectQuestion(QString::fromStdString("ККТ з/н 123456 найдена на порту " + usb1 + ". Подключить?"), true);
    w->aMakeLink()->trigger();
    EXPECT_TRUE(waitUntil([&] { return !w->connectedPort().empty(); }, 10000));
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(w->connectedPort(), usb1);
    EXPECT_EQ(w->deviceID(), 123456u);
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_TRUE(dialogs_->errors().empty()) << dialogs_->errors().front().toStdString();
}

TEST_F(PortMenuTest, AfterALostLineTheSameRegistersTabsArePossiblyOutOfDateUntilReadAgain)
{
    KELMO_SKIP_WITHOUT_PTY();
    const std::string link = home_.path().toStdString() + "/ttyKELMO";
    startSim(tinyRegister(), link);
    auto w = makeWindow();
    ASSERT_TRUE(connectWindow(*w));
    TTViewDBTables* goods = openTable(*w, 2);
    ASSERT_NE(goods, nullptr);
    EXPECT_FALSE(goods->MarkedCaption().contains(QStringLiteral("устарели")));

    // The cable is pulled while the register is asked for its information; it comes back and is
    // connected again.
    sim_->setFault(0x11, sim::FaultSpec{sim::Fault::Vanish});
    dialogs_->expectWarning(QStringLiteral("потеряна"));
    w->aDeviceInfo()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_TRUE(w->connectedPort().empty());
    sim_->stop();
    sim_->clearFaults();
    sim_->start();
    ASSERT_TRUE(connectWindow(*w));
    EXPECT_TRUE(goods->MaybeStale());
    EXPECT_TRUE(goods->MarkedCaption().endsWith(QStringLiteral("(возможно устарели)")))
        << goods->MarkedCaption().toStdString();
    EXPECT_TRUE(goods->lblStale()->isVisibleTo(goods));

    // Read again: the mark goes.
    goods->aRefresh()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_FALSE(goods->MaybeStale());
    EXPECT_FALSE(goods->MarkedCaption().contains(QStringLiteral("устарели")));
    EXPECT_TRUE(dialogs_->errors().size() == 1u) << "only the lost line was reported";
}

TEST_F(PortMenuTest, ATableOfTheConnectedRegisterOpensBesideAnotherRegistersTabAndNoIsSaid)
{
    startSim(tinyRegister());
    sim::RegisterConfig otherConfig = tinyRegister();
    otherConfig.serialNumber = 1001;
    sim::TRegisterSim other(simOptions(otherConfig));
    const std::string otherPort = other.start();
    auto w = makeWindow("kelmo1fdb", port_ + "," + otherPort);
    ASSERT_TRUE(connectWindow(*w));
    TTViewDBTables* first = openTable(*w, 4);
    ASSERT_NE(first, nullptr);

    // The other register connected: «Таблицы → 04» opens its own tab, not the first one's.
    choosePort(*w, otherPort);
    w->aMakeLink()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_EQ(w->deviceID(), 1001u);
    ASSERT_TRUE(first->OtherRegister());
    findAction(w.get(), "aTableEdits0004")->trigger();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_EQ(w->pcMain()->count(), 2);
    auto* own = qobject_cast<TTViewDBTables*>(currentView(*w));
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, first);
    EXPECT_EQ(own->RegisterSerial, 1001u);
    EXPECT_EQ(own->PortName, otherPort);
    EXPECT_GT(own->dsMain()->rowCount(), 0);
    EXPECT_TRUE(w->pcMain()->tabText(w->pcMain()->currentIndex()).contains(QStringLiteral("(з/н 1001)")))
        << w->pcMain()->tabText(w->pcMain()->currentIndex()).toStdString();
    // Chosen again, the same tab comes to the front.
    w->pcMain()->setCurrentIndex(0);
    findAction(w.get(), "aTableEdits0004")->trigger();
    EXPECT_EQ(currentView(*w), own);
    EXPECT_EQ(w->pcMain()->count(), 2);

    // The first register's tab asks before working on the connected one: «Нет» is said.
    w->pcMain()->setCurrentIndex(0);
    dialogs_->expectQuestion(QStringLiteral("открыта для ККТ з/н 123456"), false);
    first->aRefresh()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_TRUE(w->statusText(0).startsWith(QStringLiteral("Ответ «Нет»: Вкладка «04")))
        << w->statusText(0).toStdString();
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_TRUE(dialogs_->errors().empty());
}

} // namespace
} // namespace kelmo::uitest
