// The kinds of line behind TComPort. TComPort chooses one by the port name when it opens it and
// keeps the waits, the exact-count reads and the draining to itself; a backend only opens,
// writes and reads what is there.
//
//   serial   a tty, a USB adapter, /dev/rfcomm*, a pseudo-terminal (comport_posix.cpp); a Windows
//            COM port (comport_win32.cpp)
//   tcp      "tcp://HOST:PORT": a serial device server in "TCP server" mode, which passes bytes
//            unchanged between the connection and the register's line, whose settings are the
//            server's (comport_tcp.cpp, POSIX sockets or Winsock)
//   rfc2217  "rfc2217://HOST:PORT": a serial device server in RFC 2217 mode (Telnet with COM port
//            control), where this program sets the line; a Telnet layer over the tcp backend
//            (comport_rfc2217.cpp, rfc2217.h)
//
// Every failure is an EComPortError. One that means the line itself is gone (hang-up, the device
// file vanished, a refused, reset or closed connection) has Lost set, so that the link can drop
// the port instead of waiting on a line that will never answer again.
#pragma once

#include "comport.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kelmo {

// ---------------------------------------------------------------------------------------------
// Waits and line faults, the same for TComPort and every backend (portline.cpp)

// Milliseconds left until the deadline, rounded up so that a wait of what is left never ends
// before the deadline; 0 once it has passed, at most INT_MAX.
int remainingMs(PortClock::time_point deadline, PortClock::time_point now = PortClock::now());
// The deadline timeoutMs from now (a negative time-out is none at all).
PortClock::time_point deadlineAfter(int timeoutMs);

// Whether a system error of a serial line's read, write or state query means that the device
// itself is gone (errno on POSIX: a hang-up, a vanished device; GetLastError on Windows: the USB
// adapter pulled, the device removed).
bool isLostLineError(long osError);
// The port error of a failed serial line call: the system's text, marked lost when the device
// is gone.
EComPortError lineError(long osError);
// Whether a socket error (errno, WSAGetLastError) means that the connection is gone: refused,
// reset, aborted or closed by the device server, or its network unreachable.
bool isLostConnectionError(int socketError);

class PortBackend {
public:
    virtual ~PortBackend() = default;

    // Opens the named line for reading and writing. timeoutMs bounds what opening may wait for
    // (a network connection); a local device opens at once. Raises kComOwnedByOther when another
    // program holds the line.
    virtual void open(const std::string& name, int timeoutMs) = 0;
    // The line's settings: the baud rate, 8N1, no flow control. A backend whose line settings
    // belong to the other end (a device server in "TCP server" mode) has nothing to set.
    virtual void configure(int baudRate) = 0;
    // Asks the far end to drop the line's input it holds and has not passed on yet (a device
    // server's buffer), before the port drains what is on the way. Nothing to ask by default.
    virtual void purgeInput() {}
    // Closes the line; closing a closed one does nothing.
    virtual void close() noexcept = 0;
    virtual bool isOpen() const = 0;

    // Writes all bytes; a write that cannot complete within timeoutMs raises kComTimeout.
    virtual void send(const uint8_t* data, size_t size, int timeoutMs) = 0;
    // Reads the bytes waiting, at most size of them. When none is waiting, waits at most timeoutMs
    // (0: not at all) for the first. Answers how many were read; 0 means the wait ran out.
    virtual size_t readSome(uint8_t* data, size_t size, int timeoutMs) = 0;
};

// The backend of a local serial line (the platform's own file).
std::unique_ptr<PortBackend> makeSerialBackend();
// The backend of a TCP connection to a serial device server: its bytes as they come. TCP
// keep-alive is on, so that a server gone without a word is found while the port is idle.
std::unique_ptr<PortBackend> makeTcpBackend();
// The backend of a device server in RFC 2217 mode: opening it negotiates Telnet's options,
// configuring it sets the line through the server.
std::unique_ptr<PortBackend> makeRfc2217Backend();

// A network port name, split: "tcp://192.168.0.7:4001", "tcp://[fe80::1]:4001",
// "tcp://kkt-3.shop:4001", "rfc2217://192.168.0.7:4001". The scheme is matched ignoring
// letter case.
struct TcpAddress {
    bool rfc2217 = false; // "rfc2217://": the server speaks RFC 2217
    std::string host;     // without the brackets of an IPv6 address
    std::string port;     // decimal, 1..65535
};
// Whether the name is a network port name (begins with "tcp://" or "rfc2217://"), well formed
// or not; the length of its scheme ("tcp://", "rfc2217://"), 0 for any other name.
bool isNetworkPortName(const std::string& name);
size_t networkSchemeLength(const std::string& name);
// "HOST:PORT" of a network port for messages, an IPv6 address in brackets.
std::string networkPortPlace(const TcpAddress& address);
// Splits a network port name; raises EComPortError kComWrongParameter with a message naming the
// port when it is not "tcp://HOST:PORT" or "rfc2217://HOST:PORT".
TcpAddress parseNetworkPortName(const std::string& name);

} // namespace kelmo
