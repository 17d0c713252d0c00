// The program's side of the line for the simulator's tests, in raw bytes: the slave opened
// with open()/termios/poll directly (or a TCP connection for a "tcp://127.0.0.1:PORT" name), and
// the frames built here, not with the link's classes.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace kelmo::sim::test {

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
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(std::stoi(path.substr(tcp.size()))));
            const int on = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(fd_);
                fd_ = -1;
            }
            return;
        }
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0)
            return;
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd_, TCSANOW, &tio);
    }
    ~RawLine()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RawLine(const RawLine&) = delete;
    RawLine& operator=(const RawLine&) = delete;

    bool isOpen() const { return fd_ >= 0; }

    void write(const Bytes& b)
    {
        size_t done = 0;
        while (done < b.size()) {
            const ssize_t w = ::write(fd_, b.data() + done, b.size() - done);
            ASSERT_GT(w, 0) << "write failed: " << errno;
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
            pollfd p{fd_, POLLIN, 0};
            const int rc = ::poll(&p, 1, waitMs);
            if (rc == 0)
                break;
            if (rc < 0 && errno == EINTR)
                continue;
            uint8_t buf[512];
            const ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0) {
                lastError_ = r < 0 ? errno : EIO;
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
    int fd_ = -1;
    int lastError_ = 0;
};

} // namespace kelmo::sim::test
