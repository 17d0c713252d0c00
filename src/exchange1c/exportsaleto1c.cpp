#include "exportsaleto1c.h"

#include "iowith1c.h"
#include "strutil.h"
#include "violink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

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

// A file name in the program's UTF-8 as a path of the platform.
std::filesystem::path pathOf(const std::string& name)
{
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

// Creates a new file for writing; nullptr when it exists already or cannot be created (errno
// tells why).
std::FILE* createNewFile(const std::string& name)
{
#ifdef _WIN32
    return _wfopen(pathOf(name).c_str(), L"wbx");
#else
    return std::fopen(name.c_str(), "wbx");
#endif
}

// The report file is written under a temporary name in the target's folder and renamed over the
// target only when it is complete: a failed or aborted export leaves no file, never a partial
// one, and a file of the target's name stays as it was until then. The temporary file is
// removed unless it was committed.
class TPendingFile {
public:
    explicit TPendingFile(const std::string& target) : target_(target)
    {
        // A fresh name that no other file has ("x": create only, never open an existing file).
        for (int attempt = 0; attempt < 1000 && !file_; ++attempt) {
            temp_ = target + strFormat(".%d.tmp", attempt);
            file_ = createNewFile(temp_);
            if (!file_ && errno != EEXIST)
                break;
        }
        if (!file_)
            throw EFileError(strFormat("Не удаётся создать файл «%s»: %s", temp_.c_str(), std::strerror(errno)));
    }

    ~TPendingFile()
    {
        if (file_)
            std::fclose(file_);
        if (!committed_) {
            std::error_code ignored; // the export is failing already; its own error is the one to report
            std::filesystem::remove(pathOf(temp_), ignored);
        }
    }

    TPendingFile(const TPendingFile&) = delete;
    TPendingFile& operator=(const TPendingFile&) = delete;

    // Writes the whole content and closes the temporary file.
    void write(const std::string& content)
    {
        bool ok = std::fwrite(content.data(), 1, content.size(), file_) == content.size();
        ok = std::fflush(file_) == 0 && ok;
        int closed = std::fclose(file_);
        file_ = nullptr;
        if (!ok || closed != 0)
            throw EFileError(strFormat("Не удаётся записать файл «%s»", temp_.c_str()));
    }

    // Replaces the target by the written file.
    void commit()
    {
        std::error_code error;
        std::filesystem::rename(pathOf(temp_), pathOf(target_), error);
        if (error)
            throw EFileError(strFormat("Не удаётся сохранить файл «%s»: %s", target_.c_str(), error.message().c_str()));
        committed_ = true;
    }

private:
    std::string target_;
    std::string temp_;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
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
    if (!working_.Active())
        working_.Open();
}

void TExportSaleTo1C::selectReport(int report)
{
    TField* selector = working_.FindField(TVioTable::makeFieldsName(kSettingsTable, kSelectorField));
    if (!selector)
        throw EKelmoError(strFormat("В таблице %d нет поля выбора отчёта (поле %d)", kSettingsTable, kSelectorField));
    // Table 1 has a single record; a previous save leaves the cursor past it.
    working_.First();
    working_.Edit();
    try {
        selector->SetAsInteger(report);
        working_.Post();
    } catch (...) {
        working_.Cancel();
        throw;
    }
    TVioTable::saveTablesData(port_, kSettingsTable, nullptr, working_, settings_);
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
        selectReport(static_cast<int>(n));
        TMemDataset totals;
        TMemDataset sales;
        loadReportLogs(totals, sales);
        TioWith1C::addSalesReport(document, sales, totals);
    }

    logLine(strFormat("Сохранение отчёта о продажах 1С (%s)...", fileName.c_str()), true);
    TPendingFile file(fileName);
    file.write(documentText(document));
    logLine("Отчёт о продажах упешно сохранён", true);
    // Only now, with nothing left that could fail or be aborted, does the file replace its target.
    file.commit();
}

} // namespace kelmo
