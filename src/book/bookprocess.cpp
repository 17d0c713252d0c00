#include "bookprocess.h"

#include "fileio.h"
#include "strutil.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <pwd.h>
#include <unistd.h>
#endif

namespace kelmo {

// The ports of a many-port run open their operations on threads of their own: the user's name is
// looked up with the reentrant call (getpwuid shares one static record between threads).
std::string bookOsUser()
{
#ifdef _WIN32
    if (const auto u = environmentVariable("USERNAME"))
        return *u;
#else
    if (const char* u = std::getenv("USER"); u && *u)
        return u;
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
#endif
    return std::string();
}

std::string bookComputerName()
{
#ifdef _WIN32
    if (const auto c = environmentVariable("COMPUTERNAME"))
        return *c;
    return std::string();
#else
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0)
        return name;
    return std::string();
#endif
}

int64_t bookProcessId()
{
#ifdef _WIN32
    return int64_t(GetCurrentProcessId());
#else
    return int64_t(::getpid());
#endif
}

namespace {

#ifdef _WIN32
std::string creationKey(HANDLE process)
{
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return std::string();
    return strFormat("w:%llu", (unsigned long long)((uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime));
}
#else
// Linux: the boot's id and the process's start in clock ticks since the boot; another system:
// none (the id alone then). Empty too for a process that has ended and is not yet reaped.
std::string linuxKey(int64_t pid)
{
    std::ifstream boot("/proc/sys/kernel/random/boot_id");
    std::string bootId;
    std::getline(boot, bootId);
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (bootId.empty() || !std::getline(stat, line))
        return std::string();
    // "pid (name) state ppid ... starttime": the name may hold spaces and parentheses; the
    // fields are counted from the last ')'. The state is the first after it, starttime the 20th.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return std::string();
    std::istringstream fields(line.substr(close + 1));
    std::string state, field;
    fields >> state;
    if (state == "Z" || state == "X")
        return std::string();
    for (int i = 1; i < 20 && fields >> field; ++i) {
    }
    return field.empty() ? std::string() : "l:" + bootId + ":" + field;
}
#endif

} // namespace

std::string bookProcessKey()
{
#ifdef _WIN32
    return creationKey(GetCurrentProcess());
#else
    return linuxKey(bookProcessId());
#endif
}

bool bookProcessRuns(int64_t pid, const std::string& key)
{
    if (pid <= 0)
        return true; // not known: nothing can be said
#ifdef _WIN32
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED; // there, but another user's
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    const bool same = key.empty() || creationKey(process) == key;
    CloseHandle(process);
    return running && same;
#else
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return false;
    if (key.empty())
        return true;
    // After a restart of the computer, or for another process given the same id, the key differs.
    return linuxKey(pid) == key;
#endif
}

} // namespace kelmo
