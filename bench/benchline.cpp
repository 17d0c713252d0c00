#include "benchline.h"

#include "benchreport.h"
#include "violink.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace kelmo::bench {
namespace {

[[noreturn]] void throwSystem(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// An owned file descriptor.
class TFd {
public:
    explicit TFd(int fd = -1) : fd_(fd) {}
    ~TFd() { reset(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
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

void writeByte(int fd, uint8_t b)
{
    for (;;) {
        const ssize_t n = ::write(fd, &b, 1);
        if (n == 1)
            return;
        if (n < 0 && errno == EINTR)
            continue;
        throwSystem("write");
    }
}

// Reads one byte, waiting for it as a program that honours a time-out must: in poll, then read.
// (A read that simply blocks is woken sooner on a pseudo-terminal, but no implementation of the
// protocol can wait that way.) False at the end of the line or when nothing came for 5 s.
bool readByte(int fd, uint8_t& b)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 5000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = ::read(fd, &b, 1);
        if (n == 1)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

void noDelay(int fd)
{
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        throwSystem("TCP_NODELAY");
}

} // namespace

struct TEchoLine::Impl {
    TFd far;  // the echoing side
    TFd near; // the benchmark's side
    std::atomic<bool> stopping{false};
    std::thread echo;
};

TEchoLine::TEchoLine(sim::SimTransport transport) : impl_(std::make_unique<Impl>())
{
    Impl& s = *impl_;
    if (transport == sim::SimTransport::Pty) {
        s.far.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (s.far.get() < 0 || ::grantpt(s.far.get()) != 0 || ::unlockpt(s.far.get()) != 0)
            throwSystem("posix_openpt");
        char name[128];
        if (::ptsname_r(s.far.get(), name, sizeof name) != 0)
            throwSystem("ptsname_r");
        s.near.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (s.near.get() < 0)
            throwSystem("open");
        termios tio{};
        if (::tcgetattr(s.near.get(), &tio) != 0)
            throwSystem("tcgetattr");
        ::cfmakeraw(&tio);
        if (::tcsetattr(s.near.get(), TCSANOW, &tio) != 0)
            throwSystem("tcsetattr");
    } else {
        TFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener.get(), 1) != 0 ||
            ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throwSystem("listen");
        s.near.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (s.near.get() < 0 || ::connect(s.near.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throwSystem("connect");
        s.far.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (s.far.get() < 0)
            throwSystem("accept");
        noDelay(s.near.get());
        noDelay(s.far.get());
    }
    s.echo = std::thread([&s] {
        uint8_t b = 0;
        while (readByte(s.far.get(), b) && !s.stopping)
            writeByte(s.far.get(), b);
    });
}

TEchoLine::~TEchoLine()
{
    // The flag is read after the next byte arrives: send one that is not echoed.
    impl_->stopping = true;
    writeByte(impl_->near.get(), 0);
    impl_->echo.join();
}

void TEchoLine::roundTrip()
{
    writeByte(impl_->near.get(), 0x05);
    uint8_t b = 0;
    if (!readByte(impl_->near.get(), b))
        throw std::runtime_error("the echo peer closed the line or did not answer");
}

double bareTurnaround(sim::SimTransport transport, int trips)
{
    TEchoLine echo(transport);
    for (int i = 0; i < 100; ++i) // warm up
        echo.roundTrip();
    // On a paced line each side sits idle for a byte time or more before the other answers, and a
    // line and its threads that have gone idle answer more slowly than ones kept busy: the trips
    // are spaced as the paced line spaces its bytes, so the baseline pays what the program pays.
    const auto gap =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wireSeconds(1, kLineBaud)));
    std::vector<double> took;
    took.reserve(size_t(trips));
    for (int i = 0; i < trips; ++i) {
        std::this_thread::sleep_for(gap);
        const auto start = Clock::now();
        echo.roundTrip();
        took.push_back(secondsSince(start));
    }
    return median(took) / 2;
}

double pacedBaseline(const TSimSession& line, double turnaround)
{
    return wireSeconds(line.lineBytes(), kLineBaud) + 4 * turnaround * double(line.exchanges());
}

std::vector<double> programTurnarounds(const std::vector<sim::SimByte>& timeline)
{
    std::vector<double> took;
    for (size_t i = 0; i + 1 < timeline.size(); ++i)
        if (timeline[i].sent && !timeline[i + 1].sent)
            took.push_back(std::chrono::duration<double>(timeline[i + 1].at - timeline[i].at).count());
    return took;
}

TSimSession::TSimSession(sim::SimOptions options, sim::SimTransport transport)
    : sim_(sim::onTransport(std::move(options), transport))
{
    port_ = sim_.start();
    TVioPasIO::openPort(port_, kLineBaud);
}

TSimSession::~TSimSession()
{
    if (TVioPasIO::isOpen(port_))
        TVioPasIO::closePort(port_);
    sim_.stop();
}

void TProgressRelay::noteSteps(const std::string& figure, const std::string& prefix, size_t count,
                               double wirePerStep) const
{
    std::vector<double> took;
    {
        std::lock_guard guard(lock_);
        for (size_t i = 0; i + 1 < steps_.size() && took.size() < count; ++i) {
            const std::string& text = steps_[i].text;
            if (text.compare(0, prefix.size(), prefix) != 0 || text.find(" 0 / ") != std::string::npos)
                continue;
            took.push_back(std::chrono::duration<double>(steps_[i + 1].at - steps_[i].at).count());
        }
    }
    if (took.empty())
        return;
    std::sort(took.begin(), took.end());
    auto at = [&](double q) { return took[size_t(q * double(took.size() - 1))] * 1e3; };
    std::fprintf(stderr,
                 "%s: %zu steps of about %.3f ms on the wire each; measured fastest %.3f, 10%% %.3f, median %.3f, "
                 "90%% %.3f, slowest %.3f ms\n",
                 figure.c_str(), took.size(), wirePerStep * 1e3, at(0), at(0.1), at(0.5), at(0.9), at(1));
}

size_t TSimSession::lineBytes() const
{
    return sim_.bytesReceived().size() + sim_.bytesSent().size();
}

size_t TSimSession::exchanges() const
{
    return sim_.enqCount();
}

} // namespace kelmo::bench
