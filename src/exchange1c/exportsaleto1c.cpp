#include "exportsaleto1c.h"

#include "fileio.h"
#include "iowith1c.h"
#include "strutil.h"
#include "viofpcdb.h"
#include "violink.h"

#include <ctime>

namespace kelmo {

void clearSaleLog(const std::string& port)
{
    VioDocument request = newVioDocument();
    VioParamNode root = docRoot(request);
    setAttrInt(root, "TimeoutA", kClearSaleLogTimeoutMs);
    setAttrInt(root, "TimeoutC", kClearSaleLogTimeoutMs);
    TVioPasIO::execute(port, 0x27, request);
}

namespace {

constexpr int kIndentStep = 2;

// Raises the log indent for a scope; it drops back also when the scope is left by an error.
class TIndent {
public:
    explicit TIndent(int& indent) : indent_(indent) { indent_ += kIndentStep; }
    ~TIndent() { indent_ -= kIndentStep; }
    TIndent(const TIndent&) = delete;
    TIndent& operator=(const TIndent&) = delete;

private:
    int& indent_;
};

std::string timeStamp()
{
    const std::tm local = localNow();
    return strFormat("[%.2d:%.2d:%.2d]", local.tm_hour, local.tm_min, local.tm_sec);
}

// Streams the document's text into the report file.
class TReportWriter : public pugi::xml_writer {
public:
    explicit TReportWriter(SafeFileWriter& file) : file_(file) {}
    void write(const void* data, size_t size) override { file_.write(data, size); }

private:
    SafeFileWriter& file_;
};

} // namespace

TExportSaleTo1C::TExportSaleTo1C()
{
    log_.emplace_back(); // the current line
}

TExportSaleTo1C::~TExportSaleTo1C() = default;

std::string TExportSaleTo1C::logText() const
{
    size_t size = 0;
    for (const std::string& line : log_)
        size += line.size() + 2;
    std::string text;
    text.reserve(size);
    for (const std::string& line : log_) {
        text += line;
        text += "\r\n";
    }
    return text;
}

void TExportSaleTo1C::logLine(const std::string& text, bool newLine)
{
    if (!text.empty())
        log_.back() = timeStamp() + std::string(static_cast<size_t>(indent_ > 0 ? indent_ : 0), ' ') + text;
    if (newLine)
        log_.emplace_back();
    if (handler_)
        handler_(logText());
}

void TExportSaleTo1C::progress(const std::string& text)
{
    logLine(text, false);
}

void TExportSaleTo1C::loadSettingsTable()
{
    TIndent indent(indent_);
    TVioProgressEvent onProgress = [this](const std::string& text) { progress(text); };
    TVioTable::loadTablesStructure(port_, kSettingsTable, onProgress, settings_);
    logLine("", true);
    TVioTable::loadTablesData(port_, kSettingsTable, onProgress, kAllRecords, settings_);
    logLine("", true);
    TVioFPCdb::copyDataset(settings_, working_);
}

void TExportSaleTo1C::selectReport(TField& selector, int report)
{
    // Table 1 has a single record; a previous save leaves the cursor past it.
    working_.First();
    DatasetEdit edit(working_, DatasetEdit::Start::Edit);
    selector.SetAsInteger(report);
    edit.post();
    // Table 1 was read whole: the register book gets each selector value the export replaces.
    TVioTable::saveTablesData(port_, kSettingsTable, nullptr, working_, settings_, nullptr, std::string(),
                              [](int32_t) { return true; });
}

void TExportSaleTo1C::loadReportLogs(TMemDataset& totals, TMemDataset& sales)
{
    TVioProgressEvent onProgress = [this](const std::string& text) { progress(text); };
    TIndent reportIndent(indent_);
    struct TLog {
        int table;
        const char* title;
        TMemDataset& dataset;
    };
    for (const TLog& log :
         {TLog{kTotalsTable, "Загрузка журнала итогов", totals}, TLog{kSalesTable, "Загрузка журнала продаж", sales}}) {
        logLine(log.title, true);
        TIndent tableIndent(indent_);
        TVioTable::loadTablesStructure(port_, static_cast<uint8_t>(log.table), onProgress, log.dataset);
        logLine("", true);
        TVioTable::loadTablesData(port_, static_cast<uint8_t>(log.table), onProgress, kAllRecords, log.dataset);
        logLine("", true);
    }
}

void TExportSaleTo1C::run(const std::string& port, const std::string& fileName, TLogHandler handler)
{
    handler_ = std::move(handler);
    port_ = port;
    saved_ = false;
    // The report's file is opened first: a folder that cannot take it is said before the register
    // is read. A failed or aborted export leaves no file, never a partial one; a file of the
    // target's name stays as it was until the complete report replaces it.
    SafeFileWriter file(fileName);
    logLine("Загрузка информации о продажах", true);
    loadSettingsTable();

    // The selector's limits are the numbers of the stored reports.
    TField* selector = working_.FindField(TVioTable::makeFieldsName(kSettingsTable, kSelectorField));
    if (!selector)
        throw EKelmoError(strFormat("В таблице %d нет поля выбора отчёта (поле %d)", kSettingsTable, kSelectorField));
    const int64_t first = selector->MinValue;
    const int64_t last = selector->MaxValue;
    VioDocument document = TioWith1C::newSalesReports();

    for (int64_t n = first; n <= last; ++n) {
        logLine(strFormat("Загрузка отчёта %lld [%lld - %lld]", static_cast<long long>(n),
                          static_cast<long long>(first), static_cast<long long>(last)),
                true);
        selectReport(*selector, static_cast<int>(n));
        TMemDataset totals;
        TMemDataset sales;
        loadReportLogs(totals, sales);
        // The sales cannot be reported without their totals; skipping the report would lose
        // them once the operator clears the sale log after the export.
        if (sales.RecordCount() > 0 && totals.RecordCount() == 0)
            throw EioWith1C(strFormat("Отчёт %lld: журнал итогов пуст, а журнал продаж содержит записей: %d; "
                                      "отчёт о продажах не может быть сформирован",
                                      static_cast<long long>(n), sales.RecordCount()));
        TioWith1C::addSalesReport(document, sales, totals);
    }

    logLine(strFormat("Сохранение отчёта о продажах 1С (%s)...", fileName.c_str()), true);
    TReportWriter writer(file);
    document->save(writer, "", kXmlSaveOptions, pugi::encoding_utf8);
    file.commit();
    saved_ = true;
    // Success is told only once the report is in place. "упешно" is the program's own text.
    logLine("Отчёт о продажах упешно сохранён", true);
}

} // namespace kelmo
