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
            if (c.register_ && !t.registerRead)
                EXPECT_EQ(sim_->requests().size(), 0u) << c.args[0] << ": the register was read";
        }
        EXPECT_EQ(fs::status(t.path).type(), t.path == socket ? fs::file_type::socket : fs::file_type::fifo);
    }
}

#endif // !_WIN32

} // namespace
} // namespace kelmo::test
