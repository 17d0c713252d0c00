#include "cliconsole.h"

#include <vector>

namespace kelmo {
namespace {

constexpr const char* kClearToEnd = "\033[K";
constexpr auto kRewriteInterval = std::chrono::milliseconds(100);

// The log's lines; every line, the current one included, is followed by CR LF.
std::vector<std::string> splitLog(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            if (start < text.size() || lines.empty())
                lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
}

} // namespace

TCliConsole::TCliConsole(std::ostream& err, bool terminal, bool tracing)
    : err_(err), terminal_(terminal), tracing_(tracing)
{}

void TCliConsole::breakLineLocked()
{
    if (traceOpen_) {
        err_ << traceLines_.finish();
        traceOpen_ = false;
    }
    if (lineShown_) {
        err_ << '\r' << kClearToEnd;
        lineShown_ = false;
    }
}

bool TCliConsole::dueLocked()
{
    auto now = std::chrono::steady_clock::now();
    if (lineShown_ && now - lastRewrite_ < kRewriteInterval)
        return false;
    lastRewrite_ = now;
    return true;
}

void TCliConsole::trace(char dir, const std::string& bytes)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (lineShown_) {
        err_ << '\r' << kClearToEnd;
        lineShown_ = false;
    }
    err_ << traceLines_.add(dir, bytes);
    traceOpen_ = true;
    err_.flush();
}

void TCliConsole::progress(const std::string& text)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!terminal_ || tracing_ || !dueLocked())
        return;
    err_ << '\r' << text << kClearToEnd;
    err_.flush();
    lineShown_ = true;
}

void TCliConsole::showLog(const std::string& logText)
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> lines = splitLog(logText);
    // Lines before the last are finished: the job never changes them again.
    size_t finished = lines.size() - 1;
    if (finished > logFinished_) {
        breakLineLocked();
        for (size_t i = logFinished_; i < finished; ++i)
            err_ << lines[i] << '\n';
        logFinished_ = finished;
        lastRewrite_ = {};
    }
    logCurrent_ = lines.back();
    if (terminal_ && !tracing_ && !logCurrent_.empty() && dueLocked()) {
        if (traceOpen_) {
            err_ << traceLines_.finish();
            traceOpen_ = false;
        }
        err_ << '\r' << logCurrent_ << kClearToEnd;
        lineShown_ = true;
    }
    err_.flush();
}

void TCliConsole::line(const std::string& text)
{
    std::lock_guard<std::mutex> guard(lock_);
    breakLineLocked();
    err_ << text << '\n';
    err_.flush();
}

void TCliConsole::prompt(const std::string& text)
{
    std::lock_guard<std::mutex> guard(lock_);
    breakLineLocked();
    err_ << text;
    err_.flush();
}

void TCliConsole::finish()
{
    std::lock_guard<std::mutex> guard(lock_);
    breakLineLocked();
    if (!logCurrent_.empty()) {
        err_ << logCurrent_ << '\n';
        logCurrent_.clear();
        ++logFinished_;
    }
    err_.flush();
}

} // namespace kelmo
