// The serial line on POSIX systems: termios for the line, poll for every wait.
#include "portbackend.h"

#include "fileio.h"

#include <libserialport.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace kelmo {
namespace {

using Clock = PortClock;

speed_t speedOf(int baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
#ifdef B460800
    case 460800: return B460800;
#endif
#ifdef B921600
    case 921600: return B921600;
#endif
    default: return 0;
    }
}

class PosixSerialBackend final : public PortBackend {
public:
    ~PosixSerialBackend() override { close(); }

    void open(const std::string& name, int) override
    {
        int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EBUSY) // another program holds the tty exclusively
                throw EComPortError::fromCode(kComOwnedByOther);
            throw EComPortError::fromSystem(err);
        }
        termios tio{};
        if (::tcgetattr(fd, &tio) != 0) {
            const int err = errno;
            ::close(fd);
            throw EComPortError::fromSystem(err);
        }
        // One program at a time on a port. Programs that lock serial ports take the lock;
        // exclusive mode keeps out those that do not: their open() fails with EBUSY.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK)
                throw EComPortError::fromCode(kComOwnedByOther);
            throw EComPortError::fromSystem(err);
        }
        if (::ioctl(fd, TIOCEXCL) != 0) {
            const int err = errno;
            ::close(fd);
            throw EComPortError::fromSystem(err);
        }
        fd_ = fd;
        hungUp_ = false;
    }

    void configure(int baudRate) override
    {
        const speed_t speed = speedOf(baudRate);
        if (speed == 0)
            throw EComPortError::fromCode(kComWrongParameter);
        termios tio{};
        if (::tcgetattr(fd_, &tio) != 0)
            throw EComPortError::fromSystem(errno);
        // Raw line: no echo, no canonical mode, no signals, no translation of CR/LF, no flow control.
        ::cfmakeraw(&tio);
        tio.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | INPCK | ISTRIP | IGNCR | ICRNL | INLCR | BRKINT | PARMRK);
        tio.c_iflag |= IGNBRK;
        tio.c_oflag &= ~tcflag_t(OPOST);
        tio.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
        tio.c_cflag |= CS8 | CREAD | CLOCAL;
        tio.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0)
            throw EComPortError::fromCode(kComWrongParameter);
        if (::tcsetattr(fd_, TCSANOW, &tio) != 0)
            throw EComPortError::fromSystem(errno);
    }

    void close() noexcept override
    {
        if (fd_ < 0)
            return;
        // The tty may stay open elsewhere (a pseudo-terminal's other side keeps it): leave it
        // open to the next program.
        ::ioctl(fd_, TIOCNXCL);
        ::close(fd_);
        fd_ = -1;
    }

    bool isOpen() const override { return fd_ >= 0; }

    void send(const uint8_t* data, size_t size, int timeoutMs) override
    {
        const auto deadline = deadlineAfter(timeoutMs);
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            if (n > 0) {
                done += size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                throw lineError(errno);
            if (!waitFor(POLLOUT, remainingMs(deadline)))
                throw EComPortError::fromCode(kComTimeout);
        }
    }

    size_t readSome(uint8_t* data, size_t size, int timeoutMs) override
    {
        Clock::time_point deadline{}; // taken at the first wait only: data that is there costs nothing
        for (;;) {
            const ssize_t r = ::read(fd_, data, size);
            if (r > 0)
                return size_t(r);
            // A raw tty answers "nothing yet" with 0 or EAGAIN; after a hang-up the line is gone.
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                throw lineError(errno);
            if (hungUp_)
                throw lineError(EIO);
            if (timeoutMs <= 0)
                return 0;
            if (deadline == Clock::time_point{})
                deadline = deadlineAfter(timeoutMs);
            // A wake-up that brings nothing waits on for the time that remains.
            if (!waitFor(POLLIN, remainingMs(deadline)))
                return 0;
        }
    }

private:
    // Waits until the descriptor is ready for the given events or the time is up. Returns false
    // on a time-out; a hang-up or an error of the line counts as ready (the read or write that
    // follows reports it).
    bool waitFor(short events, int timeoutMs)
    {
        const auto deadline = deadlineAfter(timeoutMs);
        for (;;) {
            pollfd p{fd_, events, 0};
            const int r = ::poll(&p, 1, remainingMs(deadline));
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                throw EComPortError::fromSystem(errno);
            }
            if (r == 0)
                return false;
            hungUp_ = (p.revents & (POLLHUP | POLLERR)) != 0;
            if (p.revents & POLLNVAL)
                throw EComPortError::fromSystem(EBADF);
            if (p.revents & (events | POLLHUP | POLLERR))
                return true;
        }
    }

    int fd_ = -1;
    bool hungUp_ = false; // set by waitFor when the line reported a hang-up or an error
};

} // namespace

std::unique_ptr<PortBackend> makeSerialBackend()
{
    return std::make_unique<PosixSerialBackend>();
}

std::string TComPort::listPorts()
{
    std::string names;
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK)
        return names;
    for (sp_port** p = ports; p && *p; ++p) {
        if (!names.empty())
            names += ',';
        names += sp_get_port_name(*p);
    }
    sp_free_port_list(ports);
#ifdef __linux__
    // The stable names: links named by the adapter's maker, model and serial number.
    const std::optional<std::string> folder = environmentVariable("KELMO1FDB_SERIAL_BY_ID");
    const std::filesystem::path byId = folder ? utf8Path(*folder) : std::filesystem::path("/dev/serial/by-id");
    std::error_code error;
    std::vector<std::string> stable;
    for (const auto& entry : std::filesystem::directory_iterator(byId, error))
        stable.push_back(pathToUtf8(entry.path()));
    std::sort(stable.begin(), stable.end());
    for (const std::string& name : stable) {
        if (!names.empty())
            names += ',';
        names += name;
    }
#endif
    return names;
}

std::vector<std::pair<std::string, std::string>> TComPort::portDescriptions()
{
    return {};
}

} // namespace kelmo
