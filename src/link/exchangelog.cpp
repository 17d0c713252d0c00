/*
 * Keeps a bounded log of the bytes exchanged on each port, as text lines. The link's trace sink
 * calls add, which gathers neighbouring chunks of one direction into the port's open line and
 * moves it to the completed lines when the direction changes or the line is full. Readers take
 * copies through snapshot and can pass its Completed as the next since to get only newer lines.
 * lock_ guards a log's contents, g_installLock the choice of the installed log.
 */
#include "exchangelog.h"

#include "strutil.h"
#include "viotrace.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace kelmo {

namespace {

// A line that keeps one direction for long (a register that never answers: ENQ after ENQ)
// is continued on a new line once it holds this much; a whole frame always fits.
constexpr size_t kMaxLineChars = 1024;

std::mutex g_installLock;                 // guards g_installed
// Used only for comparison; the sink's own shared_ptr keeps the log alive.
const ExchangeLog* g_installed = nullptr; // the log that is the link's trace sink now

} // namespace

// A limit of 0 becomes 1, and an empty clock is replaced by timeOfDay.
ExchangeLog::ExchangeLog(size_t maxLines, Clock clock)
    : maxLines_(std::max<size_t>(maxLines, 1)), clock_(clock ? std::move(clock) : Clock(&ExchangeLog::timeOfDay))
{}

std::string ExchangeLog::timeOfDay()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    // Taken from the same reading as the seconds, so the two parts belong to one moment.
    const int ms = int(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    return strFormat("%.2d:%.2d:%.2d.%.3d", local.tm_hour, local.tm_min, local.tm_sec, ms);
}

void ExchangeLog::add(const std::string& port, char dir, const std::string& bytes)
{
    // Read before locking, so a clock passed in by the caller never runs under lock_.
    const std::string time = clock_();

    std::lock_guard<std::mutex> guard(lock_);
    ports_.insert(port);
    auto it = open_.find(port);
    // The 1 is the joining space: a line of 1000 characters still takes a chunk of 23, while 24
    // would make 1025 and starts a new line. A single longer chunk is not cut.
    if (it != open_.end() && (it->second.Dir != dir || it->second.Text.size() + 1 + bytes.size() > kMaxLineChars)) {
        completeLocked(port, it->second);
        open_.erase(it);
        it = open_.end();
    }
    if (it == open_.end()) {
        OpenLine line;
        line.Dir = dir;
        line.Started = started_++;
        line.Time = time;
        line.Text.reserve(bytes.size() + 2);
        line.Text += dir;
        line.Text += ' ';
        line.Text += bytes;
        open_.emplace(port, std::move(line));
    } else {
        it->second.Text += ' ';
        it->second.Text += bytes;
    }
    // Raised for a mere continuation too, as the completed count does not show that an open line
    // grew.
    ++version_;
}

void ExchangeLog::note(const std::string& text)
{
    const std::string time = clock_();
    std::lock_guard<std::mutex> guard(lock_);
    // The empty port keeps lineText from adding a prefix. Open lines stay open, so a note precedes
    // them in text() even if they began earlier.
    completed_.push_back(Line{std::string(), time, "# " + text});
    ++completedCount_;
    while (completed_.size() > maxLines_)
        completed_.pop_front();
    ++version_;
}

// The caller must hold lock_ and erase the entry afterwards, since its strings are moved out.
void ExchangeLog::completeLocked(const std::string& port, OpenLine& open)
{
    completed_.push_back(Line{port, std::move(open.Time), std::move(open.Text)});
    ++completedCount_;
    while (completed_.size() > maxLines_)
        completed_.pop_front();
}

void ExchangeLog::install(const std::shared_ptr<ExchangeLog>& log)
{
    std::lock_guard<std::mutex> guard(g_installLock);
    if (!log) {
        TVioTrace::setSink(nullptr);
        g_installed = nullptr;
        return;
    }
    TVioTrace::setSink(
        [log](const std::string& port, char dir, const std::string& bytes) { log->add(port, dir, bytes); });
    g_installed = log.get();
}

void ExchangeLog::uninstall(const ExchangeLog* log)
{
    std::lock_guard<std::mutex> guard(g_installLock);
    // A log that was replaced meanwhile must not remove its successor's sink.
    if (!log || g_installed != log)
        return;
    TVioTrace::setSink(nullptr);
    g_installed = nullptr;
}

ExchangeLog::Snapshot ExchangeLog::snapshot(uint64_t since) const
{
    Snapshot snap;
    std::lock_guard<std::mutex> guard(lock_);
    snap.Completed = completedCount_;
    snap.FirstKept = completedCount_ - completed_.size();
    snap.ManyPorts = ports_.size() > 1;
    snap.Version = version_;
    const uint64_t from = std::max(since, snap.FirstKept);
    for (uint64_t i = from; i < completedCount_; ++i)
        snap.NewLines.push_back(completed_[size_t(i - snap.FirstKept)]);
    // The pointers into open_ hold only while the lock is held; the lines are copied before it is
    // released.
    std::vector<std::pair<uint64_t, const std::pair<const std::string, OpenLine>*>> open;
    for (const auto& entry : open_)
        open.emplace_back(entry.second.Started, &entry);
    std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& o : open)
        snap.OpenLines.push_back(Line{o.second->first, o.second->second.Time, o.second->second.Text});
    return snap;
}

uint64_t ExchangeLog::version() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return version_;
}

std::string ExchangeLog::lineText(const Line& line, bool manyPorts)
{
    return "[" + line.Time + "] " + (manyPorts && !line.Port.empty() ? line.Port + ": " + line.Text : line.Text);
}

std::string ExchangeLog::text() const
{
    const Snapshot snap = snapshot(0);
    std::string out;
    for (const Line& line : snap.NewLines)
        out += lineText(line, snap.ManyPorts) + "\n";
    for (const Line& line : snap.OpenLines)
        out += lineText(line, snap.ManyPorts) + "\n";
    return out;
}

} // namespace kelmo
