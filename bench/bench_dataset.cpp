// The program's own data work on the 10,000-record goods table, held in memory.
//
// csv_export: exportToLines + saveLinesToFile of the loaded goods dataset (separator ";"), as the
//   table editor's "save to CSV" action runs it.
// csv_import: loadLinesFromFile + importFromLines (separator detected) of that file into a goods
//   dataset of placeholders, as "load from CSV" runs it.
// Baseline of csv_export: writing the same bytes the same safe way (SafeFileWriter: a temporary
//   file flushed to disk and renamed), which is what keeps the operator's file safe and costs
//   most of the time. Baseline of csv_import: reading the same file's lines with std::getline
//   into a vector of strings.
// copy_dataset: copyDataset of the goods mirror into a new dataset, as the editor makes the
//   operator's copy after a load. Baseline: copying the same values, held as a vector of plain
//   records, into another vector.
#include "benchgoods.h"
#include "benchreport.h"

#include "dbio4csv.h"
#include "fileio.h"
#include "viofpcdb.h"
#include "viotable.h"

#include <fstream>
#include <memory>
#include <stdexcept>

namespace kelmo::bench {
namespace {

constexpr int kRepetitions = 11;

std::vector<std::string> readLinesPlain(const std::string& fileName)
{
    std::ifstream in(fileName, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + fileName);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The baseline of the CSV import.
TTimedWork readLinesWork(const std::string& fileName)
{
    return {[fileName] {
                std::vector<std::string> lines = readLinesPlain(fileName);
                keep(lines);
            },
            nullptr};
}

struct TCsvFixture {
    TTempFolder folder;
    std::string file = folder.file("goods.csv");
    std::vector<TGoodsRow> rows = goodsRows(kGoodsRecordCount);
    TMemDataset goods;
    TCsvFixture() { fillGoodsDataset(goods, rows); }
};

void csvExport(TCsvFixture& fx)
{
    // The file must exist before the baseline first reads it.
    TStringLines first;
    TDBIO4CSV::exportToLines(first, fx.goods, ';');
    TDBIO4CSV::saveLinesToFile(first, fx.file);

    const TTimedWork exportWork{[&] {
                                    TStringLines lines;
                                    TDBIO4CSV::exportToLines(lines, fx.goods, ';');
                                    TDBIO4CSV::saveLinesToFile(lines, fx.file);
                                },
                                nullptr};
    const std::string bytes = readFileBytes(fx.file);
    const std::string copy = fx.folder.file("same-bytes.csv");
    const TTimedWork safeWrite{[&] { SafeFileWriter::writeFile(copy, bytes); }, nullptr};
    const TTimedPair t = alternateMedians(kRepetitions, exportWork, safeWrite);
    if (readLinesPlain(fx.file).size() != size_t(kGoodsRecordCount) + 1 || readFileBytes(copy) != bytes)
        throw std::runtime_error("the exported file does not hold a line per record");
    noteFastest("csv_export", t);
    reportRatio("csv_export", t.measured, t.baseline, 3.0);
}

void csvImport(TCsvFixture& fx)
{
    std::unique_ptr<TMemDataset> target;
    const TTimedWork importWork{[&] {
                                    TStringLines lines;
                                    TDBIO4CSV::loadLinesFromFile(lines, fx.file);
                                    TDBIO4CSV::importFromLines(lines, *target, TDBIO4CSV::kNoSeparator);
                                },
                                [&] {
                                    target = std::make_unique<TMemDataset>();
                                    fillGoodsPlaceholders(*target, kGoodsRecordCount);
                                }};
    const TTimedPair t = alternateMedians(kRepetitions, importWork, readLinesWork(fx.file));
    // The import must have filled the placeholders with the exported values.
    if (target->CellText(kGoodsRecordCount - 1, 2) != fx.rows.back().name ||
        target->CellText(49, 2) != fx.rows[49].name)
        throw std::runtime_error("the import did not restore the exported values");
    noteFastest("csv_import", t);
    reportRatio("csv_import", t.measured, t.baseline, 5.0);
}

void copyDataset(TCsvFixture& fx)
{
    std::unique_ptr<TMemDataset> target;
    std::vector<TGoodsRow> copy;
    const TTimedPair t = alternateMedians(
        kRepetitions,
        {[&] { TVioFPCdb::copyDataset(fx.goods, *target); }, [&] { target = std::make_unique<TMemDataset>(); }},
        {[&] { copy = fx.rows; }, [&] { std::vector<TGoodsRow>().swap(copy); }});
    keep(copy);
    if (target->RecordCount() != kGoodsRecordCount || copy.size() != fx.rows.size())
        throw std::runtime_error("the copy does not hold every record");
    noteFastest("copy_dataset", t);
    reportRatio("copy_dataset", t.measured, t.baseline, 5.0);
}

} // namespace
} // namespace kelmo::bench

int main()
{
    using namespace kelmo::bench;
    keepFreedMemory();
    std::unique_ptr<TCsvFixture> fx;
    runBenchmark("csv_export", [&] {
        fx = std::make_unique<TCsvFixture>();
        csvExport(*fx);
    });
    runBenchmark("csv_import", [&] {
        if (!fx)
            throw std::runtime_error("no exported file to import");
        csvImport(*fx);
    });
    runBenchmark("copy_dataset", [&] {
        if (!fx)
            throw std::runtime_error("no goods dataset");
        copyDataset(*fx);
    });
    return exitCode();
}
