// The window's texts as an operator reads them: every menu item with an Alt letter of its own,
// the tab menu naming each tab's commands and the keys they answer to, the journal's export
// button with its caption, fields whose hints are whole, and nothing cut in the status bar or a
// message box's title.
#include "test_service_fixture.h"

#include "dialogs/networkportdialog.h"
#include "models/journalmodel.h"
#include "views/exchangelogview.h"
#include "views/viewjournal.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSet>
#include <QStatusBar>
#include <QTableView>
#include <QTimer>
#include <QToolButton>

namespace kelmo::uitest {
namespace {

using WindowTexts = ServiceTest;

// The letter after the caption's ampersand (a null character without one).
QChar altLetter(const QString& caption)
{
    for (int i = 0; i + 1 < caption.size(); ++i) {
        if (caption[i] != QLatin1Char('&'))
            continue;
        if (caption[i + 1] != QLatin1Char('&'))
            return caption[i + 1].toLower();
        ++i; // "&&" is an ampersand shown
    }
    return QChar();
}

// Every item of the menu and its submenus; the menus whose items are names the system or the
// operator gave (ports) are left out.
void checkAltLetters(QMenu* menu, bool lettersRepeat = false)
{
    QSet<QChar> letters;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator() || a->objectName().startsWith(QLatin1String("aSerialPort0")))
            continue;
        if (menu->objectName() == QLatin1String("miRemoveNetworkPort"))
            continue;
        const QChar letter = altLetter(a->text());
        EXPECT_FALSE(letter.isNull()) << menu->objectName().toStdString() << ": " << a->text().toStdString();
        if (!lettersRepeat) {
            EXPECT_FALSE(letters.contains(letter))
                << menu->objectName().toStdString() << ": " << a->text().toStdString();
        }
        letters.insert(letter);
        if (a->menu())
            checkAltLetters(a->menu());
    }
}

TEST_F(WindowTexts, EveryMenuItemHasAnAltLetterAndTheTabMenuNamesItsCommandsWithTheirKeys)
{
    auto w = connectedWindow(tinyRegister());
    for (QAction* top : w->mmMain()->actions())
        if (top->menu() && top->menu() != w->miTab())
            checkAltLetters(top->menu(), top->menu() == w->miTables());
    EXPECT_EQ(findAction(w.get(), "aTableEdits0001")->text().left(4), QStringLiteral("0&1:"));
    EXPECT_EQ(findAction(w.get(), "aTableEdits0004")->text().left(4), QStringLiteral("0&4:"));

    // Each kind of tab: its commands in «Вкладка», captioned, the keys shown beside them.
    openTable(*w, 2);
    for (const char* action : {"aJournal", "aRegisters", "aExchangeLog"}) {
        findAction(w.get(), action)->trigger();
        ASSERT_TRUE(waitIdle(*w));
    }
    ASSERT_EQ(w->pcMain()->count(), 4);
    for (int i = 0; i < w->pcMain()->count(); ++i) {
        w->pcMain()->setCurrentIndex(i);
        emit w->miTab()->aboutToShow();
        bool closes = false;
        for (QAction* a : w->miTab()->actions()) {
            EXPECT_FALSE(a->text().startsWith(QLatin1String("a"))) << "a component's name: " << a->text().toStdString();
            if (!a->isSeparator() && !a->menu())
                EXPECT_FALSE(altLetter(a->text()).isNull()) << a->text().toStdString();
            if (a->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_W))
                closes = true;
        }
        EXPECT_TRUE(closes) << "tab " << i << ": no «Закрыть» with Ctrl+W";
    }
    w->pcMain()->setCurrentIndex(0);
    emit w->miTab()->aboutToShow();
    EXPECT_TRUE(w->miTab()->actions().contains(w->aSaveCurrent())) << "the table's save, with Ctrl+S";
    emit w->miTab()->aboutToHide();
    EXPECT_TRUE(w->aSaveCurrent()->isEnabled()) << "Ctrl+S works with the menu closed";
}

TEST_F(WindowTexts, TheJournalsExportHasACaptionAndEveryFieldsHintIsWhole)
{
    auto w = connectedWindow(tinyRegister());
    w->show();
    findAction(w.get(), "aJournal")->trigger();
    auto* journal = view<ViewJournal>(*w, "journalView");
    ASSERT_NE(journal, nullptr);
    ASSERT_TRUE(waitIdle(*w));
    QToolButton* exportButton = nullptr;
    for (QToolButton* b : journal->findChildren<QToolButton*>())
        if (b->defaultAction() && b->defaultAction()->objectName() == QLatin1String("aExportCsv"))
            exportButton = b;
    ASSERT_NE(exportButton, nullptr);
    EXPECT_NE(exportButton->toolButtonStyle(), Qt::ToolButtonIconOnly);
    EXPECT_FALSE(exportButton->text().isEmpty());

    NetworkPortDialog dialog(w.get());
    dialog.show();
    ASSERT_TRUE(waitUntil([&] { return dialog.isVisible(); }));
    for (QWidget* owner : {static_cast<QWidget*>(journal), static_cast<QWidget*>(&dialog)})
        for (QLineEdit* field : owner->findChildren<QLineEdit*>()) {
            if (field->placeholderText().isEmpty() || !field->isVisible())
                continue;
            EXPECT_GE(field->width(), field->fontMetrics().horizontalAdvance(field->placeholderText()) + 8)
                << field->objectName().toStdString() << ": " << field->placeholderText().toStdString();
        }
    dialog.close();

    // The state column holds the longest state the book has, whatever the first page held.
    auto* grid = journal->findChild<QTableView*>(QStringLiteral("tvWrites"));
    ASSERT_NE(grid, nullptr);
    EXPECT_GE(grid->columnWidth(JournalModel::State),
              grid->fontMetrics().horizontalAdvance(QStringLiteral("неизвестно (связь прервана)")));
}

TEST_F(WindowTexts, ALongStatusLineIsCutWithItsWholeTextInTheTooltipAndTheExchangeLog)
{
    auto w = connectedWindow(tinyRegister());
    w->resize(1100, 600); // room for the port (tcp://127.0.0.1:NNNNN on Windows) and the register
    w->show();
    ASSERT_TRUE(waitUntil([&] { return w->isVisible(); }));
    // A file in a folder of a long name: the status line names it whole.
    const QString folder = tempPath(QString(120, QChar(0x0416)) + QStringLiteral("_папка"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString file = QDir::toNativeSeparators(folder + QStringLiteral("/goods-template.csv"));
    dialogs_->expectSaveFile(file);
    w->aSaveItemsLstTemplate()->trigger();
    const QString full = QStringLiteral("Шаблон сохранён в файл %1").arg(file);
    EXPECT_EQ(w->statusText(0), full);
    auto* panel = w->sbMain()->findChild<QLabel*>(QStringLiteral("sbMainPanel0"));
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->text().endsWith(QChar(0x2026))) << panel->text().toStdString();
    EXPECT_LE(panel->fontMetrics().horizontalAdvance(panel->text()), panel->contentsRect().width());
    EXPECT_EQ(panel->toolTip(), full);
    // The port and the register beside it are shown whole.
    for (const char* name : {"sbMainPanel1", "sbMainPanel2"}) {
        auto* shown = w->sbMain()->findChild<QLabel*>(QLatin1String(name));
        ASSERT_NE(shown, nullptr);
        EXPECT_GE(shown->contentsRect().width(), shown->fontMetrics().horizontalAdvance(shown->text()))
            << name << ": " << shown->text().toStdString();
    }

    w->aExchangeLog()->trigger();
    auto* log = view<ExchangeLogView>(*w, "exchangeLog");
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(waitUntil([&] { return log->mmLog()->toPlainText().contains(full); }, 5000))
        << log->mmLog()->toPlainText().right(300).toStdString();
}

TEST_F(WindowTexts, AMessageBoxIsWideEnoughForItsTitle)
{
    // Qt's own boxes, as the operator sees them: a short question under a long title.
    QWidget parent;
    parent.show();
    int boxWidth = 0;
    QTimer::singleShot(0, &parent, [&] {
        QWidget* shown = nullptr;
        waitUntil([&] { return (shown = QApplication::activeModalWidget()) != nullptr; }, 5000);
        auto* box = qobject_cast<QMessageBox*>(shown);
        if (!box)
            return;
        boxWidth = box->width();
        box->button(QMessageBox::No)->click();
    });
    DialogService::setInstance(nullptr);
    const bool yes =
        DialogService::instance().question(&parent, QString::fromUtf8(kConfirmCaption), QStringLiteral("Удалить?"));
    DialogService::setInstance(dialogs_.get());
    EXPECT_FALSE(yes);
    const QFontMetrics title(QApplication::font("QMdiSubWindowTitleBar"));
    EXPECT_GE(boxWidth, title.horizontalAdvance(QString::fromUtf8(kConfirmCaption)) + 4 * title.height());
}

} // namespace
} // namespace kelmo::uitest
