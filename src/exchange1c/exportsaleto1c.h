// The sales report export job: reads every stored shift report from the register (table 1's
// report selector, then tables 12 and 13 for each report) and writes the 1C sales report file.
// It keeps a time-stamped log and hands the whole log to its handler at every step.
#pragma once

#include "memdataset.h"
#include "viotable.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelmo {

// The time-outs of the clear-sale-log command: the register erases its log before it answers.
inline constexpr int kClearSaleLogTimeoutMs = 5000;
// Clears the register's sale log: command 0x27 on the port, with a command document whose root
// carries TimeoutA and TimeoutC of kClearSaleLogTimeoutMs. Raises the link's errors.
void clearSaleLog(const std::string& port);

class TExportSaleTo1C {
public:
    // Receives the whole log text (every line followed by CR LF). May throw to abort the job, until
    // the report is in its file (saved()): the lines after that say so, and an abort asked then
    // comes too late, so a handler that aborts on the operator's request hands them on instead.
    using TLogHandler = std::function<void(const std::string& log)>;

    static constexpr int kSettingsTable = 1;
    static constexpr int kSelectorField = 22;
    static constexpr int kTotalsTable = 12;
    static constexpr int kSalesTable = 13;

    TExportSaleTo1C();
    ~TExportSaleTo1C();

    // The whole export; raises on any failure (no report file is left then).
    void run(const std::string& port, const std::string& fileName, TLogHandler handler);

    // With text: the current line becomes "[HH:NN:SS]" + indent spaces + text. With newLine, an
    // empty current line is appended. Then the handler receives the whole log.
    void logLine(const std::string& text, bool newLine);

    // The report file is complete and in place: the export is done whatever follows.
    bool saved() const { return saved_; }

    const std::vector<std::string>& log() const { return log_; }
    std::string logText() const;

private:
    void progress(const std::string& text);
    void loadSettingsTable();
    // Writes the report's number into the selector field of table 1 on the register.
    void selectReport(TField& selector, int report);
    void loadReportLogs(TMemDataset& totals, TMemDataset& sales);

    TMemDataset settings_; // table 1 as loaded from the register
    TMemDataset working_;  // its copy, in which the report selector is changed
    std::string port_;
    TLogHandler handler_;
    std::vector<std::string> log_;
    int indent_ = 2;
    bool saved_ = false;
};

} // namespace kelmo
