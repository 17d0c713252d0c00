#include "journal.h"

#include "backupfile.h"
#include "bookchain.h"
#include "bookprocess.h"
#include "dbio4csv.h"
#include "fileio.h"
#include "inifile.h"
#include "strutil.h"
#include "violink.h"
#include "viotable.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace kelmo {

std::string fileSha256(const std::string& fileName, int64_t* size)
{
    std::ifstream in(utf8Path(fileName), std::ios::binary);
    if (!in)
        throw EFileError(strFormat("Не удаётся прочитать файл «%s»", fileName.c_str()));
    Sha256 sha;
    char buf[65536];
    int64_t total = 0;
    while (in) {
        in.read(buf, sizeof buf);
        const std::streamsize n = in.gcount();
        sha.update(buf, size_t(n));
        total += n;
    }
    if (size)
        *size = total;
    return sha.hex();
}

std::string journalWarningText(const std::string& why)
{
    return "Операция не записана в журнал изменений: " + why;
}

Journal::Journal(std::string location, std::string unavailable)
    : where_(parseBookLocation(location)), unavailable_(std::move(unavailable))
{
    if (where_.kind == BookLocation::Kind::Refused && unavailable_.empty()) {
        unavailable_ = where_.refusal;
        unavailableKind_ = ErrorKind::Input;
    }
    if (where_.kind == BookLocation::Kind::File && unavailable_.empty())
        for (const char* part : {"", "-wal", "-shm", "-journal"})
            protectFileFromWriting(where_.target + part, "журнал изменений программы");
}

std::unique_ptr<Journal> Journal::chosen(const std::optional<std::string>& given, const std::string& settingsBaseName)
{
    // A location given by the caller bypasses the settings file and the check of the home folder.
    if (given)
        return std::make_unique<Journal>(*given);
    // Whatever fails while the location is looked up becomes the reason of an unavailable journal,
    // so bad settings do not stop the caller.
    try {
        const std::string location = locationFromSettings(TKelmoSettings::settingsPath(settingsBaseName));
#ifndef _WIN32
        // The data folder is made below the user's home, never the home itself: a home that is
        // not there (a service account, a command run with HOME pointing nowhere) keeps no book.
        if (location == defaultLocation() && environmentVariable("KELMO1FDB_DATA_HOME").value_or("").empty() &&
            environmentVariable("XDG_DATA_HOME").value_or("").empty()) {
            const std::string home = environmentVariable("HOME").value_or(std::string());
            // With an error code is_directory does not throw; a home that cannot be examined is
            // treated like one that is not there.
            std::error_code ec;
            if (home.empty() || !std::filesystem::is_directory(utf8Path(home), ec))
                return std::make_unique<Journal>(std::string(),
                                                 strFormat("домашняя папка «%s» не существует", home.c_str()));
        }
#endif
        return std::make_unique<Journal>(location);
    } catch (const std::exception& e) {
        return std::make_unique<Journal>(std::string(), errorText(e));
    }
}

std::string Journal::defaultLocation()
{
    return kelmoDataFolder() + "journal.sqlite";
}

std::string Journal::locationFromSettings(const std::string& settingsFile)
{
    const std::string chosen = TIniFile(settingsFile).readString(TKelmoSettings::kSection, kSettingsKey, "");
    if (chosen.empty())
        return defaultLocation();
    // A file named without its folder lies in the data folder, beside the settings: wherever the
    // program or the tool is started from, they find the same book.
    const BookLocation l = parseBookLocation(chosen);
    if (l.kind == BookLocation::Kind::File && utf8Path(l.target).is_relative())
        return kelmoDataFolder() + l.target;
    return chosen;
}

RegisterBook* Journal::book(std::string& whyNot, ErrorKind* whyKind)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto unavailable = [&](std::string why, ErrorKind kind) -> RegisterBook* {
        whyNot = std::move(why);
        if (whyKind)
            *whyKind = kind;
        return nullptr;
    };
    if (off())
        return unavailable("журнал выключен", ErrorKind::Other);
    if (!unavailable_.empty())
        return unavailable(unavailable_, unavailableKind_);
    if (book_)
        return book_.get();
    try {
        if (where_.kind == BookLocation::Kind::File) {
            // The data folder may not exist yet on the first run.
            std::error_code ignored;
            const auto folder = utf8Path(where_.target).parent_path();
            if (!folder.empty() && !std::filesystem::exists(folder, ignored))
                std::filesystem::create_directories(folder, ignored);
        }
        std::string movedAside;
        book_ = RegisterBook::open(where_, &movedAside);
        if (!movedAside.empty())
            notice_ = strFormat("Журнал изменений «%s» повреждён и переименован в «%s»; начат новый журнал, история "
                                "изменений в нём начинается с этого момента",
                                where_.shown.c_str(), movedAside.c_str());
        return book_.get();
    } catch (const std::exception& e) {
        return unavailable(errorText(e), errorKind(e));
    }
}

std::string Journal::takeNotice()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Emptied under the lock, so only the first operation to ask gets the notice.
    return std::exchange(notice_, std::string());
}

template <class Fn>
void JournalOperation::guarded(Fn&& fn) noexcept
{
    if (!book_)
        return;
    try {
        fn();
    } catch (const std::exception& e) {
        warning_ = journalWarningText(errorText(e));
        failure_ = errorText(e);
        left_ = std::exchange(book_, nullptr);
    } catch (...) {
        warning_ = journalWarningText("неизвестная ошибка");
        failure_ = "неизвестная ошибка";
        left_ = std::exchange(book_, nullptr);
    }
}

JournalOperation::JournalOperation(Journal* journal, std::string kind, std::string port, std::string file,
                                   const BookRegister& known, const std::string& meant)
    : port_(std::move(port)), scope_(this)
{
    if (!journal || journal->off())
        return;
    std::string whyNot;
    book_ = journal->book(whyNot);
    notice_ = journal->takeNotice();
    if (!book_) {
        warning_ = journalWarningText(whyNot);
        return;
    }
    guarded([&] {
        id_ = book_->beginOperation(
            RegisterBook::OperationStart{std::move(kind), port_, known.serial.empty() ? meant : known.serial,
                                         std::move(file), bookOsUser(), bookComputerName(), journal->job()});
        if (!known.serial.empty()) {
            book_->noteRegister(known, port_, id_);
            serial_ = known.serial;
        }
    });
}

JournalOperation::~JournalOperation()
{
    if (!ended_)
        end("failed", "операция не завершена");
}

void JournalOperation::setRegister(const BookRegister& r)
{
    if (r.serial.empty() || r.serial == serial_)
        return;
    serial_ = r.serial;
    guarded([&] { book_->noteRegister(r, port_, id_); });
}

void JournalOperation::noteBackup(const BookBackup& backup)
{
    guarded([&] {
        // Works on a copy so that the operation's serial can fill a gap without changing the
        // caller's backup.
        BookBackup b = backup;
        if (b.serial.empty())
            b.serial = serial_;
        book_->noteBackup(id_, b);
    });
}

void JournalOperation::finish()
{
    end("ok", std::string());
}

void JournalOperation::finishCheck(bool differs, const std::string& message)
{
    end(differs ? BookOutcome::Differs : BookOutcome::Ok, message);
}

void JournalOperation::fail(const std::exception& error)
{
    // A user's abort is kept apart from a failure by the kind of the error.
    end(errorKind(error) == ErrorKind::Aborted ? "aborted" : "failed", errorText(error));
}

void JournalOperation::fail(const std::string& message)
{
    end("failed", message);
}

void JournalOperation::end(const std::string& outcome, const std::string& message) noexcept
{
    if (ended_)
        return;
    ended_ = true;
    RegisterBook* leftOnTheWay = left_;
    // A batch told ahead that the save never reached: none of its fields was sent.
    if (std::vector<int64_t> ahead = takeAhead(); !ahead.empty()) {
        std::vector<std::pair<int64_t, WriteState>> notSent;
        for (int64_t id : ahead)
            notSent.emplace_back(id, WriteState::NotSent);
        outcomes_.push_back(std::move(notSent));
    }
    guarded([&] {
        book_->endOperation(id_, outcome, message, BookBatch{outcomes_, {}, {}, false});
        outcomes_.clear();
    });
    // A book given up on the way (busy, silent) is asked once more, now that the register's work
    // is done: how the operation and the writes it holds ended, so that it does not stay running.
    bool endRecorded = false;
    if (leftOnTheWay && id_ != 0) {
        try {
            leftOnTheWay->endOperation(id_, outcome, message, BookBatch{outcomes_, {}, {}, false});
            endRecorded = true;
        } catch (const std::exception&) {
            // Still not there: the operation is «прервана» for the next program that opens the book.
        }
        outcomes_.clear();
    }
    // How much of an operation whose book failed on the way is in it.
    if (failure_.empty() || id_ == 0 || fieldsTold_ == 0)
        return;
    if (fieldsJournaled_ < fieldsTold_)
        warning_ = strFormat("Операция записана в журнал изменений не полностью: в журнале %lld из %lld полей, "
                             "дальше журнал был недоступен: %s",
                             (long long)fieldsJournaled_, (long long)fieldsTold_, failure_.c_str());
    else if (!endRecorded)
        warning_ = strFormat("Операция записана в журнал изменений не полностью: в журнале все её поля (%lld), "
                             "но исход последних из них не отмечен и показан как «неизвестно»: %s",
                             (long long)fieldsTold_, failure_.c_str());
    else
        warning_.clear(); // every field and its outcome are in the book after all
}

void JournalOperation::writesPlanned(const std::vector<FieldWrite>& writes) noexcept
{
    fieldsTold_ += int64_t(writes.size());
    planned_.clear();
    if (!book_)
        return;
    // The batch told ahead is this one (the save passes the same fields): recorded already as
    // «запланировано»; before its first command goes it becomes «неизвестно», in the transaction
    // that also keeps how the batch before it ended.
    if (ahead_.valid()) {
        std::vector<int64_t> ids = takeAhead();
        if (!book_)
            return;
        // Recorded already: how its fields end is kept even when the start cannot be written.
        planned_ = ids;
        guarded([&] {
            book_->journalWrites(id_, serial_, BookBatch{outcomes_, ids, {}, false});
            outcomes_.clear(); // in the book now (kept for the operation's end while they are not)
            fieldsJournaled_ += int64_t(ids.size());
        });
        return;
    }
    guarded([&] {
        planned_ = book_->journalWrites(id_, serial_, BookBatch{outcomes_, {}, writes, false});
        outcomes_.clear();
        fieldsJournaled_ += int64_t(planned_.size());
    });
}

void JournalOperation::writesAhead(const std::vector<FieldWrite>& writes) noexcept
{
    if (!book_ || ahead_.valid() || writes.empty())
        return;
    guarded([&] {
        ahead_ = std::async(std::launch::async, [book = book_, id = id_, serial = serial_, writes] {
            return book->journalWrites(id, serial, BookBatch{{}, {}, writes, true});
        });
    });
}

std::vector<int64_t> JournalOperation::takeAhead() noexcept
{
    std::vector<int64_t> ids;
    if (!ahead_.valid())
        return ids;
    // get() rethrows here what the recording threw on its thread, and guarded turns it into the
    // operation's warning.
    guarded([&] { ids = ahead_.get(); });
    ahead_ = {}; // waits for the recording when the book was given up meanwhile
    return ids;
}

void JournalOperation::writesDone(const std::vector<WriteState>& states) noexcept
{
    if (!book_ && !left_)
        return;
    // Kept until the next batch's start or the operation's end, and written with it in one
    // transaction. An answer not yet in the book reads there as «неизвестно», which it is until then.
    std::vector<std::pair<int64_t, WriteState>> marks;
    for (size_t i = 0; i < planned_.size() && i < states.size(); ++i)
        marks.emplace_back(planned_[i], states[i]);
    if (!marks.empty())
        outcomes_.push_back(std::move(marks));
    planned_.clear();
}

BookRegister bookRegisterOf(const RegisterIdentity& id)
{
    BookRegister r;
    r.serial = std::to_string(id.serialNumber);
    r.model = strFormat("%d.%d.%d", id.deviceType, id.deviceSubType, id.deviceModel);
    r.name = id.deviceName;
    r.firmware = id.firmware;
    return r;
}

BookBackup bookBackupOf(const RegisterBackup& backup, const std::string& fileName)
{
    BookBackup b;
    b.serial = std::to_string(backup.identity.serialNumber);
    // The file by its full name: "Кассы" opens it from wherever the program runs.
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(utf8Path(fileName), ec);
    b.file = ec ? fileName : pathToUtf8(full);
    b.tables = int(backup.tables.size());
    for (const BackupTable& t : backup.tables)
        b.records += int64_t(t.records.size());
    // A backup sent through a device or a pipe is no file to read back (a pipe would wait for a
    // writer for good): it is listed without its sum.
    if (!std::filesystem::is_regular_file(utf8Path(fileName), ec))
        return b;
    try {
        b.sha256 = fileSha256(fileName, &b.size);
    } catch (const std::exception&) {
        // The backup is written; a file that cannot be read back is listed without its sum.
    }
    return b;
}

namespace {
std::vector<std::string> journalValues(const BookWrite& w)
{
    return {bookLocalTime(w.at),
            w.serialText(),
            bookSourceText(w.source),
            w.user,
            strFormat("%.2d.%.4d.%.2d", w.table, int(w.record), w.field),
            w.fieldName,
            w.beforeText(),
            w.valueText(),
            writeStateText(w.state)};
}
} // namespace

std::string journalLine(const BookWrite& w)
{
    std::string line;
    for (const std::string& v : journalValues(w)) {
        if (!line.empty())
            line += '\t';
        // A value's own tabs and line breaks would break the columns.
        for (char c : v)
            line += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    }
    return line;
}

namespace {

bool isNumberText(const std::string& v)
{
    size_t i = (v[0] == '-' || v[0] == '+') ? 1 : 0;
    const size_t digitsFrom = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9')
        ++i;
    if (i == digitsFrom)
        return false;
    if (i < v.size() && (v[i] == '.' || v[i] == ',')) {
        const size_t fraction = ++i;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9')
            ++i;
        if (i == fraction)
            return false;
    }
    return i == v.size();
}

// A spreadsheet runs a cell that starts with one of these as a formula (or a command):
// «=HYPERLINK(…)», «+cmd|…», «@SUM(1)». Such a text is written with an apostrophe before it, which
// the spreadsheet shows as text and does not show; a number stays a number.
} // namespace

std::string spreadsheetSafe(const std::string& v)
{
    if (v.empty() || std::string_view("=+-@\t\r").find(v[0]) == std::string_view::npos || isNumberText(v))
        return v;
    return "'" + v;
}

std::string journalCsvHeader()
{
    return TCsvRow{';',
                   {"Время", "ККТ", "Источник", "Пользователь", "Поле", "Название поля", "Было", "Стало", "Состояние",
                    "Компьютер", "Порт", "Файл", "Операция", "Итог операции"}}
        .Text();
}

std::string journalCsvLine(const BookWrite& w)
{
    std::vector<std::string> values = journalValues(w);
    values.insert(values.end(),
                  {w.computer, w.port, w.file, std::to_string(w.operation), bookOutcomeText(w.operationOutcome)});
    for (std::string& v : values)
        v = spreadsheetSafe(v);
    return TCsvRow{';', std::move(values)}.Text();
}

int64_t writeJournalCsv(RegisterBook& book, const WriteFilter& filter, const std::string& fileName,
                        const std::function<void(int64_t)>& progress)
{
    constexpr int kPage = 2000;
    // The target first: a name that cannot be written (or is the book itself) is refused before
    // the book is read.
    SafeFileWriter file(fileName);
    file.write("\xEF\xBB\xBF");
    file.write(journalCsvHeader() + "\r\n");
    int64_t rows = 0;
    std::string chunk;
    for (int64_t below = 0;;) {
        const std::vector<BookWrite> page = book.writes(filter, below, kPage);
        chunk.clear();
        for (const BookWrite& w : page)
            chunk += journalCsvLine(w) + "\r\n";
        file.write(chunk);
        rows += int64_t(page.size());
        if (progress)
            progress(rows);
        if (int(page.size()) < kPage)
            break;
        below = page.back().id;
    }
    file.commit();
    return rows;
}

std::string operationText(const BookOperation& op)
{
    std::string t = strFormat("Операция %lld: %s, %s", (long long)op.id, bookSourceText(op.kind).c_str(),
                              bookLocalTime(op.started).c_str());
    if (!op.user.empty() || !op.computer.empty())
        t += ", " + op.user + (op.computer.empty() ? "" : " на " + op.computer);
    if (!op.port.empty())
        t += ", " + op.port;
    if (!op.file.empty())
        t += ", файл «" + op.file + "»";
    t += ", " + bookOutcomeText(op.outcome);
    if (!op.message.empty())
        t += ": " + op.message;
    return t;
}

RevertPlan revertPlan(const std::vector<BookWrite>& writes, RegisterBook& book)
{
    RevertPlan plan;
    std::string serial;
    // The whole selection is checked before anything is planned, so one foreign or nameless entry
    // rejects it all.
    for (const BookWrite& w : writes) {
        if (w.serial.empty())
            throw EKelmoError("В выбранных записях журнала нет серийного номера ККТ: прежние значения не возвращаются");
        if (!serial.empty() && w.serial != serial)
            throw EKelmoError("Выбраны записи журнала разных ККТ: выберите записи одной ККТ");
        serial = w.serial;
    }
    // Every write has a serial by now, so an empty one means that no writes were chosen; the book
    // is not asked.
    if (serial.empty())
        return plan;
    bool known = false;
    for (const BookRegister& r : book.registers()) {
        if (r.serial != serial)
            continue;
        int type = 0, subType = 0, model = 0;
        // All three numbers must be read: a model such as "5.1" gives 2 and leaves the register
        // unknown, and the plan is refused below.
        if (std::sscanf(r.model.c_str(), "%d.%d.%d", &type, &subType, &model) == 3) {
            plan.expected.deviceType = type;
            plan.expected.deviceSubType = subType;
            plan.expected.deviceModel = model;
            plan.expected.deviceName = r.name;
            known = true;
        }
    }
    int64_t number = 0;
    if (!known || !tryStrToInt(serial, number))
        throw EKelmoError("ККТ " + serial + " неизвестна журналу изменений: прежние значения не возвращаются");
    plan.expected.serialNumber = uint32_t(number);
    // Oldest first, so that the first write of each field gives its value before.
    std::vector<const BookWrite*> ordered;
    // Pointers into the caller's vector: its order stays as it is, and they are used only within
    // this call.
    for (const BookWrite& w : writes)
        ordered.push_back(&w);
    std::sort(ordered.begin(), ordered.end(), [](const BookWrite* a, const BookWrite* b) { return a->id < b->id; });
    for (const BookWrite* w : ordered) {
        const std::string where =
            strFormat("%.2d.%.4d.%.2d %s", w->table, int(w->record), w->field, w->fieldName.c_str());
        if (w->secret) {
            plan.skipped.push_back(where + ": пароль в журнале не хранится");
            continue;
        }
        if (!w->beforeKnown) {
            plan.skipped.push_back(where + ": прежнее значение не было прочитано");
            continue;
        }
        // One target per field. If write 10 changed a field from A to B and write 14 from B to C,
        // write 10 comes first and gives A; write 14 is passed over without a line in skipped.
        const bool taken = std::any_of(plan.targets.begin(), plan.targets.end(), [&](const RestoreTarget& t) {
            return t.table == w->table && t.record == w->record && t.field == w->field;
        });
        if (!taken)
            plan.targets.push_back(RestoreTarget{w->table, w->record, w->field, w->before});
    }
    return plan;
}

std::string noteRegisterSeen(Journal* journal, const BookRegister& r, const std::string& port, std::string& notice)
{
    if (!journal || journal->off() || r.serial.empty())
        return std::string();
    std::string whyNot;
    RegisterBook* book = journal->book(whyNot);
    notice = journal->takeNotice();
    if (!book)
        return "ККТ не записана в журнал изменений: " + whyNot;
    try {
        book->noteRegister(r, port);
    } catch (const std::exception& e) {
        return "ККТ не записана в журнал изменений: " + errorText(e);
    }
    return std::string();
}

} // namespace kelmo
