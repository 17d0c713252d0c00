// The register book's commands of the tool: `journal` (the writes, newest first, filtered, or saved
// to a CSV file) and `registers` (the registers seen and their last backup); and what a raw write
// tells the book.
#include "clirunner.h"
#include "dbio4csv.h"
#include "journal.h"
#include "registerbook.h"
#include "strutil.h"
#include "viotable.h"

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

int TCliRunner::registersCommand()
{
    RegisterBook& book = openBook(journal_, console_, key_);
    for (const BookRegister& r : book.registers())
        io_.out << strFormat("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s", r.serial.c_str(), r.model.c_str(), r.name.c_str(),
                             r.firmware.c_str(), bookLocalTime(r.firstSeen).c_str(), bookLocalTime(r.lastSeen).c_str(),
                             r.lastPort.c_str(), r.lastBackupAt.empty() ? "-" : bookLocalTime(r.lastBackupAt).c_str(),
                             r.lastBackupFile.c_str())
                << '\n';
    io_.out.flush();
    return kCliExitOk;
}

} // namespace kelmo
