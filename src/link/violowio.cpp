#include "violowio.h"

#include "errors.h"
#include "portbackend.h"
#include "strutil.h"
#include "viotrace.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace kelmo {

uint8_t TVioBuffer::readByte()
{
    if (pos >= data.size())
        throw EKelmoError("Stream read error");
    return data[pos++];
}

void TVioLowIO::connect(const std::string& portName, int baudRate)
{
    port_.open(portName, TimeoutA);
    port_.configure(baudRate);
    if (baudRate > 0)
        baudRate_ = baudRate;
    lineUnsettled_ = false;
}

PortClock::time_point TVioLowIO::frameDeadline(PortClock::time_point start, int timeoutMs, size_t bytes) const
{
    // Ten bits a byte (start, eight data bits, stop), rounded up to the microsecond.
    const int64_t wireUs = (int64_t(bytes) * 10 * 1000000 + baudRate_ - 1) / baudRate_;
    return start + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0) + std::chrono::microseconds(wireUs) +
           std::chrono::milliseconds(kFrameMarginMs);
}

void TVioLowIO::trace(char dir, const uint8_t* data, size_t size, std::span<const TraceSpan> masked)
{
    if (TVioTrace::enabled())
        TVioTrace::bytes(port_.name(), dir, data, size, masked);
}

#ifdef KELMO_TURNAROUND_STAMPS
namespace {
std::mutex g_turnaroundLock;
std::vector<double> g_turnarounds; // guarded by g_turnaroundLock
} // namespace

std::vector<double> TVioLowIO::takeTurnarounds()
{
    std::lock_guard<std::mutex> guard(g_turnaroundLock);
    return std::exchange(g_turnarounds, {});
}
#endif

void TVioLowIO::sendBytes(const uint8_t* data, size_t size, std::span<const TraceSpan> masked)
{
#ifdef KELMO_TURNAROUND_STAMPS
    if (lastRead_) {
        const double seconds = std::chrono::duration<double>(PortClock::now() - *lastRead_).count();
        lastRead_.reset();
        std::lock_guard<std::mutex> guard(g_turnaroundLock);
        g_turnarounds.push_back(seconds);
    }
#endif
    trace('>', data, size, masked);
    port_.setSendTimeout(TimeoutA);
    port_.send(data, size);
}

uint8_t TVioLowIO::readByte(int timeoutMs)
{
    uint8_t b = port_.receiveByte(timeoutMs);
    noteRead();
    trace('<', &b, 1);
    return b;
}

void TVioLowIO::skipStaleFrame()
{
    const auto start = PortClock::now();
    uint8_t len = readByte(remainingMs(frameDeadline(start, TimeoutA, 2)));
    std::vector<uint8_t> rest;
    port_.receive(rest, frameDeadline(start, TimeoutA, size_t(len) + 3), size_t(len) + 1);
    trace('<', rest.data(), rest.size());
    // The register waits for the acknowledgement of the frame it sent.
    const uint8_t ack = kACK;
    sendBytes(&ack, 1);
}

uint8_t TVioLowIO::xorRange(const std::vector<uint8_t>& buf, size_t first, size_t end)
{
    uint8_t x = 0;
    for (size_t i = first; i < end && i < buf.size(); ++i)
        x ^= buf[i];
    return x;
}

void TVioLowIO::transact(uint16_t code)
{
    try {
        sendRequest(code, requestData, 0);
        const uint16_t answered = receiveResponse(responseData);
        if (answered != code)
            throw EVioLinkError(
                strFormat("Код ответа устройства %.2X не совпадает с кодом команды %.2X", answered, code));
        if (responseData.available() == 0)
            throw EVioLinkError(strFormat("Ответ устройства на команду %.2X не содержит байта состояния", code));
    } catch (...) {
        // The register may still be sending (the rest of a late frame): the next handshake
        // waits for the line to fall quiet first.
        lineUnsettled_ = true;
        throw;
    }
}

void TVioLowIO::sendRequest(uint16_t code, const TVioBuffer& params, int attempt)
{
    for (;;) {
        // 1. Handshake: ENQ, expecting NAK.
        for (int tries = 1;; ++tries) {
            // A late byte of an earlier, failed exchange must not be taken as the reply. After a
            // command that failed on the line the rest of its frame may still be on the way: wait
            // until the line is quiet. After a good one, whatever is waiting now is all there is.
            if (lineUnsettled_) {
                port_.purgeInput(); // a device server's buffer too, before anything new is asked
                port_.drainUntilQuiet(kDrainQuietMs, TimeoutC);
                lineUnsettled_ = false;
            } else {
                port_.discardInput();
            }
            const uint8_t enq = kENQ;
            sendBytes(&enq, 1);
            try {
                uint8_t reply = readByte(TimeoutA);
                // A response frame that arrives only now belongs to an earlier command that timed
                // out: it is skipped, and the register's NAK to this ENQ follows it.
                for (int stale = 0; reply == kSTX && stale < 4; ++stale) {
                    skipStaleFrame();
                    reply = readByte(TimeoutA);
                }
                if (reply != kNAK) {
                    // More bytes behind it: the line is busy with something else, such as the
                    // answer to another program that let the port go half way through. Once it
                    // is quiet, the handshake is tried again. A lone wrong byte is the reply.
                    if (tries < kHandshakeTries && port_.drainUntilQuiet(kDrainQuietMs, TimeoutC) > 0)
                        continue;
                    throw EVioLinkError("Некорректный байт подтверждения: устройство не поддерживается", 0,
                                        ErrorKind::RefusedByte);
                }
                break;
            } catch (const EComPortError& e) {
                if (e.Code != kComTimeout || tries >= kHandshakeTries)
                    throw;
                // The register's NAK may still come: the next ENQ waits for the line to fall
                // quiet, so that this late NAK is not taken as its reply (and the next one as the
                // frame's acknowledgement).
                lineUnsettled_ = true;
            }
        }

        // 2. The frame: STX, LEN, code (one or two bytes, high first), parameters, check byte.
        const size_t codeSize = code > 0xFF ? 2 : 1;
        frame_.clear();
        frame_.reserve(params.size() + 5);
        frame_.push_back(kSTX);
        frame_.push_back(uint8_t(codeSize + params.size()));
        if (codeSize == 2)
            frame_.push_back(uint8_t(code >> 8));
        frame_.push_back(uint8_t(code));
        frame_.insert(frame_.end(), params.data.begin(), params.data.end());
        frame_.push_back(xorRange(frame_, 1, frame_.size()));
        frameSecrets_.clear();
        for (const TraceSpan& s : secrets_)
            frameSecrets_.push_back({2 + codeSize + s.from, s.length});
        sendBytes(frame_.data(), frame_.size(), frameSecrets_);

        // 3. The register's acknowledgement.
        try {
            uint8_t reply = readByte(TimeoutA);
            if (reply != kACK)
                throw ERefusedByte(strFormat("Wrong confirmation byte (%d, expected %d)", reply, kACK), reply, kACK);
            return;
        } catch (const EComPortError& e) {
            if (e.Code != kComTimeout || attempt >= kFrameAttempts - 1)
                throw;
        }
        lineUnsettled_ = true; // a late acknowledgement is not the next ENQ's reply
        ++attempt;             // no acknowledgement: a new handshake and a new frame
    }
}

uint16_t TVioLowIO::receiveResponse(TVioBuffer& rsp)
{
    rsp.clear();
    const auto start = PortClock::now();
    uint8_t first = readByte(TimeoutC);
    if (first != kSTX)
        throw EVioLinkError(strFormat("Некорректный ответ устройства: первый байт %.2X вместо STX", first));
    uint8_t len = readByte(remainingMs(frameDeadline(start, TimeoutC, 2)));
    // From here the frame's announced length sets its deadline.
    const auto deadline = frameDeadline(start, TimeoutC, size_t(len) + 3);
    // A password value read: its bytes and the check byte are not traced.
    const TraceSpan secret{responseSecretFrom_, responseSecretFrom_ ? size_t(len) : 0};
    const std::span<const TraceSpan> masked(&secret, responseSecretFrom_ ? 1 : 0);
    if (len > 0) {
        try {
            port_.receive(rsp.data, deadline, len);
        } catch (...) {
            trace('<', rsp.data.data(), rsp.data.size(), masked);
            throw;
        }
        trace('<', rsp.data.data(), rsp.data.size(), masked);
    }
    uint8_t check = port_.receiveByte(remainingMs(deadline));
    noteRead();
    trace('<', &check, 1, masked);
    const uint8_t ack = kACK;
    sendBytes(&ack, 1);

    uint8_t expected = uint8_t(len ^ xorRange(rsp.data, 0, rsp.data.size()));
    if (check != expected)
        throw EVioLinkError(
            strFormat("Неверная контрольная сумма ответа устройства: %.2X (ожидалась %.2X)", check, expected));
    if (len == 0)
        throw EVioLinkError("Пустой ответ устройства: длина кадра 0");

    rsp.pos = 0;
    uint16_t code = rsp.readByte();
    if (code == 0xFF && rsp.available() > 0)
        code = uint16_t(0xFF00 | rsp.readByte());
    return code;
}

} // namespace kelmo
