// The simulator's system calls on POSIX: file descriptors, poll, an eventfd as the stop event,
// pseudo-terminals and symbolic links to them.
#include "simsystem.h"

#include <cerrno>
#include <cstdlib> // posix_openpt, grantpt, unlockpt, ptsname_r
#include <fcntl.h>
#include <poll.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace kelmo::sim::sys {
namespace {

// Takes the error from errno, so it must come straight after the failed call: any library call in
// between could overwrite the code.
[[noreturn]] void throwSystem(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

void Handle::reset(Native h)
{
    // An empty handle holds -1 and closes nothing; descriptor 0 is a valid one and is closed.
    if (h_ >= 0)
        ::close(h_);
    h_ = h;
}

Waited waitFor(Watch* watches, size_t count, int timeoutMs)
{
    pollfd p[4];
    for (size_t i = 0; i < count; ++i)
        p[i] = {watches[i].handle, short(watches[i].wantRead ? POLLIN : POLLOUT), 0};
    const int rc = ::poll(p, nfds_t(count), timeoutMs);
    if (rc < 0)
        return errno == EINTR ? Waited::Interrupted : Waited::Failed;
    // After Interrupted or Failed this loop is not reached, so the watches keep their old flags
    // and must not be read. A time-out clears them, since poll leaves revents at 0.
    for (size_t i = 0; i < count; ++i) {
        watches[i].ready = p[i].revents & (watches[i].wantRead ? POLLIN : POLLOUT);
        // Data comes before the hang-up: POLLIN with POLLHUP gives ready alone, so the last bytes
        // are still read, and POLLHUP alone then gives hungUp.
        watches[i].hungUp = !watches[i].ready && (p[i].revents & (POLLHUP | POLLERR | POLLNVAL));
    }
    return rc == 0 ? Waited::TimedOut : Waited::Ready;
}

long readSome(const Handle& h, uint8_t* data, size_t n)
{
    const ssize_t r = ::read(h.get(), data, n);
    if (r < 0)
        return errno == EINTR || errno == EAGAIN ? kAgain : kFailed;
    return long(r);
}

long writeSome(const Handle& h, bool socket, const uint8_t* data, size_t n)
{
    // send works on sockets only, so the pseudo-terminal takes write. MSG_NOSIGNAL turns a closed
    // connection into EPIPE, hence kFailed, where SIGPIPE would end the process.
    const ssize_t w = socket ? ::send(h.get(), data, n, MSG_NOSIGNAL) : ::write(h.get(), data, n);
    if (w < 0)
        return errno == EINTR || errno == EAGAIN ? kAgain : kFailed;
    return long(w);
}

void startSockets()
{}

Handle openSocket(int family, int type, int protocol)
{
    // A failed call returns -1, which is kNone, so the caller gets an empty handle and finds the
    // reason in socketError().
    return Handle(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
}

void allowRebind(const Handle& listener)
{
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

Handle acceptConnection(const Handle& listener)
{
    return Handle(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

int socketError()
{
    return errno;
}

void throwSocketError(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

void StopEvent::open()
{
    // The counter starts at 0, which is not readable; raise() adds 1, and poll reports POLLIN
    // until someone reads it.
    wait_ = Handle(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wait_)
        throwSystem("Не удалось создать событие остановки");
}

void StopEvent::close()
{
    wait_.reset();
}

void StopEvent::raise()
{
    const uint64_t one = 1;
    if (::write(wait_.get(), &one, sizeof one) < 0) {
        // An eventfd write only fails on counter overflow; the flag alone stops the thread.
    }
}

Pty openPty()
{
    Pty pty;
    pty.master = Handle(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.master)
        throwSystem("Не удалось открыть псевдотерминал");
    // The slave cannot be opened until unlockpt has succeeded, so both calls precede the open
    // below. On any throw the handles in pty close themselves.
    if (::grantpt(pty.master.get()) != 0 || ::unlockpt(pty.master.get()) != 0)
        throwSystem("Не удалось подготовить псевдотерминал");
    char name[128];
    if (::ptsname_r(pty.master.get(), name, sizeof name) != 0)
        throwSystem("Не удалось узнать имя псевдотерминала");
    // Raw mode is set before anyone can open the slave.
    pty.slave = Handle(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.slave)
        throwSystem("Не удалось открыть псевдотерминал");
    // The current settings are read first because cfmakeraw changes only some of them. Without raw
    // mode the terminal would echo the register's bytes back to the master and translate line
    // ends.
    termios tio{};
    if (::tcgetattr(pty.slave.get(), &tio) != 0)
        throwSystem("Не удалось настроить псевдотерминал");
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, B115200);
    if (::tcsetattr(pty.slave.get(), TCSANOW, &tio) != 0)
        throwSystem("Не удалось настроить псевдотерминал");
    // Adds O_NONBLOCK to the flags already set; the slave stays blocking.
    if (::fcntl(pty.master.get(), F_SETFL, ::fcntl(pty.master.get(), F_GETFL) | O_NONBLOCK) != 0)
        throwSystem("Не удалось настроить псевдотерминал");
    pty.name = name;
    return pty;
}

bool lineRunsAt115200N1(const Handle& master)
{
    termios tio{};
    if (::tcgetattr(master.get(), &tio) != 0)
        return false;
    return ::cfgetospeed(&tio) == B115200 && ::cfgetispeed(&tio) == B115200 && (tio.c_cflag & CSIZE) == CS8 &&
           (tio.c_cflag & (PARENB | CSTOPB)) == 0;
}

void pointLink(const std::string& link, const std::string& target)
{
    struct stat st {};
    // lstat looks at the link itself, so one left dangling by a closed pseudo-terminal is still
    // found and replaced.
    if (::lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            // lstat succeeded and set no error, so throwSystem needs one put in errno.
            errno = EEXIST;
            throwSystem("Путь для ссылки на порт занят");
        }
        ::unlink(link.c_str());
    }
    if (::symlink(target.c_str(), link.c_str()) != 0)
        throwSystem("Не удалось создать ссылку на порт");
}

void removeLink(const std::string& link, const std::string& target)
{
    char to[256];
    const ssize_t n = ::readlink(link.c_str(), to, sizeof to - 1);
    // readlink adds no terminating zero, so the length comes from n. A link since pointed at
    // /dev/pts/7 is kept when the target is /dev/pts/5.
    if (n > 0 && std::string(to, size_t(n)) == target)
        ::unlink(link.c_str());
}

long utcOffset(std::time_t at)
{
    std::tm t{};
    // The offset includes summer time in force at that moment: 7200 for UTC+2. A failed conversion
    // counts as UTC.
    return localtime_r(&at, &t) ? t.tm_gmtoff : 0;
}

// Sets 1 ns, as 0 would restore the default slack. It affects the calling thread, so the thread
// that does the timed waits must call it itself.
void fineTimerSlack()
{
#ifdef __linux__
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

} // namespace kelmo::sim::sys
