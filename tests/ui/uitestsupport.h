// Shared support for the program's GUI tests: a scripted dialog service, a bounded wait that
// keeps the event loop running, the in-process register simulator and a main window whose
// settings live in a temporary folder.
//
// Every test runs with QT_QPA_PLATFORM=offscreen (set by uitestmain.cpp when missing) and with
// XDG_DATA_HOME/HOME pointing into its own temporary folder.
#pragma once

#include "dialogs/dialogservice.h"
#include "mainwindow/formkelmo1fdb.h"
#include "registersim.h"

#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;

namespace kelmo::uitest {

// What only POSIX systems have. On Windows the simulator serves TCP alone (simOptions): a test
// that needs a pseudo-terminal (a link path to the simulator's line, a silent port) is skipped
// there with KELMO_SKIP_WITHOUT_PTY(), and file modes are checked only where there are some.
#ifdef _WIN32
inline constexpr bool kHasPty = false;
inline constexpr bool kHasFileModes = false;
#else
inline constexpr bool kHasPty = true;
inline constexpr bool kHasFileModes = true;
#endif
#define KELMO_SKIP_WITHOUT_PTY()                                                                                       \
    if (!::kelmo::uitest::kHasPty)                                                                                     \
    GTEST_SKIP() << "needs a pseudo-terminal, which Windows does not have"

// The simulator's options on this system's line: its pseudo-terminal, or TCP on a free loopback
// port on Windows; start() returns the port name either way.
sim::SimOptions simOptions(const sim::RegisterConfig& config = {});

// Answers dialogs from a script. Each expected dialog is matched in order; a dialog of another
// kind, or whose text lacks the expected part, or one that comes when nothing is expected,
// fails the test (and is answered No / cancelled / continue). Everything shown is recorded.
class ScriptedDialogs : public DialogService {
public:
    enum class Kind {
        Question,
        Information,
        Warning,
        Error,
        SaveChanges,
        SaveFile,
        OpenFile
    };
    struct Shown {
        Kind kind;
        QString caption;
        QString text; // message text; for file dialogs the filter
        FileDialogOptions options;
    };

    ScriptedDialogs();           // installs itself as the dialog service
    ~ScriptedDialogs() override; // restores the Qt one

    // textPart: a part the message must contain (empty: any).
    void expectQuestion(const QString& textPart, bool answerYes);
    void expectInformation(const QString& textPart);
    void expectWarning(const QString& textPart);
    // "Сохранить изменения ...?" answered with `answer`.
    void expectSaveChanges(const QString& textPart, SaveChoice answer);
    // The error box is answered with `answer` (continue, or end the program).
    void expectError(const QString& textPart, ErrorChoice answer = ErrorChoice::Continue);
    // fileName empty: the operator cancels.
    void expectSaveFile(const QString& fileName);
    void expectOpenFile(const QString& fileName);

    int pending() const { return int(script_.size()); }
    const std::vector<Shown>& shown() const { return shown_; }
    // Texts of the error and warning boxes shown so far.
    std::vector<QString> errors() const;

    bool askQuestion(QWidget* parent, const QString& caption, const QString& text) override;
    void information(QWidget* parent, const QString& caption, const QString& text) override;
    void warning(QWidget* parent, const QString& caption, const QString& text) override;
    ErrorChoice error(QWidget* parent, const QString& caption, const QString& text) override;
    SaveChoice askSaveChanges(QWidget* parent, const QString& caption, const QString& text) override;
    QString askSaveFileName(QWidget* parent, const FileDialogOptions& options) override;
    QString askOpenFileName(QWidget* parent, const FileDialogOptions& options) override;

private:
    struct Step {
        Kind kind;
        QString textPart;
        bool yes = false;
        QString fileName;
        ErrorChoice errorAnswer = ErrorChoice::Continue;
        SaveChoice saveAnswer = SaveChoice::Cancel;
    };
    // The next step if it matches; records the dialog; fails the test otherwise.
    bool take(Kind kind, const QString& caption, const QString& text, const FileDialogOptions& options, Step& step);

    std::deque<Step> script_;
    std::vector<Shown> shown_;
};

// Runs the event loop (deferred deletes included) until cond holds or timeoutMs has passed;
// returns cond's last value. Never sleeps: it waits for events, with a short timer keeping it awake.
bool waitUntil(const std::function<bool()>& cond, int timeoutMs = 30000);

// Runs the event loop until neither the window's own command nor a job of one of its views
// runs (bounded); false on time-out.
bool waitIdle(TfmKelmo1Fdb& window, int timeoutMs = 30000);

// The action of a window or view by objectName (fails the test when missing).
QAction* findAction(QObject* owner, const char* name);

// Base fixture: temporary data folder, scripted dialogs, simulator, window.
class UiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the in-process register simulator; returns its port: the slave path (the TCP port
    // name on Windows), or linkPath (a link to the slave that stays the port's name when the
    // simulator starts again; pseudo-terminals only: KELMO_SKIP_WITHOUT_PTY()).
    std::string startSim(const sim::RegisterConfig& config = {}, const std::string& linkPath = std::string());
    // A main window whose settings file is <data folder>/<exeBaseName>.ini and whose system port
    // list is systemPorts (the simulator's port when systemPorts is "-" and a simulator runs).
    std::unique_ptr<TfmKelmo1Fdb> makeWindow(const QString& exeBaseName = "kelmo1fdb",
                                             const std::string& systemPorts = "-");
    // Chooses the port in the window's Port menu (the action whose caption is port).
    void choosePort(TfmKelmo1Fdb& window, const std::string& port);
    // Chooses the simulator's port, triggers "Подключить" and waits for the connect to end; true
    // when no error or warning box came.
    bool connectWindow(TfmKelmo1Fdb& window);
    // The data folder the window uses here ("<XDG_DATA_HOME>/Tolvern Technology/Kelmo1Fdb/").
    QString dataFolder() const;

    QTemporaryDir home_;
    std::unique_ptr<ScriptedDialogs> dialogs_;
    std::unique_ptr<sim::TRegisterSim> sim_;
    std::string port_;
    QByteArray savedXdgDataHome_;
    QByteArray savedHome_;
};

} // namespace kelmo::uitest
