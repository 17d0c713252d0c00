#include "registersim.h"

#include "registercommands.h"
#include "simsystem.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>

namespace kelmo::sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t ENQ = 0x05, NAK = 0x15, STX = 0x02, ACK = 0x06;

// How long the register waits in the middle of an exchange (for the frame after its NAK, for the
// rest of a frame, for the program's ACK of a response) before it gives up and waits for an ENQ.
constexpr auto kLineTimeout = std::chrono::milliseconds(500);
// Sleeping is good to about this much (the serving thread asks for the finest timer slack); the
// rest of a wait for a byte's deadline is spun. Kept short: several paced registers at once must
// not take the processors from the program they serve.
constexpr auto kSpinMargin = std::chrono::microseconds(40);

// Default bytes of the faults that send a byte of their own.
constexpr uint8_t kDefaultHandshakeByte = ACK;
constexpr uint8_t kDefaultNotStxByte = 0x03;
constexpr uint8_t kDefaultNoiseByte = 0xFF; // junk before a frame, stray byte after it

using sys::Handle;
using sys::Pty;

bool isHandshakeFault(Fault f)
{
    return f == Fault::SilentAfterEnq || f == Fault::WrongHandshakeByte || f == Fault::LateNak;
}

// A fault with its skip/count bookkeeping.
struct FaultState {
    FaultSpec planned;
    int seen = 0;    // matching commands (or handshakes) so far
    int applied = 0; // times the fault was applied

    // Counts one matching command; true when the fault applies to it.
    bool take()
    {
        if (planned.kind == Fault::None)
            return false;
        ++seen;
        if (seen <= planned.skip)
            return false;
        if (planned.count >= 0 && applied >= planned.count)
            return false;
        ++applied;
        return true;
    }
};

uint8_t xorOf(const uint8_t* data, size_t n)
{
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i)
        x ^= data[i];
    return x;
}

void appendCode(std::vector<uint8_t>& out, uint16_t code)
{
    if (code > 0xFF)
        out.push_back(uint8_t(code >> 8));
    out.push_back(uint8_t(code));
}

// STX, LEN, body, check byte (XOR of LEN and the body; STX is not covered).
std::vector<uint8_t> makeFrame(const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> frame;
    frame.reserve(body.size() + 3);
    frame.push_back(STX);
    frame.push_back(uint8_t(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    frame.push_back(xorOf(frame.data() + 1, frame.size() - 1));
    return frame;
}

// A listening TCP socket on "[HOST:]PORT" (the host 127.0.0.1 when not given); the port name
// a program connects to is written to `address`.
Handle openListener(const std::string& listenAt, std::string& address)
{
    std::string host = "127.0.0.1", port = listenAt;
    if (!listenAt.empty() && listenAt[0] == '[') {
        const size_t close = listenAt.find(']');
        if (close == std::string::npos || close + 1 >= listenAt.size() || listenAt[close + 1] != ':')
            throw std::invalid_argument("Неверный адрес TCP: " + listenAt);
        host = listenAt.substr(1, close - 1);
        port = listenAt.substr(close + 2);
    } else if (const size_t colon = listenAt.rfind(':'); colon != std::string::npos) {
        host = listenAt.substr(0, colon);
        port = listenAt.substr(colon + 1);
    }
    if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("Неверный адрес TCP: " + listenAt);
    sys::startSockets();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0)
        throw std::runtime_error("Неверный адрес TCP " + listenAt + ": " + ::gai_strerror(rc));
    Handle listener;
    int error = 0;
    for (addrinfo* a = list; a && !listener; a = a->ai_next) {
        Handle s = sys::openSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (!s) {
            error = sys::socketError();
            continue;
        }
        sys::allowRebind(s);
        if (::bind(s.get(), a->ai_addr, socklen_t(a->ai_addrlen)) != 0 || ::listen(s.get(), 4) != 0) {
            error = sys::socketError();
            continue;
        }
        listener = std::move(s);
    }
    ::freeaddrinfo(list);
    if (!listener)
        sys::throwSocketError(error, "Не удалось открыть порт TCP " + listenAt);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        sys::throwSocketError(sys::socketError(), "Не удалось узнать порт TCP");
    const unsigned boundPort = bound.ss_family == AF_INET6
                                   ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    const bool v6 = host.find(':') != std::string::npos;
    address = "tcp://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(boundPort);
    return listener;
}

} // namespace

struct TRegisterSim::Impl {
    explicit Impl(SimOptions o) : options(std::move(o)), model(options.reg), commands(model), baud(options.paceBaud) {}

    const SimOptions options;

    // Guards everything the serving thread and its users share: the model and its command state,
    // the faults, the logs and counts, the pacing rate, the idle/serving flags and slavePath.
    mutable std::mutex mutex;
    mutable std::condition_variable lineChanged; // idle or serving changed
    RegisterModel model;
    TRegisterCommands commands;
    std::map<uint16_t, FaultState> faults;
    FaultState handshakeFault;
    std::vector<SimRequest> requests;
    std::vector<uint8_t> received, sent;
    std::vector<SimByte> times;
    std::map<uint16_t, size_t> counts;
    size_t enqs = 0, acks = 0, unheard = 0;
    int baud = 0;
    bool idle = true;     // every line waits for an ENQ
    bool serving = false; // the serving thread runs and the line is there
    std::string slavePath;

    // Set by start(); tcpAddress is read-only while the thread runs.
    sys::StopEvent stopEvent;
    std::string tcpAddress, linkMade;
    std::thread thread;
    std::atomic<bool> stopping{false};

    // One line to the program and the state of its exchange, touched by the serving thread only.
    enum class Line {
        Idle,
        WaitFrame,
        InFrame,
        WaitAck
    };
    struct Channel {
        Handle fd; // the pseudo-terminal's master, or the accepted connection
        bool tcp = false;
        unsigned generation = 0; // counts the times the line was dropped
        Line line = Line::Idle;
        std::vector<uint8_t> frame; // LEN onwards of the frame being received
        Clock::time_point lineDeadline{};
        Clock::time_point inFree{}, outFree{}; // when the last byte in / out is done on the wire

        void reset()
        {
            line = Line::Idle;
            frame.clear();
            inFree = outFree = Clock::time_point{};
        }
    };
    Channel pty, conn;
    Handle slave, listener;
    Clock::time_point acceptFrom{}; // a dropped TCP line comes back then
    Channel* cur = &pty;            // the line of the byte being handled
    std::chrono::duration<double, std::nano> byteTime{0};
    bool vanished = false;

    void serve();
    void readFrom(Channel& ch);
    void accept();
    void dropConnection();
    void handleByte(uint8_t b, Clock::time_point recv);
    void onEnq(Clock::time_point recv);
    void onFrame(Clock::time_point recv);
    void setLine(Line next, Clock::time_point from);
    void updateIdle();
    // Paced, the first byte is on the wire one byte time after `from` (the moment the byte the
    // register answers was in; now when not given) or after the line's last byte, whichever is
    // later: a wake-up of the simulator's thread that comes late does not delay the answer.
    void send(const std::vector<uint8_t>& bytes, Clock::time_point from = {});
    void send(const uint8_t* data, size_t n, Clock::time_point from = {});
    bool writeAll(const uint8_t* data, size_t n);
    bool waitUntil(Clock::time_point deadline); // false when stopping
    bool waitMs(int ms);                        // false when stopping
    bool quietFor(int ms);                      // false when stopping or the program sent something
    void vanish();
    void replug(int delayMs);
    void logReceived(const uint8_t* data, size_t n, Clock::time_point at);
};

void TRegisterSim::Impl::updateIdle()
{
    const bool nowIdle = pty.line == Line::Idle && conn.line == Line::Idle;
    std::lock_guard lock(mutex);
    if (idle != nowIdle) {
        idle = nowIdle;
        lineChanged.notify_all();
    }
}

void TRegisterSim::Impl::setLine(Line next, Clock::time_point from)
{
    cur->line = next;
    cur->lineDeadline = from + kLineTimeout;
    updateIdle();
}

bool TRegisterSim::Impl::waitMs(int ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (stopping)
            return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return true;
        sys::Watch stop{stopEvent.handle()};
        if (sys::waitFor(&stop, 1, int(left)) == sys::Waited::Ready)
            return false;
    }
}

bool TRegisterSim::Impl::quietFor(int ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (stopping || !cur->fd)
            return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return true;
        sys::Watch p[2] = {{stopEvent.handle()}, {cur->fd.get()}};
        const sys::Waited waited = sys::waitFor(p, 2, int(left));
        if (waited == sys::Waited::Interrupted)
            continue;
        if (waited != sys::Waited::TimedOut)
            return false;
    }
}

bool TRegisterSim::Impl::waitUntil(Clock::time_point deadline)
{
    using namespace std::chrono;
    for (;;) {
        if (stopping)
            return false;
        const auto left = deadline - Clock::now();
        if (left <= nanoseconds::zero())
            return true;
        if (left > milliseconds(2)) {
            // Long waits (slow rates) stay interruptible by stop().
            sys::Watch stop{stopEvent.handle()};
            sys::waitFor(&stop, 1, int(duration_cast<milliseconds>(left).count() - 1));
        } else if (left > kSpinMargin) {
            std::this_thread::sleep_for(left - kSpinMargin);
        } else {
            while (Clock::now() < deadline) {
            }
            return true;
        }
    }
}

bool TRegisterSim::Impl::writeAll(const uint8_t* data, size_t n)
{
    if (!cur->fd)
        return false;
    while (n > 0) {
        const long w = sys::writeSome(cur->fd, cur->tcp, data, n);
        if (w > 0) {
            data += w;
            n -= size_t(w);
            continue;
        }
        if (w == sys::kFailed)
            return false;
        // The program is not reading: wait for room, or for stop().
        sys::Watch room[2] = {{cur->fd.get(), false}, {stopEvent.handle()}};
        if (sys::waitFor(room, 2, -1) == sys::Waited::Failed)
            return false;
        if (room[1].any())
            return false;
    }
    return true;
}

void TRegisterSim::Impl::send(const std::vector<uint8_t>& bytes, Clock::time_point from)
{
    send(bytes.data(), bytes.size(), from);
}

void TRegisterSim::Impl::send(const uint8_t* bytes, size_t n, Clock::time_point from)
{
    if (n == 0)
        return;
    {
        std::lock_guard lock(mutex);
        if (options.keepLog)
            sent.insert(sent.end(), bytes, bytes + n);
    }
    auto stamp = [&](const uint8_t* from, size_t count) {
        if (!options.keepLog || !options.keepTimes)
            return;
        const auto at = Clock::now();
        std::lock_guard lock(mutex);
        for (size_t i = 0; i < count; ++i)
            times.push_back(SimByte{at, true, from[i]});
    };
    if (byteTime.count() <= 0) {
        if (writeAll(bytes, n))
            stamp(bytes, n);
        return;
    }
    // Byte i of the burst is on the wire at t0 + (i + 1) byte times; absolute deadlines keep the
    // total exact however late a single wake-up is.
    const auto t0 = std::max(from == Clock::time_point{} ? Clock::now() : from, cur->outFree);
    for (size_t i = 0; i < n; ++i) {
        const auto due = t0 + std::chrono::duration_cast<Clock::duration>(byteTime * double(i + 1));
        if (!waitUntil(due) || !writeAll(&bytes[i], 1))
            return;
        stamp(&bytes[i], 1);
        cur->outFree = due;
    }
}

void TRegisterSim::Impl::logReceived(const uint8_t* data, size_t n, Clock::time_point at)
{
    std::lock_guard lock(mutex);
    if (!options.keepLog)
        return;
    received.insert(received.end(), data, data + n);
    if (options.keepTimes)
        for (size_t i = 0; i < n; ++i)
            times.push_back(SimByte{at, false, data[i]});
}

void TRegisterSim::Impl::vanish()
{
    pty.fd.reset();
    slave.reset();
    conn.fd.reset();
    listener.reset();
    vanished = true;
}

void TRegisterSim::Impl::dropConnection()
{
    conn.fd.reset();
    ++conn.generation;
    conn.reset();
    updateIdle();
}

void TRegisterSim::Impl::replug(int delayMs)
{
    if (cur->tcp) {
        // The device server drops the connection and takes the next one when the line is back.
        dropConnection();
        acceptFrom = Clock::now() + std::chrono::milliseconds(delayMs);
        return;
    }
    // The pseudo-terminal goes (the program's side sees a hang-up), and a new one comes; the
    // line stays busy until then, so that waitIdle() means "back".
    pty.fd.reset();
    slave.reset();
    ++pty.generation;
    if (!waitMs(delayMs))
        return;
    try {
        Pty next = sys::openPty();
        if (!linkMade.empty())
            sys::pointLink(linkMade, next.name);
        pty.fd = std::move(next.master);
        slave = std::move(next.slave);
        std::lock_guard lock(mutex);
        slavePath = next.name;
    } catch (const std::exception&) {
        vanished = true; // no new pseudo-terminal: the register stays gone
        return;
    }
    cur = &pty;
    pty.reset();
    updateIdle();
}

void TRegisterSim::Impl::onEnq(Clock::time_point recv)
{
    FaultSpec fault;
    {
        std::lock_guard lock(mutex);
        ++enqs;
        if (isHandshakeFault(handshakeFault.planned.kind) && handshakeFault.take())
            fault = handshakeFault.planned;
    }
    if (!waitUntil(recv))
        return;
    switch (fault.kind) {
    case Fault::SilentAfterEnq: setLine(Line::Idle, recv); return;
    case Fault::WrongHandshakeByte:
        send({fault.byte ? fault.byte : kDefaultHandshakeByte});
        setLine(Line::Idle, recv);
        return;
    case Fault::LateNak:
        if (!waitMs(fault.delayMs))
            return;
        send({NAK});
        setLine(Line::WaitFrame, Clock::now());
        return;
    default:
        send({NAK}, recv);
        setLine(Line::WaitFrame, recv);
        return;
    }
}

void TRegisterSim::Impl::onFrame(Clock::time_point recv)
{
    // frame: LEN, LEN bytes (code, parameters), check byte.
    const std::vector<uint8_t>& frame = cur->frame;
    const size_t len = frame[0];
    const bool checkOk = xorOf(frame.data(), len + 1) == frame[len + 1];
    const bool codeOk = len >= 1 && (frame[1] != 0xFF || len >= 2);
    if (!waitUntil(recv))
        return;
    if (!checkOk || !codeOk) {
        send({NAK}, recv);
        setLine(Line::Idle, recv);
        return;
    }
    const bool twoByte = frame[1] == 0xFF;
    const uint16_t code = twoByte ? uint16_t(0xFF00 | frame[2]) : frame[1];
    std::vector<uint8_t> params(frame.begin() + (twoByte ? 3 : 2), frame.begin() + long(len) + 1);

    FaultSpec fault;
    SimReply reply;
    {
        std::lock_guard lock(mutex);
        ++counts[code];
        auto it = faults.find(code);
        if (it != faults.end() && !isHandshakeFault(it->second.planned.kind) && it->second.take())
            fault = it->second.planned;
        switch (fault.kind) {
        case Fault::NoFrameAck:
        case Fault::NakInsteadOfAck:
        case Fault::Vanish:
        case Fault::Trickle:
        case Fault::Replug: break; // the command never reaches the register
        case Fault::Status: reply.status = fault.status; break;
        default: reply = commands.execute(code, params); break;
        }
        if (options.keepLog)
            requests.push_back(SimRequest{code, std::move(params)});
    }

    switch (fault.kind) {
    case Fault::NoFrameAck: setLine(Line::Idle, recv); return;
    case Fault::NakInsteadOfAck:
        send({NAK});
        setLine(Line::Idle, recv);
        return;
    case Fault::Vanish: vanish(); return;
    case Fault::Replug: replug(fault.delayMs); return;
    case Fault::NoResponse:
        send({ACK});
        setLine(Line::Idle, recv);
        return;
    case Fault::Trickle: {
        // A frame that announces the longest length and then comes a byte at a time.
        send({ACK, STX, 0xFF});
        const uint8_t filler = fault.byte ? fault.byte : kDefaultNoiseByte;
        for (int i = 0; i < 256 && quietFor(fault.delayMs); ++i)
            send({filler});
        setLine(Line::Idle, Clock::now());
        return;
    }
    default: break;
    }

    std::vector<uint8_t> body;
    body.reserve(reply.values.size() + 3);
    appendCode(body, fault.kind == Fault::WrongResponseCode ? uint16_t(code + 1) : code);
    if (fault.kind == Fault::CodeOnly) {
        // nothing after the code
    } else {
        body.push_back(reply.status);
        body.insert(body.end(), reply.values.begin(), reply.values.end());
    }
    std::vector<uint8_t> out = makeFrame(body);
    switch (fault.kind) {
    case Fault::BadCheckByte: out.back() ^= 0xFF; break;
    case Fault::CutShort: out.resize(out.size() - 2); break;
    case Fault::NotStx: out[0] = fault.byte ? fault.byte : kDefaultNotStxByte; break;
    case Fault::JunkBeforeStx: out.insert(out.begin(), 3, fault.byte ? fault.byte : kDefaultNoiseByte); break;
    case Fault::LenZero: out = {STX, 0x00, 0x00}; break;
    case Fault::StrayByteAfter: out.push_back(fault.byte ? fault.byte : kDefaultNoiseByte); break;
    default: break;
    }

    if (fault.kind == Fault::Delay) {
        send({ACK});
        if (!waitMs(fault.delayMs))
            return;
    } else {
        out.insert(out.begin(), ACK); // unpaced: one write for the ACK and the response
    }
    if (fault.kind == Fault::LateTail) {
        // The ACK and the first half of the frame now, the rest late.
        const size_t head = 1 + (out.size() - 1) / 2;
        send(out.data(), head);
        if (!waitMs(fault.delayMs))
            return;
        send(out.data() + head, out.size() - head);
    } else {
        send(out, recv);
    }
    setLine(Line::WaitAck, byteTime.count() > 0 ? cur->outFree : Clock::now());
}

void TRegisterSim::Impl::handleByte(uint8_t b, Clock::time_point recv)
{
    Channel& ch = *cur;
    if (ch.line == Line::InFrame) {
        ch.frame.push_back(b);
        ch.lineDeadline = recv + kLineTimeout;
        if (ch.frame.size() == size_t(ch.frame[0]) + 2)
            onFrame(recv);
        return;
    }
    if (b == ENQ) {
        onEnq(recv);
    } else if (b == STX && ch.line == Line::WaitFrame) {
        ch.frame.clear();
        ch.line = Line::InFrame;
        ch.lineDeadline = recv + kLineTimeout;
    } else if (b == ACK && ch.line == Line::WaitAck) {
        {
            std::lock_guard lock(mutex);
            ++acks;
        }
        setLine(Line::Idle, recv);
    }
    // Anything else between exchanges is line noise: received, logged, ignored.
}

void TRegisterSim::Impl::accept()
{
    Handle s = sys::acceptConnection(listener);
    if (!s)
        return; // the client gave up before it was taken
    // Paced bytes go one by one: none may wait for the program's acknowledgement of the last.
    const int on = 1;
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    conn.fd = std::move(s);
    conn.reset();
}

void TRegisterSim::Impl::readFrom(Channel& ch)
{
    std::vector<uint8_t> buf(4096);
    const long n = sys::readSome(ch.fd, buf.data(), buf.size());
    if (n == sys::kAgain)
        return;
    if (n <= 0) {
        if (ch.tcp)
            dropConnection(); // the program closed the connection: wait for the next one
        else
            vanished = true; // cannot happen while the simulator holds the slave open
        return;
    }
    if (!ch.tcp && options.strictLine && !sys::lineRunsAt115200N1(ch.fd)) {
        // At another speed the register hears nothing it can read.
        std::lock_guard lock(mutex);
        unheard += size_t(n);
        return;
    }
    const auto arrival = Clock::now();
    logReceived(buf.data(), size_t(n), arrival);
    int rate;
    {
        std::lock_guard lock(mutex);
        rate = baud;
    }
    byteTime = std::chrono::duration<double, std::nano>(rate > 0 ? 10.0e9 / rate : 0.0);
    cur = &ch;
    const unsigned generation = ch.generation;
    for (long i = 0; i < n && !stopping && !vanished && ch.generation == generation; ++i) {
        // Byte j is in at max(arrival_j, in_{j-1}) + one byte time.
        Clock::time_point recv = arrival;
        if (byteTime.count() > 0) {
            recv = std::max(arrival, ch.inFree) + std::chrono::duration_cast<Clock::duration>(byteTime);
            ch.inFree = recv;
        }
        handleByte(buf[size_t(i)], recv);
    }
}

void TRegisterSim::Impl::serve()
{
    while (!stopping && !vanished) {
        // What to wait for: stop(), each open line, and a new connection while none is open.
        sys::Watch p[4];
        Channel* polled[4] = {};
        size_t count = 0;
        p[count++] = {stopEvent.handle()};
        for (Channel* ch : {&pty, &conn})
            if (ch->fd) {
                polled[count] = ch;
                p[count++] = {ch->fd.get()};
            }
        const auto now = Clock::now();
        const bool accepting = listener && !conn.fd && now >= acceptFrom;
        const size_t listenerAt = count;
        if (accepting)
            p[count++] = {listener.get()};

        auto next = Clock::time_point::max();
        for (Channel* ch : {&pty, &conn})
            if (ch->line != Line::Idle)
                next = std::min(next, ch->lineDeadline);
        if (listener && !conn.fd && now < acceptFrom)
            next = std::min(next, acceptFrom);
        int timeout = -1;
        if (next != Clock::time_point::max())
            timeout = int(std::max<long long>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 0));

        const sys::Waited waited = sys::waitFor(p, count, timeout);
        if (waited == sys::Waited::Interrupted)
            continue;
        if (waited == sys::Waited::Failed || p[0].any())
            break;
        // An exchange abandoned half-way (no ACK of a response, no frame after a NAK).
        for (Channel* ch : {&pty, &conn})
            if (ch->line != Line::Idle && Clock::now() >= ch->lineDeadline) {
                cur = ch;
                setLine(Line::Idle, Clock::now());
            }
        for (size_t i = 1; i < listenerAt && !vanished && !stopping; ++i) {
            Channel& ch = *polled[i];
            if (!ch.fd || ch.fd.get() != p[i].handle)
                continue; // dropped while the other line was served
            if (p[i].ready)
                readFrom(ch);
            else if (p[i].hungUp) {
                if (ch.tcp)
                    dropConnection();
                else
                    vanished = true; // cannot happen while the simulator holds the slave open
            }
        }
        if (accepting && p[listenerAt].ready && listener && !conn.fd)
            accept();
    }
    std::lock_guard lock(mutex);
    serving = false;
    idle = false;
    lineChanged.notify_all();
}

SimOptions onTransport(SimOptions options, SimTransport transport)
{
    options.pty = transport == SimTransport::Pty;
    options.tcp = transport == SimTransport::Tcp ? "127.0.0.1:0" : "";
    return options;
}

const char* transportName(SimTransport transport)
{
    return transport == SimTransport::Tcp ? "Tcp" : "Pty";
}

void PrintTo(SimTransport transport, std::ostream* os)
{
    *os << transportName(transport);
}

TRegisterSim::TRegisterSim(SimOptions options) : impl_(std::make_unique<Impl>(std::move(options)))
{}

TRegisterSim::~TRegisterSim()
{
    stop();
}

std::string TRegisterSim::start()
{
    Impl& s = *impl_;
    if (s.thread.joinable())
        return s.options.pty ? slavePath() : s.tcpAddress;
    if (!s.options.pty && s.options.tcp.empty())
        throw std::invalid_argument("Имитатору не задано ни псевдотерминала, ни порта TCP");

    Pty pty;
    if (s.options.pty)
        pty = sys::openPty(); // there is none on Windows: this throws
    Handle listener;
    std::string address;
    if (!s.options.tcp.empty())
        listener = openListener(s.options.tcp, address);
    sys::StopEvent stopEvent;
    stopEvent.open();
    if (s.options.pty && !s.options.linkPath.empty()) {
        sys::pointLink(s.options.linkPath, pty.name);
        s.linkMade = s.options.linkPath;
    }

    s.pty.fd = std::move(pty.master);
    s.pty.tcp = false;
    s.pty.reset();
    s.slave = std::move(pty.slave);
    s.listener = std::move(listener);
    s.conn.tcp = true;
    s.conn.reset();
    s.acceptFrom = Clock::time_point{};
    s.tcpAddress = address;
    s.stopEvent = std::move(stopEvent);
    s.stopping = false;
    s.vanished = false;
    s.cur = &s.pty;
    {
        std::lock_guard lock(s.mutex);
        s.slavePath = pty.name;
        s.serving = true;
        s.idle = true;
        s.commands.resetDump();
    }
    s.thread = std::thread([&s] {
        sys::fineTimerSlack();
        s.serve();
    });
    return s.options.pty ? pty.name : s.tcpAddress;
}

void TRegisterSim::stop()
{
    Impl& s = *impl_;
    if (s.thread.joinable()) {
        s.stopping = true;
        s.stopEvent.raise();
        s.thread.join();
    }
    s.pty.fd.reset();
    s.slave.reset();
    s.conn.fd.reset();
    s.listener.reset();
    s.stopEvent.close();
    std::string current;
    {
        std::lock_guard lock(s.mutex);
        current = s.slavePath;
    }
    if (!s.linkMade.empty()) {
        // Remove the link only while it still points at this simulator's slave.
        sys::removeLink(s.linkMade, current);
        s.linkMade.clear();
    }
    std::lock_guard lock(s.mutex);
    s.serving = false;
    s.lineChanged.notify_all();
}

std::string TRegisterSim::slavePath() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->slavePath;
}

const std::string& TRegisterSim::tcpAddress() const
{
    return impl_->tcpAddress;
}

void TRegisterSim::setFault(uint16_t code, FaultSpec fault)
{
    std::lock_guard lock(impl_->mutex);
    if (fault.kind == Fault::RepeatDumpChunk || fault.kind == Fault::SkipDumpChunk) {
        if (code == 0x02)
            impl_->commands.setDumpChunkFault(fault.kind == Fault::RepeatDumpChunk ? DumpChunkFault::Repeat
                                                                                   : DumpChunkFault::Skip,
                                              fault.skip, fault.count);
        return;
    }
    impl_->faults[code] = FaultState{fault};
}

void TRegisterSim::setHandshakeFault(FaultSpec fault)
{
    std::lock_guard lock(impl_->mutex);
    impl_->handshakeFault = FaultState{fault};
}

void TRegisterSim::clearFaults()
{
    std::lock_guard lock(impl_->mutex);
    impl_->commands.setDumpChunkFault(DumpChunkFault::None);
    impl_->faults.clear();
    impl_->handshakeFault = FaultState{};
}

void TRegisterSim::setPacing(int baud)
{
    std::lock_guard lock(impl_->mutex);
    impl_->baud = baud > 0 ? baud : 0;
}

std::vector<SimRequest> TRegisterSim::requests() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::vector<uint8_t> TRegisterSim::bytesReceived() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::vector<uint8_t> TRegisterSim::bytesSent() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->sent;
}

std::vector<SimByte> TRegisterSim::timeline() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->times;
}

size_t TRegisterSim::commandCount(uint16_t code) const
{
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->counts.find(code);
    return it == impl_->counts.end() ? 0 : it->second;
}

size_t TRegisterSim::enqCount() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->enqs;
}

size_t TRegisterSim::ackCount() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->acks;
}

size_t TRegisterSim::unheardBytes() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->unheard;
}

void TRegisterSim::clearLog()
{
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
    impl_->received.clear();
    impl_->sent.clear();
    impl_->times.clear();
    impl_->counts.clear();
    impl_->enqs = impl_->acks = impl_->unheard = 0;
}

bool TRegisterSim::waitIdle(int timeoutMs) const
{
    std::unique_lock lock(impl_->mutex);
    return impl_->lineChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        return !impl_->serving || impl_->idle;
    }) && impl_->serving;
}

void TRegisterSim::withRegister(const std::function<void(RegisterModel&)>& fn)
{
    std::lock_guard lock(impl_->mutex);
    fn(impl_->model);
}

} // namespace kelmo::sim
