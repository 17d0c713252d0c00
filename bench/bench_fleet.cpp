// fleet32_paced: the tool over a group of 32 registers. 32 simulated registers behind device
// servers (tcp://, each line paced at 115200 baud; 100 to 224 goods, so that the slowest takes
// longest), all in one group of the register book's inventory; `kelmo1fdb-cli --group … --parallel
// 32 backup 'DIR/{serial}.xml'` backs up every one at once. Baseline: the slowest register's backup
// alone, by the same tool, in the same run (median of two runs each, alternating). The registers
// each have a line and the link a lock per port, so 32 at once should take hardly longer than the
// slowest alone: goal ratio ≤ 1.15. fleet32_memory: the tool's peak resident size during the
// group's backup (the child's ru_maxrss), goal ≤ 200 MB.
#include "benchreport.h"

#include "registerbook.h"
#include "registersim.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kelmo::bench {
namespace {

constexpr int kRegisters = 32;
constexpr int kLineBaud = 115200;

struct ToolRun {
    double seconds = 0;
    double peakMiB = 0;
};

// Runs the tool to its end; its time and peak resident size. Its output goes to `log`.
ToolRun runTool(std::vector<std::string> args, const std::string& log)
{
    args.insert(args.begin(), KELMO_CLI_PROGRAM);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = 0;
    const auto start = Clock::now();
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("the tool could not be started");
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        throw std::runtime_error("the tool could not be waited for");
    ToolRun run;
    run.seconds = secondsSince(start);
    run.peakMiB = double(usage.ru_maxrss) / 1024.0; // KiB on Linux
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the tool failed (see " + log + ")");
    return run;
}

void fleet32()
{
    TTempFolder folder;
    std::vector<std::unique_ptr<sim::TRegisterSim>> sims;
    std::vector<std::string> ports;
    for (int i = 0; i < kRegisters; ++i) {
        sim::SimOptions options;
        options.paceBaud = kLineBaud;
        options.keepLog = false;
        options.pty = false;
        options.tcp = "0";
        options.reg.goodsCount = 100 + 4 * i;
        options.reg.serialNumber = uint32_t(500001 + i);
        sims.push_back(std::make_unique<sim::TRegisterSim>(options));
        ports.push_back(sims.back()->start());
    }
    const std::string book = folder.file("journal.sqlite");
    {
        std::unique_ptr<RegisterBook> b = RegisterBook::open(book);
        for (int i = 0; i < kRegisters; ++i)
            b->setInventory(
                {std::to_string(500001 + i), "Касса " + std::to_string(i + 1), "", {"Сеть"}, ports[size_t(i)]}, "bench",
                "bench");
    }
    const std::string log = folder.file("tool.log");
    std::filesystem::create_directories(folder.path() / "fleet");
    const std::vector<std::string> common{"--journal", book, "--password", "30", "--dump-password", "5"};
    auto args = [&](std::vector<std::string> more) {
        std::vector<std::string> all = common;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    std::vector<double> alone, together, peaks;
    for (int r = 0; r < 2; ++r) {
        alone.push_back(runTool(args({"--port", ports.back(), "backup", folder.file("alone.xml")}), log).seconds);
        const ToolRun fleet = runTool(args({"--group", "Сеть", "--parallel", "32", "backup",
                                            (folder.path() / "fleet" / "{serial}.xml").string()}),
                                      log);
        together.push_back(fleet.seconds);
        peaks.push_back(fleet.peakMiB);
    }
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder.path() / "fleet"))
        files += e.is_regular_file() ? 1 : 0;
    if (files != size_t(kRegisters))
        throw std::runtime_error("the group's backup did not write a file for every register");
    std::fprintf(stderr, "fleet32_paced: the slowest alone %.2f s, the group of %d %.2f s\n", median(alone), kRegisters,
                 median(together));
    reportRatio("fleet32_paced", median(together), median(alone), 1.15);
    reportLimit("fleet32_memory", *std::max_element(peaks.begin(), peaks.end()), 200.0, "MiB");
}

} // namespace
} // namespace kelmo::bench

int main()
{
    using namespace kelmo::bench;
    runBenchmark("fleet32_paced", fleet32);
    return exitCode();
}
