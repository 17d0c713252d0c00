// What the simulator needs of the operating system, and nothing else: owned handles, a wait on
// several of them, reads and writes, sockets, the stop event and the pseudo-terminal.
//
// simsystem_posix.cpp: file descriptors, poll, an eventfd, pseudo-terminals and their links.
// simsystem_windows.cpp: Winsock sockets only, WSAPoll, a loopback socket pair as the stop event;
// there is no pseudo-terminal (openPty throws), so the simulator serves TCP alone there.
// Everything else (the listener's address, the exchange, the faults) is the same code on both.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX // std::min and std::max, not the macros of windows.h
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace kelmo::sim::sys {

#ifdef _WIN32
using Native = SOCKET;
inline constexpr Native kNone = INVALID_SOCKET;
#else
using Native = int;
inline constexpr Native kNone = -1;
#endif

// An owned handle: a file descriptor, or a socket on Windows.
class Handle {
public:
    Handle() = default;
    explicit Handle(Native h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : h_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Native get() const { return h_; }
    explicit operator bool() const { return h_ != kNone; }
    Native release()
    {
        const Native h = h_;
        h_ = kNone;
        return h;
    }
    void reset(Native h = kNone);

private:
    Native h_ = kNone;
};

// One handle to wait on, and what it turned out to be.
struct Watch {
    Native handle = kNone;
    bool wantRead = true; // else: room to write
    bool ready = false;   // readable (or writable)
    bool hungUp = false;  // hung up or failed, with nothing to read
    bool any() const { return ready || hungUp; }
};
enum class Waited {
    Ready,
    TimedOut,
    Interrupted, // by a signal: wait again
    Failed
};
// Waits for any of the handles (at most 4), up to timeoutMs (-1: no limit).
Waited waitFor(Watch* watches, size_t count, int timeoutMs);

// What a read or a write that moved no byte means.
inline constexpr long kAgain = -1;  // nothing to read, no room to write, or interrupted
inline constexpr long kFailed = -2; // the line is gone
// Reads what is there (up to n bytes) from a non-blocking handle: the count, 0 when the other
// side closed, kAgain or kFailed.
long readSome(const Handle& h, uint8_t* data, size_t n);
// Writes what fits of n bytes to a non-blocking handle: the count, kAgain or kFailed. A closed
// connection is a failure here, never a signal to the process.
long writeSome(const Handle& h, bool socket, const uint8_t* data, size_t n);

// Sockets. Every socket is made non-blocking and is not inherited by child processes.
void startSockets(); // once per process, before any other call below
Handle openSocket(int family, int type, int protocol);
// Lets a listener bind its port again while connections of an earlier one linger (POSIX);
// on Windows the same option would let another program take a port in use, so it is not set.
void allowRebind(const Handle& listener);
Handle acceptConnection(const Handle& listener); // empty when the client already gave up
int socketError();                               // the last socket call's error
[[noreturn]] void throwSocketError(int error, const std::string& what);

// The serving thread's stop signal: becomes readable once raised, and stays so.
class StopEvent {
public:
    void open();
    void close();
    void raise();
    Native handle() const { return wait_.get(); }

private:
    Handle wait_;
    Handle raise_; // the socket pair's other end (Windows); POSIX raises the eventfd itself
};

// A raw pseudo-terminal: the master (non-blocking) and the slave, which the simulator keeps open
// itself, so the master never sees a hang-up when the program closes and reopens the port.
struct Pty {
    Handle master, slave;
    std::string name;
};
Pty openPty(); // throws where there is none (Windows)
// Whether the pseudo-terminal's line, as its slave side set it (the master sees the same
// settings), runs at 115200 baud with 8 data bits, no parity and 1 stop bit. A Linux
// pseudo-terminal always keeps 8 bits and no parity; its speed and stop bits are what a program
// on the slave side set. True where there is no pseudo-terminal.
bool lineRunsAt115200N1(const Handle& master);
// Points the symbolic link at the slave, replacing an older link (never anything else).
void pointLink(const std::string& link, const std::string& target);
// Removes the link only while it still points at the target.
void removeLink(const std::string& link, const std::string& target);

// Seconds east of UTC of the host's local time at that moment.
long utcOffset(std::time_t at);

// Asks for the finest timer slack for the calling thread where the system has one.
void fineTimerSlack();

} // namespace kelmo::sim::sys
