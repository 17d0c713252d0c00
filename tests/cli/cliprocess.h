// Runs kelmo1fdb-cli as a process of its own and collects what it writes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelmo::test {

struct TCliRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

struct TCliLaunch {
    std::vector<std::string> args;
    // Environment changes: a value sets the variable, an empty optional removes it.
    std::map<std::string, std::optional<std::string>> env;
    // Standard input: /dev/null when unset; text typed on a pseudo-terminal when terminalInput.
    std::string input;
    bool terminalInput = false;
    int timeoutMs = 120000;
};

// Starts the program with the arguments, waits (bounded) until it ends and returns its exit code
// and output. A program still running at the time-out is killed and reported as exit code -1.
TCliRun runProgram(const std::string& program, const TCliLaunch& launch);

} // namespace kelmo::test
