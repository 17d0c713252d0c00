// The fault matrix: every line fault of the simulated register, injected into every operation of
// the program that talks to the register, through the real port and link, over a pseudo-terminal,
// over TCP, and over rfc2217:// through two real RFC 2217 servers (ser2net, pySerial's) in front
// of a register that hears only 115200 8N1. Each case checks that
// the operation ends the way the link defines (retries where the protocol retries, then a clear
// error) within the time its time-outs allow, that the link is usable again at once from another
// thread, and that nothing changed silently: a record being filled or saved is cancelled, a dump
// file holds whole chunks only, a failed export leaves no file.
#include "faultsupport.h"

#include "comport.h"
#include "errors.h"
#include "exportsaleto1c.h"
#include "memdataset.h"
#include "registermodel.h"
#include "strutil.h"
#include "viodumps.h"
#include "viofpcdb.h"
#include "violink.h"
#include "viotable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelmo::faults {
namespace {

using sim::Fault;
using sim::FaultSpec;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Table 3 of the simulated register: sixteen departments of six fields.
constexpr uint8_t kTable = 3;
constexpr int kRecords = 16;
constexpr int kFields = 6;
// Table 10: a single record of four fields.
constexpr uint8_t kSingleTable = 10;
constexpr uint32_t kDumpPassword = 5;
constexpr uint8_t kDumpKind = kDumpNvram;
constexpr int kDumpChunks = 5; // smallRegister()
constexpr size_t kChunkBytes = 248;

// ---------------------------------------------------------------------------------------------
// Operations

enum class Op {
    Identify,
    TableList,
    Structure,
    Load,
    Reload,
    LoadSingle,
    Save,
    Dump,
    Export
};

const char* opName(Op op)
{
    switch (op) {
    case Op::Identify: return "Identify";
    case Op::TableList: return "TableList";
    case Op::Structure: return "Structure";
    case Op::Load: return "Load";
    case Op::Reload: return "Reload";
    case Op::LoadSingle: return "LoadSingle";
    case Op::Save: return "Save";
    case Op::Dump: return "Dump";
    case Op::Export: return "Export";
    }
    return "?";
}

// A command of an operation: its code and which of the operation's commands of that code it is
// (0 for the first).
struct Target {
    uint16_t code;
    int nth;
};

// The commands the faults are aimed at, per operation. The faults of the matrix take them in
// turn, so every code an operation sends meets several faults.
std::vector<Target> targetsOf(Op op)
{
    switch (op) {
    case Op::Identify: return {{0xFC, 0}, {0x11, 0}};
    case Op::TableList: return {{0x2D, 2}};
    case Op::Structure: return {{0x2E, 3}, {0x2D, 0}};
    case Op::Load: return {{0x1F, 8}, {0x2D, 0}}; // the 9th read: record 2, field 3
    case Op::Reload: return {{0x1F, 20}};         // record 4, field 3
    case Op::LoadSingle: return {{0x1F, 1}};
    case Op::Save: return {{0x1E, 5}, {0x1E, 2}}; // record 3, second / first field
    case Op::Dump: return {{0x02, 2}, {0x03, 0}, {0x01, 0}};
    case Op::Export: return {{0x1F, 30}, {0x1E, 1}, {0x2E, 0}};
    }
    return {};
}

std::string cellText(const sim::SimValue& v)
{
    if (const int64_t* n = std::get_if<int64_t>(&v))
        return std::to_string(*n);
    return std::get<std::string>(v);
}

// What one operation works on, before, during and after its run.
struct TOpState {
    TOpState(TSimPort& l, TScratchDir& d) : line(l), dir(d) {}

    TSimPort& line;
    TScratchDir& dir;
    TMemDataset data;      // Load, Reload, Structure, LoadSingle
    TMemDataset reference; // Save: the mirror of the register
    TMemDataset edited;    // Save: what the operator changed
    std::vector<std::string> list;
    std::string file;
    TVioProgressEvent progress;
    TExportSaleTo1C::TLogHandler log;
    // The register's table 3 before prepare() changed it (Reload), as text per record and field.
    std::vector<std::vector<std::string>> oldValues;

    std::vector<std::vector<std::string>> registerTable(int table)
    {
        std::vector<std::vector<std::string>> rows;
        line.sim.withRegister([&](sim::RegisterModel& model) {
            for (const auto& record : model.table(table).records) {
                rows.emplace_back();
                for (const sim::SimValue& v : record)
                    rows.back().push_back(cellText(v));
            }
        });
        return rows;
    }
};

// The values Reload and Save bring: a new name and the next tax rate.
std::string newName(int record)
{
    return "Отдел №" + std::to_string(record);
}
std::string nextRate(const std::string& rate)
{
    return std::to_string((std::stoi(rate) + 1) % 6);
}

std::string datasetCell(TMemDataset& ds, int record, int field)
{
    return ds.CellText(record - 1, ds.FieldByName(TVioTable::makeFieldsName(kTable, field)).Index());
}

void prepare(Op op, TOpState& s)
{
    const std::string& port = s.line.port;
    switch (op) {
    case Op::Load: TVioTable::loadTablesStructure(port, kTable, nullptr, s.data); break;
    case Op::LoadSingle: TVioTable::loadTablesStructure(port, kSingleTable, nullptr, s.data); break;
    case Op::Reload:
        TVioTable::loadTablesStructure(port, kTable, nullptr, s.data);
        TVioTable::loadTablesData(port, kTable, nullptr, kAllRecords, s.data);
        s.oldValues = s.registerTable(kTable);
        s.line.sim.withRegister([](sim::RegisterModel& model) {
            auto& records = model.table(kTable).records;
            for (size_t r = 0; r < records.size(); ++r) {
                records[r][0] = newName(int(r) + 1);
                records[r][1] = int64_t((std::get<int64_t>(records[r][1]) + 1) % 6);
            }
        });
        break;
    case Op::Save:
        TVioTable::loadTablesStructure(port, kTable, nullptr, s.reference);
        TVioTable::loadTablesData(port, kTable, nullptr, kAllRecords, s.reference);
        TVioFPCdb::copyDataset(s.reference, s.edited);
        s.oldValues = s.registerTable(kTable);
        for (int r = 1; r <= kRecords; ++r) {
            s.edited.SetRecNo(r);
            s.edited.Edit();
            s.edited.FieldByName(TVioTable::makeFieldsName(kTable, 1)).SetAsString(newName(r));
            s.edited.FieldByName(TVioTable::makeFieldsName(kTable, 2))
                .SetAsString(nextRate(s.oldValues[size_t(r - 1)][1]));
            s.edited.Post();
        }
        break;
    case Op::Dump: s.file = s.dir.file("nvram.bin"); break;
    case Op::Export:
        // Two stored reports keep the export short; the register shows the second.
        s.line.sim.withRegister([](sim::RegisterModel& model) {
            model.reports.resize(2);
            model.selectedReport = model.reports.back().number;
        });
        s.file = s.dir.file("sales.xml");
        break;
    default: break;
    }
}

void run(Op op, TOpState& s)
{
    const std::string& port = s.line.port;
    switch (op) {
    case Op::Identify:
        TVioPasIO::execute(port, 0xFC);
        TVioPasIO::execute(port, 0x11);
        break;
    case Op::TableList: TVioTable::getTablesList(port, s.list); break;
    case Op::Structure: TVioTable::loadTablesStructure(port, kTable, s.progress, s.data); break;
    case Op::Load:
    case Op::Reload: TVioTable::loadTablesData(port, kTable, s.progress, kAllRecords, s.data); break;
    case Op::LoadSingle: TVioTable::loadTablesData(port, kSingleTable, s.progress, kAllRecords, s.data); break;
    case Op::Save: TVioTable::saveTablesData(port, kTable, s.progress, s.edited, s.reference); break;
    case Op::Dump: TVioDumps::readDumpToFile(port, kDumpPassword, s.progress, s.file, kDumpKind); break;
    case Op::Export: {
        TExportSaleTo1C job;
        job.run(port, s.file, s.log);
        break;
    }
    }
}

// The codes an operation sends when nothing goes wrong, in order (from a run on a clean register).
const std::vector<uint16_t>& commandSequence(Op op)
{
    static std::mutex lock; // guards sequences
    static std::map<Op, std::vector<uint16_t>> sequences;
    std::lock_guard<std::mutex> guard(lock);
    auto it = sequences.find(op);
    if (it != sequences.end())
        return it->second;
    TSimPort line;
    TScratchDir dir;
    TOpState s(line, dir);
    prepare(op, s);
    line.sim.clearLog();
    run(op, s);
    std::vector<uint16_t> codes;
    for (const sim::SimRequest& r : line.sim.requests())
        codes.push_back(r.code);
    return sequences[op] = codes;
}

// Position of a target among all commands of the operation; -1 when the operation has no such command.
int commandIndex(Op op, Target t)
{
    const std::vector<uint16_t>& codes = commandSequence(op);
    int seen = 0;
    for (size_t i = 0; i < codes.size(); ++i)
        if (codes[i] == t.code && seen++ == t.nth)
            return int(i);
    return -1;
}

// What the operation left behind. `failed` tells whether it ended with an error; `completed` is
// how many whole units (records, saved records, dump chunks) it finished before that.
void checkAfter(Op op, TOpState& s, bool failed, int completed)
{
    switch (op) {
    case Op::Identify:
    case Op::TableList:
        if (!failed && op == Op::TableList) {
            EXPECT_EQ(s.list.size(), 14u);
        }
        break;
    case Op::Structure:
        if (failed) {
            EXPECT_FALSE(s.data.Active()); // the definition stays closed, nothing half-open
        } else {
            EXPECT_EQ(s.data.FieldCount(), 2 + kFields);
        }
        break;
    case Op::Load: {
        EXPECT_EQ(s.data.GetState(), TMemDataset::State::Browse); // no record left half-filled
        ASSERT_EQ(s.data.RecordCount(), failed ? completed : kRecords);
        const auto values = s.registerTable(kTable);
        for (int r = 1; r <= s.data.RecordCount(); ++r) {
            EXPECT_EQ(s.data.CellText(r - 1, 0), std::to_string(r));
            EXPECT_EQ(s.data.CellText(r - 1, 1), "1"); // loaded, not a placeholder
            for (int f = 1; f <= kFields; ++f)
                EXPECT_EQ(datasetCell(s.data, r, f), values[size_t(r - 1)][size_t(f - 1)]) << r << "/" << f;
        }
        break;
    }
    case Op::LoadSingle:
        EXPECT_EQ(s.data.GetState(), TMemDataset::State::Browse);
        EXPECT_EQ(s.data.RecordCount(), failed ? 0 : 1); // the one record being filled is cancelled
        break;
    case Op::Reload: {
        // Records re-read before the failure show the new values; the record being re-read and
        // those after it keep the old ones, whole.
        EXPECT_EQ(s.data.GetState(), TMemDataset::State::Browse);
        ASSERT_EQ(s.data.RecordCount(), kRecords);
        const auto fresh = s.registerTable(kTable);
        const int renewed = failed ? completed : kRecords;
        for (int r = 1; r <= kRecords; ++r) {
            const auto& expected = r <= renewed ? fresh[size_t(r - 1)] : s.oldValues[size_t(r - 1)];
            for (int f = 1; f <= kFields; ++f)
                EXPECT_EQ(datasetCell(s.data, r, f), expected[size_t(f - 1)]) << r << "/" << f;
        }
        break;
    }
    case Op::Save: {
        // The reference holds new values exactly for the records saved whole; the register has
        // them too. The record being saved is cancelled in the reference (the register may hold
        // some of its fields: saving is not transactional, and a later save sends them again).
        EXPECT_EQ(s.reference.GetState(), TMemDataset::State::Browse);
        ASSERT_EQ(s.reference.RecordCount(), kRecords);
        const auto device = s.registerTable(kTable);
        const int saved = failed ? completed : kRecords;
        for (int r = 1; r <= kRecords; ++r) {
            const auto& old = s.oldValues[size_t(r - 1)];
            const std::string name = r <= saved ? newName(r) : old[0];
            const std::string rate = r <= saved ? nextRate(old[1]) : old[1];
            EXPECT_EQ(datasetCell(s.reference, r, 1), name) << r;
            EXPECT_EQ(datasetCell(s.reference, r, 2), rate) << r;
            if (r != saved + 1) {
                EXPECT_EQ(device[size_t(r - 1)][0], name) << r;
                EXPECT_EQ(device[size_t(r - 1)][1], rate) << r;
            }
            EXPECT_EQ(datasetCell(s.edited, r, 1), newName(r)); // the operator's edits stay
        }
        break;
    }
    case Op::Dump: {
        // A dump that did not finish stays in NAME.part; one that read nothing leaves no file; a
        // finished one is renamed to NAME.
        EXPECT_EQ(std::filesystem::exists(s.file), !failed);
        EXPECT_EQ(std::filesystem::exists(s.file + ".part"), failed && completed > 0);
        if (failed && completed == 0)
            break;
        const std::string content = readWholeFile(failed ? s.file + ".part" : s.file);
        const size_t full = (kDumpChunks - 1) * kChunkBytes + 10;
        const size_t expectedSize = failed ? size_t(completed) * kChunkBytes : full;
        ASSERT_EQ(content.size(), expectedSize); // whole chunks only
        for (size_t i = 0; i < content.size(); ++i)
            if (uint8_t(content[i]) != sim::RegisterModel::dumpByte(kDumpKind, i))
                FAIL() << "dump byte " << i;
        break;
    }
    case Op::Export: {
        const std::vector<std::string> files = s.dir.list();
        if (failed) {
            EXPECT_TRUE(files.empty()) << files.front(); // no report file, no temporary file
        } else {
            EXPECT_EQ(files, std::vector<std::string>{"sales.xml"});
        }
        break;
    }
    }
}

// A command on another thread right after the operation: the link's lock is free and the link
// works (or, once the register is gone, fails clearly), all within a bound.
void checkNextCommand(const std::string& port, bool registerGone)
{
    std::string name;
    std::exception_ptr error;
    ASSERT_TRUE(runWithin(
        milliseconds(5000),
        [&] { name = readValue(findChild(docRoot(TVioPasIO::execute(port, 0xFC)), "VioRsp0xFC"), "DeviceName"); },
        error))
        << "the next command did not end: the link is stuck";
    if (!registerGone) {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the next command failed: " << e.what();
            }
        }
        EXPECT_EQ(name, "КЕЛЬМО-1Ф");
        return;
    }
    try {
        if (error)
            std::rethrow_exception(error);
        ADD_FAILURE() << "a command to a register that is gone succeeded";
    } catch (const EComPortError& e) {
        EXPECT_NE(std::string(e.what()), "");
    } catch (const EVioLinkError& e) {
        EXPECT_NE(std::string(e.what()), "");
    }
}

// ---------------------------------------------------------------------------------------------
// Faults

enum class Outcome {
    Success,     // the operation completes as without the fault
    LinkError,   // EVioLinkError with the message part given
    PortTimeout, // the port's time-out error, 9997
    LineLost,    // a port error other than the time-out (the register is gone), the port dropped
};

struct FaultRow {
    const char* name;
    bool handshake; // applies to the handshake (counted by ENQs) rather than to a code
    FaultSpec planned;
    Outcome outcome;
    const char* message = ""; // part of the error message
    int timeoutA = 150;
    int timeoutC = 200;
};

FaultSpec faultOf(Fault kind, int count = 1, int delayMs = 0, uint8_t byte = 0, uint8_t status = 0x01)
{
    FaultSpec f;
    f.kind = kind;
    f.count = count;
    f.delayMs = delayMs;
    f.byte = byte;
    f.status = status;
    return f;
}

// The two time-outs around which "just under" and "just over" are measured.
constexpr int kEdgeA = 300;
constexpr int kEdgeC = 300;

const std::vector<FaultRow>& faultRows()
{
    static const std::vector<FaultRow> rows = {
        // Silence after ENQ: four handshakes, then the time-out.
        {"SilentAfterEnq", true, faultOf(Fault::SilentAfterEnq, 4), Outcome::PortTimeout},
        {"AckInsteadOfNak", true, faultOf(Fault::WrongHandshakeByte, 1, 0, 0x06), Outcome::LinkError,
         "Некорректный байт подтверждения: устройство не поддерживается"},
        {"LateNakUnderTimeoutA", true, faultOf(Fault::LateNak, 1, kEdgeA * 2 / 5), Outcome::Success, "", kEdgeA,
         kEdgeC},
        // The NAK comes after the acknowledge time-out: the link has sent its second ENQ and takes
        // the late NAK as the answer; the register's NAK to that second ENQ then stands where the
        // frame's ACK should be.
        {"LateNakOverTimeoutA", true, faultOf(Fault::LateNak, 1, kEdgeA * 3 / 2), Outcome::LinkError,
         "Wrong confirmation byte (21, expected 6)", kEdgeA, kEdgeC},
        // No ACK to the frame: four frames, each after its own handshake, then the time-out.
        {"NoFrameAck", false, faultOf(Fault::NoFrameAck, 4), Outcome::PortTimeout},
        {"NakInsteadOfAck", false, faultOf(Fault::NakInsteadOfAck), Outcome::LinkError,
         "Wrong confirmation byte (21, expected 6)"},
        {"NoResponse", false, faultOf(Fault::NoResponse), Outcome::PortTimeout},
        {"DelayUnderTimeoutC", false, faultOf(Fault::Delay, 1, kEdgeC * 2 / 5), Outcome::Success, "", kEdgeA, kEdgeC},
        // The response comes after the response time-out, before the next command.
        {"DelayOverTimeoutC", false, faultOf(Fault::Delay, 1, kEdgeC * 3 / 2), Outcome::PortTimeout, "", kEdgeA,
         kEdgeC},
        {"CutShort", false, faultOf(Fault::CutShort), Outcome::PortTimeout},
        {"BadCheckByte", false, faultOf(Fault::BadCheckByte), Outcome::LinkError,
         "Неверная контрольная сумма ответа устройства"},
        {"LenZero", false, faultOf(Fault::LenZero), Outcome::LinkError, "длина кадра 0"},
        {"CodeOnly", false, faultOf(Fault::CodeOnly), Outcome::LinkError, "не содержит байта состояния"},
        {"WrongResponseCode", false, faultOf(Fault::WrongResponseCode), Outcome::LinkError,
         "не совпадает с кодом команды"},
        {"StatusError", false, faultOf(Fault::Status, 1, 0, 0, 0x33), Outcome::LinkError, "Ошибка выполнения команды"},
        {"JunkBeforeStx", false, faultOf(Fault::JunkBeforeStx, 1, 0, 0x55), Outcome::LinkError, "первый байт 55"},
        {"NotStx", false, faultOf(Fault::NotStx), Outcome::LinkError, "первый байт 03"},
        // A NAK after a response would be the reply to the next ENQ if it were not dropped.
        {"StrayNakAfterResponse", false, faultOf(Fault::StrayByteAfter, 3, 0, 0x15), Outcome::Success},
        {"Vanish", false, faultOf(Fault::Vanish), Outcome::LineLost},
        // The rest of the response comes after the frame's deadline (the response time-out, the
        // frame's wire time and the margin): the next command's handshake must not take it for the
        // register's reply.
        {"LateTail", false, faultOf(Fault::LateTail, 1, 350), Outcome::PortTimeout},
        // A frame announcing 255 bytes that come one every 100 ms, each within the response
        // time-out: the frame's deadline ends the command, not 25 s of bytes.
        {"Trickle", false, faultOf(Fault::Trickle, 1, 100), Outcome::PortTimeout},
        // The line goes (cable, adapter, device server's connection) and is back 50 ms later.
        {"Replug", false, faultOf(Fault::Replug, 1, 50), Outcome::LineLost},
    };
    return rows;
}

void expectOutcome(const FaultRow& row, const std::exception_ptr& error)
{
    if (row.outcome == Outcome::Success) {
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the operation failed: " << e.what();
        }
        return;
    }
    ASSERT_TRUE(error) << "the fault went unnoticed: the operation reported success";
    try {
        std::rethrow_exception(error);
    } catch (const EVioLinkError& e) {
        EXPECT_EQ(row.outcome, Outcome::LinkError) << e.what();
        EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
        EXPECT_EQ(e.Code, row.planned.kind == Fault::Status ? row.planned.status : 0) << e.what();
    } catch (const EComPortError& e) {
        if (row.outcome == Outcome::PortTimeout) {
            EXPECT_EQ(e.Code, kComTimeout) << e.what();
        } else {
            EXPECT_EQ(row.outcome, Outcome::LineLost) << e.what();
            EXPECT_NE(e.Code, kComTimeout) << e.what();
            EXPECT_TRUE(isPortLost(e)) << e.what();
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected error: " << e.what();
    }
}

// How long the operation may take at most: every wait the protocol allows for one failing
// command (four handshakes, four frames, the response), plus the fault's own delay and a wide
// margin for the commands before it. A case that needs longer hangs somewhere.
milliseconds timeBound(const FaultRow& row)
{
    return milliseconds(16 * row.timeoutA + 4 * row.timeoutC + row.planned.delayMs + 5000);
}

// Whole units the operation finished before the failing target command.
int completedBefore(Op op, Target t)
{
    switch (op) {
    case Op::Load:
    case Op::Reload: return t.code == 0x1F ? t.nth / kFields : 0;
    case Op::Save: return t.code == 0x1E ? t.nth / 2 : 0; // two changed fields per record
    case Op::Dump: return t.code == 0x02 ? t.nth : 0;
    default: return 0;
    }
}

// The line of a case: the simulator's own, or a device server in front of it.
enum class Line {
    Pty,
    Tcp,
    Ser2net,  // rfc2217:// through ser2net
    Pyserial, // rfc2217:// through pySerial's server
};

const char* lineName(Line line)
{
    switch (line) {
    case Line::Pty: return "Pty";
    case Line::Tcp: return "Tcp";
    case Line::Ser2net: return "Ser2netRfc2217";
    case Line::Pyserial: return "PyserialRfc2217";
    }
    return "?";
}

std::optional<test::DeviceServerKind> serverOf(Line line)
{
    switch (line) {
    case Line::Ser2net: return test::DeviceServerKind::Ser2netRfc2217;
    case Line::Pyserial: return test::DeviceServerKind::PyserialRfc2217;
    default: return std::nullopt;
    }
}

std::unique_ptr<TSimPort> openLine(Line line)
{
    if (const auto server = serverOf(line))
        return std::make_unique<TSimPort>(smallRegister(), *server);
    return std::make_unique<TSimPort>(smallRegister(),
                                      line == Line::Tcp ? sim::SimTransport::Tcp : sim::SimTransport::Pty);
}

struct MatrixCase {
    Op op;
    Target target;
    size_t row;
    Line transport;
};

std::vector<MatrixCase> matrixCases()
{
    std::vector<MatrixCase> cases;
    for (Line transport : {Line::Pty, Line::Tcp, Line::Ser2net, Line::Pyserial})
        for (Op op :
             {Op::Identify, Op::TableList, Op::Structure, Op::Load, Op::Reload, Op::Save, Op::Dump, Op::Export}) {
            const std::vector<Target> targets = targetsOf(op);
            for (size_t i = 0; i < faultRows().size(); ++i)
                cases.push_back({op, targets[i % targets.size()], i, transport});
        }
    return cases;
}

std::string caseName(const ::testing::TestParamInfo<MatrixCase>& info)
{
    const MatrixCase& c = info.param;
    return std::string(opName(c.op)) + "_" + faultRows()[c.row].name + "_at" + strFormat("%.2X", c.target.code) + "n" +
           std::to_string(c.target.nth) + "_" + lineName(c.transport);
}

// Cases are shown by their names in test listings and failures.
void PrintTo(const MatrixCase& c, std::ostream* os)
{
    *os << opName(c.op) << " / " << faultRows()[c.row].name << " / " << lineName(c.transport);
}

class FaultMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(FaultMatrix, EndsClearlyInTimeAndLeavesNothingHalfDone)
{
    const MatrixCase& c = GetParam();
    const FaultRow& row = faultRows()[c.row];
    const int index = commandIndex(c.op, c.target);
    ASSERT_GE(index, 0) << "the operation sends no such command";

    if (const auto server = serverOf(c.transport))
        if (const auto reason = test::DeviceServer::unavailable(*server))
            GTEST_SKIP() << *reason;
    const std::unique_ptr<TSimPort> opened = openLine(c.transport);
    TSimPort& line = *opened;
    TScratchDir dir;
    TOpState s(line, dir);
    prepare(c.op, s);
    line.setTimeouts(row.timeoutA, row.timeoutC);
    FaultSpec fault = row.planned;
    if (row.handshake) {
        fault.skip = index; // one handshake per command
        line.sim.setHandshakeFault(fault);
    } else {
        fault.skip = c.target.nth;
        line.sim.setFault(c.target.code, fault);
    }
    line.sim.clearLog();

    std::exception_ptr error;
    const auto start = Clock::now();
    try {
        run(c.op, s);
    } catch (...) {
        error = std::current_exception();
    }
    const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    EXPECT_LE(elapsed, timeBound(row));
    expectOutcome(row, error);

    // The protocol's retries, counted at the register.
    if (row.planned.kind == Fault::SilentAfterEnq) {
        EXPECT_EQ(line.sim.enqCount(), size_t(index) + 4);
    }
    if (row.planned.kind == Fault::NoFrameAck) {
        EXPECT_EQ(line.sim.commandCount(c.target.code), size_t(c.target.nth) + 4);
    }

    const bool gone = row.planned.kind == Fault::Vanish;
    // A trickling register goes on until the program speaks again: the next command ends it.
    const bool talksOn = row.planned.kind == Fault::Trickle;
    line.sim.clearFaults();
    if (!gone && !talksOn) {
        ASSERT_TRUE(line.sim.waitIdle(3000)); // a late answer is on the line before the next command
    }
    if (row.outcome == Outcome::LineLost) {
        // The link dropped the port before the error came; once the device is back, the same
        // name opens again.
        EXPECT_FALSE(TVioPasIO::isOpen(line.port));
        // pySerial's example server opens its device once, at its start: after the device went
        // and came back it is started again, as its operator would.
        if (!gone && c.transport == Line::Pyserial) {
            ASSERT_TRUE(line.server->restart()) << line.server->error();
        }
        if (!gone)
            TVioPasIO::openPort(line.port, TVioPasIO::kBaudRate);
    }
    checkNextCommand(line.port, gone);
    checkAfter(c.op, s, error != nullptr, completedBefore(c.op, c.target));
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultMatrix, ::testing::ValuesIn(matrixCases()), caseName);

// ---------------------------------------------------------------------------------------------
// The operator's abort: the progress receiver (the export's log handler) raises the abort error
// at its n-th call.

struct AbortCase {
    Op op;
    int atCall;    // the progress call that raises; 0: late in the last report (export)
    int completed; // whole units done before it
};

// The export's log call two steps into the sales log of its last report, from a clean run.
int lateExportCall()
{
    TSimPort line;
    TScratchDir dir;
    TOpState s(line, dir);
    prepare(Op::Export, s);
    int calls = 0, salesLogs = 0, found = 0;
    s.log = [&](const std::string& log) {
        ++calls;
        const size_t count = [&] {
            size_t n = 0;
            for (size_t at = log.find("Загрузка журнала продаж"); at != std::string::npos;
                 at = log.find("Загрузка журнала продаж", at + 1))
                ++n;
            return n;
        }();
        if (found == 0 && int(count) == 2 && salesLogs < 2)
            found = calls + 2;
        salesLogs = int(count);
    };
    run(Op::Export, s);
    EXPECT_GT(found, 0);
    EXPECT_LT(found, calls);
    return found;
}

std::string abortName(const ::testing::TestParamInfo<AbortCase>& info)
{
    const int call = info.param.atCall;
    return std::string(opName(info.param.op)) + (call > 0 ? "_atCall" + std::to_string(call) : "_inTheLastSalesLog");
}

void PrintTo(const AbortCase& c, std::ostream* os)
{
    *os << opName(c.op) << " / call " << c.atCall;
}

class AbortMatrix : public ::testing::TestWithParam<AbortCase> {};

TEST_P(AbortMatrix, StopsAtTheNextProgressAndLeavesNothingHalfDone)
{
    const AbortCase& c = GetParam();
    const int atCall = c.atCall > 0 ? c.atCall : lateExportCall();
    TSimPort line;
    TScratchDir dir;
    TOpState s(line, dir);
    prepare(c.op, s);

    int calls = 0;
    auto abortAtCall = [&] {
        if (++calls == atCall)
            throw operatorAbort();
    };
    s.progress = [&](const std::string&) { abortAtCall(); };
    s.log = [&](const std::string&) { abortAtCall(); };
    line.sim.clearLog();

    try {
        run(c.op, s);
        FAIL() << "the operation ran to its end (" << calls << " progress calls)";
    } catch (const EVioLinkError& e) {
        if (c.op == Op::Dump) {
            // The unfinished dump is named with its size after the abort's own message; one that
            // read nothing says so and leaves no file.
            const std::string expected =
                std::string(kAbortMessage) +
                (c.completed == 0 ? std::string(". Дамп не начат: из ККТ ничего не прочитано, файл не создан")
                                  : ". Дамп не завершён: прочитанные данные сохранены в файле «" + s.file + ".part» (" +
                                        std::to_string(c.completed * kChunkBytes) + " байт)");
            EXPECT_EQ(e.what(), expected);
        } else {
            EXPECT_STREQ(e.what(), kAbortMessage);
        }
        EXPECT_EQ(e.Code, kAbortCode);
    }
    EXPECT_EQ(calls, atCall); // nothing reported after the abort
    ASSERT_TRUE(line.sim.waitIdle(3000));
    checkNextCommand(line.port, false);
    checkAfter(c.op, s, true, c.completed);
}

INSTANTIATE_TEST_SUITE_P(Operations, AbortMatrix,
                         ::testing::Values(
                             // "0 / 16", then one report before each record.
                             AbortCase{Op::Load, 6, 4}, AbortCase{Op::Reload, 9, 7},
                             // A single record is reported field by field: the record is cancelled.
                             AbortCase{Op::LoadSingle, 3, 0},
                             // "0 / 16", then one report before each record is saved.
                             AbortCase{Op::Save, 5, 3},
                             // Two step messages, then one report before each chunk.
                             AbortCase{Op::Dump, 5, 2}, AbortCase{Op::Dump, 1, 0},
                             // During table 1, and late in the second report's sales log.
                             AbortCase{Op::Export, 10, 0}, AbortCase{Op::Export, 0, 0}),
                         abortName);

} // namespace
} // namespace kelmo::faults
