// Small things the program's windows share.
#pragma once

#include <QString>

#include <string>

class QLineEdit;

namespace kelmo {

// The program's texts are UTF-8 std::strings below the windows and QStrings in them.
inline QString qs(const std::string& s)
{
    return QString::fromStdString(s);
}

// Makes the field at least as wide as its placeholder text needs in its own font (so the hint
// is whole at any scale), and no narrower than that where a maximum width was set.
void fitPlaceholder(QLineEdit* field);

} // namespace kelmo
