// The fixture of the tool's process suites: kelmo1fdb-cli as an operator runs it, a process of its
// own talking to the simulated register over a pseudo-terminal. HOME and XDG_DATA_HOME point into
// a fresh folder, so the user's own settings never take part.
#pragma once

#include "cliprocess.h"
#include "registersim.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace kelmo::test {

namespace fs = std::filesystem;
using sim::RegisterModel;
using sim::SimValue;

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline std::string bom(const std::string& text)
{
    return "\xEF\xBB\xBF" + text;
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device rd;
        home_ = fs::temp_directory_path() / ("kelmo-cli-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(home_);
    }

    void TearDown() override
    {
        sim_.reset();
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    // Starts the simulated register; a small goods table and short dumps keep the runs quick.
    void startRegister(const std::function<void(sim::RegisterConfig&)>& adjust = nullptr)
    {
        sim::SimOptions options;
        options.reg.goodsCount = 30;
        options.reg.dumpChunks4 = 3;
        options.reg.dumpChunks8 = 2;
        if (adjust)
            adjust(options.reg);
        sim_ = std::make_unique<sim::TRegisterSim>(options);
        port_ = toolPortName(sim_->start());
    }

    TCliRun cli(std::vector<std::string> args, TCliLaunch launch = {})
    {
        launch.args = std::move(args);
        launch.env.emplace("HOME", home_.string());
        launch.env.emplace("XDG_DATA_HOME", (home_ / "data").string());
        launch.env.emplace("KELMO1FDB_PORTS", std::nullopt);
        return runTool(launch);
    }

    // The same, with --port naming the simulated register.
    TCliRun onPort(std::vector<std::string> args, TCliLaunch launch = {})
    {
        args.insert(args.begin(), {"--port", port_});
        return cli(std::move(args), std::move(launch));
    }

    SimValue value(int table, int record, int field)
    {
        SimValue v;
        sim_->withRegister(
            [&](RegisterModel& m) { v = m.table(table).records.at(size_t(record - 1)).at(size_t(field - 1)); });
        return v;
    }
    void setValue(int table, int record, int field, const SimValue& v)
    {
        sim_->withRegister([&](RegisterModel& m) { m.setValue(table, record, field, v); });
    }

    fs::path home_;
    std::unique_ptr<sim::TRegisterSim> sim_;
    std::string port_;
};

} // namespace kelmo::test
