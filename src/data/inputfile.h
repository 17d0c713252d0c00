// Files handed to the program to read (a CSV file, a 1C catalogue, a backup) are held in memory
// whole. Each kind is far smaller than the bound: a full register's backup is a few megabytes,
// a catalogue of 10000 goods about two. A larger file is refused before it is read, so that a
// wrong name (a disk image, /dev/zero) ends with a message, not with the memory taken.
#pragma once

#include <cstdint>
#include <string>

namespace kelmo {

constexpr uint64_t kInputFileLimit = uint64_t(64) << 20; // 64 MiB

// EFileError "Файл «NAME» слишком большой: N байт (допустимо не более 64 МиБ)" for a regular file
// larger than limit; nothing otherwise (a file that cannot be looked at is left to its reader).
void checkInputFileSize(const std::string& fileName, uint64_t limit = kInputFileLimit);

// The whole content of an input file, as readFileBytes gives it, refused when larger than limit:
// a regular file before it is read, a device or a pipe once more than limit bytes came from it.
std::string readInputFile(const std::string& fileName, uint64_t limit = kInputFileLimit);

} // namespace kelmo
