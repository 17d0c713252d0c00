// A fresh folder for the files of one test, removed with everything in it at the end, and whole
// files read and written at once. Names are UTF-8, as the program's own (wide names on Windows).
#pragma once

#include "fileio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace kelmo::test {

class TScratchDir {
public:
    TScratchDir()
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        static std::atomic<int> made{0}; // folders of one test (a dry run inside it) stay apart
#ifdef _WIN32
        const int pid = _getpid();
#else
        const int pid = int(::getpid());
#endif
        std::string name = "kelmo-test-" + std::to_string(pid) + "-" + std::to_string(made++) + "-" +
                           (info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("run"));
        for (char& c : name)
            if (c == '/' || c == ' ')
                c = '_';
        path_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TScratchDir(const TScratchDir&) = delete;
    TScratchDir& operator=(const TScratchDir&) = delete;

    std::string file(const std::string& name) const
    {
        return kelmo::pathToUtf8(path_ / kelmo::utf8Path(name));
    }

    // Writes the file in the folder; returns its full name.
    std::string write(const std::string& name, const std::string& content) const
    {
        std::string fileName = file(name);
        std::ofstream(kelmo::utf8Path(fileName), std::ios::binary) << content;
        return fileName;
    }

    // The names of the files in the folder, sorted.
    std::vector<std::string> list() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            names.push_back(kelmo::pathToUtf8(entry.path().filename()));
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::filesystem::path path_;
};

inline std::string readWholeFile(const std::string& fileName)
{
    std::ifstream in(kelmo::utf8Path(fileName), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeWholeFile(const std::string& fileName, const std::string& content)
{
    std::ofstream out(kelmo::utf8Path(fileName), std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
    ASSERT_TRUE(out.good()) << fileName;
}

} // namespace kelmo::test
