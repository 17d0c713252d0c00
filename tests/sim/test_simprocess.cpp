// kelmo1f-sim as a process: READY line, options, faults, clean exit on SIGTERM.
#include "rawline.h"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the environment of the test.
extern char** environ;

namespace kelmo::sim::test {
namespace {

// A child process whose stdout is a pipe read here.
class SimProcess {
public:
    // Takes the arguments by value because argv points into these strings. The parent's copy of
    // the write end is closed after the spawn, otherwise the pipe would never reach its end of
    // file.
    explicit SimProcess(std::vector<std::string> args)
    {
        int fds[2];
        // Both ends close in the child on exec; the copy that dup2 makes as descriptor 1 does not
        // carry the flag and stays open as its stdout.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        out_ = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        // Must come before argv is filled, since inserting can move the strings the pointers refer
        // to.
        args.insert(args.begin(), KELMO_SIM_EXE);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns the error number itself. After a failure the pid is not defined, so
        // it is reset and the destructor will not signal it.
        if (::posix_spawn(&pid_, KELMO_SIM_EXE, &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
    }
    ~SimProcess()
    {
        // Reached with a live pid when a test stopped early or waitExit timed out. SIGKILL cannot
        // be ignored, so the wait ends.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            ::close(out_);
    }

    // The first line of stdout, waiting at most waitMs for each piece.
    std::string readLine(int waitMs = 10000)
    {
        std::string line;
        for (;;) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, waitMs) <= 0)
                return line;
            char c;
            // One byte at a time, so nothing after the newline is taken from the pipe. End of
            // file, a timeout and an error all return what was read so far, possibly an empty
            // string.
            if (::read(out_, &c, 1) != 1 || c == '\n')
                return line;
            line += c;
        }
    }

    // Signals the process and waits (bounded) for its exit; the exit status, or -1.
    int terminate(int sig = SIGTERM)
    {
        ::kill(pid_, sig);
        return waitExit();
    }
    int waitExit()
    {
        // The pipe's end of file marks the exit; only then wait for the status.
        char buf[256];
        // Reading on also keeps a child with much output from blocking on a full pipe. On a
        // timeout pid_ is kept, and the destructor kills the process.
        for (;;) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                return -1;
            if (::read(out_, buf, sizeof buf) <= 0)
                break;
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The child is reaped and its pid may be reused, so the destructor must not signal it.
        pid_ = -1;
        // A death by signal gives -1, so a 0 after SIGTERM means that the process handled the
        // signal and exited by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char name[] = "/tmp/kelmo-simproc-XXXXXX";
        if (::mkdtemp(name))
            path = name;
    }
    // rmdir removes only an empty folder, so the link in it has to be gone by then.
    ~TempDir() { ::rmdir(path.c_str()); }
    std::string path;
};

TEST(SimProcess, ServesUntilSigtermWithItsOptionsAndFaults)
{
    // Declared before the process so that it is destroyed after it.
    TempDir dir;
    const std::string link = dir.path + "/ttyKELMO";
    SimProcess sim(
        {"--link", link, "--serial", "4000000001", "--name", "ТЕСТ", "--goods", "50", "--fault", "FC:status:41:1"});
    const std::string ready = sim.readLine();
    ASSERT_EQ(ready.rfind("READY /dev/pts/", 0), 0u) << ready;
    // Skips the six characters of "READY ".
    const std::string slave = ready.substr(6);
    char target[256] = {};
    // readlink does not terminate the string; the zeroed buffer with its last byte held back does.
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), slave);

    {
        RawLine line(link);
        ASSERT_TRUE(line.isOpen());
        EXPECT_EQ(line.command(0xFC).status, 0x41); // the fault, once
        const Response type = line.command(0xFC);
        EXPECT_EQ(type.status, 0);
        // The name starts after six bytes of values and comes back in Windows-1251, one byte a
        // letter.
        EXPECT_EQ(textAt(type.values, 6, type.values.size() - 6), "\xD2\xC5\xD1\xD2");
        const Response status = line.command(0x11, withPassword(30));
        ASSERT_EQ(status.values.size(), 34u);
        // 4000000001 does not fit a signed 32-bit number, so the four bytes are compared as
        // unsigned.
        EXPECT_EQ(uint64_t(readLE(status.values, 30, 4)), 4000000001u);
        const Response goods = line.command(0x2D, withPassword(30, {4}));
        EXPECT_EQ(readLE(goods.values, 40, 2), 50);
    }
    EXPECT_EQ(sim.terminate(), 0);
    struct stat st {};
    // lstat looks at the link itself, so a link left dangling would be noticed too.
    EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link is removed";
}

TEST(SimProcess, ServesTcpAloneOrBesideItsPseudoTerminal)
{
    {
        // Port 0 lets the system choose a free port; the READY line tells which.
        SimProcess sim({"--tcp", "127.0.0.1:0", "--no-pty"});
        const std::string ready = sim.readLine();
        ASSERT_EQ(ready.rfind("READY tcp://127.0.0.1:", 0), 0u) << ready;
        RawLine line(ready.substr(6));
        ASSERT_TRUE(line.isOpen());
        EXPECT_EQ(line.command(0xFC).status, 0);
        EXPECT_EQ(sim.terminate(), 0);
    }
    SimProcess both({"--tcp", "0", "--fault", "FC:status:41:1"});
    const std::string ready = both.readLine();
    ASSERT_EQ(ready.rfind("READY /dev/pts/", 0), 0u) << ready;
    // With both lines the text is "READY", the pseudo-terminal's path and the TCP address, so the
    // first space after position 6 parts the two.
    const size_t space = ready.find(' ', 6);
    ASSERT_NE(space, std::string::npos) << ready;
    RawLine tcp(ready.substr(space + 1));
    RawLine pty(ready.substr(6, space - 6));
    EXPECT_EQ(tcp.command(0xFC).status, 0x41); // one register behind both: the fault once
    EXPECT_EQ(pty.command(0xFC).status, 0);
    EXPECT_EQ(both.terminate(), 0);
}

TEST(SimProcess, BadOptionsAreRefused)
{
    for (const char* fault : {"1F:silent", "enq:status:5", "1F:bogus", "XYZ:delay:5", "1F"}) {
        SCOPED_TRACE(fault);
        SimProcess sim({"--fault", fault});
        // A refused option must end the process before it prints READY.
        EXPECT_EQ(sim.readLine(), "");
        EXPECT_EQ(sim.waitExit(), 2);
    }
    SimProcess unknown({"--speed", "5"});
    EXPECT_EQ(unknown.waitExit(), 2);
    SimProcess nothing({"--no-pty"}); // no line at all
    EXPECT_EQ(nothing.waitExit(), 2);
}

TEST(SimProcess, VersionIsTheProgramsVersion)
{
    SimProcess sim({"--version"});
    // The macro is joined to the literal by the compiler, so it has to be a string literal itself.
    EXPECT_EQ(sim.readLine(), "kelmo1f-sim " KELMO_VERSION_TEXT);
    EXPECT_EQ(sim.waitExit(), 0);
}

} // namespace
} // namespace kelmo::sim::test
