// Whole-register backups at the line's pace (115200 baud, every byte held 10 bit times both ways).
//
// backup_paced: readRegisterBackup + saveBackupFile of a simulated register with 2,000 goods (the
//   default register's 10,000 would take about two minutes a run), with progress copied under a
//   lock as a view's worker does. Baseline: the paced baseline of the other device figures, taken
//   from the simulator's record of that run.
// fleet_paced: four simulated registers (400, 450, 500 and 550 goods) backed up at the same time,
//   one thread each, as `kelmo1fdb-cli --port A --port B ... backup` runs them. Baseline: the
//   slowest of them (550 goods) backed up alone. The registers have a line each and the link a
//   lock per port, so four at once should take no longer than the slowest alone.
#include "benchline.h"
#include "benchreport.h"

#include "backupfile.h"
#include "registerbackup.h"

#include <mutex>
#include <stdexcept>
#include <thread>

namespace kelmo::bench {
namespace {

// The baseline of a paced figure, in one place: the wire time of every byte the simulator logged
// since its log was cleared (the other paced figures' baseline).
double pacedBaselineOf(const TSimSession& line)
{
    // One bare turnaround, measured once in this run, as for the other paced figures.
    static const double turnaround = bareTurnaround(sim::SimTransport::Pty);
    return pacedBaseline(line, turnaround);
}

sim::SimOptions pacedRegister(int goods, uint32_t serial)
{
    sim::SimOptions options;
    options.paceBaud = kLineBaud;
    options.reg.goodsCount = goods;
    options.reg.serialNumber = serial;
    return options;
}

// The progress a worker hands to its view: the text, copied under the view's lock.
class TTextRelay {
public:
    TransferProgressEvent event()
    {
        return [this](const TransferProgress& p) {
            std::string text = p.text();
            std::lock_guard guard(lock_);
            text_.swap(text);
        };
    }

private:
    std::mutex lock_; // guards text_
    std::string text_;
};

// One backup to a file; checks that each field was read once.
void backupOnce(TSimSession& line, const std::string& file)
{
    TTextRelay relay;
    RegisterBackup backup = readRegisterBackup(line.port(), "bench", relay.event());
    saveBackupFile(backup, file);
    size_t values = 0;
    for (const BackupTable& t : backup.tables)
        values += t.fields.size() * t.records.size();
    if (line.sim().commandCount(0x1F) != values)
        throw std::runtime_error("the backup did not read every field exactly once");
}

void requireIdle(TSimSession& line)
{
    if (!line.sim().waitIdle())
        throw std::runtime_error("the simulator did not come back to idle");
}

void backupPaced()
{
    TTempFolder folder;
    TSimSession line(pacedRegister(2000, 1));
    requireIdle(line);
    line.sim().clearLog();
    const auto start = Clock::now();
    backupOnce(line, folder.file("kkt.xml"));
    requireIdle(line);
    const double elapsed = secondsSince(start);
    reportRatio("backup_paced", elapsed, pacedBaselineOf(line), 1.05);
}

void fleetPaced()
{
    constexpr int kRepetitions = 2;
    const int goods[] = {400, 450, 500, 550};
    TTempFolder folder;
    std::vector<std::unique_ptr<TSimSession>> lines;
    for (size_t i = 0; i < std::size(goods); ++i)
        lines.push_back(std::make_unique<TSimSession>(pacedRegister(goods[i], uint32_t(i + 1))));
    TSimSession& slowest = *lines.back();

    std::vector<double> alone, together;
    for (int r = 0; r < kRepetitions; ++r) {
        requireIdle(slowest);
        slowest.sim().clearLog();
        auto start = Clock::now();
        backupOnce(slowest, folder.file("alone.xml"));
        requireIdle(slowest);
        alone.push_back(secondsSince(start));

        for (auto& line : lines) {
            requireIdle(*line);
            line->sim().clearLog();
        }
        std::vector<std::string> errors(lines.size());
        start = Clock::now();
        {
            std::vector<std::thread> threads;
            for (size_t i = 0; i < lines.size(); ++i)
                threads.emplace_back([&, i] {
                    try {
                        backupOnce(*lines[i], folder.file("fleet" + std::to_string(i) + ".xml"));
                        requireIdle(*lines[i]);
                    } catch (const std::exception& e) {
                        errors[i] = e.what();
                    }
                });
            for (std::thread& t : threads)
                t.join();
        }
        together.push_back(secondsSince(start));
        for (const std::string& e : errors)
            if (!e.empty())
                throw std::runtime_error(e);
    }
    std::fprintf(stderr, "fleet_paced: the slowest alone %.3f s against its wire time %.3f s\n", median(alone),
                 pacedBaselineOf(slowest));
    reportRatio("fleet_paced", median(together), median(alone), 1.1);
}

} // namespace
} // namespace kelmo::bench

int main()
{
    using namespace kelmo::bench;
    runBenchmark("backup_paced", backupPaced);
    runBenchmark("fleet_paced", fleetPaced);
    return exitCode();
}
