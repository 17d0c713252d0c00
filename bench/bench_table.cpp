// Table transfer at the line's pace (115200 baud, every byte held 10 bit times both ways).
//
// table_load_paced: loadTablesStructure + loadTablesData of the goods table with records
//   1..1,000 in range (the other 9,000 become placeholders), as the table editor's load worker
//   runs it. Baseline: the wire time of every exchange, counted by the simulator, plus four bare
//   turnarounds of the line per exchange, measured in the same run.
// table_save_paced: saveTablesData of 500 changed price fields against the loaded mirror, as the
//   save worker runs it. Baseline: the wire time of those exchanges plus their turnarounds.
#include "benchline.h"
#include "benchreport.h"

#include "viofpcdb.h"
#include "viotable.h"

#include <stdexcept>

namespace kelmo::bench {
namespace {

constexpr uint8_t kGoodsTable = 4;
constexpr int kGoodsRecords = 10000;

void requireIdle(TSimSession& line)
{
    if (!line.sim().waitIdle())
        throw std::runtime_error("the simulator did not come back to idle");
}

void tableLoadPaced()
{
    sim::SimOptions options;
    options.paceBaud = kLineBaud;
    TSimSession line(options);
    TProgressRelay relay;
    TMemDataset mirror;
    const double turnaround = bareTurnaround(sim::SimTransport::Pty);

    line.sim().clearLog();
    const auto start = Clock::now();
    TVioTable::loadTablesStructure(line.port(), kGoodsTable, relay.event(), mirror);
    TVioTable::loadTablesData(line.port(), kGoodsTable, relay.event(), TRecordRange{1, 1000}, mirror);
    requireIdle(line);
    const double elapsed = secondsSince(start);

    if (mirror.RecordCount() != kGoodsRecords || line.sim().commandCount(0x1F) != size_t(1000 * 4))
        throw std::runtime_error("the load did not read what it should");
    const double wire = wireSeconds(line.lineBytes(), kLineBaud);
    relay.noteSteps("table_load_paced", "Загрузка данных таблицы", 1000, wire / 1000);
    reportRatio("table_load_paced", elapsed, pacedBaseline(line, turnaround), 1.05);
}

void tableSavePaced()
{
    constexpr int kChanged = 500, kRepetitions = 3;
    sim::SimOptions options; // unpaced while the mirror is loaded
    TSimSession line(options);
    TMemDataset mirror;
    TVioTable::loadTablesStructure(line.port(), kGoodsTable, nullptr, mirror);
    TVioTable::loadTablesData(line.port(), kGoodsTable, nullptr, TRecordRange{1, kChanged}, mirror);
    TField& price = mirror.FieldByName(TVioTable::makeFieldsName(kGoodsTable, 2));
    TProgressRelay relay;

    std::vector<double> elapsed, wire, baseline;
    for (int r = 0; r < kRepetitions; ++r) {
        // The operator's edit: the price of records 1..500 changes.
        TMemDataset edited;
        TVioFPCdb::copyDataset(mirror, edited);
        TField& newPrice = edited.FieldByName(price.FieldName());
        edited.First();
        for (int i = 0; i < kChanged; ++i, edited.Next()) {
            edited.Edit();
            newPrice.SetAsInteger(newPrice.AsInteger() + 1);
            edited.Post();
        }

        const double turnaround = bareTurnaround(sim::SimTransport::Pty);
        requireIdle(line);
        line.sim().setPacing(kLineBaud);
        line.sim().clearLog();
        const auto start = Clock::now();
        TVioTable::saveTablesData(line.port(), kGoodsTable, relay.event(), edited, mirror);
        requireIdle(line);
        elapsed.push_back(secondsSince(start));
        line.sim().setPacing(0);

        if (line.sim().commandCount(0x1E) != size_t(kChanged))
            throw std::runtime_error("the save did not write every changed field once");
        wire.push_back(wireSeconds(line.lineBytes(), kLineBaud));
        baseline.push_back(pacedBaseline(line, turnaround));
    }
    relay.noteSteps("table_save_paced", "Сохранение данных таблицы", kChanged, median(wire) / kChanged);
    reportRatio("table_save_paced", median(elapsed), median(baseline), 1.05);
}

} // namespace
} // namespace kelmo::bench

int main()
{
    using namespace kelmo::bench;
    runBenchmark("table_load_paced", tableLoadPaced);
    runBenchmark("table_save_paced", tableSavePaced);
    return exitCode();
}
