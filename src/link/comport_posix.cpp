// POSIX implementation of the serial port: termios for the line, poll for every wait.
#include "comport.h"

#include <libserialport.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

namespace kelmo {
namespace {

using Clock = std::chrono::steady_clock;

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

// Milliseconds left until the deadline, never negative.
int remainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : int(left);
}

} // namespace

struct TComPort::Impl {
    int fd = -1;

    ~Impl() { closeFd(); }

    void closeFd()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    // Set by waitFor when the line reported a hang-up or an error.
    bool hungUp = false;

    // Waits until the descriptor is ready for the given events or the time is up.
    // Returns false on a time-out; raises for a lost line.
    bool waitFor(short events, int timeoutMs)
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            pollfd p{fd, events, 0};
            int r = ::poll(&p, 1, remainingMs(deadline));
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                throw EComPortError::fromSystem(errno);
            }
            if (r == 0)
                return false;
            hungUp = (p.revents & (POLLHUP | POLLERR)) != 0;
            if (p.revents & (events | POLLHUP | POLLERR))
                return true; // the read or write that follows reports a lost line
            if (p.revents & POLLNVAL)
                throw EComPortError::fromSystem(EBADF);
        }
    }
};

TComPort::TComPort() : impl_(std::make_unique<Impl>())
{}

TComPort::~TComPort() = default;

bool TComPort::isOpen() const
{
    return impl_->fd >= 0;
}

void TComPort::open(const std::string& name)
{
    if (isOpen())
        throw EComPortError::fromCode(kComInUse);
    if (name.empty())
        throw EComPortError::fromCode(kComWrongParameter);
    int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == EBUSY)
            throw EComPortError::fromCode(kComOwnedByOther);
        throw EComPortError::fromSystem(err);
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        int err = errno;
        ::close(fd);
        throw EComPortError::fromSystem(err);
    }
    // One program at a time on a port: another process holding the lock owns it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            throw EComPortError::fromCode(kComOwnedByOther);
        throw EComPortError::fromSystem(err);
    }
    impl_->fd = fd;
    impl_->hungUp = false;
    name_ = name;
}

void TComPort::configure(int baudRate)
{
    if (!isOpen())
        throw EComPortError::fromCode(kComNotConnected);
    speed_t speed = speedOf(baudRate);
    if (speed == 0)
        throw EComPortError::fromCode(kComWrongParameter);
    termios tio{};
    if (::tcgetattr(impl_->fd, &tio) != 0)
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
    if (::tcsetattr(impl_->fd, TCSANOW, &tio) != 0)
        throw EComPortError::fromSystem(errno);
}

void TComPort::close()
{
    impl_->closeFd();
    name_.clear();
}

void TComPort::send(const uint8_t* data, size_t size)
{
    if (!isOpen())
        throw EComPortError::fromCode(kComNotConnected);
    auto deadline = Clock::now() + std::chrono::milliseconds(sendTimeoutMs_);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(impl_->fd, data + done, size - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            throw EComPortError::fromSystem(errno);
        if (!impl_->waitFor(POLLOUT, remainingMs(deadline)))
            throw EComPortError::fromCode(kComTimeout);
    }
}

void TComPort::receive(std::vector<uint8_t>& buf, int timeoutMs, size_t n)
{
    if (n == 0)
        return;
    if (!isOpen())
        throw EComPortError::fromCode(kComNotConnected);
    size_t start = buf.size();
    buf.resize(start + n);
    size_t got = 0;
    try {
        while (got < n) {
            ssize_t r = ::read(impl_->fd, buf.data() + start + got, n - got);
            if (r > 0) {
                got += size_t(r);
                continue;
            }
            // A raw tty answers "nothing yet" with 0 or EAGAIN; after a hang-up the line is gone.
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                throw EComPortError::fromSystem(errno);
            if (impl_->hungUp)
                throw EComPortError::fromSystem(EIO);
            if (!impl_->waitFor(POLLIN, timeoutMs))
                throw EComPortError::fromCode(kComTimeout);
        }
    } catch (...) {
        buf.resize(start + got);
        throw;
    }
}

uint8_t TComPort::receiveByte(int timeoutMs)
{
    if (!isOpen())
        throw EComPortError::fromCode(kComNotConnected);
    for (;;) {
        uint8_t byte = 0;
        ssize_t r = ::read(impl_->fd, &byte, 1);
        if (r == 1)
            return byte;
        // A raw tty answers "nothing yet" with 0 or EAGAIN; after a hang-up the line is gone.
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            throw EComPortError::fromSystem(errno);
        if (impl_->hungUp)
            throw EComPortError::fromSystem(EIO);
        if (!impl_->waitFor(POLLIN, timeoutMs))
            throw EComPortError::fromCode(kComTimeout);
    }
}

size_t TComPort::discardInput()
{
    if (!isOpen())
        return 0;
    size_t dropped = 0;
    uint8_t scratch[256];
    for (;;) {
        ssize_t r = ::read(impl_->fd, scratch, sizeof scratch);
        if (r > 0) {
            dropped += size_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        return dropped; // nothing more waiting (EAGAIN), or a lost line the next send reports
    }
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
    return names;
}

} // namespace kelmo
