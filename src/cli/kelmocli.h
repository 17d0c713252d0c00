// kelmo1fdb-cli: the service program's device work from a command line, over the same core.
//
// Exit status: 0 success; 1 failure, with the error's message alone on stderr; 2 a command
// line that cannot be run, with the usage text on stderr. With several ports: 0 only when every
// port succeeded, each port's lines prefixed "PORT: ", and a last line on stderr naming every
// port that failed and why.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kelmo {

inline constexpr int kCliExitOk = 0;
inline constexpr int kCliExitFailure = 1;
inline constexpr int kCliExitUsage = 2;
// check and backup-diff: the comparison was made and something differs.
inline constexpr int kCliExitDiffers = 3;

struct TCliStreams {
    std::ostream& out;
    std::ostream& err;
    std::istream& in;
    bool inIsTerminal = false;
    bool errIsTerminal = false;
    int errColumns = 0; // the terminal's width when known (0: 80)
};

// Runs one command line (the arguments after the program name) and returns the exit status.
int runCli(const std::vector<std::string>& args, const TCliStreams& io);

// Ctrl+C: the running command stops at its next step (between two commands to the register, or
// before the next chunk of a dump) with "Операция прервана пользователем", so that no exchange
// is cut in the middle of a frame, every file is left as its command documents for a failure and
// the port is closed in order. Safe to call from a signal handler; the entry points call it on
// SIGINT and SIGTERM (on Windows on the console's Ctrl+C and Ctrl+Break).
void requestCliInterrupt() noexcept;

} // namespace kelmo
