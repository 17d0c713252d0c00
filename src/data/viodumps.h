// Memory dumps: the register hands out its non-volatile memory (kind 4) or its file system
// (kind 8) chunk by chunk; the bytes go to a file unchanged, in the order received.
#pragma once

#include "viotable.h"

#include <cstdint>
#include <ostream>
#include <string>

namespace kelmo {

inline constexpr uint8_t kDumpNvram = 4;
inline constexpr uint8_t kDumpFileSystem = 8;

class TVioDumps {
public:
    // Creates the file (others may read it while the dump runs), runs readDump into it and
    // closes it, also after an error. Each chunk reaches the file as soon as it arrives.
    static void readDumpToFile(const std::string& port, uint32_t password, const TVioProgressEvent& progress,
                               const std::string& fileName, uint8_t kind);
    // 0x03, 0x01 (the chunk count), then 0x02 per chunk, appending each chunk's bytes to sink.
    static void readDump(const std::string& port, uint32_t password, const TVioProgressEvent& progress,
                         const std::function<void(const uint8_t* data, size_t size)>& sink, uint8_t kind);
    static void readDump(const std::string& port, uint32_t password, const TVioProgressEvent& progress,
                         std::ostream& stream, uint8_t kind);
};

} // namespace kelmo
