// The line the device benchmarks run on: the register simulator on a pseudo-terminal, served by
// a thread of the benchmark program, with the program's port open on its slave side.
#pragma once

#include "registersim.h"
#include "viotable.h"

#include <cstddef>
#include <mutex>
#include <string>

namespace kelmo::bench {

inline constexpr int kLineBaud = 115200;

class TSimSession {
public:
    // Starts the simulator and opens its port through the link registry.
    explicit TSimSession(sim::SimOptions options);
    // Closes the port, then stops the simulator.
    ~TSimSession();
    TSimSession(const TSimSession&) = delete;
    TSimSession& operator=(const TSimSession&) = delete;

    const std::string& port() const { return port_; }
    sim::TRegisterSim& sim() { return sim_; }

    // Every byte on the line, both ways, since the simulator's log was last cleared. Needs the
    // simulator's keepLog.
    size_t lineBytes() const;

private:
    sim::TRegisterSim sim_;
    std::string port_;
};

// Seconds `bytes` take on a line of `baud`: 10 bit times each (start bit, 8 data bits, stop bit).
inline double wireSeconds(size_t bytes, int baud)
{
    return double(bytes) * 10.0 / double(baud);
}

// The progress receiver the table editor's workers use: the text is copied under the view's
// lock, for its timer to pick up. The benchmarks pay the same per step.
class TProgressRelay {
public:
    TVioProgressEvent event()
    {
        return [this](const std::string& text) {
            std::lock_guard guard(lock_);
            text_ = text;
        };
    }
    std::string text() const
    {
        std::lock_guard guard(lock_);
        return text_;
    }

private:
    mutable std::mutex lock_; // guards text_
    std::string text_;
};

} // namespace kelmo::bench
