/*
 * Writes the output of one or several ports to a shared stream; the public calls here take the
 * lock, and the methods ending in Locked count on its being held. Each port has a slot, and all
 * slots share one terminal line redrawn in place. Trace pieces go straight to the stream or gather
 * in the slot, while progress texts and the log's current line wait in the slot and are drawn at a
 * limited rate. Other output first takes the shared line off the terminal, and the next draw
 * rebuilds it from the slots.
 */
#include "cliconsole.h"

#include "textcodec.h"

#include <vector>

namespace kelmo {
namespace {

constexpr const char* kClearToEnd = "\033[K";
constexpr auto kRewriteInterval = std::chrono::milliseconds(100);
constexpr size_t kDefaultColumns = 80;

// The log's lines; every line, the current one included, is followed by CR LF.
std::vector<std::string> splitLog(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            // Text after the last CR LF counts as a line unless it is empty, so "a\r\nb\r\n" gives
            // a and b. An empty text gives one empty line: showLog relies on a last element being
            // there.
            if (start < text.size() || lines.empty())
                lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
}

std::string prefixOf(const std::string& port)
{
    return port.empty() ? std::string() : port + ": ";
}

} // namespace

TCliConsole::TCliConsole(std::ostream& err, bool terminal, bool tracing, int columns)
    : err_(err), terminal_(terminal), tracing_(tracing), columns_(columns > 0 ? size_t(columns) : kDefaultColumns)
{}

TCliConsole::Slot& TCliConsole::slotLocked(const std::string& port)
{
    // Made on first use. A reference into the map stays valid when slots of other ports are added.
    return slots_[port];
}

// Closes the trace of this port alone; lines gathered for other ports stay in their slots. With
// traceDir back at 0, the next piece starts a new line even in the same direction.
void TCliConsole::endTraceLocked(const std::string& port, Slot& slot)
{
    if (slot.traceOpen) {
        err_ << slot.traceLines.finish();
        slot.traceOpen = false;
    }
    if (!slot.traceLine.empty()) {
        err_ << prefixOf(port) << slot.traceLine << '\n';
        slot.traceLine.clear();
        slot.traceDir = 0;
    }
}

void TCliConsole::clearProgressLocked()
{
    if (lineShown_) {
        err_ << '\r' << kClearToEnd;
        lineShown_ = false;
    }
}

void TCliConsole::drawProgressLocked()
{
    std::string text;
    size_t shown = 0;
    for (const auto& [port, slot] : slots_) {
        if (slot.progress.empty())
            continue;
        if (shown++)
            text += "  ";
        text += prefixOf(port) + slot.progress;
    }
    if (shown == 0)
        return;
    // The only register's text stands as it is; several registers' texts share one line that
    // must not wrap, or "\r" would no longer reach its start.
    if (!(shown == 1 && slots_.count(std::string()) && !slots_[std::string()].progress.empty()))
        text = std::string(utf8Prefix(text, columns_ - 1));
    // The new text overwrites the old one before the rest is cleared, so a shorter text leaves no
    // tail behind.
    err_ << '\r' << text << kClearToEnd;
    err_.flush();
    lineShown_ = true;
}

// A true answer also records the time, so a draw has to follow it. With no line shown the answer
// is yes at once; a text held back here stays in its slot for the next draw.
bool TCliConsole::dueLocked()
{
    auto now = std::chrono::steady_clock::now();
    if (lineShown_ && now - lastRewrite_ < kRewriteInterval)
        return false;
    lastRewrite_ = now;
    return true;
}

// For COM3, "a\nb" becomes "COM3: a" and "COM3: b". A line break at the end of the text adds a
// further line with nothing after the prefix.
void TCliConsole::writeLinesLocked(std::ostream& out, const std::string& port, const std::string& text)
{
    const std::string prefix = prefixOf(port);
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        out << prefix << text.substr(start, end == std::string::npos ? std::string::npos : end - start) << '\n';
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

void TCliConsole::trace(const std::string& port, char dir, const std::string& bytes)
{
    std::lock_guard<std::mutex> guard(lock_);
    Slot& slot = slotLocked(port);
    clearProgressLocked();
    if (port.empty()) {
        err_ << slot.traceLines.add(dir, bytes);
        slot.traceOpen = true;
    } else if (dir != slot.traceDir) {
        // The first piece comes here too, as traceDir is then 0 and matches no direction.
        endTraceLocked(port, slot);
        slot.traceDir = dir;
        slot.traceLine = std::string(1, dir) + " " + bytes;
    } else {
        slot.traceLine += " " + bytes;
    }
    err_.flush();
}

void TCliConsole::progress(const std::string& port, const std::string& text)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!terminal_ || tracing_)
        return;
    slotLocked(port).progress = text;
    if (dueLocked())
        drawProgressLocked();
}

void TCliConsole::showLog(const std::string& port, const std::string& logText)
{
    std::lock_guard<std::mutex> guard(lock_);
    Slot& slot = slotLocked(port);
    std::vector<std::string> lines = splitLog(logText);
    // Lines before the last are finished: the job never changes them again.
    size_t finished = lines.size() - 1;
    // The caller passes the whole log each time. With 2 lines printed and 5 in the log, finished
    // is 4: indexes 2 and 3 are printed and index 4 is kept as the current line.
    if (finished > slot.logFinished) {
        endTraceLocked(port, slot);
        clearProgressLocked();
        for (size_t i = slot.logFinished; i < finished; ++i)
            err_ << prefixOf(port) << lines[i] << '\n';
        slot.logFinished = finished;
        lastRewrite_ = {};
    }
    slot.logCurrent = lines.back();
    if (terminal_ && !tracing_ && !slot.logCurrent.empty()) {
        slot.progress = slot.logCurrent;
        if (dueLocked())
            drawProgressLocked();
    }
    err_.flush();
}

void TCliConsole::line(const std::string& port, const std::string& text)
{
    std::lock_guard<std::mutex> guard(lock_);
    endTraceLocked(port, slotLocked(port));
    clearProgressLocked();
    writeLinesLocked(err_, port, text);
    err_.flush();
}

void TCliConsole::prompt(const std::string& text)
{
    std::lock_guard<std::mutex> guard(lock_);
    endTraceLocked(std::string(), slotLocked(std::string()));
    clearProgressLocked();
    err_ << text;
    err_.flush();
}

void TCliConsole::finish(const std::string& port)
{
    std::lock_guard<std::mutex> guard(lock_);
    Slot& slot = slotLocked(port);
    endTraceLocked(port, slot);
    clearProgressLocked();
    slot.progress.clear();
    if (!slot.logCurrent.empty()) {
        err_ << prefixOf(port) << slot.logCurrent << '\n';
        slot.logCurrent.clear();
        // Counts the current line as printed, so that a later showLog with more lines does not
        // print it again.
        ++slot.logFinished;
    }
    err_.flush();
}

void TCliConsole::result(std::ostream& out, const std::string& port, const std::string& text)
{
    std::lock_guard<std::mutex> guard(lock_);
    clearProgressLocked();
    // The erasing must reach the terminal before the result does, since the two streams may be
    // buffered separately.
    err_.flush();
    writeLinesLocked(out, port, text);
    out.flush();
}

} // namespace kelmo
