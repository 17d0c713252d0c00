// dump_memory: how much resident memory a dump needs. The largest dump the register can describe
// (ChunksCnt is 16-bit: 65,535 chunks of 248 bytes, 16,252,680 bytes, about 15.5 MiB) is read
// unpaced into a file with readDumpToFile. The figure is the peak resident size during the dump
// (VmHWM, its mark reset just before) less the resident size before it (VmRSS), from
// /proc/self/status. The simulator serves from a thread of this process with its logs off, so the
// figure is an upper bound of the program's own need. Goal: at most 5 MiB, since chunks go to
// the file as they arrive.
#include "benchline.h"
#include "benchreport.h"

#include "viodumps.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace kelmo::bench {
namespace {

constexpr int kChunks = 65535;
constexpr int kChunkBytes = 248;

// A "Vm..." line of /proc/self/status, in KiB.
long statusKiB(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return std::stol(line.substr(key.size() + 1));
    throw std::runtime_error("/proc/self/status has no " + key);
}

// Sets the peak resident size (VmHWM) back to the current one.
void resetPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    if (!clear)
        throw std::runtime_error("cannot reset the peak resident size through /proc/self/clear_refs");
}

void dumpMemory()
{
    sim::SimOptions options;
    options.keepLog = false;
    options.reg.dumpChunks4 = kChunks;
    options.reg.lastChunkBytes = kChunkBytes;
    TSimSession line(options);
    TTempFolder folder;
    const std::string file = folder.file("NVRAM.BIN");
    TProgressRelay relay(false);

    const long before = statusKiB("VmRSS");
    resetPeak();
    TVioDumps::readDumpToFile(line.port(), options.reg.dumpPassword, relay.event(), file, kDumpNvram);
    const long peak = statusKiB("VmHWM");

    if (std::filesystem::file_size(file) != uint64_t(kChunks) * kChunkBytes)
        throw std::runtime_error("the dump file does not hold every chunk");
    reportLimit("dump_memory", double(peak - before) / 1024.0, 5.0, "MiB");
}

} // namespace
} // namespace kelmo::bench

int main()
{
    using namespace kelmo::bench;
    runBenchmark("dump_memory", dumpMemory);
    return exitCode();
}
