// The program's entry: the application with its title and Qt's own texts in Russian, the main
// window, the event loop. Of its command line the program reads only --version.
#include "dialogs/dialogservice.h"
#include "dialogs/qttexts.h"
#include "fileio.h"
#include "mainwindow/commandline.h"
#include "mainwindow/formkelmo1fdb.h"
#include "violink.h"

#include <QApplication>
#include <QLocale>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

#ifdef _WIN32
// While it runs the program holds a named mutex of the user's session, so that the setup program
// and the uninstaller know it runs and ask to close it before they touch its files
// (packaging/windows/kelmo1fdb.nsi looks for this name). Copies of the program share it; it goes
// with the last of them.
class RunningMark {
public:
    RunningMark() : handle_(CreateMutexW(nullptr, FALSE, L"Local\\Kelmo1Fdb.Program")) {}
    ~RunningMark()
    {
        if (handle_)
            CloseHandle(handle_);
    }
    RunningMark(const RunningMark&) = delete;
    RunningMark& operator=(const RunningMark&) = delete;

private:
    HANDLE handle_;
};
#else
struct RunningMark {};
#endif

} // namespace

int main(int argc, char* argv[])
{
    // The version, and no window: for scripts and package checks.
    if (kelmo::asksVersion(argc, argv)) {
        kelmo::writeStandardOutput(kelmo::versionLine() + "\n");
        return 0;
    }
    [[maybe_unused]] const RunningMark running;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(kelmo::kApplicationTitle));

    // Qt's own texts (dialog buttons, the file dialog) in Russian.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    kelmo::installQtTexts(app);

    int rc = 0;
    {
        kelmo::TfmKelmo1Fdb window;
        window.show();
        rc = QApplication::exec();
    } // the window saves its settings while it is destroyed
    kelmo::TVioPasIO::closeAll();
    return rc;
}
