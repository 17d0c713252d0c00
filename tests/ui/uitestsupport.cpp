#include "uitestsupport.h"

#include "views/registerbackupview.h"
#include "views/registerrestoreview.h"
#include "views/view1cexport.h"
#include "views/viewdbtables.h"
#include "views/viewtabs.h"
#include "violink.h"

#include <QAction>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QMenu>
#include <QTabWidget>
#include <QTimer>

namespace kelmo::uitest {

namespace {

// There is no default branch, so the compiler can warn when a new kind is left out; the "?" covers
// values outside the enum.
const char* kindName(ScriptedDialogs::Kind kind)
{
    switch (kind) {
    case ScriptedDialogs::Kind::Question: return "question";
    case ScriptedDialogs::Kind::Information: return "information";
    case ScriptedDialogs::Kind::Warning: return "warning";
    case ScriptedDialogs::Kind::Error: return "error";
    case ScriptedDialogs::Kind::SaveChanges: return "save changes";
    case ScriptedDialogs::Kind::SaveFile: return "save file";
    case ScriptedDialogs::Kind::OpenFile: return "open file";
    }
    return "?";
}

} // namespace

// Makes this object the one that answers the program's dialogs. The destructor sets the instance
// to null whoever holds it, so two of these must not overlap.
ScriptedDialogs::ScriptedDialogs()
{
    DialogService::setInstance(this);
}

ScriptedDialogs::~ScriptedDialogs()
{
    DialogService::setInstance(nullptr);
}

// The expect functions append to one queue and the dialogs must come in that order. The text is
// matched as a part of what is shown, and an empty part matches anything.
void ScriptedDialogs::expectQuestion(const QString& textPart, bool answerYes)
{
    script_.push_back({Kind::Question, textPart, answerYes, {}});
}

void ScriptedDialogs::expectInformation(const QString& textPart)
{
    script_.push_back({Kind::Information, textPart, false, {}});
}

void ScriptedDialogs::expectError(const QString& textPart, ErrorChoice answer)
{
    script_.push_back({Kind::Error, textPart, false, {}, answer});
}

void ScriptedDialogs::expectWarning(const QString& textPart)
{
    script_.push_back({Kind::Warning, textPart, false, {}});
}

void ScriptedDialogs::expectSaveChanges(const QString& textPart, SaveChoice answer)
{
    Step step{Kind::SaveChanges, textPart, false, {}};
    step.saveAnswer = answer;
    script_.push_back(step);
}

// No text part is given, so the file filter is not checked. An empty name gives the program the
// same result as an unexpected dialog does.
void ScriptedDialogs::expectSaveFile(const QString& fileName)
{
    script_.push_back({Kind::SaveFile, {}, false, fileName});
}

void ScriptedDialogs::expectOpenFile(const QString& fileName)
{
    script_.push_back({Kind::OpenFile, {}, false, fileName});
}

// Warnings are included, and so are dialogs that nobody expected, because take() records a dialog
// before it checks it.
std::vector<QString> ScriptedDialogs::errors() const
{
    std::vector<QString> out;
    for (const Shown& s : shown_)
        if (s.kind == Kind::Error || s.kind == Kind::Warning)
            out.push_back(s.text);
    return out;
}

bool ScriptedDialogs::take(Kind kind, const QString& caption, const QString& text, const FileDialogOptions& options,
                           Step& step)
{
    // Recorded before the checks, so that shown() and errors() also hold the dialogs that fail the
    // test.
    shown_.push_back({kind, caption, text, options});
    if (script_.empty()) {
        ADD_FAILURE() << "unexpected " << kindName(kind) << " dialog: " << caption.toStdString() << ": "
                      << text.toStdString();
        return false;
    }
    step = script_.front();
    // On a wrong kind the step stays in the queue. If a warning comes where a question was
    // expected, the question can still be matched by the next dialog, and otherwise counts as
    // pending in TearDown.
    if (step.kind != kind) {
        ADD_FAILURE() << "expected a " << kindName(step.kind) << " dialog, got a " << kindName(kind)
                      << " dialog: " << caption.toStdString() << ": " << text.toStdString();
        return false;
    }
    script_.pop_front();
    // A wrong text fails the test but the step is used up and its answer given, so the program
    // goes on along the planned path.
    if (!step.textPart.isEmpty() && !text.contains(step.textPart)) {
        ADD_FAILURE() << "the " << kindName(kind) << " dialog says \"" << text.toStdString()
                      << "\", expected it to contain \"" << step.textPart.toStdString() << "\"";
    }
    return true;
}

bool ScriptedDialogs::askQuestion(QWidget*, const QString& caption, const QString& text)
{
    Step step;
    return take(Kind::Question, caption, text, {}, step) && step.yes;
}

void ScriptedDialogs::information(QWidget*, const QString& caption, const QString& text)
{
    Step step;
    take(Kind::Information, caption, text, {}, step);
}

void ScriptedDialogs::warning(QWidget*, const QString& caption, const QString& text)
{
    Step step;
    take(Kind::Warning, caption, text, {}, step);
}

DialogService::SaveChoice ScriptedDialogs::askSaveChanges(QWidget*, const QString& caption, const QString& text)
{
    Step step;
    return take(Kind::SaveChanges, caption, text, {}, step) ? step.saveAnswer : SaveChoice::Cancel;
}

DialogService::ErrorChoice ScriptedDialogs::error(QWidget*, const QString& caption, const QString& text)
{
    Step step;
    return take(Kind::Error, caption, text, {}, step) ? step.errorAnswer : ErrorChoice::Continue;
}

QString ScriptedDialogs::askSaveFileName(QWidget*, const FileDialogOptions& options)
{
    Step step;
    // File dialogs have no message, so the title is recorded as the caption and the filter as the
    // text.
    return take(Kind::SaveFile, options.Title, options.Filter, options, step) ? step.fileName : QString();
}

QString ScriptedDialogs::askOpenFileName(QWidget*, const FileDialogOptions& options)
{
    Step step;
    return take(Kind::OpenFile, options.Title, options.Filter, options, step) ? step.fileName : QString();
}

// Tests the condition before handling any event, so it returns at once if it already holds. After
// the time limit it is tested a last time, and that result is returned.
bool waitUntil(const std::function<bool()>& cond, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // A short timer keeps the wait for events from blocking past a change that posts none.
    QTimer awake;
    awake.setInterval(5);
    awake.start();
    while (!cond()) {
        if (deadline.hasExpired())
            return cond();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        // processEvents alone leaves deferred deletes waiting when no event loop is running.
        // Without this line a closed tab would stay alive and a QPointer to it would not turn
        // null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// The tabs are looked up again on each check, so those opened or closed during the wait are taken
// into account. A new kind of tab with a background job needs its own loop here, or tests would go
// on while it runs.
bool waitIdle(TfmKelmo1Fdb& window, int timeoutMs)
{
    return waitUntil(
        [&window] {
            if (window.commandRunning())
                return false;
            for (TTViewDBTables* view : window.pcMain()->findChildren<TTViewDBTables*>())
                if (view->JobRunning())
                    return false;
            for (TTview1Cexport* view : window.pcMain()->findChildren<TTview1Cexport*>())
                if (view->exportRunning())
                    return false;
            for (RegisterBackupView* view : window.pcMain()->findChildren<RegisterBackupView*>())
                if (view->JobRunning())
                    return false;
            for (RegisterRestoreView* view : window.pcMain()->findChildren<RegisterRestoreView*>())
                if (view->JobRunning())
                    return false;
            return true;
        },
        timeoutMs);
}

// Searches all levels below the owner. A missing action fails the test without stopping it and
// returns null.
QAction* findAction(QObject* owner, const char* name)
{
    auto* action = owner->findChild<QAction*>(QLatin1String(name));
    EXPECT_NE(action, nullptr) << "no action " << name;
    return action;
}

void UiTest::SetUp()
{
    ASSERT_TRUE(home_.isValid());
    // Saved before being replaced, so that TearDown can put them back for the next test.
    savedXdgDataHome_ = qgetenv("XDG_DATA_HOME");
    savedHome_ = qgetenv("HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(home_.path() + QStringLiteral("/data")));
    // The same folder where the system's own is not XDG_DATA_HOME (Windows).
    qputenv("KELMO1FDB_DATA_HOME", QFile::encodeName(home_.path() + QStringLiteral("/data")));
    qputenv("HOME", QFile::encodeName(home_.path()));
    // A port list from the developer's environment must not reach the window under test.
    qunsetenv("KELMO1FDB_PORTS");
    dialogs_ = std::make_unique<ScriptedDialogs>();
}

void UiTest::TearDown()
{
    // Whatever a test left open: deferred deletes run, ports close, the simulator stops.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The ports close while the simulator still runs, so the program's side lets go first. Tests
    // that start no simulator leave sim_ null.
    TVioPasIO::closeAll();
    if (sim_)
        sim_->stop();
    sim_.reset();
    // Has to come before the reset, as the queue goes away with the object.
    EXPECT_EQ(dialogs_->pending(), 0) << "dialogs the test expected did not appear";
    dialogs_.reset();
    qunsetenv("KELMO1FDB_PORTS");
    qputenv("XDG_DATA_HOME", savedXdgDataHome_);
    qputenv("KELMO1FDB_DATA_HOME", savedXdgDataHome_);
    qputenv("HOME", savedHome_);
}

sim::SimOptions simOptions(const sim::RegisterConfig& config)
{
    sim::SimOptions options;
    options.reg = config;
    return sim::onTransport(options, kHasPty ? sim::SimTransport::Pty : sim::SimTransport::Tcp);
}

// Leaves the name to connect to in port_, which makeWindow and connectWindow read later. With a
// link path that is the link, not the name start() returned.
std::string UiTest::startSim(const sim::RegisterConfig& config, const std::string& linkPath)
{
    sim::SimOptions options = simOptions(config);
    EXPECT_TRUE(kHasPty || linkPath.empty()) << "a link path needs a pseudo-terminal: KELMO_SKIP_WITHOUT_PTY()";
    options.linkPath = linkPath;
    sim_ = std::make_unique<sim::TRegisterSim>(options);
    port_ = sim_->start();
    if (!linkPath.empty())
        port_ = linkPath;
    return port_;
}

std::unique_ptr<TfmKelmo1Fdb> UiTest::makeWindow(const QString& exeBaseName, const std::string& systemPorts)
{
    MainWindowOptions options;
    options.ExecutablePath = home_.path() + QStringLiteral("/bin/") + exeBaseName;
    // "-" stands for the simulator's port; any other value, even an empty one, is offered as it
    // is. The list is copied into the callback, so a simulator started later does not change it.
    const std::string ports = systemPorts == "-" ? port_ : systemPorts;
    options.ListPorts = [ports] { return ports; };
    return std::make_unique<TfmKelmo1Fdb>(options);
}

void UiTest::choosePort(TfmKelmo1Fdb& window, const std::string& port)
{
    // Works on a copy of the list, and returns right after the trigger, so a menu rebuilt by the
    // action does no harm. The object name is compared too, to pass over entries that are not
    // ports.
    const QList<QAction*> entries = window.miSerialPort()->actions();
    for (QAction* a : entries)
        if (a->objectName().startsWith(QLatin1String("aSerialPort")) && a->text() == QString::fromStdString(port)) {
            a->trigger();
            return;
        }
    ADD_FAILURE() << "the Port menu has no entry " << port;
}

bool UiTest::connectWindow(TfmKelmo1Fdb& window)
{
    if (!window.isVisible())
        window.show();
    choosePort(window, port_);
    // Success means that no error or warning was added while connecting. Earlier ones do not
    // matter: one before and one after is a success, one before and two after is not.
    const size_t errorsBefore = dialogs_->errors().size();
    window.aMakeLink()->trigger();
    EXPECT_TRUE(waitUntil([&] { return !window.commandRunning(); }));
    return dialogs_->errors().size() == errorsBefore;
}

// Lies in the folder that SetUp puts into XDG_DATA_HOME. The closing slash lets callers append a
// file name directly.
QString UiTest::dataFolder() const
{
    return home_.path() + QStringLiteral("/data/Tolvern Technology/Kelmo1Fdb/");
}

} // namespace kelmo::uitest
