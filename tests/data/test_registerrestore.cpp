// A restore against the register simulator: it lists and writes only what differs, its refusals,
// an interrupted restore finished by a second one, and how the differences are shown.
#include "backupfile.h"
#include "errors.h"
#include "registerbackup.h"
#include "registerbackuptest.h"
#include "registerrestore.h"
#include "strutil.h"

#include <gtest/gtest.h>

using namespace kelmo;
using kelmo::test::RegisterBackupTest;
using sim::RegisterModel;
using sim::SimValue;

namespace {

std::vector<std::string> differenceLines(const RegisterRestore& restore)
{
    std::vector<std::string> lines;
    for (const RestoreDifference& d : restore.differences())
        lines.push_back(d.text());
    return lines;
}

TEST_F(RegisterBackupTest, RestoreListsTheDifferencesThenWritesOnlyThem)
{
    const RegisterBackup backup = readRegisterBackup(port, "1.0");
    // The register changes after the backup: a text, a negative number, a text cleared and a
    // number in a large table.
    setCell(8, 2, 1, std::string("Другой текст"));
    setCell(1, 1, 13, int64_t(-120));
    setCell(4, 3, 1, std::string(""));
    setCell(4, 30, 2, int64_t(1));
    sim->clearLog();

    RegisterRestore restore(port, backup);
    restore.identify();
    EXPECT_FALSE(restore.otherRegister());
    restore.compare();
    const std::string goods3 = std::get<std::string>(SimValue(backup.tables[3].records[2][0]));
    EXPECT_EQ(differenceLines(restore), (std::vector<std::string>{
                                            "01.0001.13 Коррекция времени, с: -120 -> 0",
                                            "04.0003.01 Название товара: \"\" -> \"" + goods3 + "\"",
                                            "04.0030.02 Цена товара: 1 -> " + backup.tables[3].records[29][1],
                                            "08.0002.01 Текст строки: \"Другой текст\" -> \"Ждём вас снова\"",
                                        }));
    EXPECT_EQ(sim->commandCount(0x1E), 0u) << "a comparison writes nothing";
    std::vector<RestoreTableSummary> summary = restore.summary();
    ASSERT_EQ(summary.size(), 14u);
    EXPECT_EQ(summary[3].text(), "Таблица 04: изменено записей: 2, записано полей: 2");
    EXPECT_EQ(summary[4].text(), "Таблица 05: изменено записей: 0, записано полей: 0");

    std::vector<std::string> written;
    std::vector<RestoreTableSummary> done =
        restore.write({}, nullptr, [&](const std::vector<const RestoreDifference*>& record) {
            for (const RestoreDifference* d : record)
                written.push_back(d->text());
        });
    EXPECT_EQ(written, differenceLines(restore));
    EXPECT_EQ(sim->commandCount(0x1E), 4u);
    ASSERT_EQ(done.size(), 14u);
    EXPECT_EQ(done[0].fields, 1);
    EXPECT_EQ(cell(1, 1, 13), SimValue(int64_t(0)));
    EXPECT_EQ(cell(4, 3, 1), SimValue(goods3));
    EXPECT_EQ(cell(8, 2, 1), SimValue(std::string("Ждём вас снова")));

    // The register now holds what the file holds.
    RegisterBackup after = readRegisterBackup(port, "1.0");
    ASSERT_EQ(after.tables.size(), backup.tables.size());
    for (size_t i = 0; i < after.tables.size(); ++i)
        EXPECT_EQ(after.tables[i].records, backup.tables[i].records) << "table " << after.tables[i].number;
}

TEST_F(RegisterBackupTest, ChosenTablesAloneAreReadAndWritten)
{
    const RegisterBackup backup = readRegisterBackup(port, "1.0");
    setCell(8, 2, 1, std::string("Другой текст"));
    setCell(3, 1, 1, std::string("Другой отдел"));
    sim->clearLog();
    RegisterRestore restore(port, backup);
    restore.compare({8});
    EXPECT_EQ(restore.comparedTables(), (std::vector<int>{8}));
    EXPECT_EQ(differenceLines(restore),
              (std::vector<std::string>{"08.0002.01 Текст строки: \"Другой текст\" -> \"Ждём вас снова\""}));
    EXPECT_EQ(sim->commandCount(0x1F), 4u * 2) << "only table 8 is read";
    restore.write();
    EXPECT_EQ(sim->commandCount(0x1E), 1u);
    EXPECT_EQ(cell(3, 1, 1), SimValue(std::string("Другой отдел")));

    EXPECT_THROW(restore.compare({8, 20}), EKelmoError) << "a table the file does not hold";
    EXPECT_THROW(restore.write({3}), EKelmoError) << "a table that was not compared";
}

TEST_F(RegisterBackupTest, AnotherRegistersFileIsWrittenOnlyWhenAllowed)
{
    RegisterBackup backup = readRegisterBackup(port, "1.0");
    backup.identity.serialNumber = 654321;
    setCell(8, 1, 2, int64_t(2));
    RegisterRestore restore(port, backup);
    restore.identify();
    EXPECT_TRUE(restore.otherRegister());
    EXPECT_EQ(restore.otherRegisterText(),
              "Серийный номер ККТ (123456) отличается от серийного номера в файле (654321)");
    restore.compare({8});
    sim->clearLog();
    try {
        restore.write();
        FAIL() << "written";
    } catch (const EKelmoError& e) {
        EXPECT_EQ(restore.otherRegisterText(), e.what());
    }
    EXPECT_EQ(sim->enqCount(), 0u);
    restore.allowOtherRegister();
    restore.write();
    EXPECT_EQ(cell(8, 1, 2), SimValue(int64_t(1)));
}

TEST_F(RegisterBackupTest, RefusalsWriteNothing)
{
    const RegisterBackup backup = readRegisterBackup(port, "1.0");
    struct Case {
        const char* what;
        std::function<void(sim::RegisterConfig&)> reg; // the register restored onto
        std::function<void(RegisterModel&)> model;
        std::function<void(RegisterBackup&)> file;
        std::vector<int> tables;
        std::string message;
    };
    const Case cases[] = {
        {"other model",
         [](sim::RegisterConfig& c) { c.deviceModel = 193; },
         nullptr,
         nullptr,
         {},
         "Модель ККТ 0.2.193 «КЕЛЬМО-1Ф» отличается от модели в файле 0.2.192 «КЕЛЬМО-1Ф»"},
        {"other field size",
         nullptr,
         [](RegisterModel& m) { m.tables[7].fields[0].size = 30; },
         nullptr,
         {1, 8},
         "Таблица 08 «Окончание чека»: структура отличается: поле 1 «Текст строки»: размер на ККТ 30, в файле 40"},
        {"other field kind and count",
         nullptr,
         [](RegisterModel& m) {
             m.tables[4].fields[1].kind = 1;
             m.tables[8].fields.pop_back();
             for (auto& r : m.tables[8].records)
                 r.pop_back();
         },
         nullptr,
         {5, 8, 9},
         "Восстановление невозможно:\nТаблица 05 «Налоговые ставки»: структура отличается: поле 2 «Ставка, 0.01%»: на "
         "ККТ строка, в файле число\nТаблица 09 «Скидки и надбавки»: структура отличается: полей на ККТ 2, в файле 3"},
        // Another record count leaves the table out (below); with a field of another kind it
        // refuses it, saying both.
        {"fewer records and another field kind",
         nullptr,
         [](RegisterModel& m) {
             m.tables[5].records.pop_back();
             m.tables[5].fields[1].kind = 1;
         },
         nullptr,
         {6},
         "Таблица 06 «Типы оплаты»: структура отличается: записей на ККТ 7, в файле 8; поле 2 «Разрешена»: на ККТ "
         "строка, в файле число"},
        {"table missing",
         nullptr,
         [](RegisterModel& m) { m.tables.pop_back(); },
         nullptr,
         {14},
         "Таблица 14 «Сетевые настройки»: отсутствует в ККТ"},
        {"a value the register cannot hold",
         nullptr,
         nullptr,
         [](RegisterBackup& b) { b.tables[0].records[0][0] = "500"; },
         {1},
         "Таблица 01, запись 1, поле 1: Значение 500 поля «Номер ККТ в магазине» вне допустимого диапазона 1 - 99"},
        {"another report selected",
         nullptr,
         [](RegisterModel& m) { m.selectedReport = 3; },
         nullptr,
         {12, 13},
         "Таблица 12 «Журнал итогов»: на ККТ выбран отчёт 3, в файле — отчёт 5 (таблица 1, поле 22)\nТаблица 13"},
    };
    for (const Case& c : cases) {
        stop();
        start([&](sim::RegisterConfig& cfg) {
            if (c.reg)
                c.reg(cfg);
        });
        if (c.model)
            sim->withRegister(c.model);
        setCell(8, 1, 2, int64_t(2)); // one difference that would be written
        RegisterBackup file = backup;
        if (c.file)
            c.file(file);
        sim->clearLog();
        RegisterRestore restore(port, file);
        try {
            restore.compare(c.tables);
            restore.write();
            ADD_FAILURE() << c.what << ": restored";
        } catch (const EKelmoError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
        EXPECT_EQ(sim->commandCount(0x1E), 0u) << c.what;
        EXPECT_TRUE(restore.differences().empty()) << c.what;
        if (std::string(c.what).find("field") != std::string::npos) {
            EXPECT_EQ(sim->commandCount(0x1F), 0u) << c.what << ": refused before the records are read";
        }
    }
}

// A backup made in the morning, restored in the evening after the sale log was cleared: the sale
// log (its record count is no longer the file's) is left out with its reason, the other tables are
// compared and written.
TEST_F(RegisterBackupTest, ATableWhoseRecordCountAloneDiffersIsLeftOutAndTheOthersAreWritten)
{
    const RegisterBackup morning = readRegisterBackup(port, "1.0");
    ASSERT_GT(morning.findTable(13)->records.size(), 0u);
    sim->withRegister([](RegisterModel& m) { m.clearSales(); });
    setCell(8, 1, 2, int64_t(2));
    sim->clearLog();
    RegisterRestore restore(port, morning);
    restore.compare();
    ASSERT_EQ(restore.skipped().size(), 1u);
    EXPECT_EQ(restore.skipped()[0].text(),
              strFormat("Таблица 13 «Журнал продаж» не восстанавливается: записей на ККТ 0, в файле %d",
                        int(morning.findTable(13)->records.size())));
    const std::vector<int> compared = restore.comparedTables();
    EXPECT_EQ(std::count(compared.begin(), compared.end(), 13), 0);
    EXPECT_EQ(compared.size(), morning.tables.size() - 1);
    ASSERT_EQ(restore.differences().size(), 1u);
    EXPECT_EQ(restore.differences()[0].text(), "08.0001.02 Выравнивание: 2 -> 1");
    restore.write();
    EXPECT_EQ(sim->commandCount(0x1E), 1u);
    EXPECT_EQ(cell(8, 1, 2), SimValue(int64_t(1)));
    // Chosen alone, it is left out as well, and nothing else is read.
    RegisterRestore alone(port, morning);
    alone.compare({13});
    EXPECT_EQ(alone.skipped().size(), 1u);
    EXPECT_TRUE(alone.comparedTables().empty());
}

TEST_F(RegisterBackupTest, ChangedLimitsAreANoteAndTheRegistersLimitsApply)
{
    RegisterBackup backup = readRegisterBackup(port, "1.0");
    backup.tables[8].fields[2].max = 5000; // the file's limits of table 9, field 3
    RegisterRestore restore(port, backup);
    restore.compare({9});
    EXPECT_EQ(restore.notes(), (std::vector<std::string>{"Таблица 09 «Скидки и надбавки»: поле 3 «Процент, 0.01%»: "
                                                         "пределы на ККТ 0..9999, в файле 0..5000 (значения "
                                                         "проверяются по пределам ККТ)"}));
    EXPECT_TRUE(restore.differences().empty());
}

TEST_F(RegisterBackupTest, AnAbortedRestoreKeepsWhatWasWrittenAndARestoreAgainFinishesIt)
{
    const RegisterBackup backup = readRegisterBackup(port, "1.0");
    for (int r = 1; r <= 10; ++r)
        setCell(4, r, 2, int64_t(r));
    RegisterRestore restore(port, backup);
    restore.compare({4});
    ASSERT_EQ(restore.differences().size(), 10u);
    sim->clearLog();
    int reports = 0;
    auto abortAfterFour = [&](const TransferProgress& p) {
        ++reports;
        if (p.stage == TransferProgress::Stage::Writing && p.done >= 4)
            throw operatorAbort();
    };
    try {
        restore.write({}, abortAfterFour);
        FAIL() << "not aborted";
    } catch (const EVioLinkError& e) {
        EXPECT_EQ(e.Code, kAbortCode);
    }
    EXPECT_EQ(sim->commandCount(0x1E), 4u);
    for (int r = 1; r <= 10; ++r)
        EXPECT_EQ(cell(4, r, 2), SimValue(r <= 4 ? strToInt(backup.tables[3].records[size_t(r - 1)][1]) : int64_t(r)))
            << r;

    // The same restore again writes what is left; a new one sees the rest as well.
    RegisterRestore again(port, backup);
    again.compare({4});
    EXPECT_EQ(again.differences().size(), 6u);
    std::vector<RestoreTableSummary> done = restore.write();
    EXPECT_EQ(done.at(0).fields, 6);
    EXPECT_EQ(sim->commandCount(0x1E), 10u);
    again.compare({4});
    EXPECT_TRUE(again.differences().empty());
}

TEST(RegisterBackupDifference, ValuesAreShownSoThatAnEmptyOrBlankTextShows)
{
    struct Case {
        bool isString;
        std::string value;
        std::string shown;
    };
    const Case cases[] = {
        {true, "", "\"\""},
        {true, " ", "\" \""},
        {true, "ООО \"Ромашка\" \\ 1", "\"ООО \\\"Ромашка\\\" \\\\ 1\""},
        {true, "два\r\nконца\x7F", "\"два\\x0D\\x0Aконца\\x7F\""},
        {false, "-120", "-120"},
        {false, "", ""},
    };
    for (const Case& c : cases) {
        RestoreDifference d;
        d.table = 7;
        d.record = 2;
        d.field = 1;
        d.fieldName = "Текст строки";
        d.isString = c.isString;
        d.onRegister = c.value;
        d.inFile = "x";
        EXPECT_EQ(d.registerText(), c.shown) << c.value;
        d.onRegister = "x";
        d.inFile = c.value;
        EXPECT_EQ(d.fileText(), c.shown) << c.value;
        EXPECT_EQ(d.text(), "07.0002.01 Текст строки: " + d.registerText() + " -> " + c.shown);
    }
}

} // namespace
