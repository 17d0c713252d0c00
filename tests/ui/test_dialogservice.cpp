// The dialog service's own rules: the error box text, the guard around handlers, filters and
// default extensions of the file dialogs.
#include "uitestsupport.h"

#include "ekelmo1fdb.h"

#include <QAction>
#include <QFileInfo>
#include <QWidget>

namespace kelmo::uitest {
namespace {

struct TextCase {
    const char* in;
    const char* out;
};

class ErrorBoxTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorBoxTextTest, AddsAFullStopUnlessTheMessageEndsWithOne)
{
    EXPECT_EQ(errorBoxText(EKelmo1Fdb(GetParam().in)), QString::fromUtf8(GetParam().out));
}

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
    const char* ext;
    const char* out;
};

class DefaultExtTest : public ::testing::TestWithParam<ExtCase> {};

TEST_P(DefaultExtTest, OnlyANameWithoutExtensionGetsTheDefaultOne)
{
    const ExtCase& c = GetParam();
    EXPECT_EQ(withDefaultExt(QString::fromUtf8(c.name), QString::fromUtf8(c.ext)), QString::fromUtf8(c.out));
}

INSTANTIATE_TEST_SUITE_P(Names, DefaultExtTest,
                         ::testing::Values(ExtCase{"/tmp/goods", ".csv", "/tmp/goods.csv"},
                                           ExtCase{"/tmp/goods", "csv", "/tmp/goods.csv"},
                                           ExtCase{"/tmp/goods.CSV", ".csv", "/tmp/goods.CSV"},
                                           ExtCase{"/tmp/goods.txt", ".csv", "/tmp/goods.txt"},
                                           ExtCase{"/tmp/goods.", ".csv", "/tmp/goods.csv"},
                                           ExtCase{"/tmp/dir.d/goods", ".csv", "/tmp/dir.d/goods.csv"},
                                           ExtCase{"", ".csv", ""}));

class DialogServiceTest : public TUiTest {};

TEST_F(DialogServiceTest, SaveDialogAddsTheExtensionAndKeepsTheChoice)
{
    TFileDialogOptions options;
    options.DefaultExt = QStringLiteral(".BIN");
    dialogs_->expectSaveFile(QStringLiteral("/tmp/nvram"));
    EXPECT_EQ(TDialogService::instance().getSaveFileName(nullptr, options), QStringLiteral("/tmp/nvram.BIN"));
    EXPECT_EQ(options.FileName, QStringLiteral("/tmp/nvram.BIN"));
    dialogs_->expectSaveFile(QString());
    EXPECT_EQ(TDialogService::instance().getSaveFileName(nullptr, options), QString());
    EXPECT_EQ(options.FileName, QStringLiteral("/tmp/nvram.BIN")) << "a cancelled dialog keeps the last choice";
}

TEST_F(DialogServiceTest, GuardShowsTheErrorAndLetsTheProgramGoOn)
{
    QWidget parent;
    dialogs_->expectError(QStringLiteral("Не удаётся открыть файл."));
    EXPECT_FALSE(runGuarded(&parent, [] { throw EFileError("Не удаётся открыть файл"); }));
    ASSERT_EQ(dialogs_->shown().size(), 1u);
    EXPECT_EQ(dialogs_->shown()[0].caption, QStringLiteral("Kelmo 1Ф"));
    EXPECT_TRUE(runGuarded(&parent, [] {}));
}

TEST_F(DialogServiceTest, EndingTheProgramFromAnErrorBoxClosesTheWindowNormally)
{
    {
        auto window = makeWindow("kelmo1fdb", "COM5");
        window->show();
        choosePort(*window, "COM5");
        // COM5 does not exist here: the connect fails when it opens the port.
        dialogs_->expectError(QString(), TDialogService::ErrorChoice::EndProgram);
        window->aMakeLink->trigger();
        EXPECT_FALSE(window->isVisible()) << "the window was closed";
    }
    // The window ended the normal way: its settings were saved.
    EXPECT_TRUE(QFileInfo::exists(dataFolder() + QStringLiteral("kelmo1fdb.ini")));
}

} // namespace
} // namespace kelmo::uitest
