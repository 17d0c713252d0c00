// The register's command handling: one request's code and parameter bytes in, the status byte
// and the response values out. No line, no threads: the simulator calls it under its lock.
#pragma once

#include "registermodel.h"

#include <cstdint>
#include <vector>

namespace kelmo::sim {

// Status bytes this register answers with (the first byte after the response code).
enum SimStatus : uint8_t {
    kStatusOk = 0x00,
    kStatusBadParams = 0x33,      // parameters too short; record or field number, dump kind out of range
    kStatusUnknownCommand = 0x37, // the register does not know the code
    kStatusBadPassword = 0x4F,    // wrong password for this command
    kStatusNoTable = 0x5D,        // no table of that number
    kStatusOutOfRange = 0x5E,     // a number outside the field's limits (or its size)
    kStatusNoDumpData = 0x6A,     // 0x02 without a started dump, or after its last chunk
};

// How the register hands out dump chunks (0x02), for fault tests.
enum class DumpChunkFault {
    None,
    Repeat, // the chunk is handed out again by the next 0x02, as a response resent after a lost ACK
    Skip,   // the chunk is lost: this 0x02 hands out the one after it
};

struct SimReply {
    uint8_t status = kStatusOk;
    std::vector<uint8_t> values; // after the status byte; empty unless the status is 0
};

class TRegisterCommands {
public:
    // Takes the host's offset from UTC now, so that serving never calls the C library's time-zone
    // code (whose internal state other threads' mktime/localtime rewrite).
    explicit TRegisterCommands(RegisterModel& model);

    // Runs one command on the model.
    SimReply execute(uint16_t code, const std::vector<uint8_t>& params);
    // True for the codes of the register's catalogue.
    static bool known(uint16_t code);

    // Forgets a started dump (a new register after power-on has none).
    void resetDump() { dumpKind_ = 0; }
    // Applies the fault to chunk requests after the first `skip` of them, `count` times (-1:
    // every time); None switches it off.
    void setDumpChunkFault(DumpChunkFault kind, int skip = 0, int count = -1);

private:
    struct Entry;
    static const Entry* findEntry(uint16_t code);

    SimReply deviceType(const std::vector<uint8_t>& p);
    SimReply deviceStatus(const std::vector<uint8_t>& p);
    SimReply passwordOnly(const std::vector<uint8_t>& p);
    SimReply tableInfo(const std::vector<uint8_t>& p);
    SimReply fieldInfo(const std::vector<uint8_t>& p);
    SimReply readField(const std::vector<uint8_t>& p);
    SimReply writeField(const std::vector<uint8_t>& p);
    SimReply clearSales(const std::vector<uint8_t>& p);
    SimReply fiscalStorage(const std::vector<uint8_t>& p);
    SimReply dumpPrepare(const std::vector<uint8_t>& p);
    SimReply dumpStart(const std::vector<uint8_t>& p);
    SimReply dumpChunk(const std::vector<uint8_t>& p);

    RegisterModel& model_;
    long utcOffset_ = 0; // seconds east of UTC of the host's local time
    int dumpKind_ = 0;   // kind of the dump started by 0x01, 0 when none
    int dumpNext_ = 0;   // number of the chunk the next 0x02 hands out, from 1
    int dumpTotal_ = 0;  // chunks of the started dump
    DumpChunkFault chunkFault_ = DumpChunkFault::None;
    int chunkFaultSkip_ = 0;
    int chunkFaultCount_ = -1;
    int chunkRequests_ = 0; // chunk requests since the fault was set
    int chunkFaults_ = 0;   // times the fault was applied
};

} // namespace kelmo::sim
