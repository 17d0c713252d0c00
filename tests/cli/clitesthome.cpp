// The tool's tests never touch the data folder of the user who runs them: before any test, the
// process's HOME and XDG_DATA_HOME point into a scratch folder, so that a command run in-process
// (its settings, its register book) and a launched tool without a folder of its own use that one.
// A test that gives a launched tool its own folder still does so.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#ifndef _WIN32
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class ScratchHome : public testing::Environment {
public:
    void SetUp() override
    {
        home_ = fs::temp_directory_path() / ("kelmo-cli-home-" + std::to_string(::getpid()));
        fs::create_directories(home_ / "data");
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

private:
    fs::path home_;
};

const testing::Environment* const kScratchHome = testing::AddGlobalTestEnvironment(new ScratchHome);

} // namespace
#endif
