#include "kelmocli.h"

#include "clicommands.h"
#include "cliconsole.h"
#include "clioptions.h"
#include "clirunner.h"
#include "inifile.h"
#include "journal.h"
#include "strutil.h"
#include "violink.h"
#include "viotrace.h"

#include <algorithm>
#include <memory>
#include <new>
#include <ostream>
#include <thread>

namespace kelmo {
namespace {

constexpr const char* kSettingsBaseName = "kelmo1fdb";

// The byte trace goes to the console while a command line runs. The link hands it over with the
// password bytes and the check byte of such frames already shown as "**". The sink is the
// process's one: it is set once, before any port opens, and serves every port (byPort: each
// port's trace lines carry its name).
class TTraceSession {
public:
    TTraceSession(TCliConsole& console, bool on, bool byPort) : on_(on)
    {
        if (on_)
            TVioTrace::setSink([&console, byPort](const std::string& port, char dir, const std::string& bytes) {
                console.trace(byPort ? port : std::string(), dir, bytes);
            });
    }
    ~TTraceSession()
    {
        if (on_)
            TVioTrace::setSink(nullptr);
    }
    TTraceSession(const TTraceSession&) = delete;
    TTraceSession& operator=(const TTraceSession&) = delete;

private:
    bool on_;
};

// Memory running out is said as what it is, naming the command, never by the C++ name.
std::string outOfMemoryText(const TCliOptions& o)
{
    return "Недостаточно памяти для выполнения команды " + o.commandName;
}

// A refused command line: the message, then the command's own usage line when the command is
// known, the whole usage text otherwise.
std::string usageErrorText(const ECliUsage& e)
{
    return std::string(e.what()) + '\n' + (e.command ? cliCommandAdvice(*e.command) : cliUsageText());
}

// Values not given on the command line come from the program's settings file, then from the
// factory defaults. A settings file that exists but cannot be read is an error; a system
// without a data folder simply has no settings.
TCliSettings resolveSettings(const TCliOptions& o)
{
    TKelmoSettings settings;
    bool needFile = (o.needsPort() && o.ports.empty()) || !o.password || !o.dumpPassword;
    if (needFile) {
        std::string path;
        bool haveFolder = true;
        try {
            path = TKelmoSettings::settingsPath(kSettingsBaseName);
        } catch (const EKelmoError&) {
            haveFolder = false; // no per-user data folder: nothing to read
        }
        if (haveFolder)
            settings = TKelmoSettings::load(path);
    }
    TCliSettings out;
    out.ports = o.ports;
    if (out.ports.empty() && !settings.portName.empty())
        out.ports.push_back(settings.portName);
    out.password = o.password ? *o.password : settings.password;
    out.dumpPassword = o.dumpPassword ? *o.dumpPassword : settings.dumpPassword;
    if (o.needsPort() && out.ports.empty())
        throw ECliUsage("Не указан порт: укажите --port ИМЯ или выберите порт в программе");
    return out;
}

} // namespace
namespace {

// Several ports: one thread each, all at the same time. The link keeps one lock per port, so the
// registers do not wait for each other; the console keeps their lines apart.
int runOnPorts(const TCliOptions& options, const TCliStreams& io, TCliConsole& console, const TCliSettings& settings)
{
    struct Outcome {
        int status = kCliExitFailure;
        std::string error;
    };
    std::vector<Outcome> outcomes(settings.ports.size());
    TFileClaims claims;
    {
        std::vector<std::thread> threads;
        threads.reserve(settings.ports.size());
        for (size_t i = 0; i < settings.ports.size(); ++i)
            threads.emplace_back([&, i] {
                const std::string& port = settings.ports[i];
                std::string journalNote; // said after the port's error
                TCliSettings own = settings;
                own.journalNote = &journalNote;
                try {
                    TCliRunner runner(options, io, console, own, port, port, &claims);
                    outcomes[i].status = runner.run();
                    if (outcomes[i].status != kCliExitOk)
                        outcomes[i].error = "команда не выполнена";
                } catch (const std::bad_alloc&) {
                    console.finish(port);
                    console.line(port, outOfMemoryText(options));
                    outcomes[i].status = kCliExitFailure;
                    outcomes[i].error = outOfMemoryText(options);
                } catch (const std::exception& e) {
                    console.finish(port);
                    console.line(port, errorReport(e));
                    if (!journalNote.empty())
                        console.line(port, journalNote);
                    outcomes[i].status = kCliExitFailure;
                    outcomes[i].error = errorText(e);
                }
            });
        for (std::thread& t : threads)
            t.join();
    }
    std::string failed;
    int failures = 0;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i].status == kCliExitOk)
            continue;
        std::string why = outcomes[i].error;
        std::replace(why.begin(), why.end(), '\n', ' ');
        failed += (failures++ ? "; " : "") + settings.ports[i] + ": " + why;
    }
    if (failures == 0)
        return kCliExitOk;
    console.line(strFormat("Не выполнено на %d из %d портов: ", failures, int(outcomes.size())) + failed);
    return kCliExitFailure;
}

} // namespace

int runCli(const std::vector<std::string>& args, const TCliStreams& io)
{
    // The bash completion, made from the command table when the tool is built (not in the usage).
    if (args.size() == 1 && args[0] == "--bash-completion") {
        io.out << cliBashCompletion();
        return kCliExitOk;
    }
    TCliOptions options;
    try {
        options = TCliOptions::parse(args);
    } catch (const ECliUsage& e) {
        io.err << usageErrorText(e);
        return kCliExitUsage;
    }
    if (options.help) {
        io.out << cliUsageText();
        return kCliExitOk;
    }
    if (options.version) {
        io.out << cliProgramVersion() << '\n';
        return kCliExitOk;
    }
    TCliConsole console(io.err, io.errIsTerminal, options.trace, io.errColumns);
    std::string journalNote; // what the register book says of a failed command, after its error
    // The boundary of the tool: every error ends the command line with its message.
    try {
        TCliSettings settings = resolveSettings(options);
        // One register book for the run: every port's operations are journaled in it. Its waits
        // end at once on Ctrl+C.
        setBookInterruptFlag(&cliInterrupted());
        const std::unique_ptr<Journal> journal = Journal::chosen(options.journal, kSettingsBaseName);
        settings.journal = journal.get();
        settings.journalNote = &journalNote;
        // Process-wide settings are made once, before any port opens: every port's commands
        // send the same password, and one trace sink serves them all.
        TVioPasIO::setDefaultPassword(settings.password);
        const bool several = options.needsPort() && settings.ports.size() > 1;
        TTraceSession trace(console, options.trace, several);
        if (several)
            return runOnPorts(options, io, console, settings);
        TCliRunner runner(options, io, console, settings, settings.ports.empty() ? std::string() : settings.ports[0],
                          std::string());
        return runner.run();
    } catch (const ECliUsage& e) {
        console.finish();
        io.err << usageErrorText(e.command ? e : ECliUsage(e.what(), options.row));
        return kCliExitUsage;
    } catch (const std::bad_alloc&) {
        console.finish();
        console.line(outOfMemoryText(options));
        return kCliExitFailure;
    } catch (const std::exception& e) {
        // The same Russian text and line of advice the program shows.
        console.finish();
        console.line(errorReport(e));
        if (!journalNote.empty())
            console.line(journalNote);
        return kCliExitFailure;
    }
}

} // namespace kelmo
