// Two threads on one port while the register misbehaves at random (a fixed seed, so every run
// injects the same faults): every command either returns its own, correct answer or fails with
// one of the link's errors; no answer ever reaches the wrong command, nothing hangs, and after
// each round both threads work normally again.
#include "faultsupport.h"

#include "comport.h"
#include "errors.h"
#include "registermodel.h"
#include "viotable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kelmo::faults {
namespace {

using sim::Fault;
using sim::FaultSpec;
using std::chrono::milliseconds;

constexpr uint8_t kTable = 3;
constexpr int kRounds = 12;
constexpr int kCommandsPerThread = 10;

struct TCounts {
    std::atomic<int> ok{0};
    std::atomic<int> failed{0};
    std::atomic<int> wrongAnswer{0};
    std::atomic<int> unexpectedError{0};
};

// Runs one command; a wrong answer or an error that is not the link's own is counted apart.
void attempt(TCounts& counts, const std::function<bool()>& command)
{
    try {
        if (command())
            ++counts.ok;
        else
            ++counts.wrongAnswer;
    } catch (const EVioLinkError&) {
        ++counts.failed;
    } catch (const EComPortError&) {
        ++counts.failed;
    } catch (...) {
        ++counts.unexpectedError;
    }
}

TEST(TwoThreadsOnOnePort, RandomFaultsNeverMixAnswersOrJamTheLink)
{
    TSimPort line;
    line.setTimeouts(100, 150);

    std::vector<std::string> departmentNames, tableNames;
    line.sim.withRegister([&](sim::RegisterModel& model) {
        for (const auto& record : model.table(kTable).records)
            departmentNames.push_back(std::get<std::string>(record[0]));
        for (const sim::SimTable& t : model.tables)
            tableNames.push_back(t.name);
    });
    const std::string deviceName = "КЕЛЬМО-1Ф";
    const std::string& port = line.port;

    // A field read of a random department: the name must be that record's.
    auto readDepartment = [&](std::mt19937& random) {
        const int record = int(random() % departmentNames.size()) + 1;
        return [&, record] {
            return TVioTable::readFieldsValue(port, kTable, record, 1).value("STRValue") ==
                   departmentNames[size_t(record - 1)];
        };
    };
    // The device type, or the name of a random table.
    auto identifyOrTable = [&](std::mt19937& random) -> std::function<bool()> {
        if (random() % 2 == 0)
            return [&] {
                VioDocument doc = TVioPasIO::execute(port, 0xFC);
                return readValue(findChild(docRoot(doc), "VioRsp0xFC"), "DeviceName") == deviceName;
            };
        const int table = int(random() % tableNames.size()) + 1;
        return [&, table] {
            TVioResponse info = TVioTable::getTablesInfo(port, uint8_t(table));
            return info && info.value("TablesName") == tableNames[size_t(table - 1)];
        };
    };

    const std::vector<FaultSpec> kinds = [] {
        std::vector<FaultSpec> k;
        auto add = [&](Fault f, int delayMs = 0, uint8_t byte = 0) {
            FaultSpec s;
            s.kind = f;
            s.delayMs = delayMs;
            s.byte = byte;
            k.push_back(s);
        };
        add(Fault::SilentAfterEnq);
        add(Fault::WrongHandshakeByte);
        add(Fault::LateNak, 250);
        add(Fault::NoFrameAck);
        add(Fault::NakInsteadOfAck);
        add(Fault::BadCheckByte);
        add(Fault::WrongResponseCode);
        add(Fault::CutShort);
        add(Fault::NotStx);
        add(Fault::JunkBeforeStx, 0, 0x15);
        add(Fault::LenZero);
        add(Fault::CodeOnly);
        add(Fault::StrayByteAfter, 0, 0x15);
        add(Fault::Status);
        add(Fault::Delay, 250);
        add(Fault::NoResponse);
        return k;
    }();
    const uint16_t codes[] = {0x1F, 0xFC, 0x2D};

    std::mt19937 random(20261214);
    TCounts counts;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // One or two faults per round, each aimed at a random command of a random code.
        for (int n = 0, faults = int(random() % 2) + 1; n < faults; ++n) {
            FaultSpec fault = kinds[random() % kinds.size()];
            fault.skip = int(random() % 4);
            fault.count = int(random() % 2) + 1;
            const bool handshake = fault.kind == Fault::SilentAfterEnq || fault.kind == Fault::WrongHandshakeByte ||
                                   fault.kind == Fault::LateNak;
            if (handshake)
                line.sim.setHandshakeFault(fault);
            else
                line.sim.setFault(codes[random() % 3], fault);
        }
        std::mt19937 first(random()), second(random());
        std::promise<void> firstDone;
        std::future<void> firstEnded = firstDone.get_future();
        std::thread worker([&] {
            for (int i = 0; i < kCommandsPerThread; ++i)
                attempt(counts, readDepartment(first));
            firstDone.set_value();
        });
        std::exception_ptr error;
        const bool secondEnded = runWithin(
            milliseconds(30000),
            [&] {
                for (int i = 0; i < kCommandsPerThread; ++i)
                    attempt(counts, identifyOrTable(second));
            },
            error);
        if (firstEnded.wait_for(milliseconds(30000)) != std::future_status::ready) {
            worker.detach();
            FAIL() << "the first thread did not end";
        }
        worker.join();
        ASSERT_TRUE(secondEnded) << "the second thread did not end";

        // After the round both threads' commands work again.
        line.sim.clearFaults();
        ASSERT_TRUE(line.sim.waitIdle(3000));
        TCounts after;
        std::thread check([&] { attempt(after, readDepartment(first)); });
        attempt(after, identifyOrTable(second));
        check.join();
        EXPECT_EQ(after.ok, 2) << "failed " << after.failed << ", wrong " << after.wrongAnswer;
    }
    EXPECT_EQ(counts.wrongAnswer, 0);
    EXPECT_EQ(counts.unexpectedError, 0);
    // The faults did strike, and most commands still went through.
    EXPECT_GT(counts.failed, 0);
    EXPECT_GT(counts.ok, counts.failed);
    std::cout << "[ commands ] ok " << counts.ok << ", failed " << counts.failed << "\n";
}

} // namespace
} // namespace kelmo::faults
