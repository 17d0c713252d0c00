// Runs kelmo1fdb-cli as a process of its own and collects what it writes.
#pragma once

#include <functional>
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
    // With terminalInput: type only once the program has put the terminal into raw mode. Wine's
    // console does so as it starts, and drops what was typed before.
    bool typeWhenRaw = false;
    // When set: looked at every few milliseconds while the program runs; once it is true the
    // program gets SIGINT, as Ctrl+C on its terminal sends (once).
    std::function<bool()> interruptWhen;
    // The signal interruptWhen sends (SIGKILL: a process killed as a power cut ends it).
    int interruptSignal = 2; // SIGINT
    // The folder the program starts in; empty: the test's own.
    std::string workingFolder;
    int timeoutMs = 120000;
};

// Starts the program with the arguments, waits (bounded) until it ends and returns its exit code
// and output. A program still running at the time-out is killed and reported as exit code -1.
TCliRun runProgram(const std::string& program, const TCliLaunch& launch);

// The tool the suite tests: the Linux build (KELMO_CLI_PROGRAM), or, when the environment names a
// Windows build in KELMO_CLI_WINE (scripts/windows does), that kelmo1fdb-cli.exe under Wine:
//   KELMO_CLI_WINE            the .exe; Wine itself is WINELOADER (or wine64), in WINEPREFIX
//   KELMO_CLI_WINE_PORT       the COM port of the prefix the simulator is reached by ("COM5")
//   KELMO_CLI_WINE_PORT_LINK  the symbolic link that COM port stands for in the prefix
//   KELMO_CLI_WINE_DATA       the prefix's local application data folder (%LOCALAPPDATA%), as a
//                             path of this machine
bool toolUnderWine();
// Runs the tool as runProgram does. Under Wine the program's data folder is the prefix's: the
// settings folder there is made to stand for the one under XDG_DATA_HOME of the launch, so a
// test's settings file is the tool's on either system.
TCliRun runTool(const TCliLaunch& launch);
// The tool's command line run inside this process (runCli), with no terminal and nothing to read:
// the exit status and what it wrote.
TCliRun runCliHere(const std::vector<std::string>& args);
// The name by which the tool opens the serial line at devicePath (a simulator's pseudo-terminal):
// the path itself, or under Wine the prefix's COM port, pointed at that line.
std::string toolPortName(const std::string& devicePath);

} // namespace kelmo::test
