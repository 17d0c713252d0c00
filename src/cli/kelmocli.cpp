#include "kelmocli.h"

#include "clicommands.h"
#include "cliconsole.h"
#include "clioptions.h"
#include "clirunner.h"
#include "fileio.h"
#include "inifile.h"
#include "inventory.h"
#include "journal.h"
#include "strutil.h"
#include "violink.h"
#include "viotrace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <istream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <set>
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
    bool needFile = (o.needsPort() && o.ports.empty() && !o.fleet()) || !o.password || !o.dumpPassword;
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
    if (o.needsPort() && out.ports.empty() && !o.fleet())
        throw ECliUsage("Не указан порт: укажите --port ИМЯ, --group ГРУППА или выберите порт в программе");
    return out;
}

} // namespace

namespace {

// The results file of a run: a row per register as it finishes, the file written anew (whole,
// through the safe writer) after each, so that it can be read at any moment.
class TResultsFile {
public:
    explicit TResultsFile(std::string file) : file_(std::move(file))
    {
        if (!file_.empty())
            write();
    }
    void add(const TCliTarget& target, const std::string& outcome, const std::string& message, double seconds,
             const std::string& written)
    {
        if (file_.empty())
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> values{
            target.serial, target.name, target.port, outcome, message, strFormat("%.1f", seconds), written};
        for (std::string& v : values) {
            std::replace(v.begin(), v.end(), '\n', ' ');
            v = spreadsheetSafe(v);
        }
        rows_ += TCsvRow{';', std::move(values)}.Text() + "\r\n";
        write();
    }

private:
    void write()
    {
        SafeFileWriter::writeFile(
            file_,
            "\xEF\xBB\xBF" +
                TCsvRow{';', {"Серийный номер", "Название", "Порт", "Исход", "Сообщение", "Секунды", "Файл"}}.Text() +
                "\r\n" + rows_);
    }
    std::string file_;
    std::mutex mutex_; // guards rows_ and the file
    std::string rows_;
};

// Several registers: at most `parallel` at once, each on a thread of its own (the link keeps one
// lock per port, so they do not wait for each other; the console keeps their lines apart). Two
// registers the inventory puts on one port run one after the other. After maxFailures failures
// no new register starts.
int runOnTargets(const TCliOptions& options, const TCliStreams& io, TCliConsole& console, const TCliSettings& settings,
                 const std::vector<TCliTarget>& targets, bool fleet)
{
    struct Outcome {
        bool started = false;
        int status = kCliExitFailure;
        std::string error;
    };
    const size_t n = targets.size();
    std::vector<Outcome> outcomes(n);
    TFileClaims claims;
    TResultsFile results(options.resultsFile);
    const auto keyOf = [&](size_t i) { return fleet ? targets[i].serial : targets[i].port; };
    std::mutex mutex; // guards the picking below
    std::condition_variable portFreed;
    std::vector<bool> taken(n, false);
    std::set<std::string> busyPorts;
    int failures = 0;
    const auto stopped = [&] { return options.maxFailures && failures >= *options.maxFailures; };
    // The next register to start (n: none left, or no more to start).
    const auto pick = [&]() -> size_t {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (stopped() || cliInterrupted().load())
                return n;
            bool left = false;
            for (size_t i = 0; i < n; ++i) {
                if (taken[i])
                    continue;
                left = true;
                if (busyPorts.count(targets[i].port))
                    continue;
                taken[i] = true;
                outcomes[i].started = true;
                busyPorts.insert(targets[i].port);
                return i;
            }
            if (!left)
                return n;
            portFreed.wait(lock);
        }
    };
    const auto work = [&] {
        for (size_t i; (i = pick()) != n;) {
            const TCliTarget& target = targets[i];
            const std::string key = keyOf(i);
            std::string journalNote; // said after the register's error
            TCliSettings own = settings;
            own.journalNote = &journalNote;
            const auto started = std::chrono::steady_clock::now();
            std::string written;
            try {
                TCliRunner runner(options, io, console, own, target.port, key, &claims);
                if (fleet)
                    runner.expect(target);
                outcomes[i].status = runner.run();
                written = runner.writtenFile();
                if (outcomes[i].status != kCliExitOk && outcomes[i].status != kCliExitDiffers)
                    outcomes[i].error = "команда не выполнена";
            } catch (const std::bad_alloc&) {
                console.finish(key);
                console.line(key, outOfMemoryText(options));
                outcomes[i].status = kCliExitFailure;
                outcomes[i].error = outOfMemoryText(options);
            } catch (const std::exception& e) {
                console.finish(key);
                console.line(key, errorReport(e));
                if (!journalNote.empty())
                    console.line(key, journalNote);
                outcomes[i].status = kCliExitFailure;
                outcomes[i].error = errorText(e);
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            const int status = outcomes[i].status;
            results.add(target,
                        status == kCliExitOk        ? "выполнено"
                        : status == kCliExitDiffers ? "есть отличия"
                                                    : "ошибка",
                        outcomes[i].error, seconds, written);
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (status != kCliExitOk && status != kCliExitDiffers)
                    ++failures;
                busyPorts.erase(target.port);
            }
            portFreed.notify_all();
        }
    };
    const size_t parallel = std::min(n, size_t(options.parallel.value_or(fleet ? 4 : int(n))));
    {
        std::vector<std::thread> threads;
        threads.reserve(parallel);
        for (size_t t = 0; t < parallel; ++t)
            threads.emplace_back(work);
        for (std::thread& t : threads)
            t.join();
    }
    std::string failed;
    int failedCount = 0, differs = 0, notStarted = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!outcomes[i].started) {
            ++notStarted;
            console.line(keyOf(i), "не начато");
            results.add(targets[i], "не начато", "", 0, "");
            continue;
        }
        if (outcomes[i].status == kCliExitOk)
            continue;
        if (outcomes[i].status == kCliExitDiffers) {
            ++differs;
            continue;
        }
        std::string why = outcomes[i].error;
        std::replace(why.begin(), why.end(), '\n', ' ');
        failed += (failedCount++ ? "; " : "") + keyOf(i) + ": " + why;
    }
    const int done = int(n) - failedCount - differs - notStarted;
    if (!fleet) {
        if (failedCount == 0 && notStarted == 0)
            return differs ? kCliExitDiffers : kCliExitOk;
        console.line(strFormat("Не выполнено на %d из %d портов: ", failedCount + notStarted, int(n)) + failed +
                     (notStarted ? strFormat("%sне начато: %d", failed.empty() ? "" : "; ", notStarted) : ""));
        return kCliExitFailure;
    }
    std::string last = strFormat("Выполнено на %d из %d ККТ", done, int(n));
    if (differs)
        last += strFormat("; есть отличия: %d", differs);
    if (failedCount)
        last += strFormat("; не выполнено: %d", failedCount);
    if (notStarted)
        last += strFormat("; не начато: %d", notStarted);
    if (!failed.empty())
        last += " (" + failed + ")";
    console.line(last);
    if (failedCount || notStarted)
        return kCliExitFailure;
    return differs ? kCliExitDiffers : kCliExitOk;
}

// The registers of the run's groups (or of the whole inventory), from the book: each with its
// port and name; the last seen first, as the book lists them.
std::vector<TCliTarget> fleetTargets(const TCliOptions& o, Journal* journal)
{
    std::string whyNot;
    RegisterBook* book = journal ? journal->book(whyNot) : nullptr;
    if (!book)
        throw EKelmoError("Журнал изменений недоступен, а учёт ККТ для --group и --all в нём: " +
                              (journal ? whyNot : std::string("журнал не выбран")),
                          ErrorKind::File);
    std::vector<TCliTarget> out;
    for (const BookRegister& r : book->registers()) {
        if (!o.all && !inAnyGroup(r.inventory, o.groups))
            continue;
        out.push_back(TCliTarget{r.port(), r.serial, r.inventory.name});
    }
    if (out.empty())
        throw EKelmoError(o.all ? std::string("В учёте нет ни одной ККТ: добавьте их командой registers set")
                                : "В учёте нет ККТ групп " + groupsShown(o.groups) +
                                      ": посмотрите группы командой registers",
                          ErrorKind::Input);
    std::sort(out.begin(), out.end(), [](const TCliTarget& a, const TCliTarget& b) {
        return a.serial.size() != b.serial.size() ? a.serial.size() < b.serial.size() : a.serial < b.serial;
    });
    return out;
}

// The day of the run, in local time, for {date}.
std::string runDateText()
{
    const std::tm local = localNow();
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return buf;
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
        journal->setJob(options.job);
        settings.journal = journal.get();
        settings.journalNote = &journalNote;
        settings.runDate = runDateText();
        // Process-wide settings are made once, before any port opens: every port's commands
        // send the same password, and one trace sink serves them all.
        TVioPasIO::setDefaultPassword(settings.password);
        const bool fleet = options.fleet();
        const bool several =
            options.needsPort() && (fleet || settings.ports.size() > 1 || !options.resultsFile.empty());
        std::vector<TCliTarget> targets;
        if (fleet)
            targets = fleetTargets(options, journal.get());
        else if (several)
            for (const std::string& port : settings.ports)
                targets.push_back(TCliTarget{port, std::string(), std::string()});
        // The results file is checked before the first register is reached.
        if (!options.resultsFile.empty())
            checkFileTarget(options.resultsFile);
        TTraceSession trace(console, options.trace, several);
        if (several)
            return runOnTargets(options, io, console, settings, targets, fleet);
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
