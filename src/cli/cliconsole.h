// Everything kelmo1fdb-cli writes to stderr besides its final error message: the byte trace,
// the progress of long operations and the sales export log. They share one stream, so one
// object decides how they follow each other:
//   - a trace line is closed before anything else is written;
//   - progress is shown only on a terminal, as one line rewritten in place ("\r", text,
//     clear to the end of the line), and never while tracing;
//   - the sales export log is shown on a terminal with its current line rewritten in place;
//     otherwise (or while tracing) each finished line is printed once.
#pragma once

#include "viotrace.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>

namespace kelmo {

class TCliConsole {
public:
    TCliConsole(std::ostream& err, bool terminal, bool tracing);

    bool terminal() const { return terminal_; }

    // One piece of the byte trace ('>' sent, '<' received).
    void trace(char dir, const std::string& bytes);
    // The progress text of a long operation; at most about ten rewrites a second reach the terminal.
    void progress(const std::string& text);
    // The whole sales export log (every line followed by CR LF; the last line is the current one).
    void showLog(const std::string& logText);
    // A whole line of its own (errors, refusals).
    void line(const std::string& text);
    // A question on the terminal, without a line end.
    void prompt(const std::string& text);
    // Ends what is open: closes a trace line, removes a progress line, and prints the log's
    // current line as finished (it would otherwise be lost on failure).
    void finish();

private:
    void breakLineLocked();
    bool dueLocked(); // whether a rewrite of the terminal line may happen now

    std::mutex lock_; // guards the stream and every member below (the link may trace from any thread)
    std::ostream& err_;
    bool terminal_;
    bool tracing_;
    TVioTraceLines traceLines_;
    bool traceOpen_ = false;
    bool lineShown_ = false; // a progress text or the log's current line stands on the terminal
    std::chrono::steady_clock::time_point lastRewrite_{};
    size_t logFinished_ = 0; // log lines already printed as finished
    std::string logCurrent_; // the log's current line as last received
};

} // namespace kelmo
