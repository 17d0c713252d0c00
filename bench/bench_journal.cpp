// The register book's cost on the line.
//
// journal_import_unpaced: an import of the whole goods table (10,000 records, every field of each
//   written) into records never read, on an unpaced line, with the register book (an SQLite file)
//   journaling every field against the same import without a book. Goal 1.10: the book writes a
//   batch's fields in one transaction (with the outcomes of the batch before it as runs of ids),
//   recorded on a thread of its own while the batch before is on the line.
// table_save_paced_journal: table_save_paced (500 changed prices at 115200 baud) with the book on.
//   Baseline: the wire time of those exchanges plus their turnarounds, as for table_save_paced.
// journal_first_page, journal_filtered_page, journal_text_page: what «Журнал изменений» does when
//   it opens or a filter is applied (operations of dead processes ended, the count of the filter,
//   its first page of 500 rows), over an SQLite book of a million writes (400 operations of three
//   registers, 20 tables, Cyrillic names and values, every entry chained). First page: no
//   filter; filtered: a register, a table and a text; text: a text alone, over every write.
//   The median of five; a limit of its own, 0.3 s, no baseline.
#include "benchline.h"
#include "benchreport.h"

#include "dbio4csv.h"
#include "journal.h"
#include "tablesession.h"
#include "viotable.h"

#include <stdexcept>

namespace kelmo::bench {
namespace {

constexpr uint8_t kGoodsTable = 4;

void requireIdle(TSimSession& line)
{
    if (!line.sim().waitIdle())
        throw std::runtime_error("the simulator did not come back to idle");
}

// The goods table as a CSV file holds it: the register's own values, every record.
TStringLines goodsLines(TSimSession& line)
{
    TableSession s(line.port(), kGoodsTable);
    s.load(kNoRecords);
    TStringLines lines{s.exportLines().at(0)};
    line.sim().withRegister([&](sim::RegisterModel& m) {
        const sim::SimTable& t = m.table(kGoodsTable);
        for (size_t r = 0; r < t.records.size(); ++r) {
            TCsvRow row;
            row.Values.push_back(std::to_string(r + 1));
            for (const sim::SimValue& v : t.records[r])
                row.Values.push_back(std::holds_alternative<int64_t>(v) ? std::to_string(std::get<int64_t>(v))
                                                                        : std::get<std::string>(v));
            lines.push_back(row.Text());
        }
    });
    return lines;
}

void journalImportUnpaced()
{
    sim::SimOptions options;
    options.keepLog = false;
    TSimSession line(options);
    const TStringLines lines = goodsLines(line);
    TTempFolder folder;
    Journal journal(folder.file("journal.sqlite"));
    std::string whyNot;
    if (!journal.book(whyNot))
        throw std::runtime_error("the book cannot be opened: " + whyNot);
    size_t fields = 0;

    auto import = [&](bool journaled) {
        TableSession s(line.port(), kGoodsTable);
        s.load(kNoRecords);
        s.importLines(lines);
        fields = size_t(s.pendingChanges().fields);
        if (journaled) {
            JournalOperation op(&journal, BookSource::Import, line.port(), "goods.csv");
            s.save();
            op.finish();
            if (!op.warning().empty())
                throw std::runtime_error(op.warning());
        } else {
            s.save();
        }
        requireIdle(line);
    };
    const TTimedPair times = alternateMedians(3, {[&] { import(true); }, nullptr}, {[&] { import(false); }, nullptr});
    if (fields < 10000)
        throw std::runtime_error("the import did not write the whole table");
    std::string why;
    const int64_t journaled = journal.book(why)->countWrites({});
    if (journaled < int64_t(fields) * 3)
        throw std::runtime_error("the book does not hold every write");
    noteFastest("journal_import_unpaced", times);
    reportRatio("journal_import_unpaced", times.measured, times.baseline, 1.10);
}

void tableSavePacedJournal()
{
    constexpr int kChanged = 500, kRepetitions = 3;
    sim::SimOptions options; // unpaced while the mirror is loaded
    TSimSession line(options);
    TTempFolder folder;
    Journal journal(folder.file("journal.sqlite"));
    TableSession s(line.port(), kGoodsTable);
    s.load(TRecordRange{1, kChanged});
    const int price = s.mdUser.FieldByName(TVioTable::makeFieldsName(kGoodsTable, 2)).Index();

    std::vector<double> elapsed, baseline;
    for (int r = 0; r < kRepetitions; ++r) {
        // The operator's edit: the price of records 1..500 changes.
        s.mdUser.First();
        for (int i = 0; i < kChanged; ++i, s.mdUser.Next()) {
            DatasetEdit edit(s.mdUser, DatasetEdit::Start::Edit);
            s.mdUser.Field(price).SetAsInteger(s.mdUser.Field(price).AsInteger() + 1);
            edit.post();
        }
        const double turnaround = bareTurnaround(sim::SimTransport::Pty);
        requireIdle(line);
        line.sim().setPacing(kLineBaud);
        line.sim().clearLog();
        const auto start = Clock::now();
        {
            JournalOperation op(&journal, BookSource::Save, line.port());
            s.save();
            op.finish();
            if (!op.warning().empty())
                throw std::runtime_error(op.warning());
        }
        requireIdle(line);
        elapsed.push_back(secondsSince(start));
        line.sim().setPacing(0);
        if (line.sim().commandCount(0x1E) != size_t(kChanged))
            throw std::runtime_error("the save did not write every changed field once");
        baseline.push_back(pacedBaseline(line, turnaround));
    }
    reportRatio("table_save_paced_journal", median(elapsed), median(baseline), 1.05);
}

// A book of a million writes, made once for the page figures.
class MillionWriteBook {
public:
    static constexpr int64_t kWrites = 1000000;
    MillionWriteBook()
    {
        book_ = RegisterBook::open(folder_.file("journal.sqlite"));
        const char* serials[] = {"123456", "200100", "777001"};
        const char* names[] = {"Кефир 2,5% 900 г", "Молоко «Простоквашино» 1 л", "Хлеб бородинский", "Сыр Российский",
                               "Масло сливочное 82%"};
        constexpr int kOperations = 400, kBatch = 500;
        int64_t written = 0;
        for (int op = 0; op < kOperations; ++op) {
            const std::string serial = serials[op % 3];
            const int64_t id =
                book_->beginOperation({BookSource::Import, "/dev/ttyUSB0", serial, "goods.csv", "anna", "kassa-pc"});
            std::vector<std::pair<int64_t, WriteState>> last;
            for (int b = 0; b < kWrites / kOperations / kBatch; ++b) {
                std::vector<FieldWrite> batch;
                for (int i = 0; i < kBatch; ++i, ++written) {
                    const int table = 1 + int(written % 20);
                    batch.push_back(FieldWrite{"/dev/ttyUSB0", table, "Товары", int32_t(written % 10000 + 1), 1 + i % 7,
                                               "Название товара", true, names[written % 5],
                                               std::string(names[(written + 1) % 5]) + " " + std::to_string(written),
                                               false});
                }
                const std::vector<int64_t> ids = book_->journalWrites(id, serial, BookBatch{{last}, {}, batch, false});
                last.clear();
                for (int64_t w : ids)
                    last.emplace_back(w, WriteState::Written);
            }
            book_->endOperation(id, BookOutcome::Ok, "", BookBatch{{last}, {}, {}, false});
        }
        if (book_->countWrites({}) != kWrites)
            throw std::runtime_error("the book does not hold a million writes");
    }
    RegisterBook& book() { return *book_; }

private:
    TTempFolder folder_;
    std::unique_ptr<RegisterBook> book_;
};

// The journal tab's refresh: dead processes' operations ended, the filter's count, its first page.
void pageFigure(const std::string& name, RegisterBook& book, const WriteFilter& filter)
{
    std::vector<double> times;
    size_t rows = 0;
    for (int i = 0; i < 6; ++i) {
        const double t = timeOnce([&] {
            book.endDeadOperations();
            const int64_t count = book.countWrites(filter);
            const std::vector<BookWrite> page = book.writes(filter, 0, 500);
            rows = page.size();
            keep(count);
        });
        if (i > 0) // the first reads the file's pages from the disk, as the program's first query does
            times.push_back(t);
    }
    if (rows == 0)
        throw std::runtime_error("the filter found nothing");
    reportLimit(name, median(times), 0.3, "s");
}

void journalPages()
{
    MillionWriteBook million;
    RegisterBook& book = million.book();
    pageFigure("journal_first_page", book, WriteFilter{});
    WriteFilter filtered;
    filtered.serial = "200100";
    filtered.table = 4;
    filtered.text = "СЫР";
    pageFigure("journal_filtered_page", book, filtered);
    WriteFilter text;
    text.text = "бородинский";
    pageFigure("journal_text_page", book, text);
}

} // namespace
} // namespace kelmo::bench

int main()
{
    using namespace kelmo::bench;
    runBenchmark("journal_import_unpaced", journalImportUnpaced);
    runBenchmark("table_save_paced_journal", tableSavePacedJournal);
    runBenchmark("journal_pages", journalPages);
    return exitCode();
}
