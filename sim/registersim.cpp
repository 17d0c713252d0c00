#include "registersim.h"

#include "registercommands.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib> // posix_openpt, grantpt, unlockpt, ptsname_r
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace kelmo::sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t ENQ = 0x05, NAK = 0x15, STX = 0x02, ACK = 0x06;

// How long the register waits in the middle of an exchange (for the frame after its NAK, for the
// rest of a frame, for the program's ACK of a response) before it gives up and waits for an ENQ.
constexpr auto kLineTimeout = std::chrono::milliseconds(500);
// Sleeping is good to about this much; the rest of a wait for a byte's deadline is spun.
constexpr auto kSpinMargin = std::chrono::microseconds(150);

// Default bytes of the faults that send a byte of their own.
constexpr uint8_t kDefaultHandshakeByte = ACK;
constexpr uint8_t kDefaultNotStxByte = 0x03;
constexpr uint8_t kDefaultNoiseByte = 0xFF; // junk before a frame, stray byte after it

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

[[noreturn]] void throwSystem(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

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

} // namespace

struct TRegisterSim::Impl {
    explicit Impl(SimOptions o) : options(std::move(o)), model(options.reg), commands(model), baud(options.paceBaud) {}

    const SimOptions options;

    // Guards everything the serving thread and its users share: the model and its command state,
    // the faults, the logs and counts, the pacing rate and the idle/serving flags.
    mutable std::mutex mutex;
    mutable std::condition_variable lineChanged; // idle or serving changed
    RegisterModel model;
    TRegisterCommands commands;
    std::map<uint16_t, FaultState> faults;
    FaultState handshakeFault;
    std::vector<SimRequest> requests;
    std::vector<uint8_t> received, sent;
    std::map<uint16_t, size_t> counts;
    size_t enqs = 0, acks = 0;
    int baud = 0;
    bool idle = true;     // waiting for an ENQ
    bool serving = false; // the serving thread runs and the line is there

    // Set by start(); read-only while the thread runs.
    Fd master, slave, stopEvent;
    std::string slavePath, linkMade;
    std::thread thread;
    std::atomic<bool> stopping{false};

    // Line state, touched by the serving thread only.
    enum class Line {
        Idle,
        WaitFrame,
        InFrame,
        WaitAck
    };
    Line line = Line::Idle;
    std::vector<uint8_t> frame; // LEN onwards of the frame being received
    Clock::time_point lineDeadline{};
    Clock::time_point inFree{}, outFree{}; // when the last byte in / out is done on the wire
    std::chrono::duration<double, std::nano> byteTime{0};
    bool vanished = false;

    void serve();
    void handleByte(uint8_t b, Clock::time_point recv);
    void onEnq(Clock::time_point recv);
    void onFrame(Clock::time_point recv);
    void setLine(Line next, Clock::time_point from);
    void send(const std::vector<uint8_t>& bytes);
    bool writeAll(const uint8_t* data, size_t n);
    bool waitUntil(Clock::time_point deadline); // false when stopping
    bool waitMs(int ms);                        // false when stopping
    void vanish();
};

void TRegisterSim::Impl::setLine(Line next, Clock::time_point from)
{
    line = next;
    lineDeadline = from + kLineTimeout;
    const bool nowIdle = next == Line::Idle;
    std::lock_guard lock(mutex);
    if (idle != nowIdle) {
        idle = nowIdle;
        lineChanged.notify_all();
    }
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
        pollfd p{stopEvent.get(), POLLIN, 0};
        if (::poll(&p, 1, int(left)) > 0)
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
            pollfd p{stopEvent.get(), POLLIN, 0};
            ::poll(&p, 1, int(duration_cast<milliseconds>(left).count() - 1));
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
    while (n > 0) {
        const ssize_t w = ::write(master.get(), data, n);
        if (w > 0) {
            data += w;
            n -= size_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN)
            return false;
        // The program is not reading: wait for room, or for stop().
        pollfd p[2] = {{master.get(), POLLOUT, 0}, {stopEvent.get(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR)
            return false;
        if (p[1].revents)
            return false;
    }
    return true;
}

void TRegisterSim::Impl::send(const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        return;
    {
        std::lock_guard lock(mutex);
        if (options.keepLog)
            sent.insert(sent.end(), bytes.begin(), bytes.end());
    }
    if (byteTime.count() <= 0) {
        writeAll(bytes.data(), bytes.size());
        return;
    }
    // Byte i of the burst is on the wire at t0 + (i + 1) byte times; absolute deadlines keep the
    // total exact however late a single wake-up is.
    const auto t0 = std::max(Clock::now(), outFree);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto due = t0 + std::chrono::duration_cast<Clock::duration>(byteTime * double(i + 1));
        if (!waitUntil(due) || !writeAll(&bytes[i], 1))
            return;
        outFree = due;
    }
}

void TRegisterSim::Impl::vanish()
{
    master.reset();
    slave.reset();
    vanished = true;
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
        send({NAK});
        setLine(Line::WaitFrame, recv);
        return;
    }
}

void TRegisterSim::Impl::onFrame(Clock::time_point recv)
{
    // frame: LEN, LEN bytes (code, parameters), check byte.
    const size_t len = frame[0];
    const bool checkOk = xorOf(frame.data(), len + 1) == frame[len + 1];
    const bool codeOk = len >= 1 && (frame[1] != 0xFF || len >= 2);
    if (!waitUntil(recv))
        return;
    if (!checkOk || !codeOk) {
        send({NAK});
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
        case Fault::Vanish: break; // the command never reaches the register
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
    case Fault::NoResponse:
        send({ACK});
        setLine(Line::Idle, recv);
        return;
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
    send(out);
    setLine(Line::WaitAck, byteTime.count() > 0 ? outFree : Clock::now());
}

void TRegisterSim::Impl::handleByte(uint8_t b, Clock::time_point recv)
{
    if (line == Line::InFrame) {
        frame.push_back(b);
        lineDeadline = recv + kLineTimeout;
        if (frame.size() == size_t(frame[0]) + 2)
            onFrame(recv);
        return;
    }
    if (b == ENQ) {
        onEnq(recv);
    } else if (b == STX && line == Line::WaitFrame) {
        frame.clear();
        line = Line::InFrame;
        lineDeadline = recv + kLineTimeout;
    } else if (b == ACK && line == Line::WaitAck) {
        {
            std::lock_guard lock(mutex);
            ++acks;
        }
        setLine(Line::Idle, recv);
    }
    // Anything else between exchanges is line noise: received, logged, ignored.
}

void TRegisterSim::Impl::serve()
{
    std::vector<uint8_t> buf(4096);
    while (!stopping && !vanished) {
        int timeout = -1;
        if (line != Line::Idle) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(lineDeadline - Clock::now()).count();
            timeout = int(std::max<long long>(left, 0));
        }
        pollfd p[2] = {{master.get(), POLLIN, 0}, {stopEvent.get(), POLLIN, 0}};
        const int rc = ::poll(p, 2, timeout);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[1].revents)
            break;
        if (rc == 0) {
            if (line != Line::Idle && Clock::now() >= lineDeadline)
                setLine(Line::Idle, Clock::now()); // the exchange was abandoned (e.g. no ACK)
            continue;
        }
        if (!(p[0].revents & POLLIN)) {
            if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL))
                break; // cannot happen while the simulator holds the slave open
            continue;
        }
        const ssize_t n = ::read(master.get(), buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        const auto arrival = Clock::now();
        int rate;
        {
            std::lock_guard lock(mutex);
            if (options.keepLog)
                received.insert(received.end(), buf.begin(), buf.begin() + n);
            rate = baud;
        }
        byteTime = std::chrono::duration<double, std::nano>(rate > 0 ? 10.0e9 / rate : 0.0);
        for (ssize_t i = 0; i < n && !stopping && !vanished; ++i) {
            // Byte j is in at max(arrival_j, in_{j-1}) + one byte time.
            Clock::time_point recv = arrival;
            if (byteTime.count() > 0) {
                recv = std::max(arrival, inFree) + std::chrono::duration_cast<Clock::duration>(byteTime);
                inFree = recv;
            }
            handleByte(buf[size_t(i)], recv);
        }
    }
    std::lock_guard lock(mutex);
    serving = false;
    idle = false;
    lineChanged.notify_all();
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
        return s.slavePath;

    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master)
        throwSystem("Не удалось открыть псевдотерминал");
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
        throwSystem("Не удалось подготовить псевдотерминал");
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0)
        throwSystem("Не удалось узнать имя псевдотерминала");
    // The simulator keeps the slave open itself, so the master never sees a hang-up when the
    // program closes and reopens the port; raw mode is set before anyone can open it.
    Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave)
        throwSystem("Не удалось открыть псевдотерминал");
    termios tio{};
    if (::tcgetattr(slave.get(), &tio) != 0)
        throwSystem("Не удалось настроить псевдотерминал");
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, B115200);
    if (::tcsetattr(slave.get(), TCSANOW, &tio) != 0)
        throwSystem("Не удалось настроить псевдотерминал");
    if (::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK) != 0)
        throwSystem("Не удалось настроить псевдотерминал");
    Fd stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopEvent)
        throwSystem("Не удалось создать событие остановки");

    if (!s.options.linkPath.empty()) {
        struct stat st {};
        if (::lstat(s.options.linkPath.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                errno = EEXIST;
                throwSystem("Путь для ссылки на порт занят");
            }
            ::unlink(s.options.linkPath.c_str());
        }
        if (::symlink(name, s.options.linkPath.c_str()) != 0)
            throwSystem("Не удалось создать ссылку на порт");
        s.linkMade = s.options.linkPath;
    }

    s.master = std::move(master);
    s.slave = std::move(slave);
    s.stopEvent = std::move(stopEvent);
    s.slavePath = name;
    s.stopping = false;
    s.vanished = false;
    s.line = Impl::Line::Idle;
    s.inFree = s.outFree = Clock::time_point{};
    {
        std::lock_guard lock(s.mutex);
        s.serving = true;
        s.idle = true;
        s.commands.resetDump();
    }
    s.thread = std::thread([&s] { s.serve(); });
    return s.slavePath;
}

void TRegisterSim::stop()
{
    Impl& s = *impl_;
    if (s.thread.joinable()) {
        s.stopping = true;
        const uint64_t one = 1;
        if (::write(s.stopEvent.get(), &one, sizeof one) < 0) {
            // An eventfd write only fails on counter overflow; the flag alone stops the thread.
        }
        s.thread.join();
    }
    s.master.reset();
    s.slave.reset();
    s.stopEvent.reset();
    if (!s.linkMade.empty()) {
        // Remove the link only while it still points at this simulator's slave.
        char target[256];
        const ssize_t n = ::readlink(s.linkMade.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)) == s.slavePath)
            ::unlink(s.linkMade.c_str());
        s.linkMade.clear();
    }
    std::lock_guard lock(s.mutex);
    s.serving = false;
    s.lineChanged.notify_all();
}

const std::string& TRegisterSim::slavePath() const
{
    return impl_->slavePath;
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

void TRegisterSim::clearLog()
{
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
    impl_->received.clear();
    impl_->sent.clear();
    impl_->counts.clear();
    impl_->enqs = impl_->acks = 0;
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
