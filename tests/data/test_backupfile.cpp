// A backup's file: the checks of a malformed one, and a value the register gives that XML 1.0
// cannot hold read back as written.
#include "backupfile.h"
#include "errors.h"
#include "strutil.h"

#include <gtest/gtest.h>

using namespace kelmo;

namespace {

// Starts from one valid document and gives each case a single textual change, so a refusal can
// only come from that change. The unchanged text is parsed first for the same reason: if it
// failed, the refusals below would prove nothing.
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
    // The file name is only a label at this point, as the content is passed in as text. It comes
    // back in the refusals, which begin with «a.xml».
    RegisterBackup ok = parseBackupFile(good, "a.xml");
    ASSERT_EQ(ok.tables.size(), 1u);
    // Numbers come back normalised, so "+3" is read as "3". A self-closed Value element is an
    // empty string and still counts as a value, which keeps each record at two values for two
    // fields.
    EXPECT_EQ(ok.tables[0].records, (std::vector<std::vector<std::string>>{{"Хлеб", "3"}, {"", "0"}}));
    EXPECT_EQ(ok.identity.serialNumber, 7u);
    {
        // The predefined entities and character references stay allowed, a '>' in an attribute too.
        std::string refs = good;
        // The two numeric references cover both notations: decimal 1061 is "Х" and hexadecimal 43B
        // is "л". With the five predefined entities before them the value must read back as
        // <>&"'Хл.
        refs.replace(refs.find(">Хлеб<"), std::string(">Хлеб<").size(), ">&lt;&gt;&amp;&quot;&apos;&#1061;&#x43B;<");
        refs.replace(refs.find("name=\"К\""), std::string("name=\"К\"").size(), "name=\"a>b\"");
        // The UTF-8 byte-order mark is put before the XML declaration, so this parse also shows
        // that a leading mark is accepted.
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
        // Catches a case whose "from" text no longer occurs in the good file. Without this stop
        // the replace below would be given npos and throw std::out_of_range, which says nothing
        // about the case at fault.
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        try {
            parseBackupFile(text, "a.xml");
            ADD_FAILURE() << "taken: " << c.to;
        } catch (const EKelmoError& e) {
            const std::string message = e.what();
            // rfind with position 0 matches only at the very start, so the sentence with the
            // file's name must open the message. The detail checked next may stand anywhere after
            // it, which lets a case give just the part that matters.
            EXPECT_EQ(message.rfind("Файл «a.xml» не является резервной копией ККТ: ", 0), 0u) << message;
            EXPECT_NE(message.find(c.message), std::string::npos) << c.to << ": " << message;
        }
    }
}

// A name the register gives with a control character in it goes into the file as a character
// reference (&#1;), which XML 1.0 does not allow: the program's own file is read back all the same.
TEST(RegisterBackupFile, ANameWithAControlCharacterIsReadBackAsWritten)
{
    // Builds the backup in memory instead of from text, since the point is the round trip:
    // whatever backupFileText writes, parseBackupFile must take back unchanged. Control characters
    // are placed in both a table name (0x01) and a field name (0x1F, the last code below the
    // space).
    RegisterBackup backup;
    backup.created = "2026-12-15T08:00:00";
    BackupTable table;
    table.number = 1;
    table.name = std::string("Наст\x01ройки");
    table.fields.push_back(BackupField{1, std::string("Поле\x1F"), true, 8, 0, 0});
    table.records.push_back({std::string("текст")});
    backup.tables.push_back(table);
    const std::string text = backupFileText(backup);
    // Proves that the control character really went out as a reference, written with two digits.
    // If the writer dropped or replaced it, the comparison below would fail without showing which
    // side lost it.
    ASSERT_NE(text.find("&#01;"), std::string::npos) << text;
    const RegisterBackup back = parseBackupFile(text, "kkt.xml");
    ASSERT_EQ(back.tables.size(), 1u);
    EXPECT_EQ(back.tables[0].name, table.name);
    EXPECT_EQ(back.tables[0].fields[0].name, table.fields[0].name);
}

} // namespace
