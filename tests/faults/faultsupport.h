// What the reliability suites share: a small simulated register on its own pseudo-terminal with
// the link opened on it, a scratch folder, the process's peak memory, and a bounded run of a
// function on another thread.
#pragma once

#include "deviceserver.h"
#include "registersim.h"
#include "scratchdir.h"
#include "violink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace kelmo::faults {

// The register of the fault suites: few goods, short dumps, two stored reports, so that every
// operation runs in a fraction of a second.
inline sim::SimOptions smallRegister()
{
    sim::SimOptions options;
    options.reg.goodsCount = 40;
    options.reg.dumpChunks4 = 5;
    options.reg.dumpChunks8 = 3;
    return options;
}

// A simulated register with the link's port open on it; the port is closed again at the end.
// Over a pseudo-terminal the port is opened by a link to it, as a device path that stays the same
// when the simulator's line goes and comes back; over TCP by the simulator's address.
class TSimPort {
public:
    explicit TSimPort(sim::SimOptions options = smallRegister(), sim::SimTransport transport = sim::SimTransport::Pty)
        : sim(withLink(sim::onTransport(std::move(options), transport), linkDir))
    {
        sim.start();
        port = transport == sim::SimTransport::Pty ? linkDir.file("ttyKELMO") : sim.tcpAddress();
        TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
    }
    // The register on a pseudo-terminal that hears only 115200 8N1, behind a real device server
    // on the loopback address (started on the link to the pseudo-terminal, so that a server
    // that opens its device again finds the new one after a Replug fault). The caller skips the
    // test first where the server is not installed (DeviceServer::unavailable).
    TSimPort(sim::SimOptions options, test::DeviceServerKind kind)
        : sim(withLink(strict(sim::onTransport(std::move(options), sim::SimTransport::Pty)), linkDir))
    {
        sim.start();
        server = std::make_unique<test::DeviceServer>();
        port = server->start(kind, linkDir.file("ttyKELMO"));
        if (port.empty())
            throw std::runtime_error("the device server did not start: " + server->error());
        // The matrix is about the faults that follow, not the server's start: a first connection
        // that a server just started drops (seen once in a few thousand, on a loaded machine) is
        // tried once more with the server started again. What it said is kept on stderr.
        try {
            TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
        } catch (const std::exception& first) {
            std::fprintf(stderr, "first connection to the device server failed: %s\nthe server wrote: %s\n",
                         first.what(), server->log().c_str());
            if (!server->restart())
                throw std::runtime_error(std::string(first.what()) + "; the server again: " + server->error());
            TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
        }
    }
    ~TSimPort()
    {
        if (TVioPasIO::isOpen(port))
            TVioPasIO::closePort(port);
    }
    TSimPort(const TSimPort&) = delete;
    TSimPort& operator=(const TSimPort&) = delete;

    // The link's default time-outs for this port. Operations above the link send no time-out
    // attributes, so these are the waits they get.
    void setTimeouts(int timeoutA, int timeoutC)
    {
        TVioLowIO& io = TVioPasIO::findLink(port)->lowIO();
        io.TimeoutA = timeoutA;
        io.TimeoutC = timeoutC;
    }

    test::TScratchDir linkDir;
    sim::TRegisterSim sim;
    std::unique_ptr<test::DeviceServer> server; // none on a bare line; stopped before the simulator
    std::string port;

private:
    static sim::SimOptions strict(sim::SimOptions options)
    {
        options.strictLine = true;
        return options;
    }
    static sim::SimOptions withLink(sim::SimOptions options, const test::TScratchDir& dir)
    {
        options.linkPath = dir.file("ttyKELMO");
        return options;
    }
};

using test::readWholeFile;
using test::TScratchDir;
using test::writeWholeFile;

// A "VmHWM"-style line of /proc/self/status in kB, 0 when it cannot be read.
inline long procStatusKb(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::stol(line.substr(prefix.size()));
    return 0;
}

// The process's peak resident memory so far, in kB.
inline long peakMemoryKb()
{
    return procStatusKb("VmHWM");
}

// Runs fn on a new thread and waits at most `bound` for it. Returns false when it did not end
// in time (the thread is then left running; the test has failed anyway). An exception of fn is
// handed back through `error`.
inline bool runWithin(std::chrono::milliseconds bound, std::function<void()> fn, std::exception_ptr& error)
{
    struct State {
        std::mutex lock; // guards done and error
        std::condition_variable changed;
        bool done = false;
        std::exception_ptr error;
    };
    auto state = std::make_shared<State>();
    std::thread([state, fn = std::move(fn)] {
        std::exception_ptr caught;
        try {
            fn();
        } catch (...) {
            caught = std::current_exception();
        }
        // The error is moved, not copied, from thread to thread: its reference count lives in the
        // C++ runtime, whose atomics ThreadSanitizer does not see, so only one thread ever owns it.
        std::lock_guard<std::mutex> guard(state->lock);
        state->error = std::move(caught);
        state->done = true;
        state->changed.notify_all();
    }).detach();
    std::unique_lock<std::mutex> guard(state->lock);
    if (!state->changed.wait_for(guard, bound, [&] { return state->done; }))
        return false;
    error = std::move(state->error);
    return true;
}

} // namespace kelmo::faults
