// Everything kelmo1fdb-cli writes to stderr besides its final error message: the byte trace,
// the progress of long operations and the sales export log. They share one stream, so one
// object decides how they follow each other:
//   - a trace line is closed before anything else is written;
//   - progress is shown only on a terminal, as one line rewritten in place ("\r", text,
//     clear to the end of the line), and never while tracing;
//   - the sales export log is shown on a terminal with its current line rewritten in place;
//     otherwise (or while tracing) each finished line is printed once.
//
// Several registers at once: each port has its own trace line, progress and log, and every line
// it writes begins "PORT: ". A port's trace lines are printed whole (the ports' bytes would
// otherwise mix on one line); the one line rewritten in place shows every port's progress side
// by side, cut to the terminal's width. The calls without a port are those of the only register
// of a run, without a prefix. Every call may come from any thread.
#pragma once

#include "viotrace.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

namespace kelmo {

class TCliConsole {
public:
    // columns: the terminal's width for the shared progress line (0: 80).
    TCliConsole(std::ostream& err, bool terminal, bool tracing, int columns = 0);

    bool terminal() const { return terminal_; }

    // One piece of the byte trace ('>' sent, '<' received).
    void trace(char dir, const std::string& bytes) { trace(std::string(), dir, bytes); }
    // The progress text of a long operation; at most about ten rewrites a second reach the terminal.
    void progress(const std::string& text) { progress(std::string(), text); }
    // The whole sales export log (every line followed by CR LF; the last line is the current one).
    void showLog(const std::string& logText) { showLog(std::string(), logText); }
    // A whole line of its own (errors, refusals).
    void line(const std::string& text) { line(std::string(), text); }
    // A question on the terminal, without a line end.
    void prompt(const std::string& text);
    // Ends what is open: closes a trace line, removes a progress line, and prints the log's
    // current line as finished (it would otherwise be lost on failure).
    void finish() { finish(std::string()); }

    // The same for one of several ports (an empty port: the only one, no prefix). A text of
    // several lines gets the prefix on each.
    void trace(const std::string& port, char dir, const std::string& bytes);
    void progress(const std::string& port, const std::string& text);
    void showLog(const std::string& port, const std::string& logText);
    void line(const std::string& port, const std::string& text);
    void finish(const std::string& port);
    // A result line on the tool's output stream (stdout), prefixed like the port's other lines;
    // the progress line is taken off the terminal first, so that the two never share a line.
    void result(std::ostream& out, const std::string& port, const std::string& text);

private:
    struct Slot {
        std::string progress;      // shown in the progress line while not empty
        TVioTraceLines traceLines; // the only port's trace, written piece by piece
        bool traceOpen = false;
        char traceDir = 0; // another port's trace line, written whole
        std::string traceLine;
        size_t logFinished = 0; // log lines already printed as finished
        std::string logCurrent; // the log's current line as last received
    };

    Slot& slotLocked(const std::string& port);
    void endTraceLocked(const std::string& port, Slot& slot);
    void clearProgressLocked();
    void drawProgressLocked();
    bool dueLocked(); // whether a rewrite of the terminal line may happen now
    void writeLinesLocked(std::ostream& out, const std::string& port, const std::string& text);

    std::mutex lock_; // guards the streams and every member below (the link may trace from any thread)
    std::ostream& err_;
    bool terminal_;
    bool tracing_;
    size_t columns_;
    std::map<std::string, Slot> slots_;
    bool lineShown_ = false; // a progress text or the log's current line stands on the terminal
    std::chrono::steady_clock::time_point lastRewrite_{};
};

} // namespace kelmo
