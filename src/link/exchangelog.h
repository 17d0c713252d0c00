// The exchange log: the bytes on the line during this run, as the command-line tool's trace
// shows them ("> 05", "< 15", a new line at each change of direction), kept in memory for the
// "Журнал обмена" tab.
//
// ExchangeLog collects trace pieces from any thread (the GUI thread and view workers) under
// its own lock into a bounded buffer of the most recent lines. ExchangeLogView shows it,
// refreshing on a timer; nothing is done on the GUI thread per byte.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kelmo {

class ExchangeLog {
public:
    static constexpr size_t kDefaultMaxLines = 5000;
    // The time a line starts, as it is shown in front of it ("12:34:56.789").
    using Clock = std::function<std::string()>;

    // clock: the local time of day with milliseconds when empty (tests fix it).
    explicit ExchangeLog(size_t maxLines = kDefaultMaxLines, Clock clock = nullptr);

    // One trace piece of a port (dir '>' sent, '<' received; bytes in the trace's hexadecimal
    // form, the password and the check byte of its frame already "**" by the link's trace).
    // Thread-safe.
    void add(const std::string& port, char dir, const std::string& bytes);

    // Makes this log the trace sink of the link (replacing any other) / removes it again when it
    // is still the installed one. The sink keeps the log alive while a piece is being added.
    static void install(const std::shared_ptr<ExchangeLog>& log);
    // A line of the program's own among the bytes ("# text", no port): what the operator was
    // told and could not read whole. Thread-safe.
    void note(const std::string& text);
    static void uninstall(const ExchangeLog* log);

    struct Line {
        std::string Port;
        std::string Time; // when the line started: "12:34:56.789"
        std::string Text; // "> 05 02 ..." without the port
    };
    // What a display needs to catch up: the lines completed since `since` (a count of completed
    // lines; the oldest kept ones when the display fell behind the bound), then every line still
    // growing (one per port, in the order they started).
    struct Snapshot {
        uint64_t Completed = 0; // lines completed so far in this run (kept or dropped)
        uint64_t FirstKept = 0; // index of the oldest completed line still kept
        std::vector<Line> NewLines;
        std::vector<Line> OpenLines;
        bool ManyPorts = false; // more than one port has been traced
        uint64_t Version = 0;   // changes with every piece
    };
    Snapshot snapshot(uint64_t since) const;
    uint64_t version() const;

    // Every kept line as the tab shows it (its time, then the port when more than one port is in
    // use), each followed by "\n".
    std::string text() const;
    // The line as shown: "[<time>] " in front, then "<port>: " when manyPorts.
    static std::string lineText(const Line& line, bool manyPorts);
    // The local time of day with milliseconds: "12:34:56.789".
    static std::string timeOfDay();

    size_t maxLines() const { return maxLines_; }

private:
    struct OpenLine {
        char Dir = 0;
        uint64_t Started = 0; // order of starting, for the display
        std::string Time;
        std::string Text;
    };
    void completeLocked(const std::string& port, OpenLine& open);

    const size_t maxLines_;
    const Clock clock_;
    mutable std::mutex lock_;              // guards everything below
    std::deque<Line> completed_;           // the most recent completed lines, at most maxLines_
    uint64_t completedCount_ = 0;          // completed lines in all, dropped ones included
    std::map<std::string, OpenLine> open_; // the growing line of each port
    uint64_t started_ = 0;
    std::set<std::string> ports_; // every port traced in this run
    uint64_t version_ = 0;
};

} // namespace kelmo
