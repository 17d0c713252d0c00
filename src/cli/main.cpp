// kelmo1fdb-cli: the command-line tool over the program's core.
#include "kelmocli.h"

#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define KELMO_ISATTY _isatty
#else
#include <sys/ioctl.h>
#include <unistd.h>
#define KELMO_ISATTY isatty
#endif

namespace {

// The width of the terminal on stderr, 0 when unknown.
int errColumns()
{
#ifdef _WIN32
    return 0;
#else
    winsize size{};
    return ::ioctl(2, TIOCGWINSZ, &size) == 0 ? int(size.ws_col) : 0;
#endif
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    kelmo::TCliStreams io{std::cout, std::cerr, std::cin, KELMO_ISATTY(0) != 0, KELMO_ISATTY(2) != 0, errColumns()};
    return kelmo::runCli(args, io);
}
