// "Справка": the help tab reads "kelmo1Fdb.htm" each time it is chosen, reports a missing file
// and stays empty; and the manual itself: its links lead to its own anchors, and it explains
// the messages an operator meets.
#include "test_service_fixture.h"

#include "views/viewhtmlinfo.h"

#include <QDir>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSet>
#include <QTextBrowser>
#include <QUrl>

#include <filesystem>

namespace kelmo::uitest {
namespace {

// The manual as kept in the source tree.
QString manualPath()
{
    // The source root is a macro set at build time, and lexically_normal() tidies "." and ".." in
    // the text of the path without touching the disk. A path therefore comes back even when the
    // manual is missing, so each caller checks that the file exists or opens before going on.
    const std::filesystem::path source(KELMO_SOURCE_DIR);
    return QString::fromStdString((source / "src/ui/help/kelmo1Fdb.htm").lexically_normal().string());
}

// Runs each test with two private places to look for the help: "work" as the current folder and
// "shared" as XDG_DATA_DIRS. Both settings belong to the whole process, so their old values are
// kept here and put back at the end; otherwise later tests in the same program would inherit them.
class HelpTab : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        savedCurrent_ = QDir::currentPath();
        savedDataDirs_ = qgetenv("XDG_DATA_DIRS");
        // The help is looked for in the test's own folders only (not in /usr/share).
        qputenv("XDG_DATA_DIRS", QFile::encodeName(tempPath(QStringLiteral("shared"))));
        // The folder is made before setCurrent(), which fails on a folder that does not exist.
        // "shared" is not created here, so a test that wants a copy in the data folders makes that
        // tree itself.
        ASSERT_TRUE(QDir().mkpath(tempPath(QStringLiteral("work"))));
        ASSERT_TRUE(QDir::setCurrent(tempPath(QStringLiteral("work"))));
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp(): the process leaves the work folder first, so the
        // base tear-down does not run from inside it.
        QDir::setCurrent(savedCurrent_);
        qputenv("XDG_DATA_DIRS", savedDataDirs_);
        ServiceTest::TearDown();
    }

    QString helpInWork() const { return tempPath(QStringLiteral("work/kelmo1Fdb.htm")); }

    // Title and body go into the markup unescaped, so callers pass ready HTML. The declared
    // charset has to agree with toUtf8(), or the Russian text compared later would be decoded
    // wrongly.
    static QByteArray page(const QString& title, const QString& body)
    {
        return (QStringLiteral("<html><head><meta charset=\"utf-8\"><title>") + title +
                QStringLiteral("</title></head><body>") + body + QStringLiteral("</body></html>"))
            .toUtf8();
    }

    QString savedCurrent_;
    QByteArray savedDataDirs_;
};

TEST_F(HelpTab, ShowsTheFileOfTheCurrentFolderAndReadsItAgainEachTime)
{
    writeFile(helpInWork(), page(QStringLiteral("Руководство"), QStringLiteral("<p>Первая редакция</p>")));
    auto w = makeWindow();
    w->aHtmlHelp()->trigger();
    ASSERT_TRUE(dialogs_->errors().empty());
    auto* help = view<TTViewHTMLinfo>(*w, "htmlHelp");
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->htmlMain()->toPlainText().contains(QStringLiteral("Первая редакция")));
    // The view takes the document's title; the tab keeps the command's caption.
    EXPECT_EQ(help->windowTitle(), QStringLiteral("Руководство"));
    // The view is not itself the tab's page: it sits inside the page widget, so indexOf() is given
    // the parent. Passing the view would give -1 and an empty caption.
    EXPECT_EQ(w->pcMain()->tabText(w->pcMain()->indexOf(help->parentWidget())), QStringLiteral("Справка"));
    EXPECT_EQ(help->FileName, "kelmo1Fdb.htm");

    writeFile(helpInWork(), page(QStringLiteral("Руководство 2"), QStringLiteral("<p>Вторая редакция</p>")));
    // With no tab current, the check of currentView() below proves that the command brought the
    // tab forward, not that it had simply stayed there. The same pointer and a tab count of 1 then
    // show that the existing view was reused and read the new text.
    w->pcMain()->setCurrentIndex(-1);
    w->aHtmlHelp()->trigger();
    EXPECT_EQ(tabsWithView(*w, "htmlHelp"), 1);
    EXPECT_EQ(currentView(*w), help);
    EXPECT_TRUE(help->htmlMain()->toPlainText().contains(QStringLiteral("Вторая редакция")));
    EXPECT_EQ(help->windowTitle(), QStringLiteral("Руководство 2"));
}

TEST_F(HelpTab, AMissingFileIsReportedByNameAndLeavesTheTabEmpty)
{
    // An installed copy of the manual outside the test's folders would be found instead.
    const QString found = TTViewHTMLinfo::FindFile(QStringLiteral("kelmo1Fdb.htm"));
    if (!found.isEmpty())
        GTEST_SKIP() << "a help file is installed at " << found.toStdString();

    auto w = makeWindow();
    writeFile(helpInWork(), page(QStringLiteral("Руководство"), QStringLiteral("<p>Текст</p>")));
    w->aHtmlHelp()->trigger();
    auto* help = view<TTViewHTMLinfo>(*w, "htmlHelp");
    ASSERT_NE(help, nullptr);
    // The page must hold text at this point. Otherwise the emptiness checked after the file is
    // removed could not show that a failed read clears the old page.
    ASSERT_FALSE(help->htmlMain()->toPlainText().isEmpty());

    ASSERT_TRUE(QFile::remove(helpInWork()));
    dialogs_->expectWarning(QStringLiteral("«kelmo1Fdb.htm»"));
    w->aHtmlHelp()->trigger();
    EXPECT_EQ(tabsWithView(*w, "htmlHelp"), 1);
    EXPECT_TRUE(help->htmlMain()->toPlainText().isEmpty());

    // With the file back, choosing the command again shows it.
    writeFile(helpInWork(), page(QStringLiteral("Руководство"), QStringLiteral("<p>Снова здесь</p>")));
    w->aHtmlHelp()->trigger();
    EXPECT_TRUE(help->htmlMain()->toPlainText().contains(QStringLiteral("Снова здесь")));
}

TEST_F(HelpTab, ABareNameIsAlsoFoundInTheDataFolders)
{
#ifdef _WIN32
    GTEST_SKIP() << "the installed data folders are a Linux desktop's; on Windows the help lies beside the program";
#endif
    // The subfolder is all lower case while the file keeps its capital F; on a Linux file system
    // that difference decides whether the file is found.
    ASSERT_TRUE(QDir().mkpath(tempPath(QStringLiteral("shared/kelmo1fdb"))));
    writeFile(tempPath(QStringLiteral("shared/kelmo1fdb/kelmo1Fdb.htm")),
              page(QStringLiteral("Установленная"), QStringLiteral("<p>Из папки данных</p>")));
    // Nothing has been written to the work folder yet, so of the test's own two places just the
    // data folder can supply the file. The later lookup has a copy in both and must pick the work
    // folder.
    const QString found = TTViewHTMLinfo::FindFile(QStringLiteral("kelmo1Fdb.htm"));
    ASSERT_FALSE(found.isEmpty());
    // The current folder comes first.
    writeFile(helpInWork(), page(QStringLiteral("Местная"), QStringLiteral("<p>Из текущей папки</p>")));
    EXPECT_EQ(QFileInfo(TTViewHTMLinfo::FindFile(QStringLiteral("kelmo1Fdb.htm"))).canonicalFilePath(),
              QFileInfo(helpInWork()).canonicalFilePath());
}

TEST_F(HelpTab, TheManualLinksOnlyToItsOwnAnchorsAndTheyScroll)
{
    const QString manual = manualPath();
    ASSERT_TRUE(QFileInfo::exists(manual)) << manual.toStdString();
    ASSERT_TRUE(QFile::copy(manual, helpInWork()));
    auto w = makeWindow();
    // The window is shown so that the browser is laid out; without a layout the scroll bar has no
    // range, and the anchor checks at the end would have nothing to measure.
    w->show();
    w->aHtmlHelp()->trigger();
    ASSERT_TRUE(dialogs_->errors().empty());
    auto* help = view<TTViewHTMLinfo>(*w, "htmlHelp");
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->windowTitle(), QStringLiteral("Справка — Kelmo 1Ф"));

    // The links are taken from the raw source, not from the browser. The two patterns expect name
    // or href to be the first attribute after "<a ", so an anchor written another way is not
    // collected and a link to it is reported as broken.
    const QString html = QString::fromUtf8(readFile(manual));
    QSet<QString> anchors;
    for (const auto& m : QRegularExpression(QStringLiteral("<a name=\"([^\"]+)\"")).globalMatch(html))
        anchors << m.captured(1);
    int links = 0;
    for (const auto& m : QRegularExpression(QStringLiteral("<a href=\"([^\"]+)\"")).globalMatch(html)) {
        const QString target = m.captured(1);
        // A link to another file or to a site stops the test here. Past this check mid(1) drops
        // the "#", so "#errors" is looked up as "errors".
        ASSERT_TRUE(target.startsWith(QLatin1Char('#'))) << target.toStdString();
        EXPECT_TRUE(anchors.contains(target.mid(1))) << "no anchor for " << target.toStdString();
        ++links;
    }
    EXPECT_GE(links, 13); // the table of contents at least

    // A click on a link of the contents moves to its part, and back to the top.
    QScrollBar* bar = help->htmlMain()->verticalScrollBar();
    ASSERT_TRUE(waitUntil([&] { return bar->maximum() > 0; }, 5000));
    help->htmlMainAnchorClicked(QUrl(QStringLiteral("#errors")));
    const int atErrors = bar->value();
    EXPECT_GT(atErrors, bar->maximum() / 2); // the messages are in the second half
    help->htmlMainAnchorClicked(QUrl(QStringLiteral("#top")));
    // A tolerance and not zero, as the top anchor may lie a little below the very start: if the
    // messages began at 5000, any position under 500 would pass.
    EXPECT_LT(bar->value(), atErrors / 10);
}

TEST(HelpManual, ExplainsTheMessagesAnOperatorMeets)
{
    // No window is needed here, so this test has no fixture. The texts are sought in the raw HTML:
    // each must stand there in one piece, with plain quotation marks and no tags or entities
    // inside it. EXPECT in the loop lets one run name every missing message.
    QFile file(manualPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(file.readAll());
    const char* messages[] = {
        "Порт ... уже открыт!",
        "Не указан порт: пожалуйста, укажите порт в меню \"Устройство\" - \"Порт\"",
        "Ошибка выполнения команды XX: YY",
        "ККТ не ответила вовремя (код 9997)",
        "Некорректный байт подтверждения: устройство не поддерживается",
        "Не удаётся найти запись для вставки",
        "Не совпадает количество полей в заголовке",
        "Неизвестное значение ставки налога",
        "Недопустимый код товара",
        "Операция прервана пользователем",
        "Устройства не найдены",
    };
    for (const char* m : messages)
        EXPECT_TRUE(html.contains(QString::fromUtf8(m))) << m;
}

} // namespace
} // namespace kelmo::uitest
