// What the program takes from its command line: only --version, which prints the version the
// window shows in its title and ends the program before any window opens. Every other argument
// is ignored.
#pragma once

#include <string>

namespace kelmo {

// Whether the arguments (argv[0] is the program) ask for the version.
bool asksVersion(int argc, const char* const* argv);
// "kelmo1fdb 1.0.2.18": the line --version prints.
std::string versionLine();

} // namespace kelmo
