// The register book's commands of the tool: `journal` (the writes, newest first, filtered, or saved
// to a CSV file), `registers` (the fleet: the registers seen and the inventory, which set and
// remove change), `backups` and backup's --keep; and what a raw write tells the book.
#include "bookprocess.h"
#include "clirunner.h"
#include "dbio4csv.h"
#include "fileio.h"
#include "inventory.h"
#include "journal.h"
#include "registerbook.h"
#include "strutil.h"
#include "viotable.h"

#include <algorithm>
#include <filesystem>
#include <ostream>

namespace kelmo {
namespace {

// Rows read from the book at a time: a long journal is listed without holding it all.
constexpr int kPage = 1000;

RegisterBook& openBook(Journal* journal, TCliConsole& console, const std::string& key)
{
    if (!journal)
        throw EKelmoError("Журнал изменений не выбран");
    std::string whyNot;
    ErrorKind kind = ErrorKind::Other;
    RegisterBook* book = journal->book(whyNot, &kind);
    if (!book)
        throw EKelmoError("Журнал изменений недоступен: " + whyNot, kind);
    // A damaged book moved aside: what is listed starts now, and the earlier history is there.
    if (const std::string notice = journal->takeNotice(); !notice.empty())
        console.line(key, "Внимание: " + notice);
    return *book;
}

} // namespace

FieldWrite rawFieldWrite(const std::string& port, const std::vector<std::pair<std::string, std::string>>& params)
{
    FieldWrite w;
    w.port = port;
    for (const auto& [name, value] : params) {
        int64_t v = 0;
        if (name == "TablesID" && tryStrToInt(value, v))
            w.table = int(v);
        else if (name == "RecordID" && tryStrToInt(value, v))
            w.record = int32_t(v);
        else if (name == "FieldsID" && tryStrToInt(value, v))
            w.field = int(v);
        else if (name == "STRValue" || name == "U08Value" || name == "U16Value" || name == "U32Value")
            w.value = value;
    }
    // Nothing else is sent to name the field: whether it holds a password is not known, so its
    // value is not kept.
    w.secret = true;
    return w;
}

int TCliRunner::journalCommand()
{
    RegisterBook& book = openBook(journal_, console_, key_);
    if (o_.verify)
        return verifyJournal(book);
    WriteFilter filter;
    filter.serial = o_.filterSerial;
    filter.table = o_.filterTable;
    filter.since = o_.filterSince;
    filter.until = o_.filterUntil;
    filter.source = o_.filterSource;
    filter.operation = o_.filterOperation;
    if (!o_.csvFile.empty()) {
        // Every page passes the progress: Ctrl+C stops a long export, which then writes no file.
        const TVioProgressEvent step = progress();
        const int64_t rows = writeJournalCsv(book, filter, o_.csvFile, [&](int64_t done) {
            step(TVioProgress{TVioProgress::Operation::Other, 0, done, 0,
                              strFormat("Записей журнала сохранено: %lld", (long long)done)});
        });
        print(strFormat("Записей журнала: %lld, файл: %s", (long long)rows, o_.csvFile.c_str()));
        return kCliExitOk;
    }
    for (int64_t below = 0;;) {
        const std::vector<BookWrite> page = book.writes(filter, below, kPage);
        for (const BookWrite& w : page)
            io_.out << journalLine(w) << '\n';
        if (int(page.size()) < kPage)
            break;
        below = page.back().id;
    }
    io_.out.flush();
    return kCliExitOk;
}

// journal verify: the whole chain recomputed (status 1 when anything in it was changed, removed
// or put in out of order); --head: the head to keep elsewhere; --against: that head proved.
int TCliRunner::verifyJournal(RegisterBook& book)
{
    if (o_.verifyHead) {
        const BookHead head = book.head();
        if (head.seq == 0)
            print("Журнал изменений пуст: головы нет");
        else
            print(head.text() + "\t" + bookLocalTime(head.at));
        return kCliExitOk;
    }
    const TVioProgressEvent step = progress();
    const BookVerification v = book.verify(BookHead::parse(o_.verifyAgainst), [&](int64_t done, int64_t total) {
        step(TVioProgress{TVioProgress::Operation::Other, 0, done, total,
                          strFormat("Проверено записей журнала: %lld из %lld", (long long)done, (long long)total)});
    });
    for (const std::string& line : v.lines())
        print(line);
    return v.whole() ? kCliExitOk : kCliExitFailure;
}

namespace {

// A time the book kept, in local time; "-" for none.
std::string shownTime(const std::string& utc)
{
    return utc.empty() ? std::string("-") : bookLocalTime(utc);
}

std::string orDash(const std::string& text)
{
    return text.empty() ? std::string("-") : text;
}

// One register a line: serial, name, place, groups, port, last seen, last backup, last check
// (its time and how it ended), the last backup's file, the last unattended job (its name, time
// and how it ended).
std::string registerLine(const BookRegister& r)
{
    std::string check = "-", job = "-";
    if (!r.lastCheckAt.empty())
        check = bookLocalTime(r.lastCheckAt) + " " + bookOutcomeText(r.lastCheckOutcome);
    if (!r.lastJob.empty())
        job = r.lastJob + " " + bookLocalTime(r.lastJobAt) + " " + bookOutcomeText(r.lastJobOutcome);
    return strFormat("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s", r.serial.c_str(), orDash(r.inventory.name).c_str(),
                     orDash(r.inventory.place).c_str(), orDash(groupsShown(r.inventory.groups)).c_str(),
                     orDash(r.port()).c_str(), shownTime(r.lastSeen).c_str(), shownTime(r.lastBackupAt).c_str(),
                     check.c_str(), orDash(r.lastBackupFile).c_str(), job.c_str());
}

const BookRegister* findRegister(const std::vector<BookRegister>& regs, const std::string& serial)
{
    for (const BookRegister& r : regs)
        if (r.serial == serial)
            return &r;
    return nullptr;
}

} // namespace

RegisterBook& TCliRunner::needBook()
{
    return openBook(journal_, console_, key_);
}

std::string TCliRunner::registerName()
{
    if (!name_.empty() || !serial_ || !journal_ || journal_->off())
        return name_;
    std::string whyNot;
    if (RegisterBook* book = journal_->book(whyNot))
        if (const auto entry = book->inventoryEntry(std::to_string(*serial_)))
            name_ = entry->name;
    return name_;
}

// registers: the fleet, one register a line (of the groups given); set and remove change it.
int TCliRunner::registersCommand()
{
    RegisterBook& book = needBook();
    if (o_.registersAction == "remove") {
        if (!book.removeFromInventory(o_.serialArg, bookOsUser(), bookComputerName()))
            throw EKelmoError("ККТ " + o_.serialArg + " нет в журнале изменений: убирать из учёта нечего",
                              ErrorKind::Input);
        print("ККТ " + o_.serialArg + " убрана из учёта");
        return kCliExitOk;
    }
    if (o_.registersAction == "set") {
        const std::vector<BookRegister> regs = book.registers();
        const BookRegister* known = findRegister(regs, o_.serialArg);
        BookInventoryEntry entry;
        if (known && known->inInventory)
            entry = known->inventory;
        entry.serial = o_.serialArg;
        if (o_.setName)
            entry.name = inventoryTrimmed(*o_.setName);
        if (o_.setPlace)
            entry.place = inventoryTrimmed(*o_.setPlace);
        if (!o_.groups.empty()) {
            // All the groups anew; --group "" alone takes every group away.
            entry.groups.clear();
            if (!(o_.groups.size() == 1 && inventoryTrimmed(o_.groups[0]).empty()))
                for (const std::string& g : o_.groups)
                    if (!inAnyGroup(entry, {g}))
                        entry.groups.push_back(inventoryTrimmed(g));
        }
        if (o_.port)
            entry.port = *o_.port;
        if (entry.port.empty() && (!known || known->lastPort.empty()))
            throw ECliUsage("ККТ " + o_.serialArg + " ещё не встречалась: укажите её порт (--port ИМЯ)", o_.row);
        book.setInventory(entry, bookOsUser(), bookComputerName());
        for (const BookRegister& r : book.registers())
            if (r.serial == entry.serial)
                print(registerLine(r));
        return kCliExitOk;
    }
    for (const BookRegister& r : book.registers())
        if (o_.groups.empty() || inAnyGroup(r.inventory, o_.groups))
            io_.out << registerLine(r) << '\n';
    io_.out.flush();
    return kCliExitOk;
}

namespace {

// Whether a file the book recorded is still there as it was: «на месте», «изменён», «нет файла».
std::string backupFileState(const BookBackup& b)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(utf8Path(b.file), ec))
        return "нет файла";
    try {
        return fileSha256(b.file) == b.sha256 ? "на месте" : "изменён";
    } catch (const std::exception&) {
        return "не читается";
    }
}

} // namespace

// backups SERIAL: the register's backups in the book, newest first, each with whether its file is
// still there unchanged.
int TCliRunner::backupsCommand()
{
    RegisterBook& book = needBook();
    const std::vector<BookBackup> list = book.backups(o_.serialArg);
    for (const BookBackup& b : list)
        io_.out << strFormat("%s\t%s\t%lld\t%s\t%s", bookLocalTime(b.at).c_str(), b.file.c_str(), (long long)b.size,
                             orDash(b.sha256).c_str(), backupFileState(b).c_str())
                << '\n';
    io_.out.flush();
    if (list.empty())
        console_.line(key_, "В журнале изменений нет резервных копий ККТ " + o_.serialArg);
    return kCliExitOk;
}

void TCliRunner::keepNewestBackups(int keep)
{
    if (!serial_)
        return;
    std::string whyNot;
    RegisterBook* book = journal_ && !journal_->off() ? journal_->book(whyNot) : nullptr;
    if (!book) {
        console_.line(key_, "Старые резервные копии не удалены: их список в журнале изменений, а журнал недоступен" +
                                (whyNot.empty() ? std::string() : ": " + whyNot));
        return;
    }
    // Each file once, by its newest entry: that entry's SHA-256 is what the file must still hold.
    std::vector<BookBackup> files;
    for (const BookBackup& b : book->backups(std::to_string(*serial_)))
        if (std::none_of(files.begin(), files.end(), [&](const BookBackup& f) { return f.file == b.file; }))
            files.push_back(b);
    for (size_t i = size_t(keep); i < files.size(); ++i) {
        const BookBackup& b = files[i];
        const std::string state = backupFileState(b);
        if (state == "нет файла")
            continue;
        if (state != "на месте") {
            console_.line(key_, "Старая резервная копия «" + b.file +
                                    "» не удалена: файл изменён после записи (SHA-256 не совпадает с журналом)");
            continue;
        }
        std::error_code ec;
        std::filesystem::remove(utf8Path(b.file), ec);
        if (ec)
            console_.line(key_, "Старая резервная копия «" + b.file + "» не удалена: " + systemErrorText(ec.value()));
        else
            print("Удалена старая резервная копия: " + b.file);
    }
}

} // namespace kelmo
