// Qt's own texts (dialog buttons, the file dialog) in Russian.
//
// The system's Qt translations (or those built into the executable on Windows) are loaded for
// the Qt parts the program uses. A few texts Qt 6 moved to another context are missing from
// them (the file dialog's "Folder", "File" in its type column): a small table of the program's
// own gives those, consulted only when Qt's translations have none.
#pragma once

class QCoreApplication;

namespace kelmo {

// Installs the translations into the application (GUI thread, once, before the first window).
void installQtTexts(QCoreApplication& app);
// Takes them out again (tests).
void removeQtTexts(QCoreApplication& app);

} // namespace kelmo
