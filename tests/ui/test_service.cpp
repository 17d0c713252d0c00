// The main window's service commands against the simulated register: device information,
// memory dumps, clearing the sale log, the goods-list template and CSV load, the 1C goods
// import, "О программе" and "Настройки...".
#include "test_service_fixture.h"

#include "dialogs/settingsdialog.h"
#include "views/viewdbtables.h"

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace kelmo::uitest {
namespace {

using ServiceCommands = ServiceTest;

// The rows of a dataset as "column 0 = column 1".
std::vector<std::string> infoRows(TMemDataset& ds)
{
    // Rows are read by number, and an empty dataset gives an empty vector. Joining caption and
    // value lets one comparison check order, caption and value together, as in "Модель = 192".
    std::vector<std::string> rows;
    for (int r = 0; r < ds.RecordCount(); ++r)
        rows.push_back(ds.CellText(r, 0) + " = " + ds.CellText(r, 1));
    return rows;
}

// The visible values of the record with that number (first column), or nothing.
std::vector<std::string> visibleValues(TMemDataset& ds, const std::string& recordNo)
{
    std::vector<std::string> values;
    // Locate makes the found record the current one, and the AsString calls below read from it.
    // Without the early return a missing record would yield the values of some other record; the
    // empty vector makes the caller's comparison fail instead.
    if (!ds.Locate(ds.Field(0).FieldName(), recordNo))
        return values;
    for (TField* f : TDBIO4CSV::getVisibleFields(ds))
        values.push_back(f->AsString());
    return values;
}

// ---------------------------------------------------------------------------------------------
// Device information

TEST_F(ServiceCommands, DeviceInfoListsCaptionsInOrderAndReadsOncePerOpenTab)
{
    // One tab is followed through three choices of the same command. The 0x11 count is the
    // evidence: 1 after the first read, still 1 when the open tab is chosen again, 2 after the tab
    // was closed and opened anew.
    auto w = connectedWindow();
    w->aDeviceInfo()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_EQ(dialogs_->errors().size(), 0u);
    EXPECT_EQ(sim_->commandCount(0x11), 1u);

    auto* info = view<TTViewDBTables>(*w, "deviceInfo");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(w->pcMain()->tabText(w->pcMain()->currentIndex()), QStringLiteral("Информация об устройстве"));
    TMemDataset* ds = info->GridDataset();
    ASSERT_NE(ds, nullptr);
    EXPECT_TRUE(info->GridReadOnly());
    EXPECT_EQ(ds->Field(0).DisplayLabel, "Параметр");
    EXPECT_EQ(ds->Field(1).DisplayLabel, "Значение");
    // Both replies' values, as the tool's `info` gives them: who the register is (0xFC), then its
    // status (0x11), each in document order under its Russian caption.
    EXPECT_EQ(sim_->commandCount(0xFC), 1u);
    const std::vector<std::string> rows = infoRows(*ds);
    // Asserted before the rows are used, because the slice and rows[12] below would run past the
    // end of a shorter vector.
    ASSERT_EQ(rows.size(), 13u);
    const std::vector<std::string> expected = {"Тип устройства = 0",   "Подтип устройства = 2",
                                               "Версия протокола = 1", "Подверсия протокола = 6",
                                               "Модель = 192",         "Язык = 0",
                                               "Название = КЕЛЬМО-1Ф", "Код оператора = 30",
                                               "Версия ПО = 1.2",      "Сборка ПО = 1587"};
    EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + 10), expected);
    EXPECT_EQ(ds->CellText(10, 0), "Дата ПО");
    EXPECT_EQ(ds->CellText(11, 0), "Дата / время");
    EXPECT_FALSE(ds->CellText(11, 1).empty());
    EXPECT_EQ(rows[12], "Заводской номер = 123456");

    // Chosen again: the open tab comes to the front, nothing is read.
    w->pcMain()->setCurrentIndex(-1);
    w->aDeviceInfo()->trigger();
    EXPECT_EQ(sim_->commandCount(0x11), 1u);
    EXPECT_EQ(tabsWithView(*w, "deviceInfo"), 1);
    EXPECT_EQ(currentView(*w), info);

    // Closed and chosen again: read again, with the register's new values.
    info->aClosesView()->trigger();
    // The view goes away some time after its close action, so the test waits until the lookup
    // finds nothing; the old info pointer must not be used until it is looked up again. The serial
    // number changes after that, so a 777 in the new tab can only come from the second read.
    ASSERT_TRUE(waitUntil([&] { return view<TTViewDBTables>(*w, "deviceInfo") == nullptr; }));
    sim_->withRegister([](sim::RegisterModel& m) { m.config.serialNumber = 777; });
    w->aDeviceInfo()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(sim_->commandCount(0x11), 2u);
    info = view<TTViewDBTables>(*w, "deviceInfo");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(infoRows(*info->GridDataset()).back(), "Заводской номер = 777");
    // Reading 0x11 also refreshes the serial number in the title.
    EXPECT_TRUE(w->windowTitle().contains(QStringLiteral("з/н: 777"))) << w->windowTitle().toStdString();
}

// The fault's last number limits it to one answer: the first 0x11 is refused with status 4F, the
// second is answered. A failed read has to remove its tab, since an open deviceInfo tab makes the
// command show it again instead of asking the register.
TEST_F(ServiceCommands, DeviceInfoFailureClosesItsTabSoTheNextChoiceReadsAgain)
{
    auto w = connectedWindow();
    sim_->setFault(0x11, sim::FaultSpec{sim::Fault::Status, 0x4F, 0, 0, 0, 1});
    dialogs_->expectWarning(QStringLiteral("Ошибка выполнения команды 11: 4F"));
    w->aDeviceInfo()->trigger();
    // While the register is asked, the tab shows that it waits.
    QPointer<TTViewDBTables> info = view<TTViewDBTables>(*w, "deviceInfo");
    // Checked before waitIdle, while the read still runs. QPointer turns null when the view is
    // destroyed, so the wait below can watch for the tab's end without touching freed memory.
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->pnlWaitExec()->isHidden());
    EXPECT_TRUE(info->lblWaitExec()->text().contains(QStringLiteral("Пожалуйста, подождите...")));
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_TRUE(waitUntil([&] { return info.isNull(); })) << "the failed tab is not left waiting";
    EXPECT_EQ(tabsWithView(*w, "deviceInfo"), 0);

    w->aDeviceInfo()->trigger(); // read again, and this time the register answers
    ASSERT_TRUE(waitIdle(*w));
    // Two in total: the refused request and the answered one.
    EXPECT_EQ(sim_->commandCount(0x11), 2u);
    ASSERT_NE(view<TTViewDBTables>(*w, "deviceInfo"), nullptr);
    EXPECT_NE(view<TTViewDBTables>(*w, "deviceInfo")->GridDataset(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Memory dumps

struct DumpCase {
    const char* action;
    const char* viewName;
    // The value expected as the fifth parameter of the 0x01 requests.
    int kind;
    qint64 fileSize; // chunks of 248 bytes, the last one of 10
};

// gtest finds this overload by argument lookup and prints the action's name in failure messages
// instead of the bytes of the struct.
void PrintTo(const DumpCase& c, std::ostream* os)
{
    *os << c.action;
}

class DumpCommands : public ServiceTest, public ::testing::WithParamInterface<DumpCase> {};

// The same action is chosen three times: cancelled, with a file name, and with the tab already
// open. Each step starts from the state the one before it left, so their order matters.
TEST_P(DumpCommands, CancelOpensNothingStartWritesTheDumpSecondChoiceOnlyShowsTheTab)
{
    const DumpCase c = GetParam();
    auto w = connectedWindow();
    QAction* action = findAction(w.get(), c.action);
    ASSERT_NE(action, nullptr);

    dialogs_->expectSaveFile(QString()); // cancelled
    action->trigger();
    EXPECT_EQ(tabsWithView(*w, c.viewName), 0);
    EXPECT_TRUE(sim_->requests().empty());
    // Guards the back() calls below, which are undefined on an empty container. The default
    // extension seen here is what turns "dump" into "dump.BIN" in the next step.
    ASSERT_FALSE(dialogs_->shown().empty());
    EXPECT_EQ(dialogs_->shown().back().options.DefaultExt, QStringLiteral(".BIN"));
    EXPECT_EQ(dialogs_->shown().back().text, QStringLiteral("Двоичные файлы (*.bin *.BIN)"));

    // The name typed without an extension gets the default one.
    dialogs_->expectSaveFile(tempPath(QStringLiteral("dump")));
    action->trigger();
    auto* dump = view<TTViewDBTables>(*w, c.viewName);
    ASSERT_NE(dump, nullptr);
    // The file's size is final once the job has ended, so the wait has to come before the size
    // check.
    ASSERT_TRUE(waitUntil([&] { return !dump->JobRunning(); }));
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(QFileInfo(tempPath(QStringLiteral("dump.BIN"))).size(), c.fileSize);
    EXPECT_TRUE(dump->statusText(1).startsWith(QStringLiteral("Чтение дампа: ")));
    // The kind asked of the register: the action's Tag (8 for the one captioned 0x06).
    bool kindSeen = false;
    // Requests with other codes are skipped. The kind sits at index 4, so at least five parameters
    // must be there before it is read. kindSeen catches the case where no 0x01 request was found
    // and the loop therefore checked nothing.
    for (const sim::SimRequest& r : sim_->requests())
        if (r.code == 0x01) {
            ASSERT_GE(r.params.size(), 5u);
            EXPECT_EQ(r.params[4], c.kind);
            kindSeen = true;
        }
    EXPECT_TRUE(kindSeen);

    // Again while the tab is open: no dialog, no dump, the tab comes to the front.
    w->pcMain()->setCurrentIndex(-1);
    // Counted after the dump's job has ended, so a higher number later could only come from the
    // third choice.
    const size_t requests = sim_->requests().size();
    action->trigger();
    EXPECT_EQ(tabsWithView(*w, c.viewName), 1);
    EXPECT_EQ(currentView(*w), dump);
    EXPECT_EQ(sim_->requests().size(), requests);
}

// The sizes are 2 * 248 + 10 = 506 bytes for kind 4 and 248 + 10 = 258 for kind 8, so the short
// last chunk is met after two full chunks and after one. The view name also names the test: it has
// letters and digits only, as gtest demands of a parameter's name.
INSTANTIATE_TEST_SUITE_P(BothKinds, DumpCommands,
                         ::testing::Values(DumpCase{"aDeviceDump0x04nvram", "deviceDump04", 4, 2 * 248 + 10},
                                           DumpCase{"aDeviceDump0x08fatfs", "deviceDump08", 8, 248 + 10}),
                         [](const ::testing::TestParamInfo<DumpCase>& info) {
                             return std::string(info.param.viewName);
                         });

// ---------------------------------------------------------------------------------------------
// Clearing the sale log

TEST_F(ServiceCommands, ClearSaleLogAnsweredNoSendsNothing)
{
    auto w = connectedWindow();
    const size_t before = saleLines();
    // A log that was empty from the start could not show whether the answer "no" was respected.
    ASSERT_GT(before, 0u);
    dialogs_->expectQuestion(QStringLiteral("Очистить журнал продаж?"), false);
    w->aClearSaleLog()->trigger();
    EXPECT_TRUE(sim_->requests().empty());
    EXPECT_EQ(saleLines(), before);
    ASSERT_EQ(dialogs_->shown().size(), 1u);
    EXPECT_EQ(dialogs_->shown()[0].caption, QStringLiteral("Подтвердите действие"));
}

TEST_F(ServiceCommands, ClearSaleLogAnsweredYesWaitsUpToFiveSecondsForTheRegister)
{
    auto w = connectedWindow();
    // The register answers after 3.5 s: beyond the link's default response time-out (2.5 s),
    // within the 5 s the clearing command allows.
    sim_->setFault(0x27, sim::FaultSpec{sim::Fault::Delay, 0, 0, 3500});
    // Question and report are queued in the order they appear; the second argument is the
    // operator's answer.
    dialogs_->expectQuestion(QStringLiteral("Очистить журнал продаж?"), true);
    dialogs_->expectInformation(QStringLiteral("Журнал продаж очищен!"));
    w->aClearSaleLog()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    // A count of 1 shows that the late answer was waited for and the command was not sent a second
    // time.
    EXPECT_EQ(sim_->commandCount(0x27), 1u);
    EXPECT_EQ(saleLines(), 0u);
    ASSERT_EQ(dialogs_->shown().size(), 2u);
    EXPECT_EQ(dialogs_->shown()[1].caption, QStringLiteral("Действие завершено!"));
}

TEST_F(ServiceCommands, ClearSaleLogRefusedByTheRegisterShowsTheErrorAndNoSuccess)
{
    auto w = connectedWindow();
    sim_->setFault(0x27, sim::FaultSpec{sim::Fault::Status, 0x4A});
    // No information dialog is queued, so a report of success after the refusal would be one the
    // test does not expect. Command and status appear in the warning in hexadecimal, as they were
    // given to setFault.
    dialogs_->expectQuestion(QStringLiteral("Очистить журнал продаж?"), true);
    dialogs_->expectWarning(QStringLiteral("Ошибка выполнения команды 27: 4A"));
    w->aClearSaleLog()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(sim_->commandCount(0x27), 1u);
}

// ---------------------------------------------------------------------------------------------
// Goods list

TEST_F(ServiceCommands, GoodsTemplateIsWrittenByteForByteWithoutTalkingToTheRegister)
{
    auto w = connectedWindow();
    dialogs_->expectSaveFile(tempPath(QStringLiteral("goods")));
    w->aSaveItemsLstTemplate()->trigger();
    ASSERT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(dialogs_->shown().back().options.DefaultExt, QStringLiteral(".CSV"));
    EXPECT_EQ(dialogs_->shown().back().text, QStringLiteral("CSV, разделитель «;» (*.csv *.CSV)"));

    // The byte order mark is joined as raw bytes and the rest is converted to UTF-8. The first
    // goods line shows the quoting: inside the outer quotes a doubled quote stands for one, so the
    // name reads Аква Меню ""Универсал"" 30г". A line without a bar code keeps its last separator
    // and so ends in an empty field.
    const QByteArray expected = QByteArray("\xEF\xBB\xBF") +
                                QStringLiteral("Номер записи;Название товара;Цена товара;Номер отдела;Штрих-код\r\n"
                                               "1001;\"Аква Меню \"\"\"\"Универсал\"\"\"\" 30г\"\"\";3140;1;\r\n"
                                               "1002;Pampers Pants 6;201900;2;\r\n"
                                               "1003;Гель Adidas Adipure;18900;3;\r\n")
                                    .toUtf8();
    EXPECT_EQ(readFile(tempPath(QStringLiteral("goods.CSV"))), expected);
    EXPECT_TRUE(sim_->requests().empty());
    EXPECT_EQ(w->statusText(0), QStringLiteral("Шаблон сохранён в файл ") +
                                    QDir::toNativeSeparators(tempPath(QStringLiteral("goods.CSV"))));
}

TEST_F(ServiceCommands, CsvLoadFillsTheGoodsTabFromPlaceholdersWithoutReadingValues)
{
    auto w = connectedWindow();
    // A comma-separated file, in Windows-1251 like one saved by an old spreadsheet.
    const QString file = tempPath(QStringLiteral("load.csv"));
    // The bytes are written as escapes, so they do not depend on the encoding of this source. The
    // one record after the header must come out as the five values compared below, the bar code
    // with its thirteen digits intact.
    writeFile(file,
              QByteArray("\xCD\xEE\xEC\xE5\xF0,\xC8\xEC\xFF,\xD6\xE5\xED\xE0,\xCE\xF2\xE4\xE5\xEB,\xCA\xEE\xE4\r\n"
                         "7,\xD7\xE0\xE9 \xF7\xB8\xF0\xED\xFB\xE9,12550,5,4601234567890\r\n"));
    dialogs_->expectOpenFile(file);
    // Its header is not the table's own: asked about, and taken by position.
    dialogs_->expectQuestion(
        QStringLiteral("Заголовок файла не совпадает с полями таблицы 04 («Номер» — нет такого поля). "
                       "Загрузить по порядку столбцов?"),
        true);
    w->aLoadItemsLstFromFile()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_TRUE(dialogs_->errors().empty());

    auto* goods = view<TTViewDBTables>(*w, "editTables04");
    ASSERT_NE(goods, nullptr);
    EXPECT_EQ(currentView(*w), goods);
    TMemDataset* ds = goods->GridDataset();
    ASSERT_NE(ds, nullptr);
    // The grid shows the records the file set, not a placeholder for every record number.
    EXPECT_EQ(ds->RecordCount(), 1);
    EXPECT_EQ(visibleValues(*ds, "7"), (std::vector<std::string>{"7", "Чай чёрный", "12550", "5", "4601234567890"}));
    // The loaded record exists in the tab alone until it is saved, so the tab has to count as
    // modified.
    EXPECT_TRUE(goods->Modified());
    // Structure only: no value was read and nothing was written.
    EXPECT_EQ(sim_->commandCount(0x1F), 0u);
    EXPECT_EQ(sim_->commandCount(0x1E), 0u);
    // The structure has to be read even so, since the file's columns are matched with the table's
    // fields.
    EXPECT_GT(sim_->commandCount(0x2D), 0u);
}

// ---------------------------------------------------------------------------------------------
// 1C goods import

QByteArray catalogue(const QString& goods)
{
    // Puts the given elements into the root element and encodes the whole as UTF-8. The text is
    // neither checked nor escaped, so a caller must pass well-formed XML.
    return (QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<Catalog xmlns=\"http://www.1c.ru/EquipmentService/1.0.0.6\">\n") +
            goods + QStringLiteral("</Catalog>\n"))
        .toUtf8();
}

TEST_F(ServiceCommands, GoodsImportOpensDepartmentsThenGoodsWithGoodsActive)
{
    auto w = connectedWindow();
    const QString file = tempPath(QStringLiteral("catalog.xml"));
    writeFile(file, catalogue(QStringLiteral(
                        "<Goods>"
                        "<RecordGood Name=\"Хлеб\" Code=\"11\" Price=\"45.50\" Tax=\"10\" BarCode=\"2000011 2000012\"/>"
                        "<RecordGood Name=\"Вода\" Code=\"12\" Price=\"30\" Tax=\"18\"/>"
                        "</Goods>")));
    dialogs_->expectOpenFile(file);
    w->a1CLoadRefs()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(dialogs_->shown().front().text, QStringLiteral("Файлы XML (*.xml *.XML)"));

    // Asserted first, as the positions below assume these two tabs and no other. A view sits
    // inside a page widget, so its tab is found through parentWidget().
    ASSERT_EQ(w->pcMain()->count(), 2);
    auto* departments = view<TTViewDBTables>(*w, "editTables03");
    auto* goods = view<TTViewDBTables>(*w, "editTables04");
    ASSERT_NE(departments, nullptr);
    ASSERT_NE(goods, nullptr);
    EXPECT_EQ(w->pcMain()->indexOf(departments->parentWidget()), 0);
    EXPECT_EQ(w->pcMain()->indexOf(goods->parentWidget()), 1);
    EXPECT_EQ(currentView(*w), goods);

    // The price 45.50 becomes 4550, its value in hundredths; of the two bar codes the first is
    // kept; the good with tax 10 gets department 5.
    EXPECT_EQ(visibleValues(*goods->GridDataset(), "11"),
              (std::vector<std::string>{"11", "Хлеб", "4550", "5", "2000011"}));
    EXPECT_EQ(visibleValues(*departments->GridDataset(), "6"),
              (std::vector<std::string>{"6", "1С: НДС 18/118%", "5", "0", "0", "0", "0"}))
        << "an empty number the file sets is the register's cleared number, 0";
    // Nothing reaches the register until each tab is saved.
    EXPECT_EQ(sim_->commandCount(0x1E), 0u);
}

// An empty goods element is no error: the departments still open, and the goods tab is left out
// rather than shown empty.
TEST_F(ServiceCommands, GoodsImportWithoutGoodsOpensOnlyTheDepartments)
{
    auto w = connectedWindow();
    const QString file = tempPath(QStringLiteral("empty.xml"));
    writeFile(file, catalogue(QStringLiteral("<Goods/>")));
    dialogs_->expectOpenFile(file);
    w->a1CLoadRefs()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(w->pcMain()->count(), 1);
    EXPECT_NE(view<TTViewDBTables>(*w, "editTables03"), nullptr);
    EXPECT_EQ(view<TTViewDBTables>(*w, "editTables04"), nullptr);
}

// One good with a tax rate the conversion does not know, 19, stops the whole import, so not even
// the departments open. The warning names the good and its code, by which the operator can find it
// in the file.
TEST_F(ServiceCommands, GoodsImportOfABadCatalogueOpensNoTab)
{
    auto w = connectedWindow();
    const QString file = tempPath(QStringLiteral("bad.xml"));
    writeFile(file,
              catalogue(QStringLiteral("<Goods><RecordGood Name=\"Сок\" Code=\"3\" Price=\"1\" Tax=\"19\"/></Goods>")));
    dialogs_->expectOpenFile(file);
    dialogs_->expectWarning(QStringLiteral("Неизвестное значение ставки налога: 19 (RecordGood «Сок», код 3)"));
    w->a1CLoadRefs()->trigger();
    // The conversion runs on the command's job once the goods table's structure was read.
    ASSERT_TRUE(waitIdle(*w));
    // Zero pending means that the expected warning was in fact shown.
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_EQ(w->pcMain()->count(), 0);
    EXPECT_EQ(sim_->commandCount(0x1F), 0u) << "no value is read";
    EXPECT_EQ(sim_->commandCount(0x1E), 0u) << "nothing is written";
}

TEST_F(ServiceCommands, GoodsImportOnARegisterWithoutAGoodsTableOpensNoTab)
{
    // A register that lists three tables: the goods table is missing.
    sim::RegisterConfig config = smallRegister();
    // The tables are cut down before the window connects, which is why the window is made and
    // connected step by step here instead of by connectedWindow.
    startSim(config);
    sim_->withRegister([](sim::RegisterModel& m) { m.tables.resize(3); });
    auto w = makeWindow();
    ASSERT_TRUE(connectWindow(*w));
    const QString file = tempPath(QStringLiteral("catalog.xml"));
    writeFile(file,
              catalogue(QStringLiteral("<Goods><RecordGood Name=\"Сок\" Code=\"3\" Price=\"1\" Tax=\"0\"/></Goods>")));
    dialogs_->expectOpenFile(file);
    dialogs_->expectWarning(QStringLiteral("Таблица 4 не найдена в устройстве"));
    w->a1CLoadRefs()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_EQ(w->pcMain()->count(), 0);
}

// ---------------------------------------------------------------------------------------------
// About and settings

TEST_F(ServiceCommands, AboutShowsNameVersionAndPurpose)
{
    // No connect is made, as the command needs no register.
    auto w = makeWindow();
    dialogs_->expectInformation(QStringLiteral("Версия 1.0.2.18"));
    w->aAbout()->trigger();
    ASSERT_EQ(dialogs_->shown().size(), 1u);
    EXPECT_EQ(dialogs_->shown()[0].caption, QStringLiteral("О программе"));
    EXPECT_TRUE(dialogs_->shown()[0].text.contains(QStringLiteral("Kelmo 1Ф")));
    EXPECT_TRUE(dialogs_->shown()[0].text.contains(QStringLiteral("ККТ")));
}

// The accepted texts include both ends of the range, 0 and 99. Among the refused ones "100" has
// three digits and exceeds 99, " 5" fits into two characters but begins with a space, and the
// empty text shows that a blank field does not pass for the password 0.
TEST(SettingsDialogValues, PasswordsAreDigitsWithinTheirRange)
{
    struct Case {
        const char* text;
        int maxDigits;
        uint32_t maxValue;
        int expected; // -1: refused
    };
    const Case cases[] =
        {
            {"73", 2, 99, 73}, {"0", 2, 99, 0},   {"99", 2, 99, 99}, {"100", 2, 99, -1},
            {"", 2, 99, -1},   {"7a", 2, 99, -1}, {"-1", 2, 99, -1}, {" 5", 2, 99, -1},
            {"9", 1, 9, 9},    {"10", 1, 9, -1},  {"٣", 1, 9, -1}, // a digit of another script
        };
    for (const Case& c : cases) {
        const auto v = SettingsDialog::ParsePassword(QString::fromUtf8(c.text), c.maxDigits, c.maxValue);
        // The branch keeps -1 away from the cast to uint32_t. Where a number is expected,
        // value_or(1000) turns a refusal into a failed comparison instead of an exception, since
        // 1000 is above the expected values in the list.
        if (c.expected < 0)
            EXPECT_FALSE(v.has_value()) << c.text;
        else
            EXPECT_EQ(v.value_or(1000), uint32_t(c.expected)) << c.text;
    }
}

// Answers the next settings dialog: types the two passwords and presses OK (or Cancel).
void answerSettingsDialog(const QString& password, const QString& dumpPassword, bool ok, bool* okWasEnabled)
{
    // The dialog is modal, so the trigger() that opens it does not return until it is closed. The
    // answer must therefore be prepared beforehand: the timer fires inside the dialog's event loop
    // and looks for it every 5 ms. The lambda copies its arguments because this function returns
    // first; okWasEnabled is copied as a pointer, so its target must outlive the dialog.
    auto* poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, [=] {
        auto* dialog = qobject_cast<SettingsDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // Stopped before the dialog is touched, so that no further tick answers it again.
        // deleteLater is needed because the timer is still emitting its own signal here.
        poll->stop();
        poll->deleteLater();
        EXPECT_EQ(dialog->edPassword()->echoMode(), QLineEdit::Password);
        EXPECT_EQ(dialog->edDumpPassword()->echoMode(), QLineEdit::Password);
        dialog->edPassword()->setText(password);
        dialog->edDumpPassword()->setText(dumpPassword);
        QPushButton* okButton = dialog->bbButtons()->button(QDialogButtonBox::Ok);
        *okWasEnabled = okButton->isEnabled();
        // A click on a disabled button does nothing, so the dialog is rejected in that case;
        // otherwise it would stay open and the test would hang in trigger().
        if (ok && okButton->isEnabled())
            okButton->click();
        else
            dialog->reject();
    });
    poll->start();
}

TEST_F(ServiceCommands, SettingsChangeThePasswordsAtOnceAndAreSavedAtExit)
{
    startSim(smallRegister());
    sim_->withRegister([](sim::RegisterModel& m) { m.config.password = 73; });
    auto w = makeWindow();
    w->show();
    // "Настройки..." sits in "Устройство", right before "Выход".
    const QList<QAction*> entries = w->mmDevice()->actions();
    // indexOf gives -1 for a missing action, which the assert below catches along with an index
    // too small for quit - 2. One more entry lies between the two actions.
    const int quit = int(entries.indexOf(w->aQuit()));
    ASSERT_GE(quit, 2);
    EXPECT_EQ(entries[quit - 2], w->aConfig());

    bool okEnabled = false;
    answerSettingsDialog(QStringLiteral(""), QStringLiteral("7"), true, &okEnabled); // empty: refused
    w->aConfig()->trigger();
    EXPECT_FALSE(okEnabled);
    // The rejected dialog leaves the former password in place.
    EXPECT_EQ(w->password(), 30u);

    answerSettingsDialog(QStringLiteral("73"), QStringLiteral("7"), true, &okEnabled);
    w->aConfig()->trigger();
    EXPECT_TRUE(okEnabled);
    EXPECT_EQ(w->password(), 73u);
    EXPECT_EQ(w->dumpPassword(), 7u);
    EXPECT_EQ(TVioPasIO::defaultPassword(), 73u);
    // At once: the register, which wants 73, now answers the connect's commands.
    EXPECT_TRUE(connectWindow(*w));

    // The name must be fetched while the window exists, since reset() destroys it, and the
    // settings are saved by then.
    const std::string ini = w->SettingsFileName();
    w.reset();
    const QByteArray saved = readFile(QString::fromStdString(ini));
    // "DumpPassword=7" cannot satisfy this check by accident, as the text looked for ends in 73.
    EXPECT_TRUE(saved.contains("Password=73")) << saved.toStdString();
    EXPECT_TRUE(saved.contains("DumpPassword=7")) << saved.toStdString();
    // The default password is static and outlives the window; left at 73, it would carry over into
    // later tests of the same process.
    TVioPasIO::setDefaultPassword(TVioPasIO::kFactoryPassword);
}

} // namespace
} // namespace kelmo::uitest
