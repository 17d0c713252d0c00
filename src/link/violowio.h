// Frame transport: moves one command over the serial line.
//
//   program            register
//   ENQ  ------------>
//        <------------ NAK              (ready)
//   STX LEN code params CHK --------->
//        <------------ ACK              (frame received)
//        <------------ STX LEN code status values CHK
//   ACK  ------------>
//
// LEN counts the bytes from the code to the last byte before the check byte; the check byte
// is the XOR of LEN and those bytes (STX is not included).
#pragma once

#include "comport.h"
#include "viotrace.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelmo {

inline constexpr uint8_t kENQ = 0x05;
inline constexpr uint8_t kNAK = 0x15;
inline constexpr uint8_t kSTX = 0x02;
inline constexpr uint8_t kACK = 0x06;

// A byte buffer with a read position.
class TVioBuffer {
public:
    std::vector<uint8_t> data;
    size_t pos = 0;

    void clear()
    {
        data.clear();
        pos = 0;
    }
    size_t size() const { return data.size(); }
    size_t available() const { return pos < data.size() ? data.size() - pos : 0; }
    // Reads one byte; raises EKelmoError "Stream read error" past the end.
    uint8_t readByte();
    void writeByte(uint8_t b) { data.push_back(b); }
    void writeU16(uint16_t v)
    {
        data.push_back(uint8_t(v));
        data.push_back(uint8_t(v >> 8));
    }
    void writeU32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            data.push_back(uint8_t(v >> (8 * i)));
    }
    void writeBytes(const void* p, size_t n)
    {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        data.insert(data.end(), b, b + n);
    }
};

class TVioLowIO {
public:
    static constexpr int kDefaultTimeoutA = 1000;
    static constexpr int kDefaultTimeoutC = 2500;
    static constexpr int kHandshakeTries = 4;
    static constexpr int kFrameAttempts = 4;
    // After a command that failed on the line, the next handshake waits until the line has been
    // quiet this long (at most TimeoutC in all). A register sends a frame's bytes back to back;
    // a device server may hold them a few milliseconds before passing them on.
    static constexpr int kDrainQuietMs = 100;
    // A frame has one deadline, not each of its bytes: the whole frame must be in by its first
    // byte's time-out plus the time its announced length takes on the line at the line's speed
    // plus this margin (a USB adapter or a device server may hold bytes a little).
    static constexpr int kFrameMarginMs = 100;

    TVioBuffer requestData;          // parameters of the next request, filled by the codec
    TVioBuffer responseData;         // the LEN bytes of the last response: code, status, values
    int TimeoutA = kDefaultTimeoutA; // acknowledge time-out, ms
    int TimeoutC = kDefaultTimeoutC; // response time-out, ms

    // Opens and configures the named port: baud rate, 8N1, no flow control. A network port's
    // connection waits TimeoutA at most.
    void connect(const std::string& portName, int baudRate);

    // sendRequest of requestData, then receiveResponse into responseData. Afterwards
    // responseData stands just after the code, on the status byte. Raises EVioLinkError when
    // the response is not the answer to this code or carries no status byte.
    void transact(uint16_t code);

    // Handshake and request frame. The handshake is tried up to four times on a time-out;
    // a frame that gets no acknowledgement is sent again from a new handshake, up to four
    // frames in all. Pending input is dropped before every handshake (after a command that failed
    // on the line, until the line is quiet), and a late response frame of an earlier command that
    // arrives in reply to the ENQ is skipped. A wrong reply with more bytes behind it (the line
    // still busy) is waited out and the handshake tried again; a lone wrong byte fails.
    void sendRequest(uint16_t code, const TVioBuffer& params, int attempt);

    // Receives one response frame into rsp and acknowledges it; returns the code. A first byte
    // other than STX, a wrong check byte or LEN 0 raise EVioLinkError (a complete frame is
    // acknowledged first, as the register expects). The STX must come within TimeoutC and the
    // whole frame by frameDeadline: past it, kComTimeout.
    uint16_t receiveResponse(TVioBuffer& rsp);

    // Exactly one byte, waiting at most timeoutMs.
    uint8_t readByte(int timeoutMs);

    // When a frame whose first byte was awaited from `start` with timeoutMs must be in whole:
    // the time-out, the wire time of `bytes` bytes (STX, LEN, LEN bytes, check byte) at the
    // line's speed, and kFrameMarginMs.
    PortClock::time_point frameDeadline(PortClock::time_point start, int timeoutMs, size_t bytes) const;

    // XOR of buf[first .. end-1].
    static uint8_t xorRange(const std::vector<uint8_t>& buf, size_t first, size_t end);

    // What the trace must hide, set by the codec for each request: spans of requestData (the
    // password, a password value written) and where the secret of the response begins (a password
    // value read; 0: the response holds none).
    void clearSecrets()
    {
        secrets_.clear();
        responseSecretFrom_ = 0;
    }
    void addSecret(size_t offset, size_t length) { secrets_.push_back({offset, length}); }
    void setResponseSecret(size_t from) { responseSecretFrom_ = from; }

    TComPort& port() { return port_; }

#ifdef KELMO_TURNAROUND_STAMPS
    // The benchmarks' build: every time from a read call's return (the register's NAK, the last
    // byte of its response) to the next write call (the request frame, the ACK), in seconds, in
    // order, of every port since the last call; the list is emptied.
    static std::vector<double> takeTurnarounds();
#endif

private:
    // A read call returned: the program's turnaround starts (the benchmarks' build).
    void noteRead()
    {
#ifdef KELMO_TURNAROUND_STAMPS
        lastRead_ = PortClock::now();
#endif
    }

    void trace(char dir, const uint8_t* data, size_t size, std::span<const TraceSpan> masked = {});
    // Sends bytes; with masked spans the trace hides them and the check byte.
    void sendBytes(const uint8_t* data, size_t size, std::span<const TraceSpan> masked = {});
    // Reads the rest of a late response frame (after its STX) and acknowledges it.
    void skipStaleFrame();

    TComPort port_;
    std::vector<uint8_t> frame_;
    std::vector<TraceSpan> secrets_; // of requestData
    std::vector<TraceSpan> frameSecrets_;
    size_t responseSecretFrom_ = 0;
#ifdef KELMO_TURNAROUND_STAMPS
    std::optional<PortClock::time_point> lastRead_;
#endif
    bool lineUnsettled_ = false; // the last command failed on the line: drain before the next
    int baudRate_ = 115200;      // the line's speed, for the frames' deadlines
};

} // namespace kelmo
