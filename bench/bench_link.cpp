// The link's own cost per command.
//
// link_unpaced: mean time of one 0x1F read (a 4-byte number field) against the unpaced
//   simulator, i.e. everything but the line itself: building the command document, encoding,
//   the handshake and frames through the port class, decoding. Baseline: four bare one-byte
//   round trips on a pseudo-terminal pair whose other side is a thread echoing each byte back:
//   the cost of the pseudo-terminal hops a command cannot avoid.
// link_unpaced_tcp: the same over a loopback TCP connection (the simulator as a serial device
//   server); baseline: four bare one-byte round trips over a loopback TCP connection.
// link_paced: 1,000 such reads with the simulator holding every byte 10 bit times at 115200 baud.
//   Baseline: the wire time of every byte both ways, counted by the simulator, plus four bare
//   turnarounds per exchange, measured on the same kind of line in the same run.
// link_paced_tcp: the same over loopback TCP.
// link_paced_rfc2217: the reads of link_paced over rfc2217:// through ser2net (its
//   telnet(rfc2217) accepter) in front of the paced simulator on a pseudo-terminal. Baseline: the
//   same reads over tcp:// through ser2net's raw accepter on the same line, in the same run, the
//   two taking turns: what Telnet (the doubled bytes, the server's own work) costs over a raw
//   device server.
// link_turnaround: the program's own turnaround during link_paced, stamped inside the link (this
//   build's KELMO_TURNAROUND_STAMPS): from the return of the read call that took the register's
//   last byte (its NAK, the end of a response) to the write call of the program's next byte (the
//   request frame, the ACK), median, in microseconds. Both stamps are the program's own, so the
//   figure cannot go below zero. The simulator's view of the same turnaround (it includes two
//   hops of the line) is noted on the error stream.
#include "benchline.h"
#include "benchreport.h"
#include "deviceserver.h"

#include "violink.h"
#include "violowio.h"
#include "viotable.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

namespace kelmo::bench {
namespace {

using sim::SimTransport;

constexpr uint8_t kGoodsTable = 4;
constexpr uint8_t kPriceField = 2;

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

void linkUnpaced(const std::string& figure, SimTransport transport)
{
    constexpr int kBatches = 9, kCalls = 500;
    TEchoLine echo(transport);
    sim::SimOptions options;
    options.keepLog = false;
    TSimSession line(options, transport);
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
    reportRatio(figure, median(measured), median(baseline), 1.5);
}

// Seconds at the quantile q of sorted values.
double quantile(const std::vector<double>& sorted, double q)
{
    return sorted[size_t(q * double(sorted.size() - 1))];
}

// turnaroundFigure: the figure the program's turnaround is reported as; without one it is only
// noted on the error stream.
void linkPaced(const std::string& figure, SimTransport transport, const char* turnaroundFigure)
{
    constexpr int kReads = 1000, kRepetitions = 3;
    sim::SimOptions options;
    options.paceBaud = kLineBaud;
    options.keepTimes = true;
    TSimSession line(options, transport);
    for (int i = 1; i <= 10; ++i) // warm up
        readPrice(line.port(), i);
    std::vector<double> elapsed, baseline, wire, turnarounds, perRead, seen, own;
    for (int r = 0; r < kRepetitions; ++r) {
        // The bare line of the same kind, just before the reads, under the same load.
        turnarounds.push_back(bareTurnaround(transport));
        if (!line.sim().waitIdle())
            throw std::runtime_error("the simulator did not come back to idle");
        line.sim().clearLog();
        (void)TVioLowIO::takeTurnarounds();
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
        if (line.sim().commandCount(0x1F) != size_t(kReads) || line.exchanges() != size_t(kReads))
            throw std::runtime_error("the simulator saw " + std::to_string(line.sim().commandCount(0x1F)) +
                                     " reads in " + std::to_string(line.exchanges()) + " exchanges instead of " +
                                     std::to_string(kReads));
        baseline.push_back(pacedBaseline(line, turnarounds.back()));
        wire.push_back(wireSeconds(line.lineBytes(), kLineBaud));
        const std::vector<double> t = programTurnarounds(line.sim().timeline());
        seen.insert(seen.end(), t.begin(), t.end());
        const std::vector<double> stamped = TVioLowIO::takeTurnarounds();
        own.insert(own.end(), stamped.begin(), stamped.end());
    }
    // For reading a FAIL: a machine busy with other work shows as a long tail of single reads,
    // the program's own cost as the fastest ones.
    std::sort(perRead.begin(), perRead.end());
    std::fprintf(stderr,
                 "%s: one read takes %.3f ms on the wire and %.3f ms with four bare turnarounds of %.1f us; "
                 "measured fastest %.3f, 10%% %.3f, median %.3f, 90%% %.3f, slowest %.3f ms\n",
                 figure.c_str(), median(wire) * 1e3 / kReads, median(baseline) * 1e3 / kReads,
                 median(turnarounds) * 1e6, quantile(perRead, 0) * 1e3, quantile(perRead, 0.1) * 1e3,
                 quantile(perRead, 0.5) * 1e3, quantile(perRead, 0.9) * 1e3, quantile(perRead, 1) * 1e3);
    reportRatio(figure, median(elapsed), median(baseline), 1.05);
    // Two turnarounds a read: NAK to request frame, response to ACK.
    if (seen.size() < size_t(kReads) || own.size() < size_t(2 * kReads * kRepetitions))
        throw std::runtime_error("too few turnarounds: " + std::to_string(seen.size()) + " seen by the simulator, " +
                                 std::to_string(own.size()) + " stamped by the link");
    std::sort(seen.begin(), seen.end());
    std::sort(own.begin(), own.end());
    const char* name = turnaroundFigure ? turnaroundFigure : "turnaround";
    std::fprintf(stderr,
                 "%s %s: %zu turnarounds as the simulator saw them (two hops of the line included): median %.1f "
                 "us, bare hop %.1f us; %zu stamped in the link: fastest %.1f, 10%% %.1f, median %.1f, 90%% %.1f, "
                 "slowest %.1f us\n",
                 figure.c_str(), name, seen.size(), quantile(seen, 0.5) * 1e6, median(turnarounds) * 1e6, own.size(),
                 quantile(own, 0) * 1e6, quantile(own, 0.1) * 1e6, quantile(own, 0.5) * 1e6, quantile(own, 0.9) * 1e6,
                 quantile(own, 1) * 1e6);
    if (turnaroundFigure)
        reportLimit(turnaroundFigure, quantile(own, 0.5) * 1e6, 50, "us");
}

void linkPacedRfc2217()
{
    using test::DeviceServer;
    using test::DeviceServerKind;
    constexpr int kReads = 1000, kRepetitions = 3;
    if (const auto reason = DeviceServer::unavailable(DeviceServerKind::Ser2netRfc2217))
        throw std::runtime_error(*reason);
    sim::SimOptions options;
    options.paceBaud = kLineBaud;
    options.keepLog = false;
    options.strictLine = true; // what is read over rfc2217:// was set through the server
    sim::TRegisterSim sim(options);
    const std::string tty = sim.start();
    // One server at a time on the line, each started anew per turn.
    const auto reads = [&](DeviceServerKind kind) {
        DeviceServer server;
        const std::string port = server.start(kind, tty);
        if (port.empty())
            throw std::runtime_error("ser2net did not start: " + server.error());
        TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
        for (int i = 1; i <= 10; ++i) // warm up
            readPrice(port, i);
        const auto start = Clock::now();
        for (int i = 1; i <= kReads; ++i)
            readPrice(port, i);
        const double took = secondsSince(start);
        TVioPasIO::closePort(port);
        return took;
    };
    std::vector<double> raw, rfc2217;
    for (int r = 0; r < kRepetitions; ++r) {
        raw.push_back(reads(DeviceServerKind::Ser2netRaw));
        rfc2217.push_back(reads(DeviceServerKind::Ser2netRfc2217));
    }
    std::fprintf(stderr,
                 "link_paced_rfc2217: one read takes %.3f ms over rfc2217:// and %.3f ms over tcp:// (medians)\n",
                 median(rfc2217) * 1e3 / kReads, median(raw) * 1e3 / kReads);
    reportRatio("link_paced_rfc2217", median(rfc2217), median(raw), 1.05);
}

} // namespace
} // namespace kelmo::bench

int main()
{
    using namespace kelmo::bench;
    runBenchmark("link_unpaced", [] { linkUnpaced("link_unpaced", SimTransport::Pty); });
    runBenchmark("link_paced", [] { linkPaced("link_paced", SimTransport::Pty, "link_turnaround"); });
    runBenchmark("link_unpaced_tcp", [] { linkUnpaced("link_unpaced_tcp", SimTransport::Tcp); });
    runBenchmark("link_paced_tcp", [] { linkPaced("link_paced_tcp", SimTransport::Tcp, nullptr); });
    runBenchmark("link_paced_rfc2217", [] { linkPacedRfc2217(); });
    return exitCode();
}
