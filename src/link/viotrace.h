// The one trace point for the bytes on the line. The sink is replaceable: the command-line
// tool prints it, the program shows it in its exchange log, tests read it. Password bytes
// never reach a sink: they arrive already masked as "**".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace kelmo {

// Bytes of a piece that the trace hides: [from, from + length).
struct TraceSpan {
    size_t from = 0;
    size_t length = 0;
};

class TVioTrace {
public:
    // dir is '>' for bytes sent and '<' for bytes received; bytes is upper-case hexadecimal,
    // one space between bytes, masked bytes as "**".
    using Sink = std::function<void(const std::string& port, char dir, const std::string& bytes)>;

    // Replaces the sink (an empty function switches tracing off). Thread-safe.
    static void setSink(Sink sink);
    static bool enabled();

    // Hands bytes to the sink. With masked spans, the secrets in them and the last byte are shown
    // as "**": the bytes are a frame (or its check byte), and the check byte, the XOR of the frame,
    // would give a secret away. This is the one place where bytes are masked.
    static void bytes(const std::string& port, char dir, const uint8_t* data, size_t size,
                      std::span<const TraceSpan> masked = {});
};

// Joins trace pieces into lines: a new line at each change of direction, each line starting
// with its direction mark (">" or "<") and a space. Not thread-safe; one per sink.
class TVioTraceLines {
public:
    // Adds one piece; returns the text to append to the output (a line break and a new mark
    // when the direction changed).
    std::string add(char dir, const std::string& bytes);
    // Closes the current line; returns "\n" when a line was open.
    std::string finish();

private:
    char dir_ = 0;
};

} // namespace kelmo
