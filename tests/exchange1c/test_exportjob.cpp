// The sales export job against the simulated register: the reports it selects and loads, the
// log it keeps, and the file it leaves (or does not leave).
#include "exportsaleto1c.h"
#include "iowith1c.h"
#include "scratchdir.h"

#include "registersim.h"
#include "strutil.h"
#include "violink.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace kelmo {
namespace {

using sim::RegisterModel;
using test::readWholeFile;
using test::TScratchDir;

class ExportJob : public ::testing::Test {
public:
    void SetUp() override
    {
        port = sim.start();
        TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
    }
    void TearDown() override { TVioPasIO::closePort(port); }

    // Runs an export; every text the handler received is kept in `snapshots`. `onLog` may throw.
    void runExport(const std::string& fileName, std::function<void(const std::string&)> onLog = nullptr)
    {
        TExportSaleTo1C job;
        try {
            job.run(port, fileName, [&](const std::string& log) {
                snapshots.push_back(log);
                if (onLog)
                    onLog(log);
            });
        } catch (...) {
            finalLog = job.log();
            throw;
        }
        finalLog = job.log();
    }

    // Keeps only the reports with these numbers; the selector's limits follow them.
    void keepReports(const std::vector<int>& numbers)
    {
        sim.withRegister([&](RegisterModel& model) {
            std::vector<sim::SimReport> kept;
            for (int n : numbers)
                for (const sim::SimReport& r : model.reports)
                    if (r.number == n)
                        kept.push_back(r);
            model.reports = kept;
            model.selectedReport = kept.empty() ? 0 : kept.back().number;
        });
    }

    int selectedReport()
    {
        int selected = -1;
        sim.withRegister([&](RegisterModel& model) { selected = model.selectedReport; });
        return selected;
    }

    // The log lines the job writes for a register whose selector runs from first to last, the
    // table loads' last progress text on each step's line. Time stamps are left out.
    std::vector<std::string> expectedLog(int first, int last, const std::string& fileName)
    {
        std::vector<std::string> lines;
        auto step = [&](int indent, const std::string& text) {
            lines.push_back(std::string(size_t(indent), ' ') + text);
        };
        sim.withRegister([&](RegisterModel& model) {
            // A table load ends on its last record, or on its last field for a single-record table.
            auto loaded = [&](int indent, int table) {
                SimTableShape shape = shapeOf(model, table);
                step(indent, strFormat("Загрузка структуры таблицы %d / %d", shape.fields, shape.fields));
                int steps = shape.records == 1 ? shape.fields : shape.records;
                step(indent, strFormat("Загрузка данных таблицы %d / %d", steps, steps));
            };
            int selected = model.selectedReport;
            step(2, "Загрузка информации о продажах");
            loaded(4, 1);
            for (int n = first; n <= last; ++n) {
                model.selectedReport = n;
                step(2, strFormat("Загрузка отчёта %d [%d - %d]", n, first, last));
                step(4, "Загрузка журнала итогов");
                loaded(6, 12);
                step(4, "Загрузка журнала продаж");
                loaded(6, 13);
            }
            model.selectedReport = selected;
        });
        step(2, "Сохранение отчёта о продажах 1С (" + fileName + ")...");
        step(2, "Отчёт о продажах упешно сохранён");
        return lines;
    }

    struct SimTableShape {
        int records;
        int fields;
    };
    static SimTableShape shapeOf(RegisterModel& model, int table)
    {
        const sim::SimTable& t = model.table(table);
        return {int(t.records.size()), int(t.fields.size())};
    }

    // The log lines without their time stamps; each stamp is checked on the way.
    static std::vector<std::string> withoutStamps(const std::vector<std::string>& log)
    {
        static const std::regex stamped(R"(^\[([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\]  .*)");
        std::vector<std::string> lines;
        for (const std::string& line : log) {
            EXPECT_TRUE(std::regex_match(line, stamped)) << line;
            lines.push_back(line.size() > 10 ? line.substr(10) : line);
        }
        return lines;
    }

    // The SessionNumber of every Report in a sales report file, in document order.
    static std::vector<std::string> sessions(const std::string& fileName)
    {
        VioDocument doc = loadXmlFile(fileName);
        std::vector<std::string> numbers;
        VioParamNode root = docRoot(doc);
        EXPECT_STREQ(root.name(), "SalesReports");
        for (VioParamNode report : root.children("Report"))
            numbers.push_back(report.attribute("SessionNumber").value());
        return numbers;
    }

    sim::TRegisterSim sim;
    std::string port;
    TScratchDir dir;
    std::vector<std::string> snapshots;
    std::vector<std::string> finalLog;
};

TEST_F(ExportJob, DefaultRegisterExportsEveryReportWithSales)
{
    std::string fileName = dir.file("sales.xml");
    std::vector<std::string> expected = expectedLog(1, 5, fileName);
    runExport(fileName);

    // One line per step holding its last progress text, then the empty current line.
    ASSERT_FALSE(finalLog.empty());
    EXPECT_EQ(finalLog.back(), "");
    EXPECT_EQ(withoutStamps({finalLog.begin(), finalLog.end() - 1}), expected);

    // The handler always receives the whole log, CR LF after every line.
    ASSERT_FALSE(snapshots.empty());
    std::string whole;
    for (const std::string& line : finalLog)
        whole += line + "\r\n";
    EXPECT_EQ(snapshots.back(), whole);

    // Progress texts overwrite the current line: while table 1's structure loads, the log stays
    // at two lines and line 2 changes from the table information to the field steps.
    std::vector<std::string> secondLines;
    for (const std::string& snapshot : snapshots) {
        TStringLines lines = TDBIO4CSV::splitLines(snapshot);
        if (lines.size() == 2 && lines[1].size() > 10)
            secondLines.push_back(lines[1].substr(10));
    }
    ASSERT_GE(secondLines.size(), 3u);
    EXPECT_EQ(secondLines.front(), "    Загрузка информации о таблице");
    int settingsFields = 0;
    sim.withRegister([&](RegisterModel& model) { settingsFields = shapeOf(model, 1).fields; });
    EXPECT_EQ(secondLines[1], strFormat("    Загрузка структуры таблицы 1 / %d", settingsFields));

    // Report 4 has no sales: no Report element for it.
    EXPECT_EQ(sessions(fileName), (std::vector<std::string>{"211", "212", "213", "215"}));
    EXPECT_EQ(selectedReport(), 5);
    EXPECT_EQ(dir.list(), std::vector<std::string>{"sales.xml"});
}

TEST_F(ExportJob, SelectorRanges)
{
    struct Case {
        const char* name;
        std::function<void(ExportJob&)> setUp;
        int first, last;
        std::vector<std::string> sessions;
        int selectedAfter;
    } cases[] = {
        {"3..5",
         [](ExportJob& t) {
             t.keepReports({3, 4, 5});
         },
         3,
         5,
         {"213", "215"},
         5},
        {"1..1", [](ExportJob& t) { t.keepReports({1}); }, 1, 1, {"211"}, 1},
        // A selector declaring no limits (0..0) gives one pass, with report 0.
        {"0..0",
         [](ExportJob& t) {
             t.keepReports({2});
             t.sim.withRegister([](RegisterModel& model) {
                 model.reports[0].number = 0;
                 model.selectedReport = 0;
             });
         },
         0,
         0,
         {"212"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.withRegister([](RegisterModel& model) { model = RegisterModel(); });
        c.setUp(*this);
        snapshots.clear();
        std::string fileName = dir.file(std::string("sales ") + c.name + ".xml");
        std::vector<std::string> expected = expectedLog(c.first, c.last, fileName);
        runExport(fileName);
        EXPECT_EQ(withoutStamps({finalLog.begin(), finalLog.end() - 1}), expected);
        EXPECT_EQ(sessions(fileName), c.sessions);
        EXPECT_EQ(selectedReport(), c.selectedAfter);
    }
}

TEST_F(ExportJob, MinimumAboveMaximumWritesAnEmptyReportFile)
{
    // The register's selector limits follow its stored reports, first to last: stored out of
    // order, they declare 5..3.
    keepReports({5, 3});
    std::string fileName = dir.file("sales.xml");
    runExport(fileName);
    EXPECT_EQ(withoutStamps({finalLog.begin(), finalLog.end() - 1}), expectedLog(5, 3, fileName));
    EXPECT_EQ(readWholeFile(fileName), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SalesReports FormatVersion=\"1006\" "
                                       "xmlns=\"http://www.1c.ru/EquipmentService/1.0.0.6\"/>");
    EXPECT_EQ(sim.commandCount(0x1E), 0u) << "no report is selected";
}

TEST_F(ExportJob, AbortDuringTheSecondReportLeavesNoFile)
{
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "a file of that name exists" : "no file of that name");
        sim.withRegister([](RegisterModel& model) { model = RegisterModel(); });
        snapshots.clear();
        std::string fileName = dir.file("sales.xml");
        std::filesystem::remove(fileName);
        const std::string previous = "<?xml version=\"1.0\"?><SalesReports>старый отчёт</SalesReports>";
        if (existing)
            dir.write("sales.xml", previous);

        // The operator aborts while the sales log of the second report is loading.
        auto abortInSecondSalesLog = [](const std::string& log) {
            size_t report = log.find("Загрузка отчёта 2 [");
            if (report == std::string::npos)
                return;
            size_t salesLog = log.find("Загрузка журнала продаж", report);
            if (salesLog != std::string::npos && log.find("Загрузка данных таблицы", salesLog) != std::string::npos)
                throw operatorAbort();
        };
        try {
            runExport(fileName, abortInSecondSalesLog);
            ADD_FAILURE() << "the export was not aborted";
        } catch (const EVioLinkError& e) {
            EXPECT_STREQ(e.what(), kAbortMessage);
            EXPECT_EQ(e.Code, kAbortCode);
        }
        // The log ends on the progress text during which the abort came.
        ASSERT_FALSE(finalLog.empty());
        std::string current = withoutStamps({finalLog.back()}).front();
        EXPECT_EQ(current.rfind("      Загрузка данных таблицы ", 0), 0u) << current;
        EXPECT_EQ(selectedReport(), 2);
        if (existing) {
            EXPECT_EQ(dir.list(), std::vector<std::string>{"sales.xml"});
            EXPECT_EQ(readWholeFile(fileName), previous);
        } else {
            EXPECT_TRUE(dir.list().empty());
        }
    }
}

TEST_F(ExportJob, SuccessIsLoggedOnlyOnceTheReportIsInPlace)
{
    std::string fileName = dir.file("sales.xml");
    bool inPlace = false;
    runExport(fileName, [&](const std::string& log) {
        if (log.find("Отчёт о продажах упешно сохранён") != std::string::npos && !inPlace)
            inPlace = readWholeFile(fileName).find("</SalesReports>") != std::string::npos;
    });
    EXPECT_TRUE(inPlace);
}

TEST_F(ExportJob, SalesWithoutTotalsFailNamingTheReport)
{
    // An operator may clear the sale log after an export: skipping the report would lose its sales.
    keepReports({2, 3});
    sim.withRegister([](RegisterModel& model) { model.reports[1].totals.clear(); });
    std::string fileName = dir.file("sales.xml");
    try {
        runExport(fileName);
        ADD_FAILURE() << "no error";
    } catch (const EioWith1C& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Отчёт 3: журнал итогов пуст", 0), 0u) << e.what();
    }
    EXPECT_TRUE(dir.list().empty());
}

TEST_F(ExportJob, AnUnwritableFileFailsAfterTheLoadsAndLeavesNothing)
{
    std::string fileName = dir.file("missing folder/sales.xml");
    EXPECT_THROW(runExport(fileName), EFileError);
    EXPECT_TRUE(dir.list().empty());
}

TEST_F(ExportJob, MissingSelectorFieldIsAClearError)
{
    sim.withRegister([](RegisterModel& model) {
        sim::SimTable& settings = model.tables[0];
        settings.fields.resize(21);
        for (auto& record : settings.records)
            record.resize(21);
    });
    std::string fileName = dir.file("sales.xml");
    try {
        runExport(fileName);
        ADD_FAILURE() << "no error";
    } catch (const EKelmoError& e) {
        EXPECT_STREQ(e.what(), "В таблице 1 нет поля выбора отчёта (поле 22)");
    }
    EXPECT_TRUE(dir.list().empty());
}

TEST(ExportJobLog, LinesAreStampedIndentedAndOverwritten)
{
    TExportSaleTo1C job;
    std::vector<std::string> received;
    // The handler is set by run; without one, logLine only keeps the log.
    job.logLine("первая", false);
    job.logLine("вторая", true);
    job.logLine("", true);
    job.logLine("третья", false);
    ASSERT_EQ(job.log().size(), 3u);
    static const std::regex stamped(R"(^\[\d\d:\d\d:\d\d\]  (.*)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(job.log()[0], m, stamped)) << job.log()[0];
    EXPECT_EQ(m[1].str(), "вторая");
    EXPECT_EQ(job.log()[1], "");
    ASSERT_TRUE(std::regex_match(job.log()[2], m, stamped));
    EXPECT_EQ(m[1].str(), "третья");
    EXPECT_EQ(job.logText(), job.log()[0] + "\r\n\r\n" + job.log()[2] + "\r\n");
}

} // namespace
} // namespace kelmo
