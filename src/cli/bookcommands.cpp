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

RegisterBook& openBook(Journal* journal)
{
    if (!journal)
        throw EKelmoError("Журнал изменений не выбран");
    std::string whyNot;
    RegisterBook* book = journal->book(whyNot);
    if (!book)
        throw EKelmoError("Журнал изменений недоступен: " + whyNot, ErrorKind::File);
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
    RegisterBook& book = openBook(journal_);
    WriteFilter filter;
    filter.serial = o_.filterSerial;
    filter.table = o_.filterTable;
    filter.since = o_.filterSince;
    filter.until = o_.filterUntil;
    filter.source = o_.filterSource;
    std::vector<BookWrite> rows;
    int64_t below = 0;
    for (;;) {
        std::vector<BookWrite> page = book.writes(filter, below, kPage);
        if (page.empty())
            break;
        below = page.back().id;
        const bool last = int(page.size()) < kPage;
        if (o_.csvFile.empty()) {
            for (const BookWrite& w : page)
                io_.out << journalLine(w) << '\n';
        } else {
            rows.insert(rows.end(), page.begin(), page.end());
        }
        if (last)
            break;
    }
    io_.out.flush();
    if (!o_.csvFile.empty()) {
        TDBIO4CSV::saveLinesToFile(journalCsvLines(rows), o_.csvFile);
        print(strFormat("Записей журнала: %d, файл: %s", int(rows.size()), o_.csvFile.c_str()));
    }
    return kCliExitOk;
}

int TCliRunner::registersCommand()
{
    RegisterBook& book = openBook(journal_);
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
