/*
 * Looks for an exact --version anywhere after the program name and builds the line printed in
 * reply from KELMO_VERSION_TEXT.
 */
#include "mainwindow/commandline.h"

#include "kelmoversion.h"

#include <string_view>

namespace kelmo {

bool asksVersion(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::string_view(argv[i]) == "--version")
            return true;
    return false;
}

std::string versionLine()
{
    return std::string("kelmo1fdb ") + KELMO_VERSION_TEXT;
}

} // namespace kelmo
