// kelmo1fdb-cli as an operator runs it: the program as a process of its own, talking to the
// simulated register over a pseudo-terminal. HOME and XDG_DATA_HOME point into a fresh folder,
// so the user's own settings never take part.
#include "clitest.h"
#include "portnames.h"
#include "strutil.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace kelmo::test {
namespace {

// ---- ports ---------------------------------------------------------------------------------

TEST_F(CliTest, PortsListsExtraAndStableNamesSortedByNumber)
{
    // The names are given out of order and with an empty entry between two colons. Byte order
    // would put COM2 first, and text order would put com10 before COM2; the expected order a, b,
    // COM2, com10 needs letters compared without regard to case and digits compared as a number, 2
    // before 10.
    TCliLaunch launch;
    launch.env.emplace("KELMO1FDB_PORTS", "/tmp/kelmo-b:/tmp/kelmo-COM2::/tmp/kelmo-a:/tmp/kelmo-com10");
    // An adapter's stable name, from the folder that stands for /dev/serial/by-id.
    const fs::path byId = home_ / "by-id";
    fs::create_directories(byId);
    // The link points at /dev/null so that its target exists without any adapter plugged in. The
    // tool has to print the name of the link, not the device it leads to.
    fs::create_symlink("/dev/null", byId / "usb-FTDI_FT232R_USB_UART_A10K5XYZ-if00-port0");
    launch.env.emplace("KELMO1FDB_SERIAL_BY_ID", byId.string());
    TCliRun run = cli({"ports"}, launch);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> lines = splitLines(run.out);
    std::vector<std::string> ours;
    // The machine's own ports may be in the list too, so only the names given through
    // KELMO1FDB_PORTS are compared exactly. The by-id check keeps out the stable name, whose path
    // could start with the same prefix when the scratch folder lies under /tmp.
    for (const std::string& line : lines)
        if (line.rfind("/tmp/kelmo-", 0) == 0 && line.find("/by-id/") == std::string::npos)
            ours.push_back(line);
    EXPECT_EQ(ours, (std::vector<std::string>{"/tmp/kelmo-a", "/tmp/kelmo-b", "/tmp/kelmo-COM2", "/tmp/kelmo-com10"}));
    if (toolUnderWine()) {
        // The prefix's COM5 and COM12 (one line under two names): by number, COM12 opened.
        const auto com5 = std::find(lines.begin(), lines.end(), "COM5");
        const auto com12 = std::find(lines.begin(), lines.end(), "COM12");
        // Both names must be found before their positions are compared: a missing COM12 would be
        // the end iterator, and COM5 would then seem to stand before it.
        EXPECT_TRUE(com5 != lines.end() && com12 != lines.end() && com5 < com12) << run.out;
    } else {
        // Linux's stable names (Windows has none of them).
        EXPECT_NE(
            std::find(lines.begin(), lines.end(), (byId / "usb-FTDI_FT232R_USB_UART_A10K5XYZ-if00-port0").string()),
            lines.end())
            << run.out;
    }
    // Whatever ports the machine has, the whole list is in the same order: by number.
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end(),
                               [](const std::string& a, const std::string& b) { return comparePortNames(a, b) < 0; }));
    EXPECT_EQ(run.err, "");
}

// ---- raw -----------------------------------------------------------------------------------

TEST_F(CliTest, RawPrintsTheWholeDocumentOnOneLine)
{
    startRegister();
    TCliRun run = onPort({"raw", "0xFC"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The first newline has to be the last character, so the document is one line and that line is
    // ended.
    ASSERT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(run.out.c_str()));
    // pugixml returns a null node for a missing child and lets the chain go on, so a wrong root or
    // response name shows up in the assertion on rsp and not as a crash.
    pugi::xml_node rsp = doc.child("VioCommand").child("VioRsp0xFC");
    ASSERT_TRUE(rsp);
    EXPECT_STREQ(rsp.child_value("DeviceName"), "КЕЛЬМО-1Ф");
    EXPECT_STREQ(rsp.child_value("DeviceModel"), "192");
    EXPECT_TRUE(doc.child("VioCommand").child("VioReq0xFC").attribute("dateTime"));
    EXPECT_EQ(run.err, "");
}

// The password reaches the tool in two ways, as the global option and as a parameter of the
// command. Both must be masked in the echoed request and still arrive at the register unmasked.
TEST_F(CliTest, RawMasksEveryPasswordAndSendsTheRealOne)
{
    startRegister([](sim::RegisterConfig& c) { c.password = 4711; });
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--password", "4711", "raw", "11"},
                                                 std::vector<std::string>{"raw", "0x11", "Password=4711"}}) {
        TCliRun run = onPort(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(run.out.c_str())) << run.out;
        EXPECT_STREQ(doc.child("VioCommand").child("VioReq0x11").child_value("Password"), "***");
        // The register is set to password 4711 and refuses command 11 with a wrong one, so an
        // answer with the DeviceID shows that the real value was sent although the document prints
        // asterisks.
        EXPECT_STREQ(doc.child("VioCommand").child("VioRsp0x11").child_value("DeviceID"), "123456");
        EXPECT_EQ(run.out.find("4711"), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find("4711"), std::string::npos) << run.err;
    }
    // One command 11 for each of the two runs: the masked document comes from a single exchange,
    // with no second request.
    EXPECT_EQ(sim_->commandCount(0x11), 2u);
}

// The code is accepted in lower case and without 0x, and a timeout both as a separate argument and
// after an equals sign. The timeouts come back as attributes of the root, and field 1 of record 2
// in table 3 is the name of the second department.
TEST_F(CliTest, RawPassesParametersAndTimeouts)
{
    startRegister();
    TCliRun run =
        onPort({"raw", "1f", "TablesID=3", "RecordID=2", "FieldsID=1", "--timeout-a", "3000", "--timeout-c=4000"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(run.out.c_str())) << run.out;
    pugi::xml_node root = doc.child("VioCommand");
    EXPECT_EQ(root.attribute("TimeoutA").as_int(), 3000);
    EXPECT_EQ(root.attribute("TimeoutC").as_int(), 4000);
    EXPECT_STREQ(root.child("VioRsp0x1F").child_value("STRValue"), "Бакалея");
}

TEST_F(CliTest, RawSendsATypedValueAsTypedOrNotAtAll)
{
    startRegister();
    // Refused before the port is used, with the parameter named: nothing is cut to its bytes,
    // no misspelt name goes out as a zero.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } refused[] = {
        {{"raw", "1F", "TablesID=260", "RecordID=1", "FieldsID=1"},
         "Значение параметра TablesID 260 вне допустимого диапазона 0 - 255"},
        {{"raw", "1F", "TablesID=4", "RecordID=65537", "FieldsID=1"},
         "Значение параметра RecordID 65537 вне допустимого диапазона 0 - 65535"},
        {{"raw", "1F", "TablesID=-1"}, "Значение параметра TablesID -1 вне допустимого диапазона 0 - 255"},
        {{"raw", "1F", "TablesID=x"}, "Значение параметра TablesID «x» не является целым числом"},
        {{"raw", "1F", "Table=1"},
         "Команда 1F не читает параметр Table (её параметры: Password, TablesID, "
         "RecordID, FieldsID)"},
        {{"raw", "FC", "TablesID=1"}, "Команда FC не читает параметр TablesID (у неё нет параметров)"},
        {{"raw", "1E", "TablesID=2", "RecordID=1", "FieldsID=3", "DataSize=4", "U32Value=4294967296"},
         "Значение параметра U32Value 4294967296 вне допустимого диапазона -2147483648 - 4294967295"},
        {{"raw", "1E", "U08Value=256"}, "Значение параметра U08Value 256 вне допустимого диапазона 0 - 255"},
        {{"raw", "17", "TextLine=" + std::string(41, 'a')},
         "Значение параметра TextLine длиннее допустимого: длина 41, не более 40"},
        {{"raw", "17", "TextLine=снег ☃"}, "Значение параметра TextLine содержит символ U+2603"},
        {{"raw", "11", "Password=47x11"}, "Пароль должен быть целым числом от 0 до 4294967295"},
    };
    // All of these runs share one simulated register, and its log is not cleared between them, so
    // the single enquiry check after the loop covers the whole list.
    for (const auto& c : refused) {
        TCliRun run = onPort(c.args);
        // Exit code 2 means that the command line was refused; 1 is kept for work that was started
        // and failed, such as a refusal by the register or a bad input file.
        EXPECT_EQ(run.exitCode, 2) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // A mistyped password is still close to the real one, so the message states the allowed
        // range without repeating what was typed, unlike the messages for the other parameters.
        EXPECT_EQ(run.err.find("47x11"), std::string::npos) << run.err;
    }
    EXPECT_EQ(sim_->enqCount(), 0u);

    // The ends of each range go out as typed.
    TCliRun write = onPort({"raw", "1E", "TablesID=4", "RecordID=65535", "FieldsID=2", "DataSize=4", "U32Value=-1"});
    EXPECT_EQ(write.exitCode, 1) << write.err; // no such record: the register's own refusal
    ASSERT_FALSE(sim_->requests().empty());
    const std::vector<uint8_t> sent = sim_->requests().back().params;
    // The two slices below take bytes 4 to 7 and the last four. Fewer than 12 bytes would make
    // them overlap or run outside the vector, so the test stops here instead.
    ASSERT_GE(sent.size(), 12u);
    // Table 4, record 65535 as two bytes FF FF, then field 2. The value -1 closes the request as
    // four bytes FF, because DataSize is 4; it shares that form with 4294967295, the upper end of
    // the allowed range.
    EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 4, sent.begin() + 8), (std::vector<uint8_t>{4, 0xFF, 0xFF, 2}));
    EXPECT_EQ(std::vector<uint8_t>(sent.end() - 4, sent.end()), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(CliTest, RegisterErrorEndsWithItsMessageAndItsAdvice)
{
    startRegister();
    // 0xFF is the register's error like any other status, not the operator's abort.
    for (uint8_t status : {uint8_t(0x5D), uint8_t(0xFF)}) {
        // The status is turned into an int because a uint8_t would be printed as a character; a
        // failure is then marked 93 or 255.
        SCOPED_TRACE(int(status));
        sim::FaultSpec fault;
        fault.kind = sim::Fault::Status;
        fault.status = status;
        sim_->setFault(0x2D, fault);
        TCliRun run = onPort({"raw", "2D", "TablesID=1"});
        EXPECT_EQ(run.exitCode, 1);
        // Standard error is compared whole, so the message and the advice are the complete output.
        // The status is printed as two hexadecimal digits, 5D or FF, and FF gets the same advice
        // as 5D.
        EXPECT_EQ(run.err, strFormat("Ошибка выполнения команды 2D: %.2X\n", status) +
                               "ККТ отказалась выполнить команду: проверьте её состояние и повторите действие\n");
        EXPECT_EQ(run.out, "");
    }
}

// ---- usage ---------------------------------------------------------------------------------

TEST_F(CliTest, UsageErrorsNeverReachTheRegister)
{
    startRegister();
    // Besides unknown words and missing arguments, the list holds options that belong to another
    // command (--range with info, --clear-sale-log with clear-sale-log), table numbers just
    // outside 1 - 255, a range that runs backwards, a zero timeout and passwords that are not
    // unsigned numbers.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"raw"},
        {"raw", "ZZ"},
        {"raw", "10000"},
        {"raw", "0"},
        {"raw", "1F", "TablesID"},
        {"raw", "1F", "1x=2"},
        {"info", "extra"},
        {"info", "--range", "1-2"},
        {"info", "--bogus"},
        {"export", "0", "f.csv"},
        {"export", "256", "f.csv"},
        {"export", "3"},
        {"export", "3", "f.csv", "--range", "5-1"},
        {"export", "3", "f.csv", "--range", "x"},
        {"dump", "ram", "f.bin"},
        {"raw", "11", "--timeout-a", "0"},
        {"clear-sale-log", "--clear-sale-log"},
        {"--password", "47x11", "info"},
        {"--dump-password", "-4711", "info"},
    };
    for (const auto& args : cases) {
        TCliRun run = onPort(args);
        // The arguments are joined into one string so that a failed check says which case it was;
        // the empty case shows as nothing.
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        EXPECT_EQ(run.exitCode, 2) << shown << run.err;
        EXPECT_NE(run.err.find("Использование: kelmo1fdb-cli"), std::string::npos) << shown << run.err;
        EXPECT_EQ(run.out, "") << shown;
        EXPECT_EQ(run.err.find("4711"), std::string::npos) << shown << run.err;
    }
    // Checked once after the loop, as the count adds up over all the cases: a single enquiry from
    // any of them would fail the test.
    EXPECT_EQ(sim_->enqCount(), 0u);
}

TEST_F(CliTest, ARefusedArgumentOfAKnownCommandIsItsMessageAndOneLineOfAdvice)
{
    startRegister();
    TCliRun run = onPort({"raw", "1F", "TablesID=x"});
    EXPECT_EQ(run.exitCode, 2);
    // Two newlines mean two lines: the message, then the usage of this one command. The newline at
    // the start of the text searched for next proves that the usage begins the second line.
    ASSERT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
    EXPECT_NE(run.err.find("\nИспользование: kelmo1fdb-cli raw КОД"), std::string::npos) << run.err;
    EXPECT_EQ(sim_->enqCount(), 0u);
}

TEST_F(CliTest, NoPortAndNoSettingsIsAUsageError)
{
    // The tool is started through cli() and not onPort(), so no port is named on the command line,
    // and the fresh home folder has no settings file to supply one.
    TCliRun run = cli({"info"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("Не указан порт"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Использование:"), std::string::npos);
}

TEST_F(CliTest, PortAndPasswordComeFromTheProgramsSettings)
{
    // The register's password is set to 52 so that the run succeeds only if the password is taken
    // from the file as well as the port; a port alone would end in a refusal of command 11.
    startRegister([](sim::RegisterConfig& c) { c.password = 52; });
    fs::path folder = home_ / "data" / "Tolvern Technology" / "Kelmo1Fdb";
    fs::create_directories(folder);
    writeFile(folder / "kelmo1fdb.ini", "[kelmo1Fdb]\r\nPortName=" + port_ + "\r\nPassword=52\r\n");
    TCliRun run = cli({"info"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("DeviceID: 123456\n"), std::string::npos) << run.out;

    // The command line wins over the file: a wrong password is refused by the register.
    run = cli({"--password", "53", "info"});
    // The port still comes from the file here: only the password is overridden, and the register
    // has to be reached for it to refuse. Just the start of the message is compared, which leaves
    // the status code open.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err.rfind("Ошибка выполнения команды 11: ", 0), 0u) << run.err;
}

// ---- info, tables --------------------------------------------------------------------------

TEST_F(CliTest, InfoListsBothResponsesInDocumentOrder)
{
    startRegister();
    TCliRun run = onPort({"info"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> lines = splitLines(run.out);
    std::vector<std::string> names;
    // The name ends at the first colon followed by a space. The colons inside a time such as
    // 00:00:00 have no space after them, and a line without the separator would be kept whole and
    // fail the comparison.
    for (const std::string& line : lines)
        names.push_back(line.substr(0, line.find(": ")));
    EXPECT_EQ(names, (std::vector<std::string>{"DeviceType", "DeviceSubType", "ProtocolVersion", "ProtocolSubVersion",
                                               "DeviceModel", "DeviceLanguage", "DeviceName", "UserCode", "SWVersion",
                                               "SWRevision", "SWDateTime", "DeviceDateTime", "DeviceID"}));
    // The comparison of names does not stop the test when it fails, so at() is used: with too few
    // lines it throws, which is reported as a failure, where plain indexing would read past the
    // end.
    EXPECT_EQ(lines.at(6), "DeviceName: КЕЛЬМО-1Ф");
    EXPECT_EQ(lines.at(8), "SWVersion: 1.2");
    EXPECT_EQ(lines.at(10), "SWDateTime: 2019-04-15T00:00:00");
    EXPECT_EQ(lines.at(12), "DeviceID: 123456");
}

// The columns are separated by tabs, with the number padded to two digits. The sizes matter to
// other tests: 16 departments make record 17 invalid, and 30 goods make code 31 invalid.
TEST_F(CliTest, TablesListsNumberNameRecordsFields)
{
    startRegister();
    TCliRun run = onPort({"tables"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> lines = splitLines(run.out);
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[0], "01\tНастройки ККТ\t1\t24");
    EXPECT_EQ(lines[2], "03\tОтделы\t16\t6");
    EXPECT_EQ(lines[3], "04\tТовары\t30\t4");
    EXPECT_EQ(lines[13], "14\tСетевые настройки\t1\t5");
}

// ---- export, import ------------------------------------------------------------------------

TEST_F(CliTest, ExportThenImportRestoresTheTable)
{
    startRegister();
    fs::path file = home_ / "trailer.csv";
    TCliRun run = onPort({"export", "8", file.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readFile(file), bom("Номер записи;Текст строки;Выравнивание\r\n"
                                  "1;СПАСИБО ЗА ПОКУПКУ!;1\r\n"
                                  "2;Ждём вас снова;1\r\n"
                                  "3;Часы работы: 8:00-22:00;1\r\n"
                                  "4;;1\r\n"));

    // One text and one number are changed in different records, so the import has something of
    // both kinds to restore.
    setValue(8, 2, 1, std::string("Другой текст"));
    setValue(8, 3, 2, int64_t(2));
    // The export has already read the table, so the log is cleared to make the counts below those
    // of the import alone.
    sim_->clearLog();
    run = onPort({"import", "8", file.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(value(8, 2, 1), SimValue(std::string("Ждём вас снова")));
    EXPECT_EQ(value(8, 3, 2), SimValue(int64_t(1)));
    // Nothing was read, so every value of the file is written: 4 texts (the empty one of record 4
    // included) and 4 numbers.
    EXPECT_EQ(sim_->commandCount(0x1E), 8u);
    EXPECT_EQ(sim_->commandCount(0x1F), 0u);
    // The totals count what was written, not what differed: 4 records of 2 fields give 8, although
    // just two values had been changed.
    EXPECT_EQ(run.out, "Таблица 08: изменено записей: 4, записано полей: 8\n");
}

TEST_F(CliTest, ExportOfARangeHoldsOnlyTheLoadedRecords)
{
    startRegister();
    fs::path file = home_ / "departments.csv";
    TCliRun run = onPort({"export", "3", file.string(), "--range", "2-3"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readFile(file), bom("Номер записи;Имя отдела;Ставка;Разрядность;СНО;Признак агента;Печатать в чеке\r\n"
                                  "2;Бакалея;3;0;0;0;1\r\n"
                                  "3;Молочные продукты;2;0;0;0;1\r\n"));
    // Each value is read with a command of its own: 2 records of 6 fields make 12 reads. The other
    // 14 records of the table are not loaded and then dropped.
    EXPECT_EQ(sim_->commandCount(0x1F), 12u);
}

// For a table of one record the file is turned on its side: the first column holds the number of
// the field, although its heading is the same as for a table of many records.
TEST_F(CliTest, SingleRecordTableIsExchangedOneRowPerField)
{
    startRegister();
    fs::path file = home_ / "ofd.csv";
    TCliRun run = onPort({"export", "10", file.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readFile(file), bom("Номер записи;Название;Значение\r\n"
                                  "1;Адрес сервера ОФД;k-server.1-ofd.ru\r\n"
                                  "2;Порт;7777\r\n"
                                  "3;Таймаут ответа, с;30\r\n"
                                  "4;ИНН ОФД;7709364346\r\n"));

    setValue(10, 1, 2, int64_t(8888));
    // A file of one changed row writes that field alone.
    writeFile(file, "Номер записи;Название;Значение\r\n2;Порт;7790\r\n");
    sim_->clearLog();
    // Row 2 stands for field 2 of record 1, the port. Fields that have no row in the file keep
    // their values, so a partial file is a valid import.
    run = onPort({"import", "10", file.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(value(10, 1, 2), SimValue(int64_t(7790)));
    EXPECT_EQ(value(10, 1, 1), SimValue(std::string("k-server.1-ofd.ru")));
    EXPECT_EQ(sim_->commandCount(0x1E), 1u);
}

// A good line for record 1 stands before the bad one. If lines were written as they were read,
// department 1 would already be renamed when the error was met; the whole file has to be checked
// first.
TEST_F(CliTest, ImportWithABadLineWritesNothing)
{
    startRegister();
    struct Case {
        const char* badLine;
        const char* message;
    };
    const Case cases[] = {
        {"17;Лишний;1;0;0;0;1",
         "строка 3: Не удаётся найти запись для вставки\nИсправьте указанное место и повторите действие\n"},
        {"3;Молочные;много;0;0;0;1", nullptr}, // the field's own conversion message
    };
    fs::path file = home_ / "departments.csv";
    for (const Case& c : cases) {
        writeFile(file, std::string("Номер записи;Имя отдела;Ставка;Разрядность;СНО;Признак агента;Печатать в чеке\n"
                                    "1;Новый отдел;1;0;0;0;1\n") +
                            c.badLine + "\n");
        // The cases share one register, so the log is cleared before each import.
        sim_->clearLog();
        TCliRun run = onPort({"import", "3", file.string()});
        EXPECT_EQ(run.exitCode, 1) << c.badLine;
        if (c.message)
            EXPECT_EQ(run.err, c.message);
        else
            EXPECT_NE(run.err.find("много"), std::string::npos) << run.err;
        EXPECT_EQ(sim_->commandCount(0x1E), 0u) << c.badLine;
        EXPECT_EQ(value(3, 1, 1), SimValue(std::string("Продукты")));
        EXPECT_EQ(run.out, "");
    }
}

// ---- template, dump ------------------------------------------------------------------------

TEST_F(CliTest, TemplateIsWrittenWithoutARegister)
{
    fs::path file = home_ / "template.csv";
    // No register is started and no port is given; the template has to be made without either.
    TCliRun run = cli({"template", file.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Inside a quoted field two quotes stand for one, so the first name reads Аква Меню
    // ""Универсал"" 30г" with its own quotes kept. The price is in hundredths, 3140 for 31.40, and
    // the empty last column leaves a semicolon at the end of the row.
    EXPECT_EQ(readFile(file), bom("Номер записи;Название товара;Цена товара;Номер отдела;Штрих-код\r\n"
                                  "1001;\"Аква Меню \"\"\"\"Универсал\"\"\"\" 30г\"\"\";3140;1;\r\n"
                                  "1002;Pampers Pants 6;201900;2;\r\n"
                                  "1003;Гель Adidas Adipure;18900;3;\r\n"));
}

TEST_F(CliTest, DumpWritesEveryChunkWithTheDumpPassword)
{
    startRegister([](sim::RegisterConfig& c) { c.dumpPassword = 7; });
    fs::path file = home_ / "nvram.bin";
    TCliRun run = onPort({"--dump-password", "7", "dump", "nvram", file.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::string bytes = readFile(file);
    // 506 bytes: two chunks of 248 and a last one of 10, so the short final chunk is covered too.
    // The size is asserted first because the loop below would pass on a file that was cut short.
    ASSERT_EQ(bytes.size(), 2u * 248 + 10);
    for (size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(uint8_t(bytes[i]), RegisterModel::dumpByte(4, i)) << i;
    EXPECT_EQ(run.err, ""); // no progress when stderr is not a terminal

    // Without the option the tool falls back to its default dump password, which this register
    // does not accept since it was set to 7.
    run = onPort({"dump", "fs", file.string()}); // the factory dump password is refused here
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err.rfind("Ошибка выполнения команды 03: ", 0), 0u) << run.err;
}

// ---- 1C exchange ---------------------------------------------------------------------------

TEST_F(CliTest, GoodsImportWritesDepartmentsAndGoods)
{
    startRegister();
    fs::path file = home_ / "catalogue.xml";
    // The first good carries its own code and price. The second has them in its characteristic,
    // while the tax stays on the good itself, so the record made from it has to combine the two
    // levels.
    writeFile(file, R"(<?xml version="1.0" encoding="UTF-8"?>
<Catalogue>
  <Goods>
    <RecordGood Name="Хлеб; нарезной" Code="5" BarCode="4601234567890 111" Price="31.4" Tax="0"/>
    <RecordGood Name="Сок" Tax="18" HavingCharacteristic="true">
      <Characteristic>
        <RecordCharacteristic Name="яблочный" Code="7" Price="89.9" BarCode="2000000000077"/>
      </Characteristic>
    </RecordGood>
  </Goods>
</Catalogue>)");
    // Fields the department rows leave empty are cleared on the register.
    setValue(3, 2, 3, int64_t(2));
    setValue(3, 2, 5, int64_t(1));
    // The totals expected below are 6 departments of 6 fields, 36 in all, and 2 goods of 4 fields,
    // 8 in all.
    TCliRun run = onPort({"goods-import", file.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(value(3, 2, 3), SimValue(int64_t(0)));
    EXPECT_EQ(value(3, 2, 5), SimValue(int64_t(0)));
    // Every value the catalogue sets is written, the empty department fields (cleared) included.
    EXPECT_EQ(run.out, "Таблица 03: изменено записей: 6, записано полей: 36\n"
                       "Таблица 04: изменено записей: 2, записано полей: 8\n");
    EXPECT_EQ(value(3, 1, 1), SimValue(std::string("1С: НЕ ОБЛАГ.")));
    EXPECT_EQ(value(3, 6, 1), SimValue(std::string("1С: НДС 18/118%")));
    EXPECT_EQ(value(3, 6, 2), SimValue(int64_t(5)));
    EXPECT_EQ(value(3, 7, 1), SimValue(std::string("Табак"))); // departments past six stay
    // The code of the good is the number of its record, so code 5 fills record 5 of table 4.
    EXPECT_EQ(value(4, 5, 1), SimValue(std::string("Хлеб; нарезной")));
    // The price 31.4 is stored in hundredths, as 3140.
    EXPECT_EQ(value(4, 5, 2), SimValue(int64_t(3140)));
    EXPECT_EQ(value(4, 5, 3), SimValue(int64_t(1)));
    // The catalogue gives two bar codes separated by a space, and the first one is stored.
    EXPECT_EQ(value(4, 5, 4), SimValue(std::string("4601234567890")));
    EXPECT_EQ(value(4, 7, 1), SimValue(std::string("Сок яблочный")));
    // Tax 18 is given on the parent good, and its characteristic gets department 6, the one named
    // for 18/118%; tax 0 above led to department 1.
    EXPECT_EQ(value(4, 7, 3), SimValue(int64_t(6)));
}

TEST_F(CliTest, GoodsImportCutsNamesLongerThanTheNameFieldAndSaysHowMany)
{
    startRegister();
    fs::path file = home_ / "catalogue.xml";
    const std::string longName(45, 'X');                     // the goods name field holds 40 characters
    const std::string cyrillic = "Ж" + std::string(40, 'y'); // cut at a character, not a byte
    writeFile(file, "<Catalogue><Goods><RecordGood Name=\"" + longName +
                        "\" Code=\"2\" Price=\"1\" Tax=\"0\"/><RecordGood Name=\"" + cyrillic +
                        "\" Code=\"3\" Price=\"1\" Tax=\"0\"/><RecordGood Name=\"Чай\" Code=\"4\" "
                        "Price=\"1\" Tax=\"0\"/></Goods></Catalogue>");
    TCliRun run = onPort({"goods-import", file.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Two of the three names were too long and Чай is not counted. Cutting is a warning: the exit
    // code stays 0 and the goods are written.
    EXPECT_EQ(run.err, "Названий товаров укорочено до 40 символов: 2\n");
    EXPECT_EQ(value(4, 2, 1), SimValue(std::string(40, 'X')));
    // Ж takes two bytes in UTF-8, so the 40 characters kept are 41 bytes, Ж and 39 letters y. A
    // cut at 40 bytes would leave one y fewer.
    EXPECT_EQ(value(4, 3, 1), SimValue("Ж" + std::string(39, 'y')));
    EXPECT_EQ(value(4, 4, 1), SimValue(std::string("Чай")));
}

TEST_F(CliTest, GoodsImportWarnsOfGoodsWhoseCutNamesAreTheSame)
{
    startRegister();
    fs::path file = home_ / "catalogue.xml";
    // The names differ only in their 41st character, 1 or 2, which is just what the cut removes,
    // so both goods end up with the same 40 letters.
    const std::string name(40, 'X');
    writeFile(file, "<Catalogue><Goods><RecordGood Name=\"" + name +
                        "1\" Code=\"2\" Price=\"1\" Tax=\"0\"/>"
                        "<RecordGood Name=\"" +
                        name + "2\" Code=\"3\" Price=\"1\" Tax=\"0\"/></Goods></Catalogue>");
    TCliRun run = onPort({"goods-import", file.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The later good is named first and the earlier one as the good it now matches, both by code,
    // since their names can no longer tell them apart.
    EXPECT_EQ(run.err, "Названий товаров укорочено до 40 символов: 2\n"
                       "Товар 3: после укорочения название «" +
                           name + "» совпадает с названием товара 2\n");
}

TEST_F(CliTest, GoodsImportThatDoesNotFitWritesNothing)
{
    startRegister();
    fs::path file = home_ / "catalogue.xml";
    // Code 31 is a valid goods code but beyond this register's 30 goods records.
    writeFile(file, R"(<Catalogue><Goods><RecordGood Name="Чай" Code="31" Price="1" Tax="10"/></Goods></Catalogue>)");
    TCliRun run = onPort({"goods-import", file.string()});
    EXPECT_EQ(run.exitCode, 1);
    // The good is named, not a line of the text made from the catalogue.
    EXPECT_EQ(run.err, "Недопустимый код товара: 31 (допустимый диапазон: 1 - 30) (RecordGood «Чай», код 31), файл " +
                           file.string() + "\nИсправьте указанное место и повторите действие\n");
    // Departments come before goods in the import, so the check that the goods fit has to be made
    // before the first write of either table.
    EXPECT_EQ(sim_->commandCount(0x1E), 0u) << "the departments are not written either";
    EXPECT_EQ(value(3, 1, 1), SimValue(std::string("Продукты")));

    // A catalogue the conversion refuses never opens the port.
    writeFile(file, R"(<Catalogue><Goods><RecordGood Name="Чай" Code="3" Price="1" Tax="19"/></Goods></Catalogue>)");
    // The log is cleared so that enquiries made by the first run do not count against the second.
    sim_->clearLog();
    run = onPort({"goods-import", file.string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Неизвестное значение ставки налога: 19 (RecordGood «Чай», код 3), файл " + file.string() +
                           "\nИсправьте указанное место и повторите действие\n");
    EXPECT_EQ(sim_->enqCount(), 0u);
}

TEST_F(CliTest, SalesExportWritesTheReportAndItsLogOnce)
{
    startRegister();
    fs::path file = home_ / "sales.xml";
    TCliRun run = onPort({"sales-export", file.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(file.c_str()));
    pugi::xml_node root = doc.child("SalesReports");
    ASSERT_TRUE(root);
    EXPECT_TRUE(root.child("Report"));

    // Standard error is not a terminal here, so progress must be plain lines and not one line
    // redrawn with carriage returns.
    EXPECT_EQ(run.err.find('\r'), std::string::npos);
    std::vector<std::string> lines = splitLines(run.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("Загрузка информации о продажах"), std::string::npos) << run.err;
    EXPECT_NE(lines.back().find("Отчёт о продажах упешно сохранён"), std::string::npos) << run.err;
    int reportLines = 0;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("[", 0), 0u) << line;
        if (line.find("Загрузка отчёта ") != std::string::npos)
            ++reportLines;
    }
    // Each step's line is printed once, with its last progress text: the opening line and the
    // two of table 1, seven per report, and the two closing lines.
    int reports = 0;
    // The number of reports is taken from the simulated register itself, so the expected counts
    // below follow its data. With 2 reports, for example, the log would have 3 + 14 + 2 = 19
    // lines.
    sim_->withRegister([&](RegisterModel& m) { reports = int(m.reports.size()); });
    EXPECT_EQ(reportLines, reports);
    EXPECT_EQ(lines.size(), size_t(3 + 7 * reports + 2)) << run.err;
    // Command 27 clears the sale log; without the option an export must not send it.
    EXPECT_EQ(sim_->commandCount(0x27), 0u);
}

TEST_F(CliTest, SalesExportCanClearTheSaleLog)
{
    startRegister();
    fs::path file = home_ / "sales.xml";
    TCliRun run = onPort({"sales-export", file.string(), "--clear-sale-log"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Журнал продаж очищен!\n");
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(sim_->commandCount(0x27), 1u);
    // The data of the register is looked at as well as the command count: its reports must have no
    // sales left.
    sim_->withRegister([](RegisterModel& m) {
        for (const auto& report : m.reports)
            EXPECT_TRUE(report.sales.empty());
    });
}

TEST_F(CliTest, FailedSalesExportLeavesNoFileAndKeepsTheSaleLog)
{
    startRegister();
    sim::FaultSpec fault;
    fault.kind = sim::Fault::Status;
    fault.status = 0x33;
    // Table 1 has one record of 24 fields, so the fault is set to come well after them, when part
    // of the data has already been read.
    fault.skip = 40; // past table 1, inside the first report
    sim_->setFault(0x1F, fault);
    fs::path file = home_ / "sales.xml";
    TCliRun run = onPort({"sales-export", file.string(), "--clear-sale-log"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_FALSE(fs::exists(file));
    std::vector<std::string> lines = splitLines(run.err);
    ASSERT_FALSE(lines.empty());
    // The line before the last is read next; with a single line, size() - 2 would wrap round to a
    // huge index.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Ошибка выполнения команды 1F: 33");
    EXPECT_EQ(lines.back(), "ККТ отказалась выполнить команду: проверьте её состояние и повторите действие");
    // The option to clear was given, but the log may be cleared only once the report is saved:
    // after a failed export it is the sole copy of the sales.
    EXPECT_EQ(sim_->commandCount(0x27), 0u);
}

TEST_F(CliTest, SalesExportToAFolderThatCannotTakeItReadsNothing)
{
    // Said before the register's reports are read (minutes on a slow line), not after.
    startRegister();
    // The first path lies in a folder that does not exist; the second is itself a folder and
    // cannot be opened as a file.
    for (const fs::path& file : {home_ / "нет такой папки" / "sales.xml", home_}) {
        SCOPED_TRACE(file.string());
        TCliRun run = onPort({"sales-export", file.string(), "--clear-sale-log"});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find("Не удаётся записать файл «" + file.string() + "»"), std::string::npos) << run.err;
    }
    EXPECT_EQ(sim_->enqCount(), 0u);
}

// ---- clear-sale-log ------------------------------------------------------------------------

TEST_F(CliTest, ClearSaleLogRefusesWithoutATerminal)
{
    startRegister();
    TCliRun run = onPort({"clear-sale-log"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("--yes"), std::string::npos) << run.err;
    EXPECT_EQ(sim_->enqCount(), 0u);

    // The option --yes takes the place of the question, so the command can be run from a script.
    // The count of 1 below covers both runs, as the log was not cleared after the refusal.
    run = onPort({"clear-sale-log", "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Журнал продаж очищен!\n");
    EXPECT_EQ(sim_->commandCount(0x27), 1u);
}

TEST_F(CliTest, ClearSaleLogAsksOnTheTerminal)
{
    startRegister();
    struct Case {
        const char* typed;
        bool cleared;
    };
    // Yes is taken in Russian or English, short or in full, and in either case. An empty line
    // counts as no, which is the capital letter in the prompt.
    const Case cases[] = {{"д\n", true}, {"Да\n", true}, {"YES\n", true}, {"н\n", false}, {"\n", false}};
    // The log is not cleared between the cases, so the expected count is a running total: 1, 2, 3
    // for the three answers of yes, then still 3 after each no.
    size_t sent = 0;
    for (const Case& c : cases) {
        TCliLaunch launch;
        launch.terminalInput = true;
        launch.input = c.typed;
        TCliRun run = onPort({"clear-sale-log"}, launch);
        EXPECT_NE(run.err.find("Очистить журнал продаж? [д/Н]"), std::string::npos) << run.err;
        // An answer of no ends with 1, as an action that was not carried out; 2 would mean a wrong
        // command line.
        EXPECT_EQ(run.exitCode, c.cleared ? 0 : 1) << c.typed << run.err;
        sent += c.cleared ? 1 : 0;
        EXPECT_EQ(sim_->commandCount(0x27), sent) << c.typed;
    }
}

// ---- trace ---------------------------------------------------------------------------------

TEST_F(CliTest, TraceShowsTheBytesWithThePasswordMasked)
{
    // 0x0A0B0C0D goes on the line as 0D 0C 0B 0A.
    startRegister([](sim::RegisterConfig& c) { c.password = 0x0A0B0C0D; });
    // 168496141 is 0x0A0B0C0D in decimal. Its four bytes all differ, so the check for the unmasked
    // sequence can tell the order in which they go on the line.
    TCliRun run = onPort({"--trace", "--password", "168496141", "info"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> lines = splitLines(run.err);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines)
        EXPECT_TRUE(line.rfind("> ", 0) == 0 || line.rfind("< ", 0) == 0) << line;
    EXPECT_EQ(lines[0], "> 05");
    EXPECT_EQ(lines[1], "< 15");
    // After 02 comes the length, 1 for the command alone, then the command FC and the check byte,
    // 01 XOR FC = FD. In the masked frame below, the length 5 is the command 11 and four password
    // bytes, so five pairs of asterisks cover these four and the check byte.
    EXPECT_EQ(lines[2], "> 02 01 FC FD");
    // The check byte would give the password away (XOR of the frame): it is masked as well.
    EXPECT_NE(run.err.find("> 02 05 11 ** ** ** ** **\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("0D 0C 0B 0A"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("168496141"), std::string::npos);
    // The DeviceID comes from command 11, so the password was masked in the trace but sent as it
    // is.
    EXPECT_NE(run.out.find("DeviceID: 123456"), std::string::npos);
}

} // namespace
} // namespace kelmo::test
