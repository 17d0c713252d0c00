#include "cliprocess.h"

#include "kelmocli.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace kelmo::test {
namespace {

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

void makePipe(Fd& readEnd, Fd& writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
}

void typeInput(int ptyMaster, const std::string& input)
{
    if (!input.empty() && ::write(ptyMaster, input.data(), input.size()) < 0)
        throw std::runtime_error("cannot type on the pseudo-terminal");
}

std::vector<std::string> buildEnvironment(const std::map<std::string, std::optional<std::string>>& changes)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (changes.count(name) == 0)
            env.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value)
            env.push_back(name + "=" + *value);
    return env;
}

} // namespace

TCliRun runProgram(const std::string& program, const TCliLaunch& launch)
{
    Fd outRead, outWrite, errRead, errWrite;
    makePipe(outRead, outWrite);
    makePipe(errRead, errWrite);

    // Standard input: /dev/null, or the slave side of a pseudo-terminal with the input typed.
    Fd inFd, ptyMaster;
    if (launch.terminalInput) {
        ptyMaster.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (ptyMaster.get() < 0 || ::grantpt(ptyMaster.get()) != 0 || ::unlockpt(ptyMaster.get()) != 0)
            throw std::runtime_error("posix_openpt failed");
        inFd.reset(::open(::ptsname(ptyMaster.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!launch.typeWhenRaw)
            typeInput(ptyMaster.get(), launch.input);
    } else {
        inFd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    if (inFd.get() < 0)
        throw std::runtime_error("cannot open the standard input of the program");

    std::vector<std::string> args{program};
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    std::vector<std::string> env = buildEnvironment(launch.env);
    std::vector<char*> argv, envp;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // As a shell starts a command in the foreground: Ctrl+C and SIGTERM at their defaults and
        // nothing blocked, whatever the suite was started with (a background job of a script has
        // SIGINT ignored, and the tool keeps a signal it was started with ignored).
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(inFd.get(), 0);
        ::dup2(outWrite.get(), 1);
        ::dup2(errWrite.get(), 2);
        if (!launch.workingFolder.empty() && ::chdir(launch.workingFolder.c_str()) != 0)
            ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    outWrite.reset();
    errWrite.reset();
    inFd.reset();

    TCliRun run;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(launch.timeoutMs);
    bool outOpen = true, errOpen = true, timedOut = false, typed = false, interrupted = false;
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p[3] = {{outOpen ? outRead.get() : -1, POLLIN, 0},
                       {errOpen ? errRead.get() : -1, POLLIN, 0},
                       {ptyMaster.get(), POLLIN, 0}};
        // Waiting to type: the terminal's mode is looked at every few milliseconds.
        const bool waitingToType = launch.typeWhenRaw && !typed && ptyMaster.get() >= 0;
        if (waitingToType) {
            termios mode{};
            if (::tcgetattr(ptyMaster.get(), &mode) == 0 && !(mode.c_lflag & ICANON)) {
                typeInput(ptyMaster.get(), launch.input);
                typed = true;
            }
        }
        if (launch.interruptWhen && !interrupted && launch.interruptWhen()) {
            ::kill(pid, launch.interruptSignal);
            interrupted = true;
        }
        const bool watching = (waitingToType && !typed) || (launch.interruptWhen && !interrupted);
        int n = ::poll(p, 3, watching ? std::min(int(left.count()), 5) : int(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t got = ::read(p[i].fd, buf, sizeof buf);
            if (got > 0)
                (i == 0 ? run.out : run.err).append(buf, size_t(got));
            else if (got == 0 || errno != EINTR)
                (i == 0 ? outOpen : errOpen) = false;
        }
        // The terminal's echo is not part of the program's output; it is only drained.
        if (p[2].fd >= 0 && (p[2].revents & POLLIN) && ::read(p[2].fd, buf, sizeof buf) <= 0)
            ptyMaster.reset();
        if (p[2].fd >= 0 && (p[2].revents & (POLLHUP | POLLERR)))
            ptyMaster.reset();
    }
    if (timedOut)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitCode = timedOut ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return run;
}

namespace {

std::string environmentText(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Under Wine: the settings folder of the prefix's data folder stands for the one in dataHome.
void pointSettingsFolder(const std::string& dataHome)
{
    namespace fs = std::filesystem;
    const fs::path prefixFolder = fs::path(environmentText("KELMO_CLI_WINE_DATA")) / "Tolvern Technology";
    const fs::path testFolder = fs::path(dataHome) / "Tolvern Technology";
    fs::create_directories(testFolder);
    fs::create_directories(prefixFolder.parent_path());
    std::error_code ec;
    fs::remove_all(prefixFolder, ec);
    fs::create_directory_symlink(testFolder, prefixFolder);
}

} // namespace

bool toolUnderWine()
{
    return !environmentText("KELMO_CLI_WINE").empty();
}

TCliRun runTool(const TCliLaunch& launch)
{
    if (!toolUnderWine())
        return runProgram(KELMO_CLI_PROGRAM, launch);
    TCliLaunch underWine = launch;
    underWine.args.insert(underWine.args.begin(), environmentText("KELMO_CLI_WINE"));
    // Wine reads the command line in the locale's encoding: UTF-8, as the tests give it.
    underWine.env["LC_ALL"] = "C.UTF-8";
    underWine.env["WINEDEBUG"] = "-all";
    // Wine's console reads the terminal raw: the Enter key is the CR a terminal sends for it (a
    // Linux terminal turns it into the LF the tests type).
    // It also drops what was typed before it took the terminal.
    if (underWine.terminalInput) {
        underWine.typeWhenRaw = true;
        for (char& c : underWine.input)
            if (c == '\n')
                c = '\r';
    }
    // The prefix's data folder stands for the launch's, or else for the test process's own (a
    // scratch folder: never one an earlier test has already taken away).
    if (auto home = launch.env.find("XDG_DATA_HOME"); home != launch.env.end()) {
        if (home->second)
            pointSettingsFolder(*home->second);
    } else if (const std::string own = environmentText("XDG_DATA_HOME"); !own.empty()) {
        pointSettingsFolder(own);
    }
    std::string wine = environmentText("WINELOADER");
    if (wine.empty())
        wine = "/usr/lib/wine/wine64";
    TCliRun run = runProgram(wine, underWine);
    // The tool never fails without a word (every error ends with its message, a usage error with
    // the usage text); a failure with no output at all is Wine not starting it (its own messages
    // are silenced). Once more, said on the test's error stream.
    if (run.exitCode != 0 && run.out.empty() && run.err.empty() && !launch.interruptWhen) {
        std::fprintf(stderr, "wine: the tool ended with status %d and no output; started again\n", run.exitCode);
        run = runProgram(wine, underWine);
    }
    return run;
}

std::string toolPortName(const std::string& devicePath)
{
    if (!toolUnderWine())
        return devicePath;
    namespace fs = std::filesystem;
    const fs::path link = environmentText("KELMO_CLI_WINE_PORT_LINK");
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_symlink(devicePath, link);
    return environmentText("KELMO_CLI_WINE_PORT");
}

TCliRun runCliHere(const std::vector<std::string>& args)
{
    std::ostringstream out, err;
    std::istringstream in;
    TCliRun run;
    run.exitCode = runCli(args, TCliStreams{out, err, in, false, false});
    run.out = out.str();
    run.err = err.str();
    return run;
}

} // namespace kelmo::test
