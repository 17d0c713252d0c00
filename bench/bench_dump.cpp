// dump_paced: a 1 MiB dump of the non-volatile memory (4,228 chunks of 248 bytes and one of 32)
// written to a file by readDumpToFile, at 115200 baud, as the dump worker runs it.
// Baseline: the wire time of every exchange, counted by the simulator, plus four bare turnarounds
// of the line per exchange, measured in the same run.
#include "benchline.h"
#include "benchreport.h"

#include "viodumps.h"

#include <filesystem>
#include <stdexcept>

namespace kelmo::bench {
namespace {

constexpr uint64_t kDumpBytes = 1024 * 1024;
constexpr int kChunkBytes = 248;

void dumpPaced()
{
    sim::SimOptions options;
    options.paceBaud = kLineBaud;
    options.reg.dumpChunks4 = int((kDumpBytes + kChunkBytes - 1) / kChunkBytes);                        // 4,229
    options.reg.lastChunkBytes = int(kDumpBytes - uint64_t(options.reg.dumpChunks4 - 1) * kChunkBytes); // 32
    TSimSession line(options);
    TTempFolder folder;
    const std::string file = folder.file("NVRAM.BIN");
    TProgressRelay relay;
    const double turnaround = bareTurnaround(sim::SimTransport::Pty);

    line.sim().clearLog();
    const auto start = Clock::now();
    TVioDumps::readDumpToFile(line.port(), options.reg.dumpPassword, relay.event(), file, kDumpNvram);
    if (!line.sim().waitIdle())
        throw std::runtime_error("the simulator did not come back to idle");
    const double elapsed = secondsSince(start);

    if (std::filesystem::file_size(file) != kDumpBytes)
        throw std::runtime_error("the dump file does not hold 1 MiB");
    const double wire = wireSeconds(line.lineBytes(), kLineBaud);
    relay.noteSteps("dump_paced", "Чтение дампа:", size_t(options.reg.dumpChunks4), wire / options.reg.dumpChunks4);
    reportRatio("dump_paced", elapsed, pacedBaseline(line, turnaround), 1.05);
}

} // namespace
} // namespace kelmo::bench

int main()
{
    using namespace kelmo::bench;
    runBenchmark("dump_paced", dumpPaced);
    return exitCode();
}
