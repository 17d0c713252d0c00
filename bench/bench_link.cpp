// The link's own cost per command.
//
// link_unpaced: mean time of one 0x1F read (a 4-byte number field) against the unpaced
//   simulator, i.e. everything but the line itself: building the command document, encoding,
//   the handshake and frames through the port class, decoding. Baseline: four bare one-byte
//   round trips on a pseudo-terminal pair whose other side is a thread echoing each byte back:
//   the cost of the pseudo-terminal hops a command cannot avoid.
// link_paced: 1,000 such reads with the simulator holding every byte 10 bit times at 115200 baud.
//   Baseline: the wire time of every byte both ways, counted by the simulator.
#include "benchline.h"
#include "benchreport.h"

#include "violink.h"
#include "viotable.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace kelmo::bench {
namespace {

constexpr uint8_t kGoodsTable = 4;
constexpr uint8_t kPriceField = 2;

[[noreturn]] void throwSystem(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// An owned file descriptor.
class TFd {
public:
    explicit TFd(int fd = -1) : fd_(fd) {}
    ~TFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void writeByte(int fd, uint8_t b)
{
    for (;;) {
        const ssize_t n = ::write(fd, &b, 1);
        if (n == 1)
            return;
        if (n < 0 && errno == EINTR)
            continue;
        throwSystem("write");
    }
}

// Blocking read of one byte; false at the end of the line.
bool readByte(int fd, uint8_t& b)
{
    for (;;) {
        const ssize_t n = ::read(fd, &b, 1);
        if (n == 1)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

// A pseudo-terminal pair in raw mode whose master side is served by a thread that writes every
// byte it reads straight back.
class TEchoPty {
public:
    TEchoPty() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC))
    {
        if (master_.get() < 0 || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0)
            throwSystem("posix_openpt");
        char name[128];
        if (::ptsname_r(master_.get(), name, sizeof name) != 0)
            throwSystem("ptsname_r");
        slave_ = std::make_unique<TFd>(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (slave_->get() < 0)
            throwSystem("open");
        termios tio{};
        if (::tcgetattr(slave_->get(), &tio) != 0)
            throwSystem("tcgetattr");
        ::cfmakeraw(&tio);
        if (::tcsetattr(slave_->get(), TCSANOW, &tio) != 0)
            throwSystem("tcsetattr");
        echo_ = std::thread([this] {
            uint8_t b = 0;
            while (readByte(master_.get(), b) && !stopping_)
                writeByte(master_.get(), b);
        });
    }
    ~TEchoPty()
    {
        // The flag is read after the next byte arrives: send one that is not echoed.
        stopping_ = true;
        writeByte(slave_->get(), 0);
        echo_.join();
    }
    TEchoPty(const TEchoPty&) = delete;
    TEchoPty& operator=(const TEchoPty&) = delete;

    // One byte out through the slave side and back.
    void roundTrip()
    {
        writeByte(slave_->get(), 0x05);
        uint8_t b = 0;
        if (!readByte(slave_->get(), b))
            throw std::runtime_error("the echo peer closed the line");
    }

private:
    TFd master_;
    std::unique_ptr<TFd> slave_;
    std::atomic<bool> stopping_{false};
    std::thread echo_;
};

// Mean time of one call of fn over a batch of calls.
double meanPerCall(int callsPerBatch, const std::function<void(int)>& fn)
{
    const auto start = Clock::now();
    for (int i = 0; i < callsPerBatch; ++i)
        fn(i);
    return secondsSince(start) / callsPerBatch;
}

void readPrice(const std::string& port, int record)
{
    TVioResponse rsp = TVioTable::readFieldsValue(port, kGoodsTable, record, kPriceField);
    keep(rsp);
}

void linkUnpaced()
{
    constexpr int kBatches = 9, kCalls = 500;
    TEchoPty echo;
    sim::SimOptions options;
    options.keepLog = false;
    TSimSession line(options);
    for (int i = 1; i <= 100; ++i) { // warm up
        echo.roundTrip();
        readPrice(line.port(), i);
    }
    // Batches of the two alternate, so that both see the same load of the machine.
    std::vector<double> baseline, measured;
    for (int b = 0; b < kBatches; ++b) {
        baseline.push_back(meanPerCall(kCalls, [&](int) {
            for (int k = 0; k < 4; ++k)
                echo.roundTrip();
        }));
        measured.push_back(meanPerCall(kCalls, [&](int i) { readPrice(line.port(), 1 + i % 1000); }));
    }
    reportRatio("link_unpaced", median(measured), median(baseline), 1.5);
}

void linkPaced()
{
    constexpr int kReads = 1000, kRepetitions = 3;
    sim::SimOptions options;
    options.paceBaud = kLineBaud;
    TSimSession line(options);
    for (int i = 1; i <= 10; ++i) // warm up
        readPrice(line.port(), i);
    std::vector<double> elapsed, wire, perRead;
    for (int r = 0; r < kRepetitions; ++r) {
        if (!line.sim().waitIdle())
            throw std::runtime_error("the simulator did not come back to idle");
        line.sim().clearLog();
        const auto start = Clock::now();
        for (int i = 1; i <= kReads; ++i) {
            const auto one = Clock::now();
            readPrice(line.port(), i);
            perRead.push_back(secondsSince(one));
        }
        // The exchange ends with the program's ACK of the last response reaching the register.
        if (!line.sim().waitIdle())
            throw std::runtime_error("the simulator did not come back to idle");
        elapsed.push_back(secondsSince(start));
        if (line.sim().commandCount(0x1F) != size_t(kReads))
            throw std::runtime_error("the simulator did not see every read");
        wire.push_back(wireSeconds(line.lineBytes(), kLineBaud));
    }
    // For reading a FAIL: a machine busy with other work shows as a long tail of single reads,
    // the program's own cost as the fastest ones.
    std::sort(perRead.begin(), perRead.end());
    auto at = [&](double q) { return perRead[size_t(q * double(perRead.size() - 1))] * 1e3; };
    std::fprintf(stderr,
                 "link_paced: one read takes %.3f ms on the wire; measured fastest %.3f, 10%% %.3f, median %.3f, "
                 "90%% %.3f, slowest %.3f ms\n",
                 median(wire) * 1e3 / kReads, at(0), at(0.1), at(0.5), at(0.9), at(1));
    reportRatio("link_paced", median(elapsed), median(wire), 1.05);
}

} // namespace
} // namespace kelmo::bench

int main()
{
    using namespace kelmo::bench;
    runBenchmark("link_unpaced", linkUnpaced);
    runBenchmark("link_paced", linkPaced);
    return exitCode();
}
