// The line the device benchmarks run on: the register simulator on a pseudo-terminal (or behind
// a loopback TCP port, as a serial device server), served by a thread of the benchmark program,
// with the program's port open on it; and the bare line of the same kind, for the baselines.
#pragma once

#include "registersim.h"
#include "viotable.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelmo::bench {

inline constexpr int kLineBaud = 115200;

class TSimSession {
public:
    // Starts the simulator on the given line and opens its port through the link registry.
    explicit TSimSession(sim::SimOptions options, sim::SimTransport transport = sim::SimTransport::Pty);
    // Closes the port, then stops the simulator.
    ~TSimSession();
    TSimSession(const TSimSession&) = delete;
    TSimSession& operator=(const TSimSession&) = delete;

    const std::string& port() const { return port_; }
    sim::TRegisterSim& sim() { return sim_; }

    // Every byte on the line, both ways, since the simulator's log was last cleared. Needs the
    // simulator's keepLog.
    size_t lineBytes() const;
    // Exchanges (ENQs the register received) since the simulator's log was last cleared.
    size_t exchanges() const;

private:
    sim::TRegisterSim sim_;
    std::string port_;
};

// Seconds `bytes` take on a line of `baud`: 10 bit times each (start bit, 8 data bits, stop bit).
inline double wireSeconds(size_t bytes, int baud)
{
    return double(bytes) * 10.0 / double(baud);
}

// A bare line of the given kind whose far end is a thread writing every byte it reads straight
// back: a pseudo-terminal pair, or a loopback TCP connection (no delay on either side).
class TEchoLine {
public:
    explicit TEchoLine(sim::SimTransport transport);
    ~TEchoLine();
    TEchoLine(const TEchoLine&) = delete;
    TEchoLine& operator=(const TEchoLine&) = delete;

    // One byte out and back.
    void roundTrip();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Seconds of one bare turnaround on the line: from one side's byte leaving to the other side
// having it and being free to answer (half the median of `trips` bare one-byte round trips, one
// byte time at 115200 baud apart, as a paced line spaces its bytes).
// Every exchange of the protocol pays four of them (ENQ/NAK, NAK/frame, frame/response,
// response/ACK) whatever the program does.
double bareTurnaround(sim::SimTransport transport, int trips = 2000);

// The baseline of a paced figure: the wire time of every byte the simulator logged since its log
// was cleared, plus four bare turnarounds for each exchange (each ENQ it received).
double pacedBaseline(const TSimSession& line, double turnaround);

// The program's own turnarounds in the simulator's timeline (keepTimes): from the register's
// last byte before the program speaks (its NAK, the last byte of a response) leaving the
// simulator to the program's first byte after it arriving there; in seconds, in order.
std::vector<double> programTurnarounds(const std::vector<sim::SimByte>& timeline);

// The progress receiver the table editor's workers use: the text is copied under the view's
// lock, for its timer to pick up. The benchmarks pay the same per step; the relay also notes
// when each step began, for the notes on a figure.
class TProgressRelay {
public:
    // keepSteps false: the steps are not noted (a figure of memory use must not count them).
    explicit TProgressRelay(bool keepSteps = true) : keepSteps_(keepSteps) {}

    TVioProgressEvent event()
    {
        return [this](const std::string& text) {
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard guard(lock_);
            text_ = text;
            if (keepSteps_)
                steps_.push_back({now, text});
        };
    }

    // Writes to the error stream how long the first `count` steps whose text starts with
    // `prefix` took (a step lasts until the next report), against `wirePerStep` seconds on the
    // wire: a machine busy with other work shows as a long tail of slow steps, the program's
    // own cost as the fastest ones. Steps "0 / n" announce a loop and are left out.
    void noteSteps(const std::string& figure, const std::string& prefix, size_t count, double wirePerStep) const;

private:
    struct TStep {
        std::chrono::steady_clock::time_point at;
        std::string text;
    };
    const bool keepSteps_;
    mutable std::mutex lock_; // guards text_ and steps_
    std::string text_;
    std::vector<TStep> steps_;
};

} // namespace kelmo::bench
