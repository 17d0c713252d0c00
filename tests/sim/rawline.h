// The program's side of the line for the simulator's tests, in raw bytes: the slave opened
// with open()/termios/poll directly (or a TCP connection for a "tcp://127.0.0.1:PORT" name), and
// the frames built here, not with the link's classes. On Windows, which has no pseudo-terminal,
// the suites reach the simulator by TCP alone (onTestLine) and skip what needs a pseudo-terminal.
#pragma once

#include "registersim.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace kelmo::sim::test {

// The line the suites reach the simulator by: its pseudo-terminal, or TCP where there is none.
#ifdef _WIN32
inline constexpr bool kHasPty = false;
#else
inline constexpr bool kHasPty = true;
#endif
inline SimOptions onTestLine(SimOptions options = {})
{
    return onTransport(std::move(options), kHasPty ? SimTransport::Pty : SimTransport::Tcp);
}
// Every line the system has, for suites that run on each.
inline std::vector<SimTransport> testLines()
{
    if (kHasPty)
        return {SimTransport::Pty, SimTransport::Tcp};
    return {SimTransport::Tcp};
}
// In a test of something only a pseudo-terminal has (its slave, a link to it).
#define KELMO_SKIP_WITHOUT_PTY()                                                                                       \
    if (!::kelmo::sim::test::kHasPty)                                                                                  \
    GTEST_SKIP() << "needs a pseudo-terminal, which Windows does not have"

// A new empty folder under the system's temporary folder ("" when none could be made).
inline std::string makeTempDir(const std::string& prefix)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    std::random_device random;
    for (int attempt = 0; attempt < 100 && !error; ++attempt) {
        const fs::path dir = base / (prefix + std::to_string(random()));
        if (fs::create_directory(dir, error))
            return dir.string();
    }
    return std::string();
}

// The raw line, one section per system: a file descriptor or a socket, and its calls.
namespace line {
#ifdef _WIN32
using Native = SOCKET;
inline constexpr Native kNone = INVALID_SOCKET;
inline int lastError()
{
    return ::WSAGetLastError();
}
inline Native connectTcp(sockaddr_in& a)
{
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        return kNone;
    const Native s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    if (s != kNone && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::closesocket(s);
        return kNone;
    }
    return s;
}
inline Native openSerial(const std::string&)
{
    return kNone; // no pseudo-terminal here
}
inline void close(Native h)
{
    ::closesocket(h);
}
inline long write(Native h, const uint8_t* data, size_t n)
{
    return ::send(h, reinterpret_cast<const char*>(data), int(n), 0);
}
inline long read(Native h, uint8_t* data, size_t n)
{
    return ::recv(h, reinterpret_cast<char*>(data), int(n), 0);
}
// >0 readable, 0 time-out, -1 interrupted, -2 failed.
inline int waitReadable(Native h, int waitMs)
{
    WSAPOLLFD p{h, POLLRDNORM, 0};
    const int rc = ::WSAPoll(&p, 1, waitMs);
    return rc >= 0 ? rc : ::WSAGetLastError() == WSAEINTR ? -1 : -2;
}
#else
using Native = int;
inline constexpr Native kNone = -1;
inline int lastError()
{
    return errno;
}
inline Native connectTcp(sockaddr_in& a)
{
    const Native s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (s != kNone && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return kNone;
    }
    return s;
}
inline Native openSerial(const std::string& path)
{
    const Native fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return kNone;
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
    return fd;
}
inline void close(Native h)
{
    ::close(h);
}
inline long write(Native h, const uint8_t* data, size_t n)
{
    return ::write(h, data, n);
}
inline long read(Native h, uint8_t* data, size_t n)
{
    return ::read(h, data, n);
}
inline int waitReadable(Native h, int waitMs)
{
    pollfd p{h, POLLIN, 0};
    const int rc = ::poll(&p, 1, waitMs);
    return rc >= 0 ? rc : errno == EINTR ? -1 : -2;
}
#endif
} // namespace line

using Bytes = std::vector<uint8_t>;

constexpr uint8_t ENQ = 0x05, NAK = 0x15, STX = 0x02, ACK = 0x06;

inline uint8_t xorOf(const Bytes& b, size_t from, size_t to)
{
    uint8_t x = 0;
    for (size_t i = from; i < to; ++i)
        x ^= b[i];
    return x;
}

// STX LEN code params CHK, the code in two bytes (high first) when above 0xFF.
inline Bytes requestFrame(uint16_t code, const Bytes& params = {})
{
    Bytes f{STX, 0};
    if (code > 0xFF)
        f.push_back(uint8_t(code >> 8));
    f.push_back(uint8_t(code));
    f.insert(f.end(), params.begin(), params.end());
    f[1] = uint8_t(f.size() - 2);
    f.push_back(xorOf(f, 1, f.size()));
    return f;
}

inline void putLE(Bytes& b, uint64_t v, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

inline Bytes withPassword(uint32_t password, const Bytes& rest = {})
{
    Bytes b;
    putLE(b, password, 4);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

inline int64_t readLE(const Bytes& b, size_t at, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v |= uint64_t(b.at(at + i)) << (8 * i);
    return int64_t(v);
}

// Text of a zero-padded field.
inline std::string textAt(const Bytes& b, size_t at, size_t n)
{
    std::string s;
    for (size_t i = at; i < at + n && i < b.size() && b[i] != 0; ++i)
        s += char(b[i]);
    return s;
}

struct Response {
    uint16_t code = 0;
    uint8_t status = 0xFF;
    Bytes values;
};

class RawLine {
public:
    explicit RawLine(const std::string& path)
    {
        const std::string tcp = "tcp://127.0.0.1:";
        if (path.compare(0, tcp.size(), tcp) == 0) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(std::stoi(path.substr(tcp.size()))));
            fd_ = line::connectTcp(a);
            return;
        }
        fd_ = line::openSerial(path);
    }
    ~RawLine() { close(); }
    void close()
    {
        if (fd_ != line::kNone)
            line::close(fd_);
        fd_ = line::kNone;
    }
    RawLine(const RawLine&) = delete;
    RawLine& operator=(const RawLine&) = delete;

    bool isOpen() const { return fd_ != line::kNone; }
    line::Native native() const { return fd_; }

    void write(const Bytes& b)
    {
        size_t done = 0;
        while (done < b.size()) {
            const long w = line::write(fd_, b.data() + done, b.size() - done);
            ASSERT_GT(w, 0) << "write failed: " << line::lastError();
            done += size_t(w);
        }
    }

    // Up to n bytes; each wait for more lasts at most waitMs. Fewer bytes mean the wait ran out
    // (or the line is gone: see lastError()).
    Bytes read(size_t n, int waitMs = 2000)
    {
        Bytes out;
        lastError_ = 0;
        while (out.size() < n) {
            const int rc = line::waitReadable(fd_, waitMs);
            if (rc == 0)
                break;
            if (rc == -1)
                continue;
            uint8_t buf[512];
            const long r = line::read(fd_, buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0) {
                lastError_ = r < 0 ? line::lastError() : EIO;
                break;
            }
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }
    int lastError() const { return lastError_; }

    // ENQ, expecting NAK.
    void handshake()
    {
        write({ENQ});
        ASSERT_EQ(read(1), Bytes{NAK});
    }

    // Receives one response frame (after the ACK of the request); checks its check byte, ACKs it.
    Response receiveResponse()
    {
        Response r;
        const Bytes head = read(2);
        EXPECT_EQ(head.size(), 2u);
        if (head.size() != 2 || head[0] != STX) {
            ADD_FAILURE() << "no response frame";
            return r;
        }
        const Bytes body = read(size_t(head[1]) + 1);
        EXPECT_EQ(body.size(), size_t(head[1]) + 1);
        if (body.size() != size_t(head[1]) + 1)
            return r;
        Bytes all{head[1]};
        all.insert(all.end(), body.begin(), body.end() - 1);
        EXPECT_EQ(xorOf(all, 0, all.size()), body.back()) << "check byte";
        write({ACK});
        size_t at = 0;
        r.code = body[at++];
        if (r.code == 0xFF)
            r.code = uint16_t(0xFF00 | body[at++]);
        if (at < body.size() - 1)
            r.status = body[at++];
        r.values.assign(body.begin() + long(at), body.end() - 1);
        return r;
    }

    // One whole exchange: handshake, frame, ACK expected, response received and acknowledged.
    Response command(uint16_t code, const Bytes& params = {})
    {
        handshake();
        write(requestFrame(code, params));
        const Bytes ack = read(1);
        EXPECT_EQ(ack, Bytes{ACK}) << "request of code " << code << " not acknowledged";
        if (ack != Bytes{ACK})
            return {};
        return receiveResponse();
    }

private:
    line::Native fd_ = line::kNone;
    int lastError_ = 0;
};

} // namespace kelmo::sim::test
