// A whole register to one file and back, against the register simulator: what a backup reads
// and holds, the file's checks, a restore that lists and writes only what differs, its refusals,
// and an interrupted restore finished by a second one.
#include "errors.h"
#include "registerbackup.h"
#include "registersim.h"
#include "scratchdir.h"
#include "strutil.h"
#include "violink.h"

#include <gtest/gtest.h>

using namespace kelmo;
using sim::RegisterModel;
using sim::SimValue;

namespace {

class RegisterBackupTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }

    void start(const std::function<void(sim::RegisterConfig&)>& adjust = nullptr)
    {
        sim::SimOptions options;
        options.reg.goodsCount = 30;
        if (adjust)
            adjust(options.reg);
        sim = std::make_unique<sim::TRegisterSim>(options);
        port = sim->start();
        TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
    }
    void stop()
    {
        if (TVioPasIO::isOpen(port))
            TVioPasIO::closePort(port);
        sim.reset();
    }

    SimValue cell(int table, int record, int field)
    {
        SimValue v;
        sim->withRegister(
            [&](RegisterModel& m) { v = m.table(table).records.at(size_t(record - 1)).at(size_t(field - 1)); });
        return v;
    }
    void setCell(int table, int record, int field, const SimValue& v)
    {
        sim->withRegister([&](RegisterModel& m) { m.setValue(table, record, field, v); });
    }

    std::unique_ptr<sim::TRegisterSim> sim;
    std::string port;
};

std::vector<std::string> differenceLines(const RegisterRestore& restore)
{
    std::vector<std::string> lines;
    for (const RestoreDifference& d : restore.differences())
        lines.push_back(d.text());
    return lines;
}

TEST_F(RegisterBackupTest, BackupReadsEveryTableOnceAndTheFileGivesItBackWhole)
{
    // Texts a file must carry unchanged: a line end of each kind, a control character, markup,
    // quotation marks and blanks at the ends.
    setCell(7, 1, 1, std::string("ООО \"Ромашка\" <&>"));
    setCell(7, 2, 1, std::string("  два\r\nконца\t "));
    setCell(7, 3, 1, std::string("звонок\x07 \\ конец"));
    setCell(7, 4, 1, std::string(" "));
    sim->clearLog();

    std::vector<TransferProgress> seen;
    RegisterBackup backup = readRegisterBackup(port, "9.9.9", [&](const TransferProgress& p) { seen.push_back(p); });

    EXPECT_EQ(backup.identity.deviceType, 0);
    EXPECT_EQ(backup.identity.deviceSubType, 2);
    EXPECT_EQ(backup.identity.deviceModel, 192);
    EXPECT_EQ(backup.identity.deviceName, "КЕЛЬМО-1Ф");
    EXPECT_EQ(backup.identity.serialNumber, 123456u);
    EXPECT_EQ(backup.programVersion, "9.9.9");
    ASSERT_EQ(backup.tables.size(), 14u);
    const BackupTable& goods = backup.tables[3];
    EXPECT_EQ(goods.number, 4);
    EXPECT_EQ(goods.name, "Товары");
    ASSERT_EQ(goods.fields.size(), 4u);
    EXPECT_EQ(goods.fields[1].name, "Цена товара");
    EXPECT_FALSE(goods.fields[1].isString);
    EXPECT_EQ(goods.fields[1].size, 4);
    EXPECT_EQ(goods.fields[1].max, 99999999);
    EXPECT_TRUE(goods.fields[0].isString);
    EXPECT_EQ(goods.fields[0].size, 40);
    ASSERT_EQ(goods.records.size(), 30u);
    EXPECT_EQ(backup.tables[0].records.at(0).at(12), "0");
    EXPECT_EQ(backup.tables[6].records[1][0], "  два\r\nконца\t ");

    // Each field once; each table's description twice (structure, records) and one 0x2D past
    // the last table; nothing else but the identity.
    size_t fields = 0, values = 0;
    for (const BackupTable& t : backup.tables) {
        fields += t.fields.size();
        values += t.fields.size() * t.records.size();
    }
    EXPECT_EQ(sim->commandCount(0x1F), values);
    EXPECT_EQ(sim->commandCount(0x2E), fields);
    EXPECT_EQ(sim->commandCount(0x2D), 2 * 14u + 1);
    EXPECT_EQ(sim->commandCount(0xFC) + sim->commandCount(0x11), 2u);
    EXPECT_EQ(sim->requests().size(), values + fields + 2 * 14 + 1 + 2);

    // Progress names the table and counts its records up to the end.
    auto last = std::find_if(seen.rbegin(), seen.rend(), [](const TransferProgress& p) {
        return p.table == 4 && p.stage == TransferProgress::Stage::Records;
    });
    ASSERT_NE(last, seen.rend());
    EXPECT_EQ(last->done, 30);
    EXPECT_EQ(last->total, 30);
    EXPECT_EQ(last->text().rfind("Таблица 04 «Товары»: записей 30 из 30", 0), 0u) << last->text();

    test::TScratchDir dir;
    const std::string file = dir.file("kkt.xml");
    saveBackupFile(backup, file);
    const std::string text = test::readWholeFile(file);
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KelmoBackup format=\"1\"", 0), 0u);
    EXPECT_NE(text.find("\n      <Record number=\"2\">\n"), std::string::npos) << "indented for a person";
    EXPECT_NE(text.find("<Value field=\"1\" escaped=\"1\">звонок\\x07 \\\\ конец</Value>"), std::string::npos);

    RegisterBackup back = loadBackupFile(file);
    EXPECT_EQ(back.created, backup.created);
    EXPECT_EQ(back.identity.serialNumber, backup.identity.serialNumber);
    EXPECT_EQ(back.identity.deviceName, backup.identity.deviceName);
    ASSERT_EQ(back.tables.size(), backup.tables.size());
    for (size_t i = 0; i < back.tables.size(); ++i) {
        const BackupTable& a = back.tables[i];
        const BackupTable& b = backup.tables[i];
        EXPECT_EQ(a.number, b.number);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.records, b.records) << "table " << a.number;
        ASSERT_EQ(a.fields.size(), b.fields.size());
        for (size_t f = 0; f < a.fields.size(); ++f) {
            EXPECT_EQ(a.fields[f].name, b.fields[f].name);
            EXPECT_EQ(a.fields[f].isString, b.fields[f].isString);
            EXPECT_EQ(a.fields[f].size, b.fields[f].size);
            EXPECT_EQ(a.fields[f].min, b.fields[f].min);
            EXPECT_EQ(a.fields[f].max, b.fields[f].max);
        }
    }
}

TEST(RegisterBackupFile, MalformedFilesAreRefusedNamingTheElement)
{
    const std::string good =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<KelmoBackup format=\"1\" created=\"2024-05-01T10:00:00\" program=\"1.0\">\n"
        "  <Register type=\"0\" subType=\"2\" model=\"192\" name=\"К\" serial=\"7\" />\n"
        "  <Table number=\"3\" name=\"Отделы\" records=\"2\">\n"
        "    <Fields>\n"
        "      <Field number=\"1\" name=\"Имя\" type=\"string\" size=\"20\" />\n"
        "      <Field number=\"2\" name=\"Ставка\" type=\"number\" size=\"1\" min=\"0\" max=\"5\" />\n"
        "    </Fields>\n"
        "    <Records>\n"
        "      <Record number=\"1\">\n"
        "        <Value field=\"1\">Хлеб</Value>\n"
        "        <Value field=\"2\">+3</Value>\n"
        "      </Record>\n"
        "      <Record number=\"2\">\n"
        "        <Value field=\"1\" />\n"
        "        <Value field=\"2\">0</Value>\n"
        "      </Record>\n"
        "    </Records>\n"
        "  </Table>\n"
        "</KelmoBackup>\n";
    RegisterBackup ok = parseBackupFile(good, "a.xml");
    ASSERT_EQ(ok.tables.size(), 1u);
    EXPECT_EQ(ok.tables[0].records, (std::vector<std::vector<std::string>>{{"Хлеб", "3"}, {"", "0"}}));
    EXPECT_EQ(ok.identity.serialNumber, 7u);
    {
        // The predefined entities and character references stay allowed, a '>' in an attribute too.
        std::string refs = good;
        refs.replace(refs.find(">Хлеб<"), std::string(">Хлеб<").size(), ">&lt;&gt;&amp;&quot;&apos;&#1061;&#x43B;<");
        refs.replace(refs.find("name=\"К\""), std::string("name=\"К\"").size(), "name=\"a>b\"");
        RegisterBackup taken = parseBackupFile("\xEF\xBB\xBF" + refs, "a.xml");
        EXPECT_EQ(taken.tables[0].records[0][0], "<>&\"'Хл");
        EXPECT_EQ(taken.identity.deviceName, "a>b");
    }

    struct Case {
        std::string from, to; // the change made to the good file
        std::string message;  // what the refusal says after the file's name
    };
    const Case cases[] = {
        {"  </Table>\n</KelmoBackup>\n", "  </Table>\n", "строка 19: закрывающий тег не совпадает"},
        {good, "<Backup format=\"1\" />", "корневой элемент <Backup>"},
        {"format=\"1\"", "format=\"2\"", "неизвестная версия формата 2"},
        {" serial=\"7\"", " serial=\"-7\"", "строка 3: ККТ: атрибут serial=«-7»"},
        {" serial=\"7\"", "", "ККТ: нет атрибута serial"},
        {"number=\"3\" name", "number=\"0\" name", "строка 4: таблица: атрибут number=«0»"},
        {"records=\"2\"", "records=\"3\"", "таблица 3: записей 2, а атрибут records говорит 3"},
        {"type=\"number\"", "type=\"float\"", "строка 7: таблица 3, поле 2: тип «float»"},
        {"size=\"1\"", "size=\"3\"", "таблица 3, поле 2: размер числа 3"},
        {"min=\"0\" ", "", "таблица 3, поле 2: нет атрибута min"},
        {"<Record number=\"2\">", "<Record number=\"5\">", "строка 14: таблица 3, запись 5: ожидается запись 2"},
        {"<Value field=\"2\">0</Value>", "", "таблица 3, запись 2: значений 1, а полей в таблице 2"},
        {"<Value field=\"2\">0</Value>", "<Value field=\"2\">1 2</Value>",
         "строка 16: таблица 3, запись 2, поле 2: значение «1 2» не является целым 32-битным числом"},
        {"<Value field=\"2\">0</Value>", "<Value field=\"2\">2147483648</Value>",
         "таблица 3, запись 2, поле 2: значение «2147483648»"},
        {"<Value field=\"2\">0</Value>", "<Value field=\"1\">0</Value>",
         "таблица 3, запись 2, поле 2: атрибут field должен быть 2"},
        {"<Value field=\"1\">Хлеб</Value>", "<Value field=\"1\" escaped=\"1\">Х\\q</Value>",
         "таблица 3, запись 1, поле 1: неверная escape-последовательность"},
        {"<Value field=\"1\">Хлеб</Value>", "<Value field=\"1\"><b>Хлеб</b></Value>",
         "таблица 3, запись 1, поле 1: значение не является текстом"},
        {"    <Fields>", "    <Columns />\n    <Fields>", "таблица 3: ожидаются элементы <Fields> и <Records>"},
        {"  <Register", "  <Table number=\"1\" name=\"x\" records=\"0\"><Fields/><Records/></Table>\n  <Register",
         "нет элемента <Register> перед таблицами"},
        // A plain subset of XML: what another reader would take differently is refused, naming the line.
        {">Хлеб<", ">Хл<!--x-->еб<", "строка 11: комментарий"},
        {">Хлеб<", ">Хл<?x y?>еб<", "строка 11: инструкция обработки"},
        {">Хлеб<", "><![CDATA[Хлеб]]><", "строка 11: раздел CDATA"},
        {">Хлеб<", ">&x;<", "строка 11: ссылка на сущность «&x;»"},
        {"name=\"Имя\"", "name=\"&nbsp;\"", "строка 6: ссылка на сущность в атрибуте"},
        {"<KelmoBackup", "<!DOCTYPE KelmoBackup [<!ENTITY x \"1\">]>\n<KelmoBackup", "строка 2: объявление DOCTYPE"},
        {"<KelmoBackup", "<!-- копия -->\n<KelmoBackup", "строка 2: комментарий"},
        {"<KelmoBackup", "x<KelmoBackup", "строка 2: текст перед корневым элементом"},
        {"</KelmoBackup>\n", "</KelmoBackup>\nлишнее\n", "строка 21: текст или элемент после корневого элемента"},
        {"</KelmoBackup>\n", "</KelmoBackup>\n<KelmoBackup format=\"1\" />\n",
         "строка 21: текст или элемент после корневого элемента"},
        {"</KelmoBackup>\n", "</KelmoBackup>\n<?x?>", "строка 21: текст или элемент после корневого элемента"},
    };
    for (const Case& c : cases) {
        std::string text = good;
        const size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        try {
            parseBackupFile(text, "a.xml");
            ADD_FAILURE() << "taken: " << c.to;
        } catch (const EKelmoError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("Файл «a.xml» не является резервной копией ККТ: ", 0), 0u) << message;
            EXPECT_NE(message.find(c.message), std::string::npos) << c.to << ": " << message;
        }
    }
}

// A name the register gives with a control character in it goes into the file as a character
// reference (&#1;), which XML 1.0 does not allow: the program's own file is read back all the same.
TEST(RegisterBackupFile, ANameWithAControlCharacterIsReadBackAsWritten)
{
    RegisterBackup backup;
    backup.created = "2026-12-15T08:00:00";
    BackupTable table;
    table.number = 1;
    table.name = std::string("Наст\x01ройки");
    table.fields.push_back(BackupField{1, std::string("Поле\x1F"), true, 8, 0, 0});
    table.records.push_back({std::string("текст")});
    backup.tables.push_back(table);
    const std::string text = backupFileText(backup);
    ASSERT_NE(text.find("&#01;"), std::string::npos) << text;
    const RegisterBackup back = parseBackupFile(text, "kkt.xml");
    ASSERT_EQ(back.tables.size(), 1u);
    EXPECT_EQ(back.tables[0].name, table.name);
    EXPECT_EQ(back.tables[0].fields[0].name, table.fields[0].name);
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

TEST(RegisterBackupProgress, TextsNameTheTableTheCountAndTheTimeLeft)
{
    TransferProgress p;
    p.stage = TransferProgress::Stage::Records;
    p.table = 4;
    p.tableName = "Товары";
    p.done = 1234;
    p.total = 10000;
    p.secondsLeft = 83.4;
    EXPECT_EQ(p.text(), "Таблица 04 «Товары»: записей 1234 из 10000, осталось 1:23");
    EXPECT_EQ(p.shortText(), "04: 1234/10000 1:23");
    p.stage = TransferProgress::Stage::Writing;
    p.secondsLeft = -1;
    EXPECT_EQ(p.text(), "Таблица 04 «Товары»: записано полей 1234 из 10000");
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
