// The network line: a TCP connection to a serial device server in "TCP server" mode, which
// passes bytes unchanged between the connection and the register's line. The protocol, the
// time-outs and the retries are the link's, as on a local port; only the bytes travel further.
//
// POSIX sockets; on Windows the same code runs on Winsock (the few differences are in the
// "platform" block below).
#include "portbackend.h"

#include "errors.h"
#include "fileio.h"
#include "strutil.h"

#include <chrono>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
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
std::string lookupErrorText(int err)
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
std::string lookupErrorText(int err)
{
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

// Addresses of a host name, freed with the object.
class AddressList {
public:
    AddressList(const TcpAddress& address, int& error)
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        hints.ai_flags = AI_NUMERICSERV;
        error = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &list_);
    }
    ~AddressList()
    {
        if (list_)
            ::freeaddrinfo(list_);
    }
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;
    const addrinfo* first() const { return list_; }

private:
    addrinfo* list_ = nullptr;
};

class TcpBackend final : public PortBackend {
public:
    ~TcpBackend() override { close(); }

    void open(const std::string& name, int timeoutMs) override
    {
        const TcpAddress address = parseTcpPortName(name);
        where_ = address.host.find(':') != std::string::npos ? "[" + address.host + "]:" + address.port
                                                             : address.host + ":" + address.port;
        startSockets();
        const auto deadline = deadlineAfter(timeoutMs);
        int lookupError = 0;
        const AddressList addresses(address, lookupError);
        if (lookupError != 0)
            throw unreachable(0, lookupErrorText(lookupError), false);
        // Each address of the name in turn (a host name may have an IPv6 and an IPv4 one), all
        // within the one time-out.
        int error = 0;
        for (const addrinfo* a = addresses.first(); a; a = a->ai_next) {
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
