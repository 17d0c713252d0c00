// The paths of the program that the fuzz targets drive with arbitrary bytes. Each runs one
// input from end to end. The errors the program raises for bad input (EKelmoError and its
// kinds, the port's EComPortError) are the expected outcome and end the input quietly; anything
// else leaves the function (an uncaught exception is a finding), and a broken rule of the path
// stops the process (abort) so that the fuzzer keeps the input.
//
// The same functions run every seed and every kept crash input in faults_tests, so a finding
// that was fixed stays fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelmo::fuzz {

// The first byte picks a command code of the catalogue (or, rarely, one outside it); the rest is
// the response after the code and the status byte, decoded by TVioLink::getParams0xXX.
void responseDecoder(const uint8_t* data, size_t size);

// A request element of arbitrary parameter names and values, encoded by setParams0xXX. The first
// byte picks the code; the second how the element is named; then entries of a selector byte
// (a known parameter name, or a raw name up to a zero byte) and a value up to a zero byte.
void requestEncoder(const uint8_t* data, size_t size);

// The bytes as a CSV file: loadLinesFromFile, importFromLines into a goods-shaped dataset with
// placeholder records, then export and import again, which must give the same values.
void csvImport(const uint8_t* data, size_t size);

// The bytes as a 1C goods catalogue: makeGoodsCSV, and its text imported into the goods table.
void goodsCatalogue(const uint8_t* data, size_t size);

// The bytes as a backup file: parseBackupFile; a file it takes is written back (backupFileText)
// and must read back the same, and a restore compares it with a fixed simulated register (one per
// process, never written to): every difference it lists names a field of the file whose value
// differs from the register's.
void backupFile(const uint8_t* data, size_t size);

// The response reader fed a byte at a time through a made-up port: the first byte sets the
// acknowledge time-out, the second the response time-out (0 to 150 ms), the third picks the code;
// the rest is what the line brings, a byte a read, silent once used up. A command that succeeds
// took exactly the last frame it read, whole, with its check byte, and acknowledged it.
void responseReader(const uint8_t* data, size_t size);

struct TFuzzPath {
    const char* name; // the target's name, and its folder under fuzz/corpus and fuzz/regressions
    void (*run)(const uint8_t* data, size_t size);
};

// Every path, by name.
const std::vector<TFuzzPath>& fuzzPaths();

} // namespace kelmo::fuzz
