// The dialog service's own rules: the error box text, the guard around handlers, filters and
// default extensions of the file dialogs.
#include "uitestsupport.h"

#include "base/ekelmo1fdb.h"
#include "comport.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QWidget>

#include <cerrno>
#include <stdexcept>

namespace kelmo::uitest {
namespace {

// Both texts are UTF-8 and are turned into QString with fromUtf8 where they are compared. The
// error box suite and the filter suite share this type.
struct TextCase {
    const char* in;
    const char* out;
};

// Runs the text rule alone, without a window or the scripted dialogs.
class ErrorBoxTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorBoxTextTest, AddsAFullStopUnlessTheMessageEndsWithOne)
{
    EXPECT_EQ(errorBoxText(EKelmo1Fdb(GetParam().in)), QString::fromUtf8(GetParam().out));
}

// Only a full stop counts as an ending: "!" and "?" still get one after them, so "Что?" becomes
// "Что?.". An empty message stays empty instead of turning into a lone full stop.
INSTANTIATE_TEST_SUITE_P(Messages, ErrorBoxTextTest,
                         ::testing::Values(TextCase{"Нет записей", "Нет записей."},
                                           TextCase{"Операция прервана пользователем.",
                                                    "Операция прервана пользователем."},
                                           TextCase{"Порт COM1 уже открыт!", "Порт COM1 уже открыт!."},
                                           TextCase{"Что?", "Что?."}, TextCase{"", ""}));

class FilterTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(FilterTest, BarFiltersBecomeQtFilters)
{
    EXPECT_EQ(dialogFilter(QString::fromUtf8(GetParam().in)), QString::fromUtf8(GetParam().out));
}

// The input is a run of label|pattern pairs. A pattern joins the one already in the label's
// brackets: "(*.csv)" with *.CSV gives "(*.csv *.CSV)", while *.txt, already there in the same
// case, is not repeated. A label without brackets gets them, as "Все файлы (*.*)" does, and pairs
// are joined with ";;". Text without a bar passes through unchanged.
INSTANTIATE_TEST_SUITE_P(Filters, FilterTest,
                         ::testing::Values(TextCase{"Значения, разделенные запятой (*.csv)|*.CSV",
                                                    "Значения, разделенные запятой (*.csv *.CSV)"},
                                           TextCase{"Двоичные файлы (*.bin)|*.BIN", "Двоичные файлы (*.bin *.BIN)"},
                                           TextCase{"Файлы XML (*.xml)|*.XML|Все файлы|*.*",
                                                    "Файлы XML (*.xml *.XML);;Все файлы (*.*)"},
                                           TextCase{"Текст (*.txt)|*.txt", "Текст (*.txt)"},
                                           TextCase{"Файлы (*.a *.b)", "Файлы (*.a *.b)"}));

struct ExtCase {
    const char* name;
    // May be given with or without its leading dot; both forms must give the same name.
    const char* ext;
    const char* out;
};

class DefaultExtTest : public ::testing::TestWithParam<ExtCase> {};

TEST_P(DefaultExtTest, OnlyANameWithoutExtensionGetsTheDefaultOne)
{
    const ExtCase& c = GetParam();
    EXPECT_EQ(withDefaultExt(QString::fromUtf8(c.name), QString::fromUtf8(c.ext)), QString::fromUtf8(c.out));
}

// An extension already typed is kept whatever it is, in its own case. A dot at the very end counts
// as no extension and is not doubled: "/tmp/goods." gives "/tmp/goods.csv". The dot in "dir.d"
// belongs to the folder and does not count. An empty name stays empty, so a cancelled choice
// cannot become a file called ".csv".
INSTANTIATE_TEST_SUITE_P(Names, DefaultExtTest,
                         ::testing::Values(ExtCase{"/tmp/goods", ".csv", "/tmp/goods.csv"},
                                           ExtCase{"/tmp/goods", "csv", "/tmp/goods.csv"},
                                           ExtCase{"/tmp/goods.CSV", ".csv", "/tmp/goods.CSV"},
                                           ExtCase{"/tmp/goods.txt", ".csv", "/tmp/goods.txt"},
                                           ExtCase{"/tmp/goods.", ".csv", "/tmp/goods.csv"},
                                           ExtCase{"/tmp/dir.d/goods", ".csv", "/tmp/dir.d/goods.csv"},
                                           ExtCase{"", ".csv", ""}));

class DialogServiceTest : public UiTest {};

TEST_F(DialogServiceTest, SaveDialogAddsTheExtensionAndKeepsTheChoice)
{
    // One options object serves both calls, because the dialog writes the choice back into its
    // FileName.
    FileDialogOptions options;
    options.DefaultExt = QStringLiteral(".BIN");
    dialogs_->expectSaveFile(QStringLiteral("/tmp/nvram"));
    // The chosen name as the system spells it (\tmp\nvram.BIN on Windows).
    const QString chosen = QDir::toNativeSeparators(QStringLiteral("/tmp/nvram.BIN"));
    EXPECT_EQ(DialogService::instance().getSaveFileName(nullptr, options), chosen);
    EXPECT_EQ(options.FileName, chosen);
    // An empty answer plays the operator's cancel: the call returns an empty name but must leave
    // FileName as the first call set it.
    dialogs_->expectSaveFile(QString());
    EXPECT_EQ(DialogService::instance().getSaveFileName(nullptr, options), QString());
    EXPECT_EQ(options.FileName, chosen) << "a cancelled dialog keeps the last choice";
}

TEST_F(DialogServiceTest, GuardShowsTheErrorAndLetsTheProgramGoOn)
{
    QWidget parent;
    // The thrown message has no full stop; the one expected here is added on the way to the box.
    dialogs_->expectWarning(QStringLiteral("Не удаётся открыть файл."));
    // False tells the caller that the handler threw. The exception itself must not leave
    // runGuarded, or the test would end here.
    EXPECT_FALSE(runGuarded(&parent, [] { throw EFileError("Не удаётся открыть файл"); }));
    ASSERT_EQ(dialogs_->shown().size(), 1u);
    EXPECT_EQ(dialogs_->shown()[0].caption, QStringLiteral("Kelmo 1Ф"));
    // A handler that ends normally gives true, and no further box is scripted for it.
    EXPECT_TRUE(runGuarded(&parent, [] {}));
}

// How each kind of error reaches the operator: the box, its text and the line of advice.
struct ReportCase {
    // Becomes part of the test's name through the generator at the end of the instantiation, so it
    // must be unique and hold only letters, digits and underscores.
    const char* label;
    // Throws the error just as a handler would, inside runGuarded.
    std::function<void()> raise;
    ScriptedDialogs::Kind kind;
    const char* text; // the whole text shown
    // A port's failure raised from a system code: the code on Windows, where the port's codes are
    // the system's own (0: the same case everywhere). There the system's words are Windows's,
    // so the kind's words, the code and the advice are compared.
    int windowsCode = 0;
};

// The fixture already brings its gtest Test base, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class ErrorReport : public DialogServiceTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ErrorReport, ShowsTheRightBoxWithTheLinksTextAndOneLineOfAdvice)
{
    QWidget parent;
    const ReportCase& c = GetParam();
    // The script is given only the kind of box and an empty text; the real text is compared below
    // from what was recorded.
    switch (c.kind) {
    case ScriptedDialogs::Kind::Information: dialogs_->expectInformation(QString()); break;
    case ScriptedDialogs::Kind::Warning: dialogs_->expectWarning(QString()); break;
    default: dialogs_->expectError(QString()); break;
    }
#ifdef _WIN32
    // Here the case's own raise is not used: the error is built from the Windows code instead.
    if (c.windowsCode != 0) {
        EXPECT_FALSE(runGuarded(&parent, [&c] { throw EComPortError::fromSystem(c.windowsCode); }));
        ASSERT_EQ(dialogs_->shown().size(), 1u);
        const QStringList expected = QString::fromUtf8(c.text).split(QLatin1Char('\n'));
        const QStringList shown = dialogs_->shown()[0].text.split(QLatin1Char('\n'));
        ASSERT_EQ(shown.size(), 2) << dialogs_->shown()[0].text.toStdString();
        // The words of the kind (before the system's own text, or before the code).
        const QString lead = expected[0].contains(QLatin1Char(':'))
                                 ? expected[0].section(QLatin1Char(':'), 0, 0) + QLatin1Char(':')
                                 : expected[0].section(QStringLiteral(" (код"), 0, 0);
        // For busyPort the lead runs up to and including the colon; missingPort has no colon, so
        // its lead is "Порт не найден", cut before the code.
        EXPECT_TRUE(shown[0].startsWith(lead)) << shown[0].toStdString();
        // The code shown is the Windows one: busyPort ends with 32 here, not with the 16 of its
        // expected text.
        EXPECT_TRUE(shown[0].endsWith(QStringLiteral("(код %1).").arg(c.windowsCode)));
        EXPECT_EQ(shown[1], expected[1]);
        return;
    }
#endif
    EXPECT_FALSE(runGuarded(&parent, c.raise));
    ASSERT_EQ(dialogs_->shown().size(), 1u);
    EXPECT_EQ(dialogs_->shown()[0].text, QString::fromUtf8(c.text));
}

// Port and link errors have a second line with the advice, which takes no full stop; the abort,
// the program's own check and the fault have one line. Codes 16 and 2 are Linux's EBUSY and
// ENOENT. Only the fault, a plain standard exception, expects the error box.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ErrorReport,
    ::testing::Values(
        ReportCase{"abort", [] { throw operatorAbort(); }, ScriptedDialogs::Kind::Information,
                   "Операция прервана пользователем."},
        ReportCase{"silentRegister", [] { throw EComPortError::fromCode(kComTimeout); }, ScriptedDialogs::Kind::Warning,
                   "ККТ не ответила вовремя (код 9997).\n"
                   "ККТ не отвечает: проверьте кабель, питание и выбранный порт"},
        ReportCase{"busyPort", [] { throw EComPortError::fromSystem(EBUSY); }, ScriptedDialogs::Kind::Warning,
                   "Порт занят другой программой: Устройство или ресурс занято (код 16).\n"
                   "Порт занят другой программой: закройте её или выберите другой порт",
                   32 /* sharing violation */},
        ReportCase{"missingPort", [] { throw EComPortError::fromSystem(ENOENT); }, ScriptedDialogs::Kind::Warning,
                   "Порт не найден (код 2).\n"
                   "Проверьте, что ККТ или переходник подключены, и выберите порт заново",
                   2 /* file not found */},
        ReportCase{"registerStatus", [] { throw EVioLinkError("Ошибка выполнения команды 27: 4A", 0x4A); },
                   ScriptedDialogs::Kind::Warning,
                   "Ошибка выполнения команды 27: 4A.\n"
                   "ККТ отказалась выполнить команду: проверьте её состояние и повторите действие"},
        ReportCase{"notConnected", [] { throw EVioLinkError("Порт COM7: не открыт!", 0, ErrorKind::PortNotOpen); },
                   ScriptedDialogs::Kind::Warning,
                   "Порт COM7: не открыт!.\nНет связи с ККТ: выберите \"Устройство\" - \"Подключить\""},
        ReportCase{"ownCheck", [] { throw EKelmo1Fdb("Таблица 4 не найдена в устройстве"); },
                   ScriptedDialogs::Kind::Warning, "Таблица 4 не найдена в устройстве."},
        ReportCase{"fault", [] { throw std::logic_error("vector::_M_range_check"); }, ScriptedDialogs::Kind::Error,
                   "vector::_M_range_check."}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.label); });

TEST_F(DialogServiceTest, APortMessageSaysEachFactOnceWithTheAdviceOnItsOwnLine)
{
    QWidget parent;
    // A port that is not there at all: named, and the system's «file not found» left out.
    dialogs_->expectWarning(QString());
    // Called directly rather than through runGuarded, so that the port's name can be handed over;
    // it lands inside the kind's words, "Порт COM99 не найден".
    reportError(&parent, EComPortError::fromSystem(ENOENT), "COM99");
    ASSERT_EQ(dialogs_->shown().size(), 1u);
    EXPECT_EQ(dialogs_->shown()[0].text,
              QStringLiteral("Порт COM99 не найден (код 2).\n"
                             "Проверьте, что ККТ или переходник подключены, и выберите порт заново"));

    // A line lost: «потеряна» once, the system's reason after it, the advice on a line of its own.
    auto window = makeWindow("kelmo1fdb", "COM5");
    dialogs_->expectWarning(QString());
    reportError(window.get(), EComPortError::fromSystem(EIO).markLost(), "COM5");
    // The recorded boxes add up over the test, so the second report is at index 1.
    ASSERT_EQ(dialogs_->shown().size(), 2u);
    const QStringList lines = dialogs_->shown()[1].text.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2) << dialogs_->shown()[1].text.toStdString();
    // Only the two ends of the line are fixed, since the system's words for EIO stand between
    // them.
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Связь с ККТ на порту COM5 потеряна: "))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" (код 5)."))) << lines[0].toStdString();
    EXPECT_EQ(lines[0].count(QStringLiteral("потеряна")), 1) << lines[0].toStdString();
    // Marking the error lost must also change its advice to the one for a lost port, whatever EIO
    // alone would get.
    EXPECT_EQ(lines[1].toStdString(), errorAdvice(ErrorKind::LostPort));
}

TEST_F(DialogServiceTest, EndingTheProgramFromAnErrorBoxClosesTheWindowNormally)
{
    {
        // The inner block destroys the window before the settings file is looked for.
        auto window = makeWindow("kelmo1fdb", "COM5");
        // Shown first, so that being invisible afterwards proves it was closed.
        window->show();
        // Only a fault of the program itself offers to end it.
        dialogs_->expectError(QString(), DialogService::ErrorChoice::EndProgram);
        runGuarded(window.get(), [] { throw std::logic_error("unexpected"); });
        // Checked straight after runGuarded returns, with no event loop run between, so the window
        // must close within that call.
        EXPECT_FALSE(window->isVisible()) << "the window was closed";
    }
    // The window ended the normal way: its settings were saved.
    EXPECT_TRUE(QFileInfo::exists(dataFolder() + QStringLiteral("kelmo1fdb.ini")));
}

} // namespace
} // namespace kelmo::uitest
