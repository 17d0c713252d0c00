// The register book's cost on the line.
//
// journal_import_unpaced: an import of the whole goods table (10,000 records, every field of each
//   written) into records never read, on an unpaced line, with the register book (an SQLite file)
//   journaling every field against the same import without a book. Goal 1.10: the book writes a
//   batch's fields in one transaction (with the outcomes of the batch before it as runs of ids),
//   recorded on a thread of its own while the batch before is on the line.
// table_save_paced_journal: table_save_paced (500 changed prices at 115200 baud) with the book on.
//   Baseline: the wire time of those exchanges plus their turnarounds, as for table_save_paced.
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

} // namespace
} // namespace kelmo::bench

int main()
{
    using namespace kelmo::bench;
    runBenchmark("journal_import_unpaced", journalImportUnpaced);
    runBenchmark("table_save_paced_journal", tableSavePacedJournal);
    return exitCode();
}
