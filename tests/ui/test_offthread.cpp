// Every exchange with the register runs off the window's thread: while a slow register keeps
// a command waiting, the window's event loop keeps turning and the window shows what it does;
// the window's own commands can be cancelled.
#include "test_service_fixture.h"

#include "textcodec.h"

#include "views/viewdbtables.h"
#include "violink.h"

#include <QAction>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>

#include <functional>

namespace kelmo::uitest {
namespace {

class OffThread : public ServiceTest {
public:
    ScriptedDialogs* dialogs() { return dialogs_.get(); }
    QString path(const QString& name) const { return tempPath(name); }
    void write(const QString& file, const QByteArray& content) { writeFile(file, content); }

protected:
    // Counts the turns of the event loop (a 10 ms timer) until the window is idle again.
    int turnsUntilIdle(TfmKelmo1Fdb& w)
    {
        int turns = 0;
        QTimer tick;
        tick.setInterval(10);
        QObject::connect(&tick, &QTimer::timeout, [&turns] { ++turns; });
        tick.start();
        EXPECT_TRUE(waitIdle(w));
        return turns;
    }
};

// One answer 1.2 s late: long enough that a frozen window would miss many turns, and within
// the link's time-outs.
void answerLate(sim::TRegisterSim& sim, uint16_t code)
{
    sim.setFault(code, sim::FaultSpec{sim::Fault::Delay, 0, 0, 1200, 0, 1});
}

struct SlowCase {
    const char* label;
    uint16_t slowCode;                                    // the command the register answers late
    std::function<void(OffThread&, TfmKelmo1Fdb&)> start; // starts the command
    bool windowCommand;                                   // the window's own (status bar), else a view's
};

class SlowRegister : public OffThread, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowRegister, TheWindowKeepsAnsweringWhileTheCommandWaits)
{
    const SlowCase& c = GetParam();
    auto w = connectedWindow();
    if (c.slowCode == 0xFC && std::string(c.label) == "autoScan") {
        // The search asks with short time-outs: the register stays silent for three of the
        // probe's four handshakes instead.
        sim_->setHandshakeFault(sim::FaultSpec{sim::Fault::SilentAfterEnq, 0, 0, 0, 0, 3});
    } else {
        answerLate(*sim_, c.slowCode);
    }
    c.start(*this, *w);
    if (c.windowCommand) {
        ASSERT_TRUE(w->commandRunning()) << "the command waits on its job, not on the window's thread";
        EXPECT_TRUE(w->tbCancelCommand()->isVisible());
        EXPECT_FALSE(w->statusText(0).isEmpty());
        EXPECT_EQ(w->cursor().shape(), Qt::BusyCursor);
    } else {
        auto* view = qobject_cast<TTViewDBTables*>(currentView(*w));
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(view->JobRunning());
        EXPECT_FALSE(view->pnlWaitExec()->isHidden());
    }
    EXPECT_GE(turnsUntilIdle(*w), 20);
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_GE(sim_->commandCount(c.slowCode), 1u);
    EXPECT_FALSE(w->tbCancelCommand()->isVisible());
    EXPECT_NE(w->cursor().shape(), Qt::BusyCursor);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SlowRegister,
    ::testing::Values(SlowCase{"connect", 0xFC,
                               [](OffThread&, TfmKelmo1Fdb& w) {
                                   TVioPasIO::closePort(w.connectedPort());
                                   w.aMakeLink()->trigger();
                               },
                               true},
                      SlowCase{"deviceInfo", 0x11, [](OffThread&, TfmKelmo1Fdb& w) { w.aDeviceInfo()->trigger(); },
                               false},
                      SlowCase{"clearSaleLog", 0x27,
                               [](OffThread& t, TfmKelmo1Fdb& w) {
                                   t.dialogs()->expectQuestion(QStringLiteral("Очистить журнал продаж?"), true);
                                   t.dialogs()->expectInformation(QStringLiteral("Журнал продаж очищен!"));
                                   w.aClearSaleLog()->trigger();
                               },
                               true},
                      SlowCase{"autoScan", 0xFC,
                               [](OffThread& t, TfmKelmo1Fdb& w) {
                                   // The probe's own time-outs are short: the search waits on a silent port.
                                   t.dialogs()->expectInformation(QStringLiteral("Найдены устройства"));
                                   w.aAutoScan()->trigger();
                               },
                               true},
                      SlowCase{"csvImport", 0x2E,
                               [](OffThread& t, TfmKelmo1Fdb& w) {
                                   const QString file = t.path(QStringLiteral("goods.csv"));
                                   // The goods list as a spreadsheet in Windows-1251 saves it.
                                   t.write(file,
                                           QByteArray::fromStdString(utf8ToCp1251(
                                               "Номер записи,Название товара,Цена товара,Номер отдела,Штрих-код\r\n"
                                               "7,Чай,12550,5,4601234567890\r\n")));
                                   t.dialogs()->expectOpenFile(file);
                                   w.aLoadItemsLstFromFile()->trigger();
                               },
                               false},
                      SlowCase{"goodsImport", 0x2E,
                               [](OffThread& t, TfmKelmo1Fdb& w) {
                                   // The goods table's structure is read before the catalogue
                                   // is converted.
                                   const QString file = t.path(QStringLiteral("catalog.xml"));
                                   t.write(file, QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                                            "<Catalog><Goods><RecordGood Name=\"Tea\" Code=\"7\" "
                                                            "Price=\"1\" Tax=\"0\"/></Goods></Catalog>\n"));
                                   t.dialogs()->expectOpenFile(file);
                                   w.a1CLoadRefs()->trigger();
                               },
                               true}),
    [](const ::testing::TestParamInfo<SlowCase>& info) { return std::string(info.param.label); });

TEST_F(OffThread, DeviceInformationIsAbortedFromItsTab)
{
    auto w = connectedWindow();
    answerLate(*sim_, 0x11);
    w->aDeviceInfo()->trigger();
    QPointer<TTViewDBTables> info = view<TTViewDBTables>(*w, "deviceInfo");
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->JobRunning());
    dialogs_->expectQuestion(QStringLiteral("Прервать выполнение операции?"), true);
    dialogs_->expectInformation(QStringLiteral("Операция прервана пользователем"));
    info->tbClosesView()->click();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_TRUE(waitUntil([&] { return info.isNull(); }));
    EXPECT_EQ(dialogs_->pending(), 0);
}

TEST_F(OffThread, ASearchIsCancelledBetweenTwoPorts)
{
    KELMO_SKIP_WITHOUT_PTY();
    // The register's port sorts after the silent one.
    startSim(smallRegister(), home_.path().toStdString() + "/ttyKELMO");
    SilentPty silent;
    ASSERT_FALSE(silent.path().empty());
    auto w = makeWindow("kelmo1fdb", silent.path() + "," + port_);
    w->show();
    ASSERT_EQ(w->portNames().front(), silent.path());
    w->aAutoScan()->trigger();
    ASSERT_TRUE(w->commandRunning());
    EXPECT_FALSE(w->aMakeLink()->isEnabled()) << "one command of the window at a time";
    // Cancelled while the silent port is asked: the register's port is not asked any more.
    dialogs_->expectInformation(QStringLiteral("Операция прервана пользователем"));
    w->tbCancelCommand()->click();
    EXPECT_TRUE(w->statusText(0).startsWith(QStringLiteral("Отмена")));
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(sim_->commandCount(0xFC), 0u);
    EXPECT_TRUE(w->aMakeLink()->isEnabled());
    EXPECT_FALSE(TVioPasIO::isOpen(silent.path()));
}

TEST_F(OffThread, AConnectCancelledAfterItsFirstAnswerLeavesThePortClosed)
{
    startSim(smallRegister());
    auto w = makeWindow();
    w->show();
    choosePort(*w, port_);
    sim_->setFault(0xFC, sim::FaultSpec{sim::Fault::Delay, 0, 0, 500, 0, 1});
    w->aMakeLink()->trigger();
    ASSERT_TRUE(w->commandRunning());
    dialogs_->expectInformation(QStringLiteral("Операция прервана пользователем"));
    w->tbCancelCommand()->click();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_FALSE(TVioPasIO::isOpen(port_)) << "a cancelled connect opens nothing";
    EXPECT_TRUE(w->connectedPort().empty());
    EXPECT_FALSE(w->miTables()->menuAction()->isEnabled());
    EXPECT_TRUE(connectWindow(*w)) << "and the next connect opens the port again";
}

} // namespace
} // namespace kelmo::uitest
