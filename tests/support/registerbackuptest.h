// A register simulator of 30 goods on a pseudo-terminal, its port open, for the suites of a whole
// register's backup and restore; its cells read and set through the register model.
#pragma once

#include "registersim.h"
#include "violink.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace kelmo::test {

class RegisterBackupTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }

    void start(const std::function<void(sim::RegisterConfig&)>& adjust = nullptr)
    {
        sim::SimOptions options;
        options.reg.goodsCount = 30;
        if (adjust)
            adjust(options.reg);
        sim = std::make_unique<sim::TRegisterSim>(options);
        port = sim->start();
        TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
    }
    void stop()
    {
        if (TVioPasIO::isOpen(port))
            TVioPasIO::closePort(port);
        sim.reset();
    }

    sim::SimValue cell(int table, int record, int field)
    {
        sim::SimValue v;
        sim->withRegister(
            [&](sim::RegisterModel& m) { v = m.table(table).records.at(size_t(record - 1)).at(size_t(field - 1)); });
        return v;
    }
    void setCell(int table, int record, int field, const sim::SimValue& v)
    {
        sim->withRegister([&](sim::RegisterModel& m) { m.setValue(table, record, field, v); });
    }

    std::unique_ptr<sim::TRegisterSim> sim;
    std::string port;
};

} // namespace kelmo::test
