/*
 * Times pieces of work and prints one BENCH line per figure on standard output, with notes on the
 * error stream. alternateMedians runs the measured work and its baseline in turn and reduces the
 * samples to medians and fastest runs; reportRatio and reportLimit compare a result with its goal.
 * runBenchmark turns an exception into an error line and a flag, which exitCode reads once the
 * benchmarks have run.
 */
#include "benchreport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <limits>
#include <malloc.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace kelmo::bench {
namespace {

// Set only when a benchmark throws; a figure that misses its goal prints FAIL but leaves the exit
// code at 0.
bool g_failed = false;

struct TUnit {
    const char* name;
    double perSecond;
};

// The unit in which a time of about `seconds` reads best.
TUnit unitFor(double seconds)
{
    if (seconds >= 1.0)
        return {"s", 1.0};
    if (seconds >= 1e-3)
        return {"ms", 1e3};
    return {"us", 1e6};
}

// Processor time the calling thread has used, user and system.
double threadCpuSeconds()
{
    // Counts this thread alone: work handed to other threads shows in the wall time but not here.
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

} // namespace

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double timeOnce(const std::function<void()>& fn)
{
    const auto start = Clock::now();
    fn();
    return secondsSince(start);
}

double median(std::vector<double> values)
{
    if (values.empty())
        throw std::invalid_argument("median of no values");
    // The vector is a by-value copy, so sorting leaves the caller's order intact. An even count
    // averages the middle two: 1, 2, 4, 8 gives 3.
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

TTimedPair alternateMedians(int repetitions, const TTimedWork& measured, const TTimedWork& baseline)
{
    for (const TTimedWork* work : {&measured, &baseline}) { // warm up
        if (work->setup)
            work->setup();
        work->run();
    }
    struct TRuns {
        std::vector<double> wall, cpu;
    } m, b;
    for (int i = 0; i < repetitions; ++i) {
        // Both works run within each repetition, so a change in machine load touches both sets of
        // samples. Setup stays outside both clocks.
        for (auto [work, runs] : {std::pair{&measured, &m}, std::pair{&baseline, &b}}) {
            if (work->setup)
                work->setup();
            const double cpuStart = threadCpuSeconds();
            runs->wall.push_back(timeOnce(work->run));
            runs->cpu.push_back(threadCpuSeconds() - cpuStart);
        }
    }
    TTimedPair t;
    // With no repetitions this median throws, before min_element's end iterator could be
    // dereferenced below.
    t.measured = median(m.wall);
    t.baseline = median(b.wall);
    t.measuredFastest = *std::min_element(m.wall.begin(), m.wall.end());
    t.baselineFastest = *std::min_element(b.wall.begin(), b.wall.end());
    t.measuredCpu = median(m.cpu);
    t.baselineCpu = median(b.cpu);
    return t;
}

void noteFastest(const std::string& name, const TTimedPair& times)
{
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::fprintf(stderr,
                 "%s: fastest runs: measured %.3f ms, baseline %.3f ms, ratio %.3f; processor time (medians): "
                 "measured %.3f ms, baseline %.3f ms, ratio %.3f\n",
                 name.c_str(), times.measuredFastest * 1e3, times.baselineFastest * 1e3,
                 ratio(times.measuredFastest, times.baselineFastest), times.measuredCpu * 1e3, times.baselineCpu * 1e3,
                 ratio(times.measuredCpu, times.baselineCpu));
}

void keepFreedMemory()
{
    // Blocks below this size come from the heap instead of their own mappings, and the trim limit
    // keeps freed heap in the process, so later runs can reuse pages already faulted in.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024); // the largest glibc accepts
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
}

void reportRatio(const std::string& name, double measuredSeconds, double baselineSeconds, double goal)
{
    // The baseline picks the unit for both times, so the two printed numbers compare directly.
    const TUnit unit = unitFor(baselineSeconds);
    const double ratio = baselineSeconds > 0 ? measuredSeconds / baselineSeconds : 0.0;
    // A baseline of zero or less prints ratio 0 but still counts as FAIL.
    const bool ok = baselineSeconds > 0 && ratio <= goal;
    std::printf("BENCH %s measured=%.3f%s baseline=%.3f%s ratio=%.3f goal<=%g %s\n", name.c_str(),
                measuredSeconds * unit.perSecond, unit.name, baselineSeconds * unit.perSecond, unit.name, ratio, goal,
                ok ? "ok" : "FAIL");
    std::fflush(stdout);
}

void reportLimit(const std::string& name, double measured, double goal, const std::string& unit)
{
    std::printf("BENCH %s measured=%.3f%s baseline=- ratio=- goal<=%g%s %s\n", name.c_str(), measured, unit.c_str(),
                goal, unit.c_str(), measured <= goal ? "ok" : "FAIL");
    std::fflush(stdout);
}

void runBenchmark(const std::string& name, const std::function<void()>& body)
{
    try {
        body();
    } catch (const std::exception& e) {
        // Swallowing the exception lets the caller go on to its next benchmark.
        g_failed = true;
        std::printf("BENCH %s error %s\n", name.c_str(), e.what());
        std::fflush(stdout);
    }
}

int exitCode()
{
    return g_failed ? 1 : 0;
}

TTempFolder::TTempFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kelmo-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern must be writable and holds the real folder
    // name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TTempFolder::~TTempFolder()
{
    std::error_code ignored; // a folder left behind in /tmp is no reason to fail a benchmark
    std::filesystem::remove_all(path_, ignored);
}

} // namespace kelmo::bench
