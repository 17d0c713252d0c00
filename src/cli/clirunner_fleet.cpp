// The fleet's commands of the tool: `check` (the register against a backup or a template, nothing
// written), `backup-diff` (two backups field by field), `goods-import-folder` (1C catalogues
// dropped into a folder) and `run-job` (a job file, as the system's scheduler starts it).
#include "backupfile.h"
#include "clirunner.h"
#include "fileio.h"
#include "iowith1c.h"
#include "journal.h"
#include "registerrestore.h"
#include "strutil.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <thread>

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelmo {
namespace {

std::string tablesText(const std::vector<int>& tables)
{
    std::string out;
    for (int t : tables)
        out += strFormat(out.empty() ? "%.2d" : ", %.2d", t);
    return out;
}

// "Отличий нет", or "Отличий: 3 (таблицы 04, 08)".
std::string differencesSummary(const std::vector<RestoreDifference>& differences)
{
    if (differences.empty())
        return "Отличий нет";
    std::vector<int> tables;
    for (const RestoreDifference& d : differences)
        if (tables.empty() || tables.back() != d.table)
            tables.push_back(d.table);
    return strFormat("Отличий: %d (таблицы %s)", int(differences.size()), tablesText(tables).c_str());
}

} // namespace

// The register is compared with the file as restore --dry-run compares it; nothing is written.
// A template (a backup that holds only some tables, records or fields) reads only its records.
int TCliRunner::check()
{
    BackupOrTemplate file = loadBackupOrTemplate(fileName());
    reachRegister();
    std::optional<RegisterRestore> restore;
    if (file.backup) {
        restore.emplace(port_, std::move(*file.backup));
    } else {
        std::vector<RestoreTarget> values;
        for (const RestoreTarget& t : file.templ->values)
            if (o_.tables.empty() || std::count(o_.tables.begin(), o_.tables.end(), t.table))
                values.push_back(t);
        if (values.empty())
            throw EKelmoError("В шаблоне «" + o_.fileName + "» нет значений" +
                                  (o_.tables.empty() ? std::string() : " таблиц " + tablesText(o_.tables)) +
                                  ": сравнивать нечего",
                              ErrorKind::Input);
        restore.emplace(port_, file.templ->identity, std::move(values));
    }
    const TransferProgressEvent shown = transferProgress();
    // Another register's backup or the company's template: the serial number is not asked about,
    // as nothing is written.
    restore->identify(shown);
    restore->compare(file.backup ? o_.tables : std::vector<int>(), shown);
    console_.finish(key_);
    for (const std::string& note : restore->notes())
        console_.line(key_, note);
    const std::vector<RestoreDifference>& differences = restore->differences();
    for (const RestoreDifference& d : differences)
        print(d.text());
    const std::string summary = differencesSummary(differences);
    print(summary);
    if (operation_) {
        operation_->finishCheck(!differences.empty(), summary);
        endOperation();
    }
    return differences.empty() ? kCliExitOk : kCliExitDiffers;
}

// What changed from the first backup to the second: the register's identity, the tables and
// their structure, then every field of the records both hold ("NN.RRRR.FF Название: A -> B").
int TCliRunner::backupDiff()
{
    const RegisterBackup a = loadBackupFile(o_.fileName);
    const RegisterBackup b = loadBackupFile(o_.secondFile);
    std::vector<std::string> lines;
    if (!a.identity.sameModel(b.identity))
        lines.push_back("ККТ: модель " + a.identity.modelText() + " -> " + b.identity.modelText());
    if (a.identity.serialNumber != b.identity.serialNumber)
        lines.push_back(strFormat("ККТ: серийный номер %u -> %u", unsigned(a.identity.serialNumber),
                                  unsigned(b.identity.serialNumber)));
    int values = 0;
    std::set<int> numbers;
    for (const BackupTable& t : a.tables)
        numbers.insert(t.number);
    for (const BackupTable& t : b.tables)
        numbers.insert(t.number);
    for (int n : numbers) {
        const BackupTable* ta = a.findTable(n);
        const BackupTable* tb = b.findTable(n);
        if (!ta || !tb) {
            const BackupTable* only = ta ? ta : tb;
            lines.push_back(strFormat("Таблица %.2d «%s»: только в «%s»", n, only->name.c_str(),
                                      (ta ? o_.fileName : o_.secondFile).c_str()));
            continue;
        }
        if (ta->name != tb->name)
            lines.push_back(strFormat("Таблица %.2d: название «%s» -> «%s»", n, ta->name.c_str(), tb->name.c_str()));
        bool sameFields = ta->fields.size() == tb->fields.size();
        for (size_t f = 0; sameFields && f < ta->fields.size(); ++f)
            sameFields = ta->fields[f].name == tb->fields[f].name && ta->fields[f].isString == tb->fields[f].isString &&
                         ta->fields[f].size == tb->fields[f].size;
        if (!sameFields) {
            lines.push_back(strFormat("Таблица %.2d: структура отличается (поля, их типы или размеры); значения не "
                                      "сравниваются",
                                      n));
            continue;
        }
        if (ta->records.size() != tb->records.size())
            lines.push_back(
                strFormat("Таблица %.2d: записей %d -> %d", n, int(ta->records.size()), int(tb->records.size())));
        const size_t common = std::min(ta->records.size(), tb->records.size());
        for (size_t r = 0; r < common; ++r)
            for (size_t f = 0; f < ta->fields.size(); ++f) {
                if (ta->records[r][f] == tb->records[r][f])
                    continue;
                RestoreDifference d;
                d.table = n;
                d.record = int32_t(r + 1);
                d.field = ta->fields[f].number;
                d.fieldName = ta->fields[f].name;
                d.isString = ta->fields[f].isString;
                d.onRegister = ta->records[r][f];
                d.inFile = tb->records[r][f];
                lines.push_back(d.text());
                ++values;
            }
    }
    for (const std::string& line : lines)
        print(line);
    if (lines.empty()) {
        print("Отличий нет");
        return kCliExitOk;
    }
    print(strFormat("Отличий: %d (из них значений полей: %d)", int(lines.size()), values));
    return kCliExitDiffers;
}

namespace {

namespace fs = std::filesystem;

// A catalogue file of the folder as it was last looked at.
struct Seen {
    uintmax_t size = 0;
    fs::file_time_type written;
    std::chrono::steady_clock::time_point since; // when it was last found changed
};

bool isCatalogueName(const fs::path& p)
{
    std::string ext = pathToUtf8(p.extension());
    for (char& c : ext)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".xml";
}

// Moved in whole: its inode changed after its last write (a rename sets the change time, a write
// sets both), so nothing writes it any more. POSIX only; elsewhere the quiet time decides.
bool renamedIn(const fs::path& p)
{
#ifndef _WIN32
    struct stat st {};
    if (::stat(pathToUtf8(p).c_str(), &st) != 0)
        return false;
    return st.st_ctim.tv_sec > st.st_mtim.tv_sec ||
           (st.st_ctim.tv_sec == st.st_mtim.tv_sec && st.st_ctim.tv_nsec > st.st_mtim.tv_nsec);
#else
    (void)p;
    return false;
#endif
}

// A name in `folder` not taken yet: NAME, else NAME with the time and a number before its
// extension.
fs::path freeName(const fs::path& folder, const fs::path& name)
{
    std::error_code ec;
    fs::path target = folder / name;
    if (!fs::exists(target, ec))
        return target;
    const std::tm local = localNow();
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    for (int i = 1;; ++i) {
        fs::path candidate = folder / (pathToUtf8(name.stem()) + "-" + stamp + (i > 1 ? "-" + std::to_string(i) : "") +
                                       pathToUtf8(name.extension()));
        if (!fs::exists(candidate, ec))
            return candidate;
    }
}

// A failure that is the catalogue's own (its content, its file): the catalogue goes to failed.
// Any other (the register, the line) leaves it in the folder for the next run.
bool catalogueAtFault(const std::exception& e)
{
    const ErrorKind kind = errorKind(e);
    return kind == ErrorKind::Input || kind == ErrorKind::File || kind == ErrorKind::Other || kind == ErrorKind::Memory;
}

} // namespace

// Each catalogue once it is complete: renamed into the folder, or its size and time unchanged for
// --settle seconds. It is imported as goods-import imports it, then moved to done/ or failed/
// with a result file beside it ("NAME.xml.result.txt"). The command waits, bounded, for the
// catalogues still being written, and ends once the folder holds none.
int TCliRunner::goodsImportFolder()
{
    const fs::path folder = utf8Path(o_.fileName);
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        throw EFileError("Папка «" + o_.fileName + "» не найдена");
    const fs::path done = folder / "done", failed = folder / "failed";
    for (const fs::path& f : {done, failed})
        if (fs::create_directories(f, ec); ec)
            throw EFileError("Не удаётся создать папку «" + pathToUtf8(f) + "»: " + ec.message());
    TPortSession session(port_);
    reachRegister();

    const auto settle = std::chrono::seconds(o_.settleSeconds);
    // A writer that stops for longer than this leaves its file for the next run.
    const auto waitBound = std::max<std::chrono::steady_clock::duration>(settle * 12, std::chrono::seconds(60));
    const auto started = std::chrono::steady_clock::now();
    std::map<fs::path, Seen> seen;
    std::set<fs::path> handled;
    int imported = 0, refused = 0;
    for (;;) {
        stopIfInterrupted();
        const auto now = std::chrono::steady_clock::now();
        std::vector<fs::path> ready;
        bool waiting = false;
        for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
            if (!e.is_regular_file(ec) || !isCatalogueName(e.path()) || handled.count(e.path()))
                continue;
            const uintmax_t size = e.file_size(ec);
            const fs::file_time_type written = e.last_write_time(ec);
            auto it = seen.find(e.path());
            if (it == seen.end() || it->second.size != size || it->second.written != written) {
                // New or changed: quiet from now on, unless it is old already or was moved in whole.
                const bool old = fs::file_time_type::clock::now() - written >= settle;
                seen[e.path()] = Seen{size, written, now};
                if (!old && !renamedIn(e.path())) {
                    waiting = true;
                    continue;
                }
            } else if (now - it->second.since < settle && !renamedIn(e.path())) {
                waiting = true;
                continue;
            }
            ready.push_back(e.path());
        }
        std::sort(ready.begin(), ready.end());
        for (const fs::path& file : ready) {
            stopIfInterrupted();
            handled.insert(file);
            const std::string name = pathToUtf8(file);
            std::vector<std::string> result{"Каталог: " + name, "ККТ: " + register_.serial,
                                            "Время: " + bookLocalTime(bookNow())};
            bool ok = false;
            beginOperation(BookSource::Import1C, name);
            try {
                for (const std::string& line : importCatalogue(name))
                    result.push_back(line);
                operation_->finish();
                endOperation();
                ok = true;
            } catch (const std::exception& e) {
                operation_->fail(e);
                endOperation();
                if (!catalogueAtFault(e))
                    throw; // the register or the line: the catalogue stays for the next run
                result.push_back("Ошибка: " + errorText(e));
            }
            const fs::path target = freeName(ok ? done : failed, file.filename());
            fs::rename(file, target, ec);
            if (ec)
                throw EFileError("Не удаётся перенести «" + name + "» в «" + pathToUtf8(target) + "»: " + ec.message());
            std::string text;
            for (const std::string& line : result)
                text += line + "\n";
            SafeFileWriter::writeFile(pathToUtf8(target) + ".result.txt", text);
            print(pathToUtf8(file.filename()) + ": " + (ok ? "загружен" : "не загружен: " + result.back()) + ", " +
                  pathToUtf8(target));
            ok ? ++imported : ++refused;
        }
        if (!waiting && ready.empty())
            break;
        if (!ready.empty())
            continue; // importing took a while: look again at once
        if (std::chrono::steady_clock::now() - started > waitBound) {
            console_.line(key_, "Каталоги, которые всё ещё записываются, оставлены в папке до следующего запуска");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (imported + refused == 0)
        print("Новых каталогов нет");
    return refused ? kCliExitFailure : kCliExitOk;
}

// ---- run-job ----

namespace {

// A command line as a shell splits it, without expanding anything: words apart by spaces and
// TABs; '…' taken as it is; "…" with \" \\ \$ \` inside; a backslash elsewhere keeps the next
// character. EKelmoError for an unclosed quotation mark.
std::vector<std::string> splitCommandLine(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            if (inWord)
                words.push_back(std::exchange(word, std::string()));
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\'') {
            const size_t end = line.find('\'', i + 1);
            if (end == std::string::npos)
                throw EKelmoError("кавычка ' не закрыта", ErrorKind::Input);
            word += line.substr(i + 1, end - i - 1);
            i = end;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i >= line.size())
                    throw EKelmoError("кавычка \" не закрыта", ErrorKind::Input);
                if (line[i] == '"')
                    break;
                if (line[i] == '\\' && i + 1 < line.size() &&
                    std::string_view("\"\\$`").find(line[i + 1]) != std::string_view::npos)
                    ++i;
                word += line[i];
            }
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
        } else {
            word += c;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}

std::string jobsFolder()
{
    if (const auto dir = environmentVariable("KELMO1FDB_JOBS"); dir && !dir->empty())
        return *dir;
#ifdef _WIN32
    return kelmoDataFolder() + "jobs";
#else
    return "/etc/kelmo1fdb/jobs";
#endif
}

struct JobFile {
    std::string command;
    std::string user;
    std::string journal;
};

JobFile readJobFile(const std::string& file)
{
    const std::string where = "Файл задания «" + file + "»";
    std::ifstream in(utf8Path(file), std::ios::binary);
    if (!in)
        throw EFileError(where + " не найден или не читается");
#ifndef _WIN32
    // The file says what runs and as whom: when the job starts as root, only root may have written it.
    struct stat st {};
    if (::geteuid() == 0 && ::stat(file.c_str(), &st) == 0 && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))))
        throw EKelmoError(where + " может изменить не только root (владелец или права на запись у группы и других): "
                                  "задание не выполнено",
                          ErrorKind::File);
#endif
    JobFile job;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        const size_t eq = line.find('=');
        std::string key = eq == std::string::npos ? line : line.substr(first, eq - first);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
            key.pop_back();
        std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        value.erase(0, std::min(value.find_first_not_of(" \t"), value.size()));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        if (eq == std::string::npos || (key != "command" && key != "user" && key != "journal"))
            throw EKelmoError(strFormat("%s: строка %d: ожидается command=, user= или journal=", where.c_str(), number),
                              ErrorKind::Input);
        (key == "command" ? job.command : key == "user" ? job.user : job.journal) = value;
    }
    if (job.command.empty())
        throw EKelmoError(where + ": нет строки command= (командная строка kelmo1fdb-cli)", ErrorKind::Input);
    return job;
}

// The job runs as its user: a root process becomes that user (its groups, such as dialout, with
// it) before anything else is done; another user may run only its own jobs.
void becomeJobUser(const std::string& user, const std::string& where)
{
#ifndef _WIN32
    if (user.empty())
        return;
    struct passwd* pw = ::getpwnam(user.c_str());
    if (!pw)
        throw EKelmoError(where + ": пользователя «" + user + "» нет в системе", ErrorKind::Input);
    if (::geteuid() != 0) {
        if (pw->pw_uid != ::geteuid())
            throw EKelmoError(where + ": задание выполняется пользователем «" + user +
                                  "»; запустите его от этого пользователя или от root",
                              ErrorKind::Input);
        return;
    }
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const std::string home = pw->pw_dir ? pw->pw_dir : "";
    if (uid == 0)
        return;
    if (::initgroups(user.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::setuid(0) == 0)
        throw EKelmoError(where + ": не удалось стать пользователем «" + user + "»", ErrorKind::Other);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("USER", user.c_str(), 1);
    ::setenv("LOGNAME", user.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
#else
    (void)user;
    (void)where;
#endif
}

} // namespace

// run-job NAME: the job file's command line, run as its user with its book and the job's name on
// every operation it journals.
int TCliRunner::runJob()
{
    const std::string file = pathToUtf8(utf8Path(jobsFolder()) / utf8Path(o_.job + ".conf"));
    const JobFile job = readJobFile(file);
    const std::string where = "Задание " + o_.job;
    std::vector<std::string> words;
    try {
        words = splitCommandLine(job.command);
    } catch (const EKelmoError& e) {
        throw EKelmoError(where + ": command=: " + e.what(), ErrorKind::Input);
    }
    for (const std::string& w : words)
        if (w == "run-job" || w == "--job" || w.rfind("--job=", 0) == 0)
            throw EKelmoError(where + ": в command= не указываются run-job и --job", ErrorKind::Input);
    becomeJobUser(job.user, where);
    std::vector<std::string> args{"--job", o_.job};
    if (!job.journal.empty())
        args.insert(args.end(), {"--journal", job.journal});
    args.insert(args.end(), words.begin(), words.end());
    return runCli(args, io_);
}

} // namespace kelmo
