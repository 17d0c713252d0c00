// "Сохранить отчёт...": the sales export in its tab, against the simulated register: the log,
// the abort question, the clearing question at the end, one export at a time, and the window
// closing while an export runs.
#include "test_service_fixture.h"

#include "strutil.h"
#include "views/view1cexport.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelmo::uitest {
namespace {

class SalesExport : public ServiceTest {
protected:
    // Chooses "Сохранить отчёт..." with the file name given (the default extension is added).
    TTview1Cexport* startExport(TfmKelmo1Fdb& w, const QString& baseName)
    {
        dialogs_->expectSaveFile(tempPath(baseName));
        w.a1CSaveSale()->trigger();
        auto* v = view<TTview1Cexport>(w, "view1Cexport");
        EXPECT_NE(v, nullptr);
        return v;
    }

    // As startExport, on a slow line: the export then certainly still runs when the test steps in
    // (on a fast line it can end before a busy machine lets the test look).
    TTview1Cexport* startSlowExport(TfmKelmo1Fdb& w, const QString& baseName)
    {
        sim_->setPacing(57600);
        return startExport(w, baseName);
    }

    // Waits until the export has ended and every expected dialog has been answered.
    bool waitEnd(TTview1Cexport* v)
    {
        return waitUntil([&] { return !v->exportRunning() && dialogs_->pending() == 0; });
    }

    // Waits until the export is busy with the register (table 1's structure is being read).
    bool waitBusy()
    {
        return waitUntil([&] { return sim_->commandCount(0x2E) > 0; });
    }

    // Runs fn while the register is held: the export cannot take another step meanwhile.
    void whileRegisterHeld(const std::function<void()>& fn)
    {
        sim_->withRegister([&](sim::RegisterModel&) { fn(); });
    }
};

TEST_F(SalesExport, RunsToTheEndWithItsLogAndKeepsTheSaleLogWhenAnsweredNo)
{
    auto w = connectedWindow();
    const size_t sales = saleLines();
    TTview1Cexport* v = startExport(*w, QStringLiteral("sales"));
    ASSERT_NE(v, nullptr);
    dialogs_->expectQuestion(QStringLiteral("Отчёт о продажах сохранен. Очистить журнал продаж в ККТ?"), false);
    EXPECT_EQ(dialogs_->shown().front().options.DefaultExt, QStringLiteral(".XML"));
    EXPECT_EQ(w->pcMain()->tabText(w->pcMain()->currentIndex()), QStringLiteral("Сохранить отчёт..."));
    ASSERT_TRUE(waitEnd(v));
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(dialogs_->shown().back().caption, QStringLiteral("Действие завершено!"));

    const QByteArray report = readFile(tempPath(QStringLiteral("sales.XML")));
    EXPECT_TRUE(report.startsWith("<?xml")) << report.left(80).toStdString();
    EXPECT_TRUE(report.contains("<SalesReports")) << report.left(200).toStdString();

    // The view stays with the whole log: one line per step, each stamped with the time.
    ASSERT_EQ(view<TTview1Cexport>(*w, "view1Cexport"), v);
    const QStringList lines = v->mmLogs()->toPlainText().split(QLatin1Char('\n'));
    ASSERT_GT(lines.size(), 10);
    EXPECT_TRUE(lines.front().endsWith(QStringLiteral("  Загрузка информации о продажах")));
    EXPECT_TRUE(lines.contains(
        QRegularExpression(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\]  Загрузка отчёта 1 \\[1 - 5\\]$"))));
    EXPECT_TRUE(lines[lines.size() - 2].endsWith(QStringLiteral("  Отчёт о продажах упешно сохранён")));
    EXPECT_TRUE(lines.back().isEmpty()); // the current line
    const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\]  "));
    for (int i = 0; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(stamp.match(lines[i]).hasMatch()) << lines[i].toStdString();

    EXPECT_EQ(sim_->commandCount(0x27), 0u);
    EXPECT_EQ(saleLines(), sales);
}

TEST_F(SalesExport, ClearingAnsweredYesClearsTheSaleLogWithTheLongTimeOuts)
{
    auto w = connectedWindow();
    // The register answers the clearing after 3.5 s, past the default response time-out.
    sim_->setFault(0x27, sim::FaultSpec{sim::Fault::Delay, 0, 0, 3500});
    TTview1Cexport* v = startExport(*w, QStringLiteral("sales"));
    ASSERT_NE(v, nullptr);
    dialogs_->expectQuestion(QStringLiteral("Очистить журнал продаж в ККТ?"), true);
    dialogs_->expectInformation(QStringLiteral("Журнал продаж очищен!"));
    ASSERT_TRUE(waitEnd(v));
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(sim_->commandCount(0x27), 1u);
    EXPECT_EQ(saleLines(), 0u);
    EXPECT_EQ(view<TTview1Cexport>(*w, "view1Cexport"), v);
}

TEST_F(SalesExport, AClearingErrorIsShownAndTheViewKeepsItsLog)
{
    auto w = connectedWindow();
    sim_->setFault(0x27, sim::FaultSpec{sim::Fault::Status, 0x4A});
    TTview1Cexport* v = startExport(*w, QStringLiteral("sales"));
    ASSERT_NE(v, nullptr);
    dialogs_->expectQuestion(QStringLiteral("Очистить журнал продаж в ККТ?"), true);
    dialogs_->expectWarning(QStringLiteral("Ошибка выполнения команды 27: 4A"));
    ASSERT_TRUE(waitEnd(v));
    // No success message; the tab stays open with the complete log.
    EXPECT_EQ(dialogs_->shown().back().kind, ScriptedDialogs::Kind::Warning);
    ASSERT_EQ(view<TTview1Cexport>(*w, "view1Cexport"), v);
    EXPECT_TRUE(v->mmLogs()->toPlainText().contains(QStringLiteral("Отчёт о продажах упешно сохранён")));
    EXPECT_TRUE(QFileInfo::exists(tempPath(QStringLiteral("sales.XML"))));
}

TEST_F(SalesExport, AbortAnsweredNoLetsTheExportFinish)
{
    auto w = connectedWindow();
    TTview1Cexport* v = startSlowExport(*w, QStringLiteral("sales"));
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(waitBusy());
    whileRegisterHeld([&] {
        ASSERT_TRUE(v->exportRunning());
        dialogs_->expectQuestion(QStringLiteral("Прервать выполнение операции?"), false);
        v->aClosesView()->trigger();
    });
    EXPECT_EQ(dialogs_->shown().back().caption, QStringLiteral("Подтвердите действие"));
    dialogs_->expectQuestion(QStringLiteral("Очистить журнал продаж в ККТ?"), false);
    ASSERT_TRUE(waitEnd(v));
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_TRUE(QFileInfo::exists(tempPath(QStringLiteral("sales.XML"))));
    EXPECT_EQ(view<TTview1Cexport>(*w, "view1Cexport"), v);

    // Idle now: the close button closes the tab at once, without a question.
    v->aClosesView()->trigger();
    EXPECT_TRUE(waitUntil([&] { return view<TTview1Cexport>(*w, "view1Cexport") == nullptr; }));
}

TEST_F(SalesExport, AbortAnsweredYesStopsTheExportClosesTheViewAndWritesNoFile)
{
    auto w = connectedWindow();
    TTview1Cexport* v = startSlowExport(*w, QStringLiteral("sales"));
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(waitBusy());
    whileRegisterHeld([&] {
        dialogs_->expectQuestion(QStringLiteral("Прервать выполнение операции?"), true);
        v->aClosesView()->trigger();
        // Asking does not close the view; the end of the export does.
        EXPECT_NE(view<TTview1Cexport>(*w, "view1Cexport"), nullptr);
    });
    dialogs_->expectInformation(QStringLiteral("Операция прервана пользователем"));
    ASSERT_TRUE(waitUntil([&] { return view<TTview1Cexport>(*w, "view1Cexport") == nullptr; }));
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_FALSE(QFileInfo::exists(tempPath(QStringLiteral("sales.XML"))));
    EXPECT_EQ(sim_->commandCount(0x27), 0u);
}

// The abort is answered while the report is being written into its file: a named pipe whose
// reader takes nothing holds the export inside that write. Once the file is complete the export
// is done: it says so and offers the clearing, never «прервано» beside a whole report.
TEST_F(SalesExport, AnAbortAnsweredWhileTheFileIsCompletedEndsAsSaved)
{
#ifdef _WIN32
    GTEST_SKIP() << "a named pipe as the report's file is a POSIX one";
#else
    auto w = connectedWindow();
    // A day of sales: the report is several times the pipe's size.
    sim_->withRegister([](sim::RegisterModel& m) {
        std::vector<std::vector<sim::SimValue>>& sales = m.reports.back().sales;
        ASSERT_FALSE(sales.empty());
        while (sales.size() < 100)
            sales.push_back(sales.front());
    });
    const QString path = tempPath(QStringLiteral("sales.XML"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    const int reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // The smallest pipe: the report does not fit in it, so its write waits for the reader.
    ASSERT_GT(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);
    TTview1Cexport* v = startExport(*w, QStringLiteral("sales"));
    ASSERT_NE(v, nullptr);
    pollfd ready{reader, POLLIN, 0};
    ASSERT_TRUE(waitUntil([&] { return ::poll(&ready, 1, 0) == 1; })) << "the report's write began";
    ASSERT_TRUE(v->exportRunning());
    dialogs_->expectQuestion(QStringLiteral("Прервать выполнение операции?"), true);
    v->aClosesView()->trigger();
    dialogs_->expectQuestion(QStringLiteral("Отчёт о продажах сохранен. Очистить журнал продаж в ККТ?"), false);
    QByteArray report;
    char buffer[4096];
    bool ended = false; // the writer closed the pipe: the report is complete
    ASSERT_TRUE(waitUntil([&] {
        for (;;) {
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            if (n > 0) {
                report.append(buffer, int(n));
                continue;
            }
            ended = n == 0 && !v->exportRunning();
            return ended && dialogs_->pending() == 0;
        }
    }));
    ::close(reader);
    EXPECT_GT(report.size(), 2 * 4096);
    EXPECT_TRUE(report.trimmed().endsWith("</SalesReports>")) << report.right(80).toStdString();
    for (const ScriptedDialogs::Shown& shown : dialogs_->shown())
        EXPECT_FALSE(shown.text.contains(QStringLiteral("прервана"))) << shown.text.toStdString();
    ASSERT_EQ(view<TTview1Cexport>(*w, "view1Cexport"), v) << "the tab stays with its log";
    EXPECT_TRUE(v->mmLogs()->toPlainText().contains(QStringLiteral("Отчёт о продажах упешно сохранён")));
    EXPECT_EQ(sim_->commandCount(0x27), 0u);
#endif
}

TEST_F(SalesExport, ASecondExportWhileOneRunsIsRefused)
{
    auto w = connectedWindow();
    TTview1Cexport* v = startSlowExport(*w, QStringLiteral("first"));
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(waitBusy());
    whileRegisterHeld([&] {
        // Refused before the file dialog: nothing to choose while the port is busy.
        dialogs_->expectWarning(QStringLiteral("Выгрузка отчёта о продажах уже выполняется"));
        w->a1CSaveSale()->trigger();
        EXPECT_EQ(tabsWithView(*w, "view1Cexport"), 1);
        // The view refuses too, whoever asks.
        EXPECT_THROW(v->startExport(port_, tempPath(QStringLiteral("third.XML")).toStdString()), EKelmo1Fdb);
    });
    dialogs_->expectQuestion(QStringLiteral("Очистить журнал продаж в ККТ?"), false);
    ASSERT_TRUE(waitEnd(v));
    EXPECT_TRUE(QFileInfo::exists(tempPath(QStringLiteral("first.XML"))));
    EXPECT_FALSE(QFileInfo::exists(tempPath(QStringLiteral("third.XML"))));

    // Once it has ended, the same tab runs the next export.
    EXPECT_EQ(startExport(*w, QStringLiteral("second")), v);
    dialogs_->expectQuestion(QStringLiteral("Очистить журнал продаж в ККТ?"), false);
    ASSERT_TRUE(waitEnd(v));
    EXPECT_TRUE(QFileInfo::exists(tempPath(QStringLiteral("second.XML"))));
}

TEST_F(SalesExport, TheLogKeepsTheOperatorsPlaceAndFollowsTheEndOnlyFromThere)
{
    TTview1Cexport v;
    v.resize(400, 200);
    v.show();
    std::string log;
    auto grow = [&](int lines) {
        for (int i = 0; i < lines; ++i)
            log += strFormat("[10:00:00]  Загрузка отчёта %d [1 - 99]\r\n", i);
        v.onExportLog(log);
        v.tmLogsTimer();
    };
    grow(100);
    QScrollBar* bar = v.mmLogs()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum()) << "a new log follows its end";

    // Scrolled up to read: the next steps leave the place alone.
    bar->setValue(10);
    grow(5);
    EXPECT_EQ(bar->value(), 10);
    // Back at the end: the log follows it again.
    bar->setValue(bar->maximum());
    grow(5);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(v.mmLogs()->toPlainText().endsWith(QStringLiteral("Загрузка отчёта 4 [1 - 99]")));
}

TEST_F(SalesExport, ClosingTheWindowWhileAnExportRunsStopsItQuietly)
{
    auto w = connectedWindow();
    // A slow line, so that the export is certainly still running when the window goes.
    sim_->setPacing(9600);
    TTview1Cexport* v = startExport(*w, QStringLiteral("sales"));
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(waitBusy());
    ASSERT_TRUE(v->exportRunning());
    w.reset();
    // Deferred deletes and queued end notifications find nothing left to report.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_FALSE(QFileInfo::exists(tempPath(QStringLiteral("sales.XML"))));
    sim_->setPacing(0);
}

} // namespace
} // namespace kelmo::uitest
