// The tool and the files it is given: targets that are not plain files (a device, a named pipe,
// a socket), what it takes from an input file and what it says of it. The tool runs as a process
// of its own against the simulated register.
#include "clitest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace kelmo::test {
namespace {

#ifndef _WIN32

// A named pipe with its reader: opened without waiting, so that a writer finds a reader, and
// read on a thread of its own until the writer closes it (or finish() is called and nothing comes).
class PipeReader {
public:
    explicit PipeReader(const fs::path& path)
    {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd_, 0) << path;
        thread_ = std::thread([this] { run(); });
    }
    ~PipeReader()
    {
        finish();
        if (fd_ >= 0)
            ::close(fd_);
    }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    // What came through the pipe, once the writer is done (the tool has ended).
    const std::string& finish()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return bytes_;
    }

private:
    void run()
    {
        // Before its first writer a pipe reports nothing (no POLLHUP); once a writer came and
        // went, POLLHUP, and a read gives the end.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (fd_ >= 0 && std::chrono::steady_clock::now() < bound) {
            pollfd p{fd_, POLLIN, 0};
            const int n = ::poll(&p, 1, 50);
            if (n == 0) {
                if (stop_)
                    return;
                continue;
            }
            if (n < 0)
                return;
            char buf[4096];
            const ssize_t got = ::read(fd_, buf, sizeof buf);
            if (got > 0)
                bytes_.append(buf, size_t(got));
            else if (got == 0 || (p.revents & POLLHUP))
                return;
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::string bytes_;
    std::thread thread_;
};

// A socket's name in the file system (a program listening on it).
class SocketFile {
public:
    explicit SocketFile(const fs::path& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = path.string();
        EXPECT_LT(name.size(), sizeof address.sun_path);
        name.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    }
    ~SocketFile() { ::close(fd_); }
    SocketFile(const SocketFile&) = delete;
    SocketFile& operator=(const SocketFile&) = delete;

private:
    int fd_ = -1;
};

// The writing commands, each with what its file begins with.
struct WritingCommand {
    std::vector<std::string> args; // the target stands for "TARGET"
    bool register_;                // it reads the register
    std::string begins;
};

const std::vector<WritingCommand>& writingCommands()
{
    static const std::vector<WritingCommand> commands = {
        {{"export", "8", "TARGET"}, true, "\xEF\xBB\xBFНомер записи;Текст строки;Выравнивание\r\n"},
        {{"backup", "TARGET"}, true, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KelmoBackup"},
        {{"template", "TARGET"}, false, "\xEF\xBB\xBFНомер записи;Название товара;"},
        {{"dump", "nvram", "TARGET"}, true, std::string()}, // the register's bytes, checked below
        {{"sales-export", "TARGET"}, true, "<?xml"},
        {{"journal", "--csv", "TARGET"}, false, "\xEF\xBB\xBF"},
    };
    return commands;
}

std::vector<std::string> withTarget(std::vector<std::string> args, const fs::path& target)
{
    for (std::string& a : args)
        if (a == "TARGET")
            a = target.string();
    return args;
}

class CliTargetTest : public CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        if (toolUnderWine())
            GTEST_SKIP() << "devices, named pipes and sockets of this machine are not files of the Windows tool";
        startRegister([](sim::RegisterConfig& c) { c.dumpChunks4 = 1; });
    }

    TCliRun write(const WritingCommand& c, const fs::path& target)
    {
        std::vector<std::string> args = withTarget(c.args, target);
        return c.register_ ? onPort(std::move(args)) : cli(std::move(args));
    }
};

// A named pipe gets the file through it, as a shell's redirection would give it, and stays a pipe;
// so does a pipe behind a symbolic link, the link staying a link.
TEST_F(CliTargetTest, ANamedPipeIsWrittenThroughAndStaysAPipe)
{
    for (const bool throughLink : {false, true}) {
        for (const WritingCommand& c : writingCommands()) {
            const fs::path pipe = home_ / "pipe";
            const fs::path target = throughLink ? home_ / "link" : pipe;
            PipeReader reader(pipe);
            if (throughLink)
                fs::create_symlink(pipe, target);
            const TCliRun run = write(c, target);
            EXPECT_EQ(run.exitCode, 0) << c.args[0] << ": " << run.err;
            const std::string& got = reader.finish();
            EXPECT_TRUE(fs::is_fifo(pipe)) << c.args[0];
            EXPECT_EQ(fs::is_symlink(target), throughLink) << c.args[0];
            if (c.begins.empty()) {
                ASSERT_EQ(got.size(), 10u) << c.args[0];
                for (size_t i = 0; i < got.size(); ++i)
                    EXPECT_EQ(uint8_t(got[i]), RegisterModel::dumpByte(4, i)) << i;
            } else {
                EXPECT_EQ(got.substr(0, c.begins.size()), c.begins) << c.args[0];
            }
            // Nothing was left beside it: no temporary file, no ".part".
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(home_))
                names.push_back(entry.path().filename().string());
            std::sort(names.begin(), names.end());
            std::vector<std::string> expected = {"data", "pipe"};
            if (throughLink)
                expected.push_back("link");
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(names, expected) << c.args[0];
            fs::remove(pipe);
            fs::remove(target);
        }
    }
}

// A character device (the machine's /dev/null made again in a scratch folder) is written
// through and stays a device.
TEST_F(CliTargetTest, ACharacterDeviceIsWrittenThroughAndStaysADevice)
{
    const fs::path device = home_ / "null";
    if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "a device node cannot be made here (the suite does not run as root)";
    for (const WritingCommand& c : writingCommands()) {
        const TCliRun run = write(c, device);
        EXPECT_EQ(run.exitCode, 0) << c.args[0] << ": " << run.err;
        EXPECT_TRUE(fs::is_character_file(device)) << c.args[0] << ": the device was replaced";
    }
}

// A socket is refused, naming it, before the register is asked anything, and stays a socket; so
// is a pipe that nobody reads (the tool does not wait for a reader).
TEST_F(CliTargetTest, ASocketOrAPipeWithoutAReaderIsRefusedAndLeftAsItWas)
{
    const fs::path socket = home_ / "socket";
    SocketFile listening(socket);
    const fs::path pipe = home_ / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Target {
        fs::path path;
        std::string reason;
        bool registerRead; // the refusal comes once the file is written, after the register was read
    };
    for (const Target& t : {Target{socket, "это сокет, а не файл; запись в него не выполняется", false},
                            Target{pipe, "канал (FIFO) никто не читает: запустите читающую программу раньше", true}}) {
        for (const WritingCommand& c : writingCommands()) {
            sim_->clearLog();
            const TCliRun run = write(c, t.path);
            EXPECT_EQ(run.exitCode, 1) << c.args[0];
            // (after the log of the sales export)
            EXPECT_NE(run.err.find("Не удаётся записать файл «" + t.path.string() + "»: " + t.reason),
                      std::string::npos)
                << run.err;
            if (c.register_ && !t.registerRead) {
                EXPECT_EQ(sim_->requests().size(), 0u) << c.args[0] << ": the register was read";
            }
        }
        EXPECT_EQ(fs::status(t.path).type(), t.path == socket ? fs::file_type::socket : fs::file_type::fifo);
    }
}

// The process of the tool waiting in the opening of the named pipe at `path` for a writer (Linux).
bool waitsForAWriter(const fs::path& path)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string cmdline = readFile(entry.path() / "cmdline");
        if (cmdline.find(path.string()) == std::string::npos || cmdline.find("kelmo1fdb-cli") == std::string::npos)
            continue;
        if (readFile(entry.path() / "wchan") == "wait_for_partner")
            return true;
    }
    return false;
}

// A named pipe given to read that nobody writes: one Ctrl+C ends the wait, in Russian.
TEST_F(CliTargetTest, AnInputPipeWithoutAWriterIsEndedByOneSignal)
{
    const fs::path pipe = home_ / "input.csv";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    TCliLaunch launch;
    launch.interruptWhen = [&] { return waitsForAWriter(pipe); };
    launch.timeoutMs = 20000;
    const TCliRun run = onPort({"import", "8", pipe.string()}, launch);
    EXPECT_EQ(run.exitCode, 1) << "killed or hanging: " << run.err;
    EXPECT_EQ(run.err.rfind("Операция прервана пользователем\n", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find("Interrupted"), std::string::npos) << run.err;
    EXPECT_EQ(sim_->commandCount(0x1E), 0u);
}

#endif // !_WIN32

// ---- What the tool takes from a file ---------------------------------------------------------

// A file of the payment types given to the tax rates (a slip of one digit) is refused by its
// header before anything is written; --by-position takes it by the order of its columns. A header
// in other letter case and with spaces around its captions is the table's own.
TEST_F(CliTest, ImportRefusesAHeaderThatIsNotTheTablesUnlessByPosition)
{
    startRegister();
    // What `export 6` writes, its first two payment types.
    const fs::path payments = home_ / "payments.csv";
    writeFile(payments, bom("Номер записи;Название типа оплаты;Разрешена;Вид оплаты\r\n"
                            "1;НАЛИЧНЫМИ;1;0\r\n"
                            "2;БЕЗНАЛИЧНЫМИ;1;1\r\n"));
    TCliRun run = onPort({"import", "5", payments.string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Заголовок файла не совпадает с полями таблицы 05 («Название типа оплаты» — нет такого поля); "
                       "ничего не записано. Чтобы загрузить столбцы по порядку, укажите --by-position\n"
                       "Исправьте указанное место и повторите действие\n");
    EXPECT_EQ(sim_->commandCount(0x1E), 0u);
    EXPECT_EQ(value(5, 1, 1), SimValue(std::string("БЕЗ НДС")));

    run = onPort({"import", "5", payments.string(), "--by-position"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(value(5, 1, 1), SimValue(std::string("НАЛИЧНЫМИ")));

    const fs::path taxes = home_ / "taxes.csv";
    writeFile(taxes, " номер ЗАПИСИ ;НАЗВАНИЕ НАЛОГА;ставка, 0.01%\r\n1;БЕЗ НДС;0\r\n");
    run = onPort({"import", "5", taxes.string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(value(5, 1, 1), SimValue(std::string("БЕЗ НДС")));

    // A column of the table in another place is named so.
    writeFile(taxes, "Номер записи;Ставка, 0.01%;Название налога\r\n1;0;БЕЗ НДС\r\n");
    run = onPort({"import", "5", taxes.string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err.rfind("Заголовок файла не совпадает с полями таблицы 05 («Ставка, 0.01%» — столбец 2, а в "
                            "таблице это поле 3)",
                            0),
              0u)
        << run.err;
}

// The goods-list template imports as before: its header is the goods table's own.
TEST_F(CliTest, TheTemplateImportsIntoTheGoodsTable)
{
    startRegister([](sim::RegisterConfig& c) { c.goodsCount = 1003; });
    const fs::path file = home_ / "template.csv";
    ASSERT_EQ(cli({"template", file.string()}).exitCode, 0);
    const TCliRun run = onPort({"import", "4", file.string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(value(4, 1002, 1), SimValue(std::string("Pampers Pants 6")));
}

// The encoding rule on both kinds of file: Windows-1251 with «», —, № and ё is taken; UTF-8 with
// one stray byte is refused at that byte, and nothing is written.
TEST_F(CliTest, ImportTakesAWindows1251FileAndRefusesAUtf8FileWithAStrayByte)
{
    startRegister();
    const fs::path file = home_ / "trailer.csv";
    // "Номер записи;Текст строки;Выравнивание", "2;«Ёлки» — №1, Пётр;1" in Windows-1251.
    writeFile(file, "\xCD\xEE\xEC\xE5\xF0 \xE7\xE0\xEF\xE8\xF1\xE8;\xD2\xE5\xEA\xF1\xF2 \xF1\xF2\xF0\xEE\xEA\xE8;"
                    "\xC2\xFB\xF0\xE0\xE2\xED\xE8\xE2\xE0\xED\xE8\xE5\r\n"
                    "2;\xAB\xA8\xEB\xEA\xE8\xBB \x97 \xB9\x31, \xCF\xB8\xF2\xF0;1\r\n");
    TCliRun run = onPort({"import", "8", file.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(value(8, 2, 1), SimValue(std::string("«Ёлки» — №1, Пётр")));

    writeFile(file, "Номер записи;Текст строки;Выравнивание\r\n"
                    "1;Спасибо за покупку;1\r\n"
                    "2;Молоко 3,2\xB0 жирности;1\r\n");
    sim_->clearLog();
    run = onPort({"import", "8", file.string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Файл «" + file.string() +
                           "» в кодировке UTF-8 испорчен: строка 3: байт 0xB0 после «2;Молоко 3,2» не является частью "
                           "символа UTF-8 (сохраните файл в UTF-8 заново)\n"
                           "Исправьте указанное место и повторите действие\n");
    EXPECT_EQ(sim_->commandCount(0x1E), 0u);
    EXPECT_EQ(value(8, 2, 1), SimValue(std::string("«Ёлки» — №1, Пётр")));
}

// What the import takes but the operator should look at is said on stderr with each line: a
// number a spreadsheet shortened (its own value quoted), an empty number written as 0. A record
// number with a leading zero names its record.
TEST_F(CliTest, ImportSaysWhichLinesHoldShortenedAndEmptyNumbers)
{
    startRegister();
    const fs::path file = home_ / "goods.csv";
    writeFile(file, "Номер записи;Название товара;Цена товара;Номер отдела;Штрих-код\r\n"
                    "01;Хлеб;100;1;4,60311E+12\r\n"
                    "2;Соль;;1;4601234567890\r\n"
                    "3;Чай;;2;\"4.6E+12\"\r\n");
    setValue(4, 2, 2, int64_t(999));
    const TCliRun run = onPort({"import", "4", file.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err,
              "Строка 2: «4,60311E+12», строка 4: «4.6E+12» — так электронная таблица записывает длинные числа, "
              "и их последние цифры потеряны (штрих-код). Значения загружены как текст: проверьте их, а в "
              "таблице задайте этим столбцам текстовый формат.\n"
              "Пустое число записывается в ККТ как 0: поле «Цена товара» в строках 3, 4.\n");
    EXPECT_EQ(run.out, "Таблица 04: изменено записей: 3, записано полей: 12\n");
    EXPECT_EQ(value(4, 1, 1), SimValue(std::string("Хлеб"))) << "record «01» is record 1";
    EXPECT_EQ(value(4, 2, 2), SimValue(int64_t(0)));
}

// The ranges of an export: one that starts at 0 or ends before it starts is a usage error, before
// the port is used; one past the table's last record says so and writes no file.
TEST_F(CliTest, ExportRangesAreCheckedAgainstTheTable)
{
    startRegister();
    const fs::path file = home_ / "goods.csv";
    for (const char* range : {"0-3", "5-1"}) {
        const TCliRun run = onPort({"export", "4", file.string(), "--range", range});
        EXPECT_EQ(run.exitCode, 2) << range;
        EXPECT_EQ(run.err.rfind(std::string("Неверный диапазон записей: «") + range + "»", 0), 0u) << run.err;
    }
    EXPECT_EQ(sim_->enqCount(), 0u);
    const TCliRun run = onPort({"export", "4", file.string(), "--range", "40-50"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Записи 40-50 лежат за концом таблицы 04: в ней записей 30; файл не записан\n"
                       "Исправьте указанное место и повторите действие\n");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(sim_->commandCount(0x1F), 0u);
}

// A backup of the morning restored in the evening, after the sale log was cleared: the sale log is
// left out (said on stderr, in a dry run too), the other tables are compared and written, exit 0;
// a dry run with nothing left to change says so.
TEST_F(CliTest, RestoreAfterTheSaleLogWasClearedWritesTheOtherTables)
{
    startRegister();
    const fs::path file = home_ / "kkt.xml";
    ASSERT_EQ(onPort({"backup", file.string()}).exitCode, 0);
    TCliRun run = onPort({"clear-sale-log", "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    size_t sales = 0;
    sim_->withRegister([&](RegisterModel& m) { sales = m.table(13).records.size(); });
    ASSERT_EQ(sales, 0u);
    setValue(8, 2, 1, std::string("Другой текст"));
    const std::string left = "Таблица 13 «Журнал продаж» не восстанавливается: записей на ККТ 0, в файле ";

    run = onPort({"restore", file.string(), "--dry-run"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "08.0002.01 Текст строки: \"Другой текст\" -> \"Ждём вас снова\"\n");
    EXPECT_EQ(run.err.rfind(left, 0), 0u) << run.err;
    EXPECT_EQ(sim_->commandCount(0x1E), 0u);

    run = onPort({"restore", file.string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err.rfind(left, 0), 0u) << run.err;
    EXPECT_NE(run.out.find("08.0002.01 Текст строки: \"Другой текст\" -> \"Ждём вас снова\"\n"
                           "Таблица 08: изменено записей: 1, записано полей: 1\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("Таблица 13"), std::string::npos) << run.out;
    EXPECT_EQ(value(8, 2, 1), SimValue(std::string("Ждём вас снова")));

    run = onPort({"restore", file.string(), "--dry-run", "--tables", "1-12"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Отличий нет\n");
}

// A catalogue the strict reading refuses ends the tool with its place, and nothing is written.
TEST_F(CliTest, GoodsImportRefusesAStrictCatalogueFaultNamingItsPlace)
{
    startRegister();
    const fs::path file = home_ / "catalogue.xml";
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE Catalog [<!ENTITY b \"Б\">]>\n<Catalog><Goods>"
         "<RecordGood Code=\"1\" Name=\"&b;\" Tax=\"0\"/></Goods></Catalog>",
         "Ошибка XML в строке 2, столбец 1: объявление DOCTYPE не допускается"},
        {"<Catalog><Goods>\n<RecordGood Code=\"1\" Name=\"Чай&#1;\" Tax=\"0\"/></Goods></Catalog>",
         "Ошибка XML в строке 2, столбец 31: ссылка «&#1;» на символ, который XML не допускает"},
        {"<Catalog><Goods><RecordGood Code=\"2\" Name=\"Чай\" Tax=\"0\"/><RecordGood Code=\"2\" Name=\"Кофе\" "
         "Tax=\"0\"/></Goods></Catalog>",
         "Код товара 2 повторяется: у товаров «Чай» и «Кофе», файл " + file.string()},
        {"<Catalog><Goods>\n  <RecordGood Code=\"1\" Name=\"Чай\" Tax=\"0\">\n</Goods></Catalog>",
         "Ошибка XML в строке 3, столбец 3: закрывающий тег не совпадает с открывающим (файл обрезан?)"},
    };
    for (const Case& c : cases) {
        writeFile(file, c.text);
        sim_->clearLog();
        const TCliRun run = onPort({"goods-import", file.string()});
        EXPECT_EQ(run.exitCode, 1) << c.message;
        EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
        EXPECT_EQ(sim_->commandCount(0x1E), 0u) << c.message;
    }
}

} // namespace
} // namespace kelmo::test
