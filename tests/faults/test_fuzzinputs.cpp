// Every seed of the fuzz targets and every input a fuzz run ever crashed on, replayed through
// the same paths as the targets (fuzz/fuzzpaths.cpp). A crash input that was fixed stays a test.
#include "fuzzpaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kelmo::fuzz {
// Paths are shown by name in test listings and failures.
void PrintTo(const TFuzzPath& path, std::ostream* os)
{
    *os << path.name;
}
} // namespace kelmo::fuzz

namespace kelmo::faults {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> readBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<fs::path> inputsOf(const std::string& folder)
{
    std::vector<fs::path> files;
    const fs::path dir = fs::path(KELMO_FUZZ_DIR) / folder;
    if (fs::is_directory(dir))
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

class FuzzInputs : public ::testing::TestWithParam<fuzz::TFuzzPath> {};

TEST_P(FuzzInputs, SeedsAndKeptCrashInputsRunThrough)
{
    const fuzz::TFuzzPath& path = GetParam();
    const std::vector<fs::path> seeds = inputsOf(std::string("corpus/") + path.name);
    EXPECT_FALSE(seeds.empty()) << "no seed corpus for " << path.name;
    std::vector<fs::path> inputs = seeds;
    for (const fs::path& p : inputsOf(std::string("regressions/") + path.name))
        inputs.push_back(p);
    for (const fs::path& file : inputs) {
        SCOPED_TRACE(file.string());
        const std::vector<uint8_t> bytes = readBytes(file);
        // Anything but the program's own errors for bad input escapes and fails here.
        EXPECT_NO_THROW(path.run(bytes.data(), bytes.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, ::testing::ValuesIn(fuzz::fuzzPaths()),
                         [](const ::testing::TestParamInfo<fuzz::TFuzzPath>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace kelmo::faults
