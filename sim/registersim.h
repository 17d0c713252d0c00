// A simulated "Kelmo 1Ф" register on the master side of a pseudo-terminal, and/or behind a TCP
// port as a serial device server in "TCP server" mode puts a register on the network.
//
// The program (or a test) opens the slave path like any serial port, or connects to the TCP
// port (one connection at a time; the next one is accepted when it closes). The simulator plays
// the register's side of the line: ENQ -> NAK; request frame -> check byte checked, ACK; the
// command executed on its register model; response frame; waits for the program's ACK.
// With both a pseudo-terminal and a TCP port, each line has its own exchange state and the
// register model is shared.
// It builds and parses its frames with its own code, never with the link's codec.
// On Windows it serves TCP alone: there is no pseudo-terminal there, and start() with `pty` set
// throws (use onTransport(options, SimTransport::Tcp)); the link path and a Replug fault's new
// pseudo-terminal are POSIX-only too. The system calls live in simsystem_*.cpp.
#pragma once

#include "registermodel.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace kelmo::sim {

// What can go wrong on the line, chosen per command code (or for the handshake).
enum class Fault {
    None,
    // Handshake stage (before the code is known): apply through setHandshakeFault.
    SilentAfterEnq,     // no reply to ENQ
    WrongHandshakeByte, // reply to ENQ with `byte` (default ACK) instead of NAK
    LateNak,            // reply NAK only after delayMs
    // Frame stage, keyed by the request's code:
    NoFrameAck,        // the frame is not acknowledged (and the command not executed)
    NakInsteadOfAck,   // the frame is answered with NAK
    BadCheckByte,      // response check byte XOR 0xFF
    WrongResponseCode, // response carries code + 1
    CutShort,          // response stops two bytes before its end (fewer bytes than LEN, no check byte)
    NotStx,            // response starts with `byte` (default 0x03) instead of STX
    JunkBeforeStx,     // `byte` (default 0xFF) repeated 3 times before the response frame
    LenZero,           // response frame 02 00 00
    CodeOnly,          // response frame of the code alone (no status byte)
    StrayByteAfter,    // one extra `byte` (default 0xFF) after the response frame
    Status,            // the command fails in the register with status `status`
    Delay,             // the response is sent after delayMs (executed normally)
    NoResponse,        // frame acknowledged, command executed, no response at all
    Vanish,            // after the request frame every line is closed for good (the device is gone)
    LateTail,          // the response stops after half its bytes; the rest follows after delayMs
                       // (executed normally): the tail of a late frame for whatever comes next
    Trickle,           // ACK, STX and LEN 0xFF, then one `byte` (default 0xFF) every delayMs, 256 in
                       // all (not executed); it stops when the program sends anything
    Replug,            // after the request frame the line is dropped and comes back after delayMs:
                       // the pseudo-terminal is closed and a new one made, the link path (when
                       // set) pointing to it; the TCP connection is closed and the next accepted
    // Dump chunks, given for 0x02 (the register's own bookkeeping, not the line):
    RepeatDumpChunk, // the chunk is handed out again by the next 0x02 (a response resent after a lost ACK)
    SkipDumpChunk,   // the chunk is lost: this 0x02 hands out the one after it
};

struct FaultSpec {
    Fault kind = Fault::None;
    uint8_t status = 0x01;
    uint8_t byte = 0; // 0 means the fault's default byte
    int delayMs = 0;
    int skip = 0;   // let this many matching commands (or handshakes) pass first
    int count = -1; // apply this many times, -1 = every time
};

// One request the simulator received in a correct frame.
struct SimRequest {
    uint16_t code = 0;
    std::vector<uint8_t> params; // the bytes after the code, before the check byte
};

struct SimOptions {
    RegisterConfig reg;     // the register's identity and contents
    int paceBaud = 0;       // 0: unpaced; else each byte is held 10 bit times, both ways
    std::string linkPath;   // when set, a symlink to the slave is made there
    bool keepLog = true;    // false: requests and bytes are not kept (long benchmark runs); counts are
    bool keepTimes = false; // with keepLog: when each byte arrived and left (timeline())
    bool pty = true;        // serve a pseudo-terminal (POSIX systems only)
    // Hear the pseudo-terminal only while its line is set to 115200 baud, 8N1, as a register at
    // that speed: bytes that come while the program (or a device server in front) left the line
    // at another speed are lost to it (unheardBytes() counts them). Off: every setting is heard.
    bool strictLine = false;
    // Serve TCP too (or alone, with pty false): "PORT", "HOST:PORT" or "[IPv6]:PORT"; the host is
    // 127.0.0.1 when not given, and port 0 takes any free one (see tcpAddress()).
    std::string tcp;
};

// The line a test or a benchmark reaches the simulator by.
enum class SimTransport {
    Pty, // a pseudo-terminal, as a local serial port
    Tcp, // a TCP port on the loopback address, as a serial device server
};
// The options with the simulator served on that line alone (TCP on a free loopback port).
SimOptions onTransport(SimOptions options, SimTransport transport);
// "Pty" or "Tcp", for the names of test cases.
const char* transportName(SimTransport transport);
// Test cases print the transport by its name.
void PrintTo(SimTransport transport, std::ostream* os);

// One byte on the line, as the simulator saw it: when it was read from the program, or when its
// write to the program returned.
struct SimByte {
    std::chrono::steady_clock::time_point at;
    bool sent; // by the register
    uint8_t byte;
};

class TRegisterSim {
public:
    explicit TRegisterSim(SimOptions options = {});
    ~TRegisterSim(); // stops serving
    TRegisterSim(const TRegisterSim&) = delete;
    TRegisterSim& operator=(const TRegisterSim&) = delete;

    // Opens the pseudo-terminal (raw) and/or the TCP port, starts the serving thread and returns
    // the name a program opens: the slave path, or the TCP address when no pseudo-terminal is
    // served.
    std::string start();
    void stop();
    // The slave path of the pseudo-terminal now served (a Replug fault makes a new one); empty
    // when none is.
    std::string slavePath() const;
    // "tcp://127.0.0.1:40123": the port name of the TCP port; empty when none is served.
    const std::string& tcpAddress() const;

    // Faults. A code's fault replaces an earlier one for that code. Handshake kinds given to
    // setFault, and frame kinds given to setHandshakeFault, have no effect.
    void setFault(uint16_t code, FaultSpec fault);
    void setHandshakeFault(FaultSpec fault);
    void clearFaults();
    // Pacing at a baud rate (0 switches it off); may be changed between commands.
    void setPacing(int baud);

    // What happened on the line. All are thread-safe snapshots.
    std::vector<SimRequest> requests() const;   // every correct request frame, in order
    std::vector<uint8_t> bytesReceived() const; // every byte the register received
    std::vector<uint8_t> bytesSent() const;     // every byte the register sent
    std::vector<SimByte> timeline() const;      // every byte both ways, in order (keepTimes)
    size_t commandCount(uint16_t code) const;   // correct request frames of that code
    size_t enqCount() const;
    size_t ackCount() const;     // responses the program acknowledged
    size_t unheardBytes() const; // bytes lost to a line at another speed (strictLine)
    void clearLog();             // forgets the requests, the bytes and all counts
    // Waits (bounded) until the register is idle, waiting for an ENQ; returns false on time-out.
    // A register waiting for the rest of an exchange (a frame after its NAK, the program's ACK
    // of a response) gives up after 500 ms of silence and is idle again. False once it vanished.
    bool waitIdle(int timeoutMs = 2000) const;

    // The register's contents, under the simulator's lock.
    void withRegister(const std::function<void(RegisterModel&)>& fn);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kelmo::sim
