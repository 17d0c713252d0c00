// The exchange log's tab ("Журнал обмена"): what it shows and where it opens; and auto-search
// over live and dead ports.
#include "test_service_fixture.h"

#include "strutil.h"
#include "views/exchangelogview.h"

#include <QAction>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStringList>

namespace kelmo::uitest {
namespace {

using ExchangeLogTab = ServiceTest;
using AutoScan = ServiceTest;

// The tab follows the log piece by piece and shows what the log holds, also across the switch
// to port names and past the bound.
TEST(ExchangeLogView, ShowsExactlyTheLogAfterEachRefresh)
{
    auto log = std::make_shared<ExchangeLog>(5);
    ExchangeLogView view;
    view.SetLog(log);
    auto expectShown = [&] {
        view.tmLogTimer();
        QString expected = QString::fromStdString(log->text());
        expected.chop(1); // the view shows no empty line after the last one
        EXPECT_EQ(view.mmLog()->toPlainText().toStdString(), expected.toStdString());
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
    auto log = std::make_shared<ExchangeLog>(ExchangeLog::kDefaultMaxLines, [] { return std::string("10:00:00.000"); });
    log->add("COM1", '>', "05");
    log->add("COM1", '<', "15");
    ExchangeLogView view;
    view.SetLog(log);
    dialogs_->expectSaveFile(tempPath(QStringLiteral("trace")));
    view.aSaveLog()->trigger();
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(readFile(tempPath(QStringLiteral("trace.TXT"))),
              QByteArray("[10:00:00.000] > 05\n[10:00:00.000] < 15\n"));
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
    w->aDeviceInfo()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_TRUE(dialogs_->errors().empty());

    QAction* aExchangeLog = findAction(w.get(), "aExchangeLog");
    ASSERT_NE(aExchangeLog, nullptr);
    EXPECT_TRUE(w->miService()->actions().contains(aExchangeLog));
    aExchangeLog->trigger();
    auto* tab = view<ExchangeLogView>(*w, "exchangeLog");
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(w->pcMain()->tabText(w->pcMain()->currentIndex()), QStringLiteral("Журнал обмена"));
    tab->tmLogTimer();
    // The tab opens at its newest line.
    QScrollBar* bar = tab->mmLog()->verticalScrollBar();
    EXPECT_TRUE(waitUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }, 5000));
    // Every line starts with the time it started; the bytes follow.
    const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] "));
    const QString text = tab->mmLog()->toPlainText();
    QStringList lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
        lines << line.mid(15);
    }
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
    const int tabs = w->pcMain()->count();
    aExchangeLog->trigger();
    EXPECT_EQ(w->pcMain()->count(), tabs);
}

// ---------------------------------------------------------------------------------------------
// Auto-search

TEST_F(AutoScan, FindsTheRegisterAmongDeadPortsAndClosesWhatItOpened)
{
    KELMO_SKIP_WITHOUT_PTY();
    startSim(smallRegister());
    SilentPty silent;
    ASSERT_FALSE(silent.path().empty());
    const std::string missing = home_.path().toStdString() + "/no-such-port";
    auto w = makeWindow("kelmo1fdb", missing + "," + silent.path() + "," + port_);
    w->show();
    ASSERT_EQ(w->portNames().size(), 3u);

    dialogs_->expectQuestion(QString::fromStdString(port_ + " — КЕЛЬМО-1Ф"), false);
    w->aAutoScan()->trigger();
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
    KELMO_SKIP_WITHOUT_PTY();
    SilentPty silent;
    ASSERT_FALSE(silent.path().empty());
    auto w = makeWindow("kelmo1fdb", silent.path());
    w->show();
    const std::string before = w->portName();
    dialogs_->expectInformation(QStringLiteral("Устройства не найдены"));
    w->aAutoScan()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(w->portName(), before);
    EXPECT_FALSE(TVioPasIO::isOpen(silent.path()));
}

TEST_F(AutoScan, AsksAConnectedPortThroughItsLinkAndLeavesItOpen)
{
    auto w = connectedWindow();
    dialogs_->expectInformation(QString::fromStdString(port_));
    w->aAutoScan()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_TRUE(TVioPasIO::isOpen(port_));
    EXPECT_EQ(sim_->commandCount(0xFC), 1u);
    // Still usable: the connect's link was not replaced.
    w->aDeviceInfo()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_TRUE(dialogs_->errors().empty());
}

} // namespace
} // namespace kelmo::uitest
