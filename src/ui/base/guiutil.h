// Small things the program's windows share.
#pragma once

#include <QDateTime>
#include <QDir>
#include <QString>

#include <string>

class QLineEdit;

namespace kelmo {

// The program's texts are UTF-8 std::strings below the windows and QStrings in them.
inline QString qs(const std::string& s)
{
    return QString::fromStdString(s);
}

// A file's name as the system spells it (C:\Users\… on Windows), whoever wrote it down: the
// register book keeps the names as the program and the tool were given them.
inline QString nativePath(const std::string& path)
{
    return QDir::toNativeSeparators(qs(path));
}

// Makes the field at least as wide as its placeholder text needs in its own font (so the hint
// is whole at any scale), and no narrower than that where a maximum width was set.
void fitPlaceholder(QLineEdit* field);

// A moment kept as 2027-01-04T10:20:30 (a backup's time, the register's clock) as the operator
// reads it: 04.01.2027 10:20:30. A text that is no such moment is given back as it is.
inline std::string operatorDateTime(const std::string& iso)
{
    const QDateTime when = QDateTime::fromString(qs(iso), Qt::ISODate);
    return when.isValid() ? when.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")).toStdString() : iso;
}

} // namespace kelmo
