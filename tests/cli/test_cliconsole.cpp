// How kelmo1fdb-cli shares stderr between the trace, progress and the sales export log, seen
// as a terminal would show it and as a file receives it.
#include "cliconsole.h"
#include "exportsaleto1c.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kelmo {
namespace {

// What a terminal shows after the text: "\r" returns to the line start, ESC [ K clears to the end
// of the line, characters overwrite.
std::vector<std::string> screen(const std::string& text)
{
    std::vector<std::string> lines{""};
    size_t column = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        std::string& line = lines.back();
        if (text[i] == '\r') {
            column = 0;
        } else if (text[i] == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (text.compare(i, 3, "\033[K") == 0) {
            line.resize(column);
            i += 2;
        } else {
            if (column < line.size())
                line[column] = text[i];
            else
                line += text[i];
            ++column;
        }
    }
    if (lines.back().empty())
        lines.pop_back();
    return lines;
}

// The log lines without their time stamps.
std::vector<std::string> withoutStamps(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const std::string& line : lines)
        out.push_back(line.rfind("[", 0) == 0 ? line.substr(line.find(']') + 1) : line);
    return out;
}

// The job's own log, driven as a table load drives it: a step, progress that overwrites its
// line, then the next step.
void driveLog(TCliConsole& console, bool fail)
{
    TExportSaleTo1C job; // run is not called: its log is relayed by hand as run's handler would
    std::vector<std::pair<std::string, bool>> steps = {
        {"Загрузка информации о продажах", true},
        {"Загрузка информации о таблице", false},
        {"Загрузка структуры таблицы 1 / 2", false},
        {"Загрузка структуры таблицы 2 / 2", false},
        {"", true},
        {"Загрузка данных таблицы 0 / 3", false},
    };
    for (const auto& [text, newLine] : steps) {
        job.logLine(text, newLine);
        console.showLog(job.logText());
    }
    if (!fail) {
        job.logLine("Загрузка данных таблицы 3 / 3", false);
        console.showLog(job.logText());
        job.logLine("", true);
        console.showLog(job.logText());
    }
    console.finish();
}

TEST(CliConsole, LogWithoutATerminalPrintsEachFinishedLineOnce)
{
    for (bool fail : {false, true}) {
        std::ostringstream err;
        TCliConsole console(err, false, false);
        driveLog(console, fail);
        EXPECT_EQ(err.str().find('\r'), std::string::npos);
        std::vector<std::string> expected = {"  Загрузка информации о продажах", "  Загрузка структуры таблицы 2 / 2",
                                             fail ? "  Загрузка данных таблицы 0 / 3"
                                                  : "  Загрузка данных таблицы 3 / 3"};
        EXPECT_EQ(withoutStamps(screen(err.str())), expected) << err.str();
    }
}

TEST(CliConsole, LogOnATerminalRewritesTheCurrentLine)
{
    std::ostringstream err;
    TCliConsole console(err, true, false);
    driveLog(console, false);
    EXPECT_NE(err.str().find("\r"), std::string::npos);
    EXPECT_EQ(withoutStamps(screen(err.str())),
              (std::vector<std::string>{"  Загрузка информации о продажах", "  Загрузка структуры таблицы 2 / 2",
                                        "  Загрузка данных таблицы 3 / 3"}))
        << err.str();
}

TEST(CliConsole, ProgressOnlyOnATerminalAndGoneBeforeAMessage)
{
    for (bool terminal : {false, true}) {
        std::ostringstream err;
        TCliConsole console(err, terminal, false);
        console.progress("Чтение дампа: 1 / 3");
        if (terminal)
            EXPECT_EQ(screen(err.str()), (std::vector<std::string>{"Чтение дампа: 1 / 3"}));
        else
            EXPECT_EQ(err.str(), "");
        console.line("Ошибка выполнения команды 02: 01");
        EXPECT_EQ(screen(err.str()), (std::vector<std::string>{"Ошибка выполнения команды 02: 01"}));
    }
}

TEST(CliConsole, TraceLinesChangeWithTheDirectionAndEndBeforeAMessage)
{
    std::ostringstream err;
    TCliConsole console(err, true, true);
    console.trace('>', "05");
    console.trace('<', "15");
    console.progress("Загрузка информации о таблице"); // never mixed into the trace
    console.trace('>', "02 01 FC FD");
    console.trace('<', "06");
    console.trace('<', "02");
    console.line("Communication error 9997: Timeout during operation");
    EXPECT_EQ(err.str(), "> 05\n< 15\n> 02 01 FC FD\n< 06 02\nCommunication error 9997: Timeout during operation\n");
}

TEST(CliConsole, SeveralPortsShareOneProgressLineAndKeepTheirTraceLinesWhole)
{
    std::ostringstream err;
    TCliConsole console(err, true, false, 40);
    console.progress("COM1", "01: 5/24");
    console.progress("COM2", "04: 1234/10000 1:23"); // within 100 ms: drawn with the next rewrite
    console.line("COM2", "Ошибка\nвторая строка");
    console.progress("COM1", "01: 6/24");
    EXPECT_EQ(screen(err.str()), (std::vector<std::string>{"COM2: Ошибка", "COM2: вторая строка",
                                                           "COM1: 01: 6/24  COM2: 04: 1234/10000 1:"}))
        << "cut to the width less one";
    std::ostringstream out;
    console.finish("COM1");
    console.result(out, "COM1", "Сохранено");
    EXPECT_EQ(out.str(), "COM1: Сохранено\n");
    EXPECT_EQ(screen(err.str()).size(), 2u) << "the progress line is gone before a result";

    std::ostringstream traced;
    TCliConsole tracing(traced, true, true);
    tracing.trace("COM1", '>', "05");
    tracing.trace("COM2", '>', "05");
    tracing.trace("COM1", '<', "15");
    tracing.trace("COM2", '<', "15");
    tracing.trace("COM1", '<', "06");
    tracing.finish("COM1");
    tracing.line("COM2", "Communication error");
    EXPECT_EQ(traced.str(), "COM1: > 05\nCOM2: > 05\nCOM1: < 15 06\nCOM2: < 15\nCOM2: Communication error\n");
}

} // namespace
} // namespace kelmo
