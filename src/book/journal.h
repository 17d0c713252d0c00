// The journal as the program and the tool use it: the book at the chosen location, opened on
// first use, and one JournalOperation per operation on a register.
//
// It never stands in the way: a book that cannot be opened or written (a read-only folder, a file
// locked or damaged, a server gone) does not stop the operation. The operation then keeps one
// warning, warning(), which its caller shows once (the tool on stderr, its exit status
// unchanged; the program in the window), and writes nothing more to the book.
//
// Threads: one Journal serves every thread of a process (the book's own lock); a JournalOperation
// belongs to the thread that runs its operation, and is that thread's write observer while it
// lives.
#pragma once

#include "backupfile.h"
#include "registerbook.h"
#include "writeobserver.h"

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelmo {

class Journal {
public:
    // location: a file name, a postgresql:// URL or keyword string, or "off" in any letter case
    // (nothing is journaled); anything else that looks like a database address is refused (every
    // operation is told why, the password masked). With `unavailable` set there is no book (no
    // data folder, a settings file that cannot be read): every operation is told that reason.
    // The file of a book is protected from every file the program writes (protectFileFromWriting).
    explicit Journal(std::string location, std::string unavailable = {});
    // The journal the settings choose: `given` (--journal) when set, else the key Journal of the
    // settings file, else defaultLocation(); unavailable, with the reason, when none can be found.
    static std::unique_ptr<Journal> chosen(const std::optional<std::string>& given,
                                           const std::string& settingsBaseName);
    // The file in the program's data folder: ".../journal.sqlite".
    static std::string defaultLocation();
    // The location the settings give (key "Journal" of the settings file; a relative file name
    // there is taken in the data folder), or the default.
    static std::string locationFromSettings(const std::string& settingsFile);
    static constexpr const char* kSettingsKey = "Journal";

    bool off() const { return where_.kind == BookLocation::Kind::Off; }
    // The location, its password masked.
    std::string shownLocation() const { return where_.shown; }

    // The book, opened on first use (and again after it failed to open); nullptr with the reason
    // (and, when asked, the failure's kind) when it cannot be. A damaged file moved aside is told
    // once by takeNotice.
    RegisterBook* book(std::string& whyNot, ErrorKind* whyKind = nullptr);
    // "Журнал изменений «…» повреждён и переименован в «…»; начат новый журнал" once, then empty.
    std::string takeNotice();

    // The unattended job this process runs (systemd's or the task scheduler's): every operation
    // begun afterwards is journaled with its name. Set before any operation begins.
    void setJob(std::string job) { job_ = std::move(job); }
    const std::string& job() const { return job_; }

private:
    BookLocation where_;
    std::string unavailable_;
    ErrorKind unavailableKind_ = ErrorKind::File; // a refused location: Input
    std::mutex mutex_;                            // guards book_ and notice_
    std::unique_ptr<RegisterBook> book_;
    std::string notice_;
    std::string job_;
};

// What is said when an operation could not be journaled.
std::string journalWarningText(const std::string& why);

// The book records what its callers hand it and never sends a command: whoever starts an
// operation identifies the register (the program at its connect, the tool before the command's
// work) and hands it over, at the start or once known.
class JournalOperation : public WriteObserver {
public:
    // Begins the operation (a BookSource code) on the port, with the file it reads or writes and
    // the register, when the caller knows it already (noted as seen). Without one, `meant`: the
    // serial number of the register the operation was meant for (the inventory's, over the
    // fleet), kept as the operation's register but not noted as seen. Sets itself as the calling
    // thread's write observer.
    JournalOperation(Journal* journal, std::string kind, std::string port, std::string file = {},
                     const BookRegister& known = {}, const std::string& meant = {});
    // An operation not finished is kept as failed.
    ~JournalOperation() override;
    JournalOperation(const JournalOperation&) = delete;
    JournalOperation& operator=(const JournalOperation&) = delete;

    // The register the operation works on, once the caller has identified it: noted as seen. The
    // fields written before it was known stay without it («не опознана»).
    void setRegister(const BookRegister& r);
    void noteBackup(const BookBackup& backup);
    void finish();
    // A check's end: «выполнена» when nothing differed, «есть отличия» otherwise; the message says
    // how much.
    void finishCheck(bool differs, const std::string& message);
    void fail(const std::exception& error);
    void fail(const std::string& message);

    // The one warning of this operation (empty when everything was journaled): why the book was
    // left, and, once the operation has ended, how much of it is in the book.
    const std::string& warning() const { return warning_; }
    // A notice about the book itself (a damaged file moved aside), empty mostly.
    const std::string& notice() const { return notice_; }
    bool ended() const { return ended_; }
    // The operation's id in the book, 0 when not journaled.
    int64_t id() const { return id_; }

    void writesPlanned(const std::vector<FieldWrite>& writes) noexcept override;
    void writesDone(const std::vector<WriteState>& states) noexcept override;
    // Records the next batch on a thread of its own while the current one is on the line; its
    // writesPlanned waits for that. A batch the save never reached is marked not sent at the end.
    void writesAhead(const std::vector<FieldWrite>& writes) noexcept override;

private:
    // Runs fn against the book; the first failure becomes the warning and the book is left alone
    // for the rest of the operation.
    template <class Fn>
    void guarded(Fn&& fn) noexcept;
    void end(const std::string& outcome, const std::string& message) noexcept;
    // The ids of the batch told ahead, once recorded (none when it could not be).
    std::vector<int64_t> takeAhead() noexcept;

    RegisterBook* book_ = nullptr;
    RegisterBook* left_ = nullptr; // the book given up on the way: its end is tried once more
    std::string port_;
    std::string serial_;
    int64_t id_ = 0;
    bool ended_ = false;
    std::vector<int64_t> planned_; // ids of the current batch's writes
    // How earlier batches' writes ended, each batch apart, not yet in the book.
    std::vector<std::vector<std::pair<int64_t, WriteState>>> outcomes_;
    int64_t fieldsTold_ = 0;      // fields the save meant to write
    int64_t fieldsJournaled_ = 0; // of them, in the book before their command went
    // The next batch being recorded; a future of std::async, so its end is waited for wherever
    // it is dropped (here or with the operation).
    std::future<std::vector<int64_t>> ahead_;
    std::string warning_;
    std::string failure_; // why the book was left, when it was
    std::string notice_;
    WriteObserverScope scope_;
};

// A register seen on a port outside any operation (the tool's info and tables, the program's
// connect): noted in the book. The one warning to show when the book could not be written, else
// empty (nothing when the journal is off); a notice about the book itself (a damaged file moved
// aside) in `notice`.
std::string noteRegisterSeen(Journal* journal, const BookRegister& r, const std::string& port, std::string& notice);

// The register as the book describes it, from its identity (the program's connect's, a backup's,
// a restore's, the tool's).
BookRegister bookRegisterOf(const RegisterIdentity& identity);
// A backup just written to the file: its counts, size and SHA-256.
BookBackup bookBackupOf(const RegisterBackup& backup, const std::string& fileName);

// One write as the tool lists it: "15.12.2026 14:03:07<TAB>123456<TAB>сохранение<TAB>user<TAB>
// 02.0003.01<TAB>Имя кассира<TAB>было<TAB>стало<TAB>записано".
std::string journalLine(const BookWrite& w);
// The writes as a CSV file holds them (";", a header line first; then the computer, the port,
// the file, the operation and its end); the program and the tool save the same. A text that a
// spreadsheet would take for a formula (starting with «=», «+», «-», «@», a TAB or a CR, and not
// a number) gets an apostrophe before it.
std::string journalCsvHeader();
// A cell a spreadsheet would run as a formula, with an apostrophe before it; any other as it is.
std::string spreadsheetSafe(const std::string& value);
std::string journalCsvLine(const BookWrite& w);
// The writes of the filter, newest first, streamed into a CSV file a page at a time: the target
// is checked (and its temporary file made) before the first row is read, nothing is held beyond
// a page, and the file replaces the target only once whole. The number of rows written.
int64_t writeJournalCsv(RegisterBook& book, const WriteFilter& filter, const std::string& fileName,
                        const std::function<void(int64_t)>& progress = nullptr);
// "Операция 12: сохранение, 15.12.2026 14:03:07, anna на kassa-pc, /dev/ttyUSB0, файл «…»,
// выполнена" (its message after it when it has one).
std::string operationText(const BookOperation& op);

// «Вернуть прежние значения»: the values before of chosen writes as a restore's targets. For a
// field chosen several times the oldest write gives the value. Writes whose value before is not
// in the book (never read, a password) are left out, each said in `skipped`. EKelmoError when the
// writes are of several registers, or of one the book does not know.
struct RevertPlan {
    RegisterIdentity expected;
    std::vector<RestoreTarget> targets;
    std::vector<std::string> skipped;
};
RevertPlan revertPlan(const std::vector<BookWrite>& writes, RegisterBook& book);

// The SHA-256 of a file's content, in lower-case hexadecimal. EFileError when it cannot be read.
std::string fileSha256(const std::string& fileName, int64_t* size = nullptr);

} // namespace kelmo
