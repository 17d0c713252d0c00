// Memory dumps: the register hands out its non-volatile memory (kind 4) or its file system
// (kind 8) chunk by chunk; the bytes go to a file unchanged, in the order received.
#pragma once

#include "viotable.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kelmo {

inline constexpr uint8_t kDumpNvram = 4;
inline constexpr uint8_t kDumpFileSystem = 8;

class TVioDumps {
public:
    // Writes the dump to "fileName.part" (others may read it while the dump runs; each chunk
    // reaches it as soon as it arrives) and renames it to fileName once the last chunk is in.
    // After an abort or a failure the ".part" file stays with the chunks read so far, and the
    // error (of the same class and code) says so: its message ends with the file's name and
    // its size in bytes.
    static void readDumpToFile(const std::string& port, uint32_t password, const TVioProgressEvent& progress,
                               const std::string& fileName, uint8_t kind);
    // 0x03, 0x01 (the chunk count), then 0x02 per chunk, handing each chunk's bytes to sink.
    // Every chunk must carry the number asked for (1, 2, ...): a repeated or skipped chunk (a
    // response resent after a lost acknowledgement) ends the dump with EVioLinkError.
    static void readDump(const std::string& port, uint32_t password, const TVioProgressEvent& progress,
                         const std::function<void(const uint8_t* data, size_t size)>& sink, uint8_t kind);
};

} // namespace kelmo
