// The exchange log ("Журнал обмена"): lines as the command-line trace shows them, bounded,
// passwords masked, and the tab that shows it; and auto-search over live and dead ports.
#include "test_service_fixture.h"

#include "exchangelog.h"
#include "strutil.h"

#include <QAction>
#include <QMenu>
#include <QPlainTextEdit>
#include <QStringList>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace kelmo::uitest {
namespace {

using ExchangeLogTab = TServiceTest;
using AutoScan = TServiceTest;

// ---------------------------------------------------------------------------------------------
// The log itself

TEST(ExchangeLogLines, ANewLineAtEachChangeOfDirection)
{
    TExchangeLog log;
    log.add("COM1", '>', "05");
    log.add("COM1", '<', "15");
    log.add("COM1", '>', "02 01 FC FD");
    log.add("COM1", '<', "06");
    log.add("COM1", '<', "02 03 FC 00 07 F8");
    log.add("COM1", '>', "06");
    EXPECT_EQ(log.text(), "> 05\n< 15\n> 02 01 FC FD\n< 06 02 03 FC 00 07 F8\n> 06\n");
}

TEST(ExchangeLogLines, APieceWithAMaskedPasswordHasItsCheckByteMaskedToo)
{
    // The check byte is the XOR of the frame: left in clear it would give the password away.
    TExchangeLog log;
    log.add("COM1", '>', "02 06 11 ** ** ** ** 17");
    log.add("COM1", '<', "06 02 03 11 00 07 15");
    EXPECT_EQ(log.text(), "> 02 06 11 ** ** ** ** **\n< 06 02 03 11 00 07 15\n");
}

TEST(ExchangeLogLines, KeepsOnlyTheMostRecentLines)
{
    TExchangeLog log(3);
    for (int i = 0; i < 10; ++i)
        log.add("COM1", i % 2 ? '<' : '>', strFormat("%.2X", i));
    // Nine lines completed, the tenth still open; the three most recent completed ones are kept.
    EXPECT_EQ(log.text(), "> 06\n< 07\n> 08\n< 09\n");
    const TExchangeLog::TSnapshot snap = log.snapshot(0);
    EXPECT_EQ(snap.Completed, 9u);
    EXPECT_EQ(snap.FirstKept, 6u);
}

TEST(ExchangeLogLines, ALongOneWayLineIsContinuedOnANewLine)
{
    TExchangeLog log;
    for (int i = 0; i < 400; ++i)
        log.add("COM1", '>', "05"); // a register that never answers
    const QStringList lines = QString::fromStdString(log.text()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 2);
    int enqs = 0;
    for (const QString& line : lines) {
        EXPECT_TRUE(line.startsWith(QStringLiteral("> 05"))) << line.toStdString();
        EXPECT_LE(line.size(), 1024);
        enqs += int(line.count(QStringLiteral("05")));
    }
    EXPECT_EQ(enqs, 400);
}

TEST(ExchangeLogLines, PortNamesGoInFrontOnceASecondPortIsUsed)
{
    TExchangeLog log;
    log.add("COM1", '>', "05");
    log.add("COM1", '<', "15");
    EXPECT_EQ(log.text(), "> 05\n< 15\n");
    log.add("COM2", '>', "05");
    log.add("COM1", '>', "02 01 FC FD");
    // Each port keeps its own direction; lines of both ports are named.
    EXPECT_EQ(log.text(), "COM1: > 05\nCOM1: < 15\nCOM2: > 05\nCOM1: > 02 01 FC FD\n");
}

// The tab follows the log piece by piece and shows what the log holds, also across the switch
// to port names and past the bound.
TEST(ExchangeLogView, ShowsExactlyTheLogAfterEachRefresh)
{
    auto log = std::make_shared<TExchangeLog>(5);
    TTViewExchangeLog view;
    view.SetLog(log);
    auto expectShown = [&] {
        view.tmLogTimer();
        QString expected = QString::fromStdString(log->text());
        expected.chop(1); // the view shows no empty line after the last one
        EXPECT_EQ(view.mmLog->toPlainText().toStdString(), expected.toStdString());
    };
    expectShown();
    const char dirs[] = {'>', '<', '<', '>', '>', '<'};
    for (int i = 0; i < 6; ++i) {
        log->add("COM1", dirs[i], strFormat("%.2X", i));
        expectShown();
    }
    log->add("COM2", '>', "05");
    expectShown();
    for (int i = 0; i < 12; ++i) {
        log->add(i % 3 ? "COM1" : "COM2", i % 2 ? '<' : '>', strFormat("%.2X", 0x20 + i));
        if (i % 4 == 3)
            expectShown();
    }
    expectShown();
}

TEST_F(ExchangeLogTab, TabSavesTheShownLines)
{
    auto log = std::make_shared<TExchangeLog>();
    log->add("COM1", '>', "05");
    log->add("COM1", '<', "15");
    TTViewExchangeLog view;
    view.SetLog(log);
    dialogs_->expectSaveFile(tempPath(QStringLiteral("trace")));
    view.aSaveLog->trigger();
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(readFile(tempPath(QStringLiteral("trace.TXT"))), QByteArray("> 05\n< 15\n"));
}

// ---------------------------------------------------------------------------------------------
// The tab in the window, over a real exchange

TEST_F(ExchangeLogTab, TabShowsTheLineWithPasswordsMasked)
{
    sim::RegisterConfig config = smallRegister();
    config.password = 73; // 0x49: in clear it would read "49 00 00 00"
    startSim(config);
    auto w = makeWindow();
    w->SetPasswords(73, 5);
    ASSERT_TRUE(connectWindow(*w));
    w->aDeviceInfo->trigger();
    ASSERT_TRUE(dialogs_->errors().empty());

    QAction* aExchangeLog = findAction(w.get(), "aExchangeLog");
    ASSERT_NE(aExchangeLog, nullptr);
    EXPECT_TRUE(w->miService->actions().contains(aExchangeLog));
    aExchangeLog->trigger();
    auto* tab = view<TTViewExchangeLog>(*w, "exchangeLog");
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(w->pcMain->tabText(w->pcMain->currentIndex()), QStringLiteral("Журнал обмена"));
    tab->tmLogTimer();
    const QString text = tab->mmLog->toPlainText();
    const QStringList lines = text.split(QLatin1Char('\n'));
    ASSERT_GT(lines.size(), 8);
    EXPECT_EQ(lines[0], QStringLiteral("> 05"));
    EXPECT_EQ(lines[1], QStringLiteral("< 15"));
    EXPECT_EQ(lines[2], QStringLiteral("> 02 01 FC FD")); // 0xFC carries no password
    for (const QString& line : lines)
        EXPECT_TRUE(line.startsWith(QStringLiteral("> ")) || line.startsWith(QStringLiteral("< ")))
            << line.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("49 00 00 00")));
    // 0x11: LEN 5, code, four password bytes, check byte.
    EXPECT_TRUE(lines.contains(QStringLiteral("> 02 05 11 ** ** ** ** **"))) << text.toStdString();

    // Chosen again: the same tab, brought up to date.
    const int tabs = w->pcMain->count();
    aExchangeLog->trigger();
    EXPECT_EQ(w->pcMain->count(), tabs);
}

// ---------------------------------------------------------------------------------------------
// Auto-search

TEST_F(AutoScan, FindsTheRegisterAmongDeadPortsAndClosesWhatItOpened)
{
    startSim(smallRegister());
    TSilentPty silent;
    ASSERT_FALSE(silent.path().empty());
    const std::string missing = home_.path().toStdString() + "/no-such-port";
    auto w = makeWindow("kelmo1fdb", missing + "," + silent.path() + "," + port_);
    w->show();
    ASSERT_EQ(w->portNames().size(), 3u);

    dialogs_->expectInformation(QString::fromStdString(port_ + " — КЕЛЬМО-1Ф"));
    w->aAutoScan->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(w->portName(), port_);
    EXPECT_EQ(w->statusText(1), QString::fromStdString(port_));
    EXPECT_FALSE(TVioPasIO::isOpen(port_));
    EXPECT_FALSE(TVioPasIO::isOpen(silent.path()));
    EXPECT_EQ(sim_->commandCount(0xFC), 1u);
    ASSERT_FALSE(dialogs_->shown().empty());
    EXPECT_FALSE(dialogs_->shown().back().text.contains(QString::fromStdString(silent.path() + " — ")));

    // The connect opens the found port again.
    EXPECT_TRUE(connectWindow(*w));
}

TEST_F(AutoScan, WithNothingAnsweringKeepsThePortChoice)
{
    TSilentPty silent;
    ASSERT_FALSE(silent.path().empty());
    auto w = makeWindow("kelmo1fdb", silent.path());
    w->show();
    const std::string before = w->portName();
    dialogs_->expectInformation(QStringLiteral("Устройства не найдены"));
    w->aAutoScan->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(w->portName(), before);
    EXPECT_FALSE(TVioPasIO::isOpen(silent.path()));
}

TEST_F(AutoScan, AsksAConnectedPortThroughItsLinkAndLeavesItOpen)
{
    auto w = connectedWindow();
    dialogs_->expectInformation(QString::fromStdString(port_));
    w->aAutoScan->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_TRUE(TVioPasIO::isOpen(port_));
    EXPECT_EQ(sim_->commandCount(0xFC), 1u);
    // Still usable: the connect's link was not replaced.
    w->aDeviceInfo->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_TRUE(dialogs_->errors().empty());
}

} // namespace
} // namespace kelmo::uitest
