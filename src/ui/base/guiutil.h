// Small things the program's windows share.
#pragma once

#include <QString>

#include <string>

namespace kelmo {

// The program's texts are UTF-8 std::strings below the windows and QStrings in them.
inline QString qs(const std::string& s)
{
    return QString::fromStdString(s);
}

} // namespace kelmo
