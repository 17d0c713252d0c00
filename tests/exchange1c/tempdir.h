// A fresh folder for the files of one test, removed with everything in it at the end.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace kelmo::test {

// Gives one test a folder of its own under the system's temporary directory, with helpers to name,
// write and list files in it; the path is set once in the constructor and shared by the other
// members.
class TTempDir {
public:
    TTempDir()
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("kelmo-1c-") + (info ? info->name() : "test") + "-" + std::to_string(getpid());
        // A parameterised test is named like "Reads/0"; the slash would make a nested folder.
        for (char& c : name)
            if (c == '/')
                c = '_';
        path_ = std::filesystem::temp_directory_path() / name;
        // Process ids come round again, so a folder left by a killed run may bear this name.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TTempDir()
    {
        // With an error_code a failed removal does not throw out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }

    std::string write(const std::string& name, const std::string& content) const
    {
        std::string fileName = file(name);
        std::ofstream(fileName, std::ios::binary) << content;
        return fileName;
    }

    // The names of the files in the folder.
    std::vector<std::string> list() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            names.push_back(entry.path().filename().string());
        return names;
    }

private:
    std::filesystem::path path_;
};

// Reads bytes as stored, CR LF included; a file that cannot be opened gives "".
inline std::string readFile(const std::string& fileName)
{
    std::ifstream in(fileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace kelmo::test
