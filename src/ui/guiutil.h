// Small things the program's windows share.
#pragma once

#include <QApplication>
#include <QString>

#include <string>

namespace kelmo {

// The program's texts are UTF-8 std::strings below the windows and QStrings in them.
inline QString qs(const std::string& s)
{
    return QString::fromStdString(s);
}

// Keeps the wait cursor up while the GUI thread talks to the register.
class TWaitCursor {
public:
    TWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TWaitCursor() { QApplication::restoreOverrideCursor(); }
    TWaitCursor(const TWaitCursor&) = delete;
    TWaitCursor& operator=(const TWaitCursor&) = delete;
};

} // namespace kelmo
