// kelmo1fdb-cli: the command-line tool over the program's core.
#include "kelmocli.h"

#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define KELMO_ISATTY _isatty
#else
#include <unistd.h>
#define KELMO_ISATTY isatty
#endif

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    kelmo::TCliStreams io{std::cout, std::cerr, std::cin, KELMO_ISATTY(0) != 0, KELMO_ISATTY(2) != 0};
    return kelmo::runCli(args, io);
}
