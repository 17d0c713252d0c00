// The network line: a TCP connection to a serial device server in "TCP server" mode, which
// passes bytes unchanged between the connection and the register's line. The protocol, the
// time-outs and the retries are the link's, as on a local port; only the bytes travel further.
// An RFC 2217 server is reached through the same connection (comport_rfc2217.cpp).
//
// Opening waits at most its time-out in all: the name's lookup (which the system's resolver may
// stretch to many seconds when a name server is silent) and the connection alike. TCP keep-alive
// is on, and data the server does not acknowledge fails the connection after a bound, so a
// server that went away without a word (power, a cable of the network) is found: the link then
// drops the port as a lost one.
//
// POSIX sockets; on Windows the same code runs on Winsock (the few differences are in the
// "platform" block below).
#include "portbackend.h"

#include "errors.h"
#include "fileio.h"
#include "strutil.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, whose types it uses.
#include <mstcpip.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kelmo {
namespace {

using Clock = PortClock;

// ---------------------------------------------------------------------------------------------
// Platform

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
constexpr int kSendFlags = 0;

int lastSocketError()
{
    return WSAGetLastError();
}
bool wouldBlock(int err)
{
    return err == WSAEWOULDBLOCK;
}
bool connectPending(int err)
{
    return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS;
}
bool interrupted(int err)
{
    return err == WSAEINTR;
}
// The system's text in UTF-8 (the narrow FormatMessage would give it in the ANSI code page).
std::string socketErrorText(int err)
{
    return osErrorText(std::error_code(err, std::system_category()));
}
// getaddrinfo's errors are Winsock's error codes.
std::string lookupSystemText(int err)
{
    return socketErrorText(err);
}
void closeSocket(Socket s)
{
    ::closesocket(s);
}
bool setNonBlocking(Socket s)
{
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
}
int pollSocket(Socket s, short events, int timeoutMs, short& revents)
{
    WSAPOLLFD p{s, events, 0};
    const int r = ::WSAPoll(&p, 1, timeoutMs);
    revents = p.revents;
    return r;
}
// Winsock is started once per process, before the first connection. WSAStartup answers its
// error itself (WSAGetLastError is not yet usable).
void startSockets()
{
    static const int error = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (error != 0)
        throw EComPortError::withMessage(
            error, strFormat("Сетевые порты недоступны: Windows не запускает сетевую подсистему (Winsock): %s (код %d)",
                             socketErrorText(error).c_str(), error));
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
constexpr int kSendFlags = MSG_NOSIGNAL; // a closed connection is an error, not a signal

int lastSocketError()
{
    return errno;
}
bool wouldBlock(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK;
}
bool connectPending(int err)
{
    return err == EINPROGRESS;
}
bool interrupted(int err)
{
    return err == EINTR;
}
std::string socketErrorText(int err)
{
    return systemErrorText(err);
}
std::string lookupSystemText(int err)
{
    if (err == EAI_SYSTEM)
        return systemErrorText(errno);
    return ::gai_strerror(err);
}
void closeSocket(Socket s)
{
    ::close(s);
}
bool setNonBlocking(Socket s)
{
    const int flags = ::fcntl(s, F_GETFL);
    return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
int pollSocket(Socket s, short events, int timeoutMs, short& revents)
{
    pollfd p{s, events, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    revents = p.revents;
    return r;
}
void startSockets()
{}
#endif

// ---------------------------------------------------------------------------------------------
// Keep-alive

// A connection idle this long is probed, every kKeepAliveIntervalS, and given up after
// kKeepAliveProbes probes without an answer: a silent server is found within about 30 s.
constexpr int kKeepAliveIdleS = 15;
constexpr int kKeepAliveIntervalS = 5;
constexpr int kKeepAliveProbes = 3;
// Data the server has not acknowledged for this long fails the connection (where the system
// has the option): a command sent to a server that went away ends it as a lost port.
constexpr unsigned kUnacknowledgedMs = 30000;

void keepAlive(Socket s)
{
#ifdef _WIN32
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = kKeepAliveIdleS * 1000;
    values.keepaliveinterval = kKeepAliveIntervalS * 1000;
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
#else
    const int on = 1, idle = kKeepAliveIdleS, interval = kKeepAliveIntervalS, probes = kKeepAliveProbes;
    ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#ifdef TCP_USER_TIMEOUT
    const unsigned unacknowledged = kUnacknowledgedMs;
    ::setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged, sizeof unacknowledged);
#endif
#endif
}

// ---------------------------------------------------------------------------------------------
// The name's lookup

// The reason of a failed lookup, in Russian for the usual ones.
std::string lookupErrorText(int err)
{
    if (err == EAI_NONAME)
        return "имя узла не найдено";
    if (err == EAI_AGAIN)
        return "сервер имён временно недоступен";
    if (err == EAI_FAIL)
        return "сервер имён не смог ответить";
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
    if (err == EAI_NODATA)
        return "у имени узла нет адреса";
#endif
    if (err == EAI_MEMORY)
        return "недостаточно памяти";
    return lookupSystemText(err);
}

// One lookup, shared by the opening that waits for it and the thread that makes it: the one
// that leaves last frees it, so an opening that gave up leaves the thread to finish alone.
struct Lookup {
    std::mutex lock; // guards done, error and list
    std::condition_variable finished;
    bool done = false;
    int error = 0;
    addrinfo* list = nullptr;

    ~Lookup()
    {
        if (list)
            ::freeaddrinfo(list);
    }
    void run(const std::string& host, const std::string& port, int flags)
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        hints.ai_flags = AI_NUMERICSERV | flags;
        addrinfo* found = nullptr;
        const int result = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        {
            std::lock_guard<std::mutex> guard(lock);
            list = found;
            error = result;
            done = true;
        }
        finished.notify_all();
    }
};

constexpr int kNumericHost = AI_NUMERICHOST;

class TcpBackend final : public PortBackend {
public:
    ~TcpBackend() override { close(); }

    void open(const std::string& name, int timeoutMs) override
    {
        const TcpAddress address = parseNetworkPortName(name);
        where_ = networkPortPlace(address);
        startSockets();
        const auto deadline = deadlineAfter(timeoutMs);
        const std::shared_ptr<Lookup> addresses = lookUp(address, deadline, timeoutMs);
        // Each address of the name in turn (a host name may have an IPv6 and an IPv4 one), all
        // within the one time-out.
        int error = 0;
        for (const addrinfo* a = addresses->list; a; a = a->ai_next) {
            error = connectTo(a, deadline);
            if (error == 0)
                return;
        }
        const bool refused = error == ECONNREFUSED
#ifdef _WIN32
                             || error == WSAECONNREFUSED
#endif
            ;
        throw unreachable(error, socketErrorText(error), refused);
    }

    void configure(int) override
    {
        // The device server owns the line's settings (baud rate, framing): nothing to set here.
    }

    void close() noexcept override
    {
        if (socket_ != kNoSocket) {
            closeSocket(socket_);
            socket_ = kNoSocket;
        }
    }

    bool isOpen() const override
    {
        return socket_ != kNoSocket;
    }

    void send(const uint8_t* data, size_t size, int timeoutMs) override
    {
        const auto deadline = deadlineAfter(timeoutMs);
        size_t done = 0;
        while (done < size) {
            const auto n = ::send(socket_, reinterpret_cast<const char*>(data + done), int(size - done), kSendFlags);
            if (n > 0) {
                done += size_t(n);
                continue;
            }
            const int err = lastSocketError();
            if (interrupted(err))
                continue;
            if (!wouldBlock(err))
                throw failure(err);
            short revents = 0;
            const int r = pollSocket(socket_, POLLOUT, remainingMs(deadline), revents);
            if (r < 0 && !interrupted(lastSocketError()))
                throw failure(lastSocketError());
            if (r == 0)
                throw EComPortError::fromCode(kComTimeout);
        }
    }

    size_t readSome(uint8_t* data, size_t size, int timeoutMs) override
    {
        Clock::time_point deadline{}; // taken at the first wait only: data that is there costs nothing
        for (;;) {
            const auto r = ::recv(socket_, reinterpret_cast<char*>(data), int(size), 0);
            if (r > 0)
                return size_t(r);
            if (r == 0)
                throw closedByPeer();
            const int err = lastSocketError();
            if (interrupted(err))
                continue;
            if (!wouldBlock(err))
                throw failure(err);
            if (timeoutMs <= 0)
                return 0;
            if (deadline == Clock::time_point{})
                deadline = deadlineAfter(timeoutMs);
            // Data, a closed connection or an error: the next recv tells which. A wake-up that
            // brings nothing waits on for the time that remains.
            short revents = 0;
            const int left = remainingMs(deadline);
            const int p = left > 0 ? pollSocket(socket_, POLLIN, left, revents) : 0;
            if (p < 0 && !interrupted(lastSocketError()))
                throw failure(lastSocketError());
            if (p == 0)
                return 0;
        }
    }

private:
    // The addresses of the host. An address written as such is taken at once; a name is looked
    // up on a thread of its own, waited for until the deadline: past it, the opening fails and
    // the thread ends alone when the resolver gives up.
    std::shared_ptr<Lookup> lookUp(const TcpAddress& address, Clock::time_point deadline, int timeoutMs) const
    {
        auto numeric = std::make_shared<Lookup>();
        numeric->run(address.host, address.port, kNumericHost);
        if (numeric->error == 0)
            return numeric;
        auto lookup = std::make_shared<Lookup>();
        try {
            std::thread([lookup, host = address.host, port = address.port] { lookup->run(host, port, 0); }).detach();
        } catch (const std::system_error&) {
            lookup->run(address.host, address.port, 0); // no thread to be had: waited for here
        }
        std::unique_lock<std::mutex> guard(lookup->lock);
        if (!lookup->finished.wait_until(guard, deadline, [&] { return lookup->done; }))
            throw unreachable(
                0,
                strFormat("имя узла «%s» не найдено за %d мс: сервер имён не ответил", address.host.c_str(), timeoutMs),
                false);
        if (lookup->error != 0)
            throw unreachable(0, lookupErrorText(lookup->error), false);
        return lookup;
    }

    // Connects to one address within the deadline; answers 0 or the system's error.
    int connectTo(const addrinfo* a, Clock::time_point deadline)
    {
        Socket s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == kNoSocket)
            return lastSocketError();
#ifndef _WIN32
        ::fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
        if (!setNonBlocking(s)) {
            const int err = lastSocketError();
            closeSocket(s);
            return err;
        }
        // A one-byte ENQ must leave at once, not wait for the reply to the previous segment.
        int on = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        keepAlive(s);
        if (::connect(s, a->ai_addr, int(a->ai_addrlen)) != 0) {
            const int err = lastSocketError();
            if (!connectPending(err)) {
                closeSocket(s);
                return err;
            }
            for (;;) {
                short revents = 0;
                const int r = pollSocket(s, POLLOUT, remainingMs(deadline), revents);
                if (r < 0 && interrupted(lastSocketError()))
                    continue;
                if (r <= 0) {
                    const int waitError = r == 0 ?
#ifdef _WIN32
                                                 WSAETIMEDOUT
#else
                                                 ETIMEDOUT
#endif
                                                 : lastSocketError();
                    closeSocket(s);
                    return waitError;
                }
                break;
            }
            int result = 0;
#ifdef _WIN32
            int length = sizeof result;
#else
            socklen_t length = sizeof result;
#endif
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result), &length) != 0)
                result = lastSocketError();
            if (result != 0) {
                closeSocket(s);
                return result;
            }
        }
        socket_ = s;
        return 0;
    }

    EComPortError unreachable(int code, const std::string& reason, bool lost) const
    {
        return EComPortError::withMessage(
            code, strFormat("ККТ недоступна по адресу %s: %s", where_.c_str(), reason.c_str()), lost);
    }

    // A connection the device server closed: the same as a pulled cable.
    EComPortError closedByPeer() const
    {
        return unreachable(kComReadFailed, "соединение закрыто сервером устройства", true);
    }

    EComPortError failure(int err) const
    {
        if (isLostConnectionError(err))
            return unreachable(err, socketErrorText(err), true);
        return EComPortError(err, socketErrorText(err));
    }

    Socket socket_ = kNoSocket;
    std::string where_; // HOST:PORT for messages
};

} // namespace

std::unique_ptr<PortBackend> makeTcpBackend()
{
    return std::make_unique<TcpBackend>();
}

} // namespace kelmo
