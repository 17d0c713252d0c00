// The port the link runs on: one class for every kind of line (a real tty, a USB adapter,
// /dev/rfcomm*, a pseudo-terminal, a Windows COM port, and "tcp://HOST:PORT", a serial device
// server reached over the network). The kind is chosen by the name when the port is opened;
// the line itself is a backend (portbackend.h), and everything above it is the same for all.
//
// A serial line is always 8 data bits, no parity, 1 stop bit, no flow control and raw: no echo,
// no line editing, no character translation, whatever state the device was left in.
// Every wait is a poll with the time that remains; nothing sleeps.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelmo {

// The clock of every wait on a port.
using PortClock = std::chrono::steady_clock;

// Error codes of the port. Any other code is an operating-system error number.
enum ComPortErrorCode : int {
    kComOwnedByOther = 9991,   // "Port owned by other process"
    kComInUse = 9992,          // "Instance already in use"
    kComWrongParameter = 9993, // "Wrong parameter at call"
    kComNotConnected = 9994,   // "Instance not yet connected"
    kComNoAnswer = 9995,       // "No device answer detected"
    kComBufferExceeded = 9996, // "Maximal buffer length exceeded"
    kComTimeout = 9997,        // "Timeout during operation"
    kComReadFailed = 9998,     // "Reading of data failed"
    kComFraming = 9999,        // "Receive framing error"
    kComOverrun = 10000,       // "Receive Overrun Error"
    kComQueueOverflow = 10001, // "Receive Queue overflow"
    kComParity = 10002,        // "Receive Parity Error"
    kComSendQueueFull = 10003, // "Tranceive Queue is full"
    kComServerRefused = 10004, // "Device server refused the line settings" (RFC 2217)
};

// The port's error: "Communication error %d: %s" with the code and its description.
class EComPortError : public std::runtime_error {
public:
    EComPortError(int code, const std::string& description);
    // The error of a port code from the table above.
    static EComPortError fromCode(int code);
    // The error of an operating-system error number, with the system's text.
    static EComPortError fromSystem(int osError);
    // An error whose message is given whole: a network port names its address
    // ("ККТ недоступна по адресу HOST:PORT: ...").
    static EComPortError withMessage(int code, const std::string& message, bool lost = false);
    // The same error marked as a lost port.
    EComPortError& markLost()
    {
        Lost = true;
        return *this;
    }
    // The same error with a note appended to its message (what the work did before it failed).
    EComPortError withNote(const std::string& note) const;
    int Code;
    // The port itself is gone (see isPortLost).
    bool Lost = false;
    // The message was given whole (withMessage), not made of the code's description.
    bool Whole = false;
    // Notes appended since (withNote), for the operator's text (errorText).
    std::string Note;

private:
    struct WholeMessage {};
    EComPortError(WholeMessage, int code, const std::string& message);
};

// Whether an error means that the port itself is gone: the cable or the USB adapter was pulled,
// the device file vanished, the peer of a network port closed the connection. The link closes
// such a port and removes it from the port registry before the error reaches the caller, so that
// the same port can be opened again once the device is back.
bool isPortLost(const std::exception& error);

// Description of a port error code ("Timeout during operation" for 9997); empty for OS errors.
const char* comPortErrorText(int code);
// The same in Russian, for the operator ("ККТ не ответила вовремя" for 9997); empty for OS errors.
const char* comPortErrorTextRu(int code);

class PortBackend;

class TComPort {
public:
    TComPort();
    ~TComPort();
    TComPort(const TComPort&) = delete;
    TComPort& operator=(const TComPort&) = delete;

    // Opens the named port for reading and writing: "tcp://HOST:PORT" connects to a device
    // server, waiting at most timeoutMs for the connection ("ККТ недоступна по адресу
    // HOST:PORT: ..." when it cannot be made); any other name is a local serial port, opened for
    // this program alone. Raises kComInUse when this object is already open and kComOwnedByOther
    // when another process holds the port.
    void open(const std::string& name, int timeoutMs = 1000);
    // Takes a line that is open already under the given name: a made-up line of a test or of
    // fuzzing, played through the same waits and counts as a real one.
    void attach(const std::string& name, std::unique_ptr<PortBackend> backend);
    // The given baud rate, 8N1, no flow control, raw. Raises kComWrongParameter for a rate the
    // system does not support. A network port has nothing to set: the device server owns the line.
    void configure(int baudRate);
    void close();
    bool isOpen() const;
    const std::string& name() const { return name_; }

    // A send that cannot complete within this many milliseconds fails with kComTimeout.
    void setSendTimeout(int ms) { sendTimeoutMs_ = ms; }
    // Writes all bytes before returning.
    void send(const uint8_t* data, size_t size);
    // Appends exactly n bytes to buf, all of them by the deadline: once it has passed, fails with
    // kComTimeout, keeping in buf the bytes that came. A line that trickles its bytes in fails
    // as a silent one does. n = 0 returns at once.
    void receive(std::vector<uint8_t>& buf, PortClock::time_point deadline, size_t n);
    // Receives exactly one byte, waiting at most timeoutMs, or until the deadline.
    uint8_t receiveByte(int timeoutMs);
    uint8_t receiveByte(PortClock::time_point deadline);
    // Drops whatever input is waiting now, without waiting; returns how many bytes were dropped.
    size_t discardInput();
    // Asks the far end to drop the line's input it holds and has not passed on (a device server
    // in RFC 2217 mode: PURGE-DATA); nothing for a local line or a raw server. Only while nothing
    // is awaited from the register: a reply on its way would be dropped too.
    void purgeInput();
    // Drops input until the line has been quiet for quietMs, waiting boundMs at most in all;
    // returns how many bytes were dropped.
    size_t drainUntilQuiet(int quietMs, int boundMs);

    // The serial port names the system registers, joined by ",". On Linux the stable names of
    // /dev/serial/by-id (the adapter's maker and serial number in them; the folder is
    // KELMO1FDB_SERIAL_BY_ID where that is set, for tests) come too, beside the ttyUSBn they
    // point to, so that an adapter that comes back as another ttyUSB keeps its name.
    static std::string listPorts();
    // Each port's name in the system's device list, where the system keeps one: on Windows the
    // friendly names of SetupAPI's ports class («USB Serial Port (COM7)», by port name); empty
    // elsewhere.
    static std::vector<std::pair<std::string, std::string>> portDescriptions();

private:
    // The open line; null while the port is closed.
    std::unique_ptr<PortBackend> backend_;
    std::string name_;
    int sendTimeoutMs_ = 1000;
};

} // namespace kelmo
