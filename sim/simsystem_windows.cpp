// The simulator's system calls on Windows: Winsock sockets and WSAPoll. The stop event is a
// connected pair of loopback sockets (Winsock waits on sockets only). There is no
// pseudo-terminal: the simulator serves TCP alone.
#include "simsystem.h"

#include <mutex>
#include <stdexcept>
#include <system_error>
#include <windows.h>

namespace kelmo::sim::sys {
namespace {

const char* const kNoPty = "Псевдотерминала на Windows нет: имитатор здесь работает только по TCP";

// FIONBIO takes the flag by address; any non-zero value switches blocking off.
bool nonBlocking(SOCKET s)
{
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

// Not inherited by child processes, non-blocking; INVALID_SOCKET stays so.
SOCKET prepared(SOCKET s)
{
    // An invalid socket passes through untouched, so openSocket and acceptConnection hand their
    // caller an empty Handle instead of throwing.
    if (s != INVALID_SOCKET) {
        ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        if (!nonBlocking(s)) {
            ::closesocket(s);
            return INVALID_SOCKET;
        }
    }
    return s;
}

} // namespace

// The held socket is closed before the new one is stored, so h must be a different socket from the
// one held; kNone leaves the Handle empty.
void Handle::reset(Native h)
{
    if (h_ != kNone)
        ::closesocket(h_);
    h_ = h;
}

Waited waitFor(Watch* watches, size_t count, int timeoutMs)
{
    // The poll array is fixed at four entries, so count must not exceed 4.
    WSAPOLLFD p[4];
    for (size_t i = 0; i < count; ++i)
        p[i] = {watches[i].handle, short(watches[i].wantRead ? POLLRDNORM : POLLWRNORM), 0};
    const int rc = ::WSAPoll(p, ULONG(count), timeoutMs);
    if (rc == SOCKET_ERROR)
        return ::WSAGetLastError() == WSAEINTR ? Waited::Interrupted : Waited::Failed;
    for (size_t i = 0; i < count; ++i) {
        watches[i].ready = p[i].revents & (watches[i].wantRead ? POLLRDNORM : POLLWRNORM);
        // Readiness wins over a hang-up: when the peer has closed but data still waits, only ready
        // is set, so the caller can drain the data before it sees hungUp.
        watches[i].hungUp = !watches[i].ready && (p[i].revents & (POLLHUP | POLLERR | POLLNVAL));
    }
    return rc == 0 ? Waited::TimedOut : Waited::Ready;
}

// A return of 0 means the peer closed the stream in order, which is distinct from kAgain (nothing
// to read yet) and kFailed. Since n is narrowed to int, it must fit in one.
long readSome(const Handle& h, uint8_t* data, size_t n)
{
    const int r = ::recv(h.get(), reinterpret_cast<char*>(data), int(n), 0);
    if (r == SOCKET_ERROR) {
        const int error = ::WSAGetLastError();
        return error == WSAEWOULDBLOCK || error == WSAEINTR ? kAgain : kFailed;
    }
    return r;
}

// The socket may take fewer than n bytes; the count returned tells the caller where to go on. The
// unnamed flag has no part in it here.
long writeSome(const Handle& h, bool, const uint8_t* data, size_t n)
{
    const int w = ::send(h.get(), reinterpret_cast<const char*>(data), int(n), 0);
    if (w == SOCKET_ERROR) {
        const int error = ::WSAGetLastError();
        return error == WSAEWOULDBLOCK || error == WSAEINTR ? kAgain : kFailed;
    }
    return w;
}

void startSockets()
{
    static std::once_flag once;
    // The result is kept beside the once flag because WSAStartup runs a single time: after a
    // failed start every later call throws the same error again, without a retry.
    static int error = 0;
    std::call_once(once, [] {
        WSADATA data;
        error = ::WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (error != 0)
        throwSocketError(error, "Не удалось запустить Winsock");
}

// Winsock must already be running, so startSockets has to come before this call.
Handle openSocket(int family, int type, int protocol)
{
    return Handle(prepared(::socket(family, type, protocol)));
}

void allowRebind(const Handle&)
{}

Handle acceptConnection(const Handle& listener)
{
    return Handle(prepared(::accept(listener.get(), nullptr, nullptr)));
}

// Read it straight after the call that failed, since a later Winsock call may replace the code.
int socketError()
{
    return ::WSAGetLastError();
}

void throwSocketError(int error, const std::string& what)
{
    throw std::system_error(error, std::system_category(), what);
}

// Both ends stay blocking until the pair is proved and only then go through prepared. One thread
// can connect and then accept, because the listen backlog completes the connection before accept
// is called.
void StopEvent::open()
{
    startSockets();
    // A listener on a free loopback port takes the one connection of the other end; the end it
    // accepts must be that connection (another local program could have connected first).
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof at;
    Handle listener(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    Handle raiser(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    const auto fail = [] { throwSocketError(::WSAGetLastError(), "Не удалось создать событие остановки"); };
    // The port in at is still 0 at bind, so Windows picks a free one; getsockname then writes the
    // chosen port into at, which connect needs. The order of this chain therefore matters.
    if (!listener || !raiser || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &length) != 0 ||
        ::connect(raiser.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
        fail();
    sockaddr_in raiserAt{}, peer{};
    int raiserLength = sizeof raiserAt, peerLength = sizeof peer;
    Handle waiter(::accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength));
    if (!waiter || ::getsockname(raiser.get(), reinterpret_cast<sockaddr*>(&raiserAt), &raiserLength) != 0)
        fail();
    if (peer.sin_port != raiserAt.sin_port || peer.sin_addr.s_addr != raiserAt.sin_addr.s_addr)
        throw std::runtime_error("Не удалось создать событие остановки: чужое соединение");
    // release gives up ownership before prepared takes the socket, because prepared closes it
    // itself on failure and the local Handle must not close it again.
    wait_ = Handle(prepared(waiter.release()));
    raise_ = Handle(prepared(raiser.release()));
    if (!wait_ || !raise_)
        fail();
}

void StopEvent::close()
{
    wait_.reset();
    raise_.reset();
}

// One byte makes wait_ readable and so ends a waitFor that watches it for reading. The sending end
// is non-blocking, so the caller is not held up.
void StopEvent::raise()
{
    const char one = 1;
    if (::send(raise_.get(), &one, 1, 0) == SOCKET_ERROR) {
        // Only a broken pair fails here; the flag alone stops the thread.
    }
}

Pty openPty()
{
    throw std::runtime_error(kNoPty);
}

bool lineRunsAt115200N1(const Handle&)
{
    return true;
}

void pointLink(const std::string&, const std::string&)
{
    throw std::runtime_error(kNoPty);
}

// pointLink throws before it makes a link, so there is nothing to take away and clean-up can call
// this without an exception.
void removeLink(const std::string&, const std::string&)
{}

// The local calendar fields are read back as if they were UTC, so the difference is the offset in
// seconds, summer time included: at UTC+3, 1000000 comes back as 1010800, giving 10800. A time
// that cannot be converted gives 0.
long utcOffset(std::time_t at)
{
    std::tm t{};
    return localtime_s(&t, &at) == 0 ? long(_mkgmtime(&t) - at) : 0;
}

void fineTimerSlack()
{}

} // namespace kelmo::sim::sys
