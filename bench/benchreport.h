// Timing and reporting for the benchmark programs.
//
// Every figure is printed as exactly one line:
//   BENCH <name> measured=<value><unit> baseline=<value><unit> ratio=<r> goal<=<g> <ok|FAIL>
// The baseline is measured in the same run on the same machine, so the ratio, not the absolute
// time, is what is judged. A figure that could not be taken at all is printed as
//   BENCH <name> error <message>
// and makes the program exit with 1; a figure that misses its goal does not.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kelmo::bench {

using Clock = std::chrono::steady_clock;

// Seconds elapsed since `start`.
double secondsSince(Clock::time_point start);

// Runs fn once and answers its duration in seconds.
double timeOnce(const std::function<void()>& fn);

// Median of the values (the mean of the two middle ones for an even count).
double median(std::vector<double> values);

// A piece of timed work and its untimed preparation (may be empty).
struct TTimedWork {
    std::function<void()> run;
    std::function<void()> setup;
};
struct TTimedPair {
    double measured = 0; // seconds, median
    double baseline = 0;
    double measuredFastest = 0; // seconds, the fastest run
    double baselineFastest = 0;
    double measuredCpu = 0; // seconds of the thread's processor time, median
    double baselineCpu = 0;
};
// Runs the measured work and the baseline alternately, `repetitions` times each after one untimed
// round, and answers the median duration of each: both see the same load of the machine.
TTimedPair alternateMedians(int repetitions, const TTimedWork& measured, const TTimedWork& baseline);

// Keeps memory the process has freed for its next allocations instead of handing it back to the
// system (no trimming, no separate mappings for large blocks). The in-memory figures then compare
// the work itself in a warm process, as a program that has been running a while does it, rather
// than how fast the system hands out fresh pages, which on a virtual machine under load varies by
// a factor of a hundred between runs.
void keepFreedMemory();

// Prints the line of a time figure judged by measured / baseline <= goal. Both times are in
// seconds; they are shown in the unit that suits the baseline (s, ms or us).
void reportRatio(const std::string& name, double measuredSeconds, double baselineSeconds, double goal);

// Writes the fastest runs and the processor time of a figure to the error stream, for reading a
// FAIL on a busy machine: other work only ever adds time, and it hits the longer of two tasks more
// often, so the fastest runs and the processor time (which leaves out time spent waiting for a
// processor, and for the disk) show the work's own cost better than the medians do.
void noteFastest(const std::string& name, const TTimedPair& times);

// Prints the line of a figure judged by its own value (no baseline): measured <= goal, in `unit`.
void reportLimit(const std::string& name, double measured, double goal, const std::string& unit);

// Runs one benchmark; an exception becomes a "BENCH <name> error" line and is remembered, so that
// the program can go on with its other figures and still fail at the end.
void runBenchmark(const std::string& name, const std::function<void()>& body);
// 0 when every benchmark run by runBenchmark produced its figure, 1 otherwise.
int exitCode();

// Keeps the compiler from dropping a computation whose result is otherwise unused.
template <class T>
inline void keep(const T& value)
{
    asm volatile("" : : "g"(&value) : "memory");
}

// A private temporary folder, removed with everything in it when the object goes.
class TTempFolder {
public:
    TTempFolder();
    ~TTempFolder();
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

} // namespace kelmo::bench
