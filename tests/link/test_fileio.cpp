// The safe file writer, opening files by UTF-8 names, and where the program keeps its data.
#include "errors.h"
#include "fileio.h"
#include "inifile.h"
#include "scratchdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kelmo {
namespace {

namespace fs = std::filesystem;
using test::readWholeFile;
using test::TScratchDir;

// The writer sends its data to a second file in the target's folder and puts that in the target's
// place on commit. Until then a reader of the target sees the old content whole.
TEST(SafeFileWriter, StreamsIntoATemporaryFileAndReplacesTheTargetOnlyOnCommit)
{
    // Declared before the writer, so it is destroyed after it, when the writer has closed its
    // files.
    TScratchDir dir;
    const std::string target = dir.write("отчёт.xml", "old");
    {
        SafeFileWriter file(target);
        file.write("new ");
        file.write(std::string(100000, 'x'));
        // Pushes out buffered data first, so finding the old content next proves that the writes
        // go elsewhere and are not just waiting in memory.
        file.flush();
        EXPECT_EQ(readWholeFile(target), "old") << "the target is untouched until commit";
        // The target and the temporary file. Having both in one folder keeps them on one file
        // system, which a replacing rename needs.
        EXPECT_EQ(dir.list().size(), 2u);
        file.commit();
        // Counts bytes, 4 for the first piece and 100000 for the second, and can still be read
        // after commit.
        EXPECT_EQ(file.bytesWritten(), 100004u);
    }
    EXPECT_EQ(readWholeFile(target), "new " + std::string(100000, 'x'));
    EXPECT_EQ(dir.list(), std::vector<std::string>{"отчёт.xml"}) << "no temporary file is left";
}

TEST(SafeFileWriter, WithoutCommitTheOldFileStaysAndNoTemporaryFileIsLeft)
{
    TScratchDir dir;
    const std::string target = dir.write("table.csv", "old");
    try {
        SafeFileWriter file(target);
        file.write("half of the new content");
        // Leaves the block without commit, so the writer's destructor runs during unwinding and
        // has to remove the temporary file. The handler is empty because this exception is the
        // test's own.
        throw EKelmoError("the export failed");
    } catch (const EKelmoError&) {
    }
    EXPECT_EQ(readWholeFile(target), "old");
    EXPECT_EQ(dir.list(), std::vector<std::string>{"table.csv"});
}

TEST(SafeFileWriter, PartialFileKeepsWhatWasWrittenAndIsRenamedWhenComplete)
{
    TScratchDir dir;
    const std::string target = dir.write("nvram.bin", "old");
    // The mode for a new file, then whether to keep a partial file. With true the temporary file
    // has a fixed name and stays when the writer ends without commit.
    const SafeFileWriter::Options partial{0666, true};
    {
        SafeFileWriter file(target, partial);
        EXPECT_EQ(file.temporaryName(), target + ".part");
        file.write("abc");
        file.flush();
    }
    EXPECT_EQ(readWholeFile(target + ".part"), "abc") << "kept after a failure";
    EXPECT_EQ(readWholeFile(target), "old");

    // Writes and commits in one call. The .part file still holds abc from the step above; were it
    // appended to, the target would read abccomplete.
    SafeFileWriter::writeFile(target, "complete", partial); // replaces an old .part too
    EXPECT_EQ(readWholeFile(target), "complete");
    EXPECT_FALSE(fs::exists(target + ".part"));

    // A partial file that got nothing is not left behind.
    {
        SafeFileWriter file(target, partial);
    }
    EXPECT_FALSE(fs::exists(target + ".part"));
    EXPECT_EQ(readWholeFile(target), "complete");
}

TEST(SafeFileWriter, FileThatCannotBeCreatedNamesTheTarget)
{
    TScratchDir dir;
    // The parent folder does not exist, so the temporary file cannot be created. The message must
    // still name the target, the name the user chose.
    const std::string target = dir.file("нет папки/table.csv");
    try {
        SafeFileWriter::writeFile(target, "x");
        FAIL() << "no error";
    } catch (const EFileError& e) {
        const std::string expected = "Не удаётся записать файл «" + target + "»: ";
        EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
        EXPECT_GT(std::string(e.what()).size(), expected.size()) << "the system's reason follows";
    }
}

TEST(SafeFileWriter, AFolderAsTargetIsRefusedBeforeAnythingIsWritten)
{
    // Refused when the writer is made, before the work whose result it would take (a dump reads
    // the whole memory first), and nothing is left beside the folder.
    TScratchDir dir;
    const std::string folder = dir.file("Обмен");
    fs::create_directory(utf8Path(folder));
    // Both ways of naming the temporary file are tried, as each could leave its own file behind.
    // SCOPED_TRACE tells which one failed.
    for (const bool keepPartial : {false, true}) {
        SCOPED_TRACE(keepPartial);
        try {
            SafeFileWriter file(folder, SafeFileWriter::Options{0666, keepPartial});
            FAIL() << "no error";
        } catch (const EFileError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Не удаётся записать файл «" + folder + "»: ", 0), 0u) << e.what();
        }
        EXPECT_TRUE(fs::is_directory(utf8Path(folder)));
        // The one entry is the folder itself; a second would be a leftover temporary file.
        EXPECT_EQ(std::distance(fs::directory_iterator(utf8Path(folder).parent_path()), fs::directory_iterator()), 1);
    }
}

#ifndef _WIN32
// Uses EXPECT because ASSERT cannot be used in a function that returns a value; if stat fails, the
// zeroed struct gives mode 0. The mask drops the file type bits and keeps the permissions with the
// setuid, setgid and sticky bits.
mode_t modeOf(const std::string& name)
{
    struct stat st {};
    EXPECT_EQ(::stat(name.c_str(), &st), 0) << name;
    return st.st_mode & 07777;
}

TEST(SafeFileWriter, NewFileGetsTheGivenModeAndAnExistingOneKeepsItsOwn)
{
    TScratchDir dir;
    const std::string settings = dir.file("kelmo1fdb.ini");
    SafeFileWriter::writeFile(settings, "[kelmo1Fdb]\r\nPassword=30\r\n", {0600, false});
    EXPECT_EQ(modeOf(settings), 0600u) << "a new file holding passwords is its owner's alone";

    const std::string shared = dir.write("shared.csv", "old");
    // Set explicitly because the mode of a newly written file depends on the umask. It differs
    // from the 0600 passed next, so the check shows which of the two wins.
    ASSERT_EQ(::chmod(shared.c_str(), 0640), 0);
    SafeFileWriter::writeFile(shared, "new", {0600, false});
    EXPECT_EQ(modeOf(shared), 0640u);
}

TEST(SafeFileWriter, SymbolicLinkIsWrittenThrough)
{
    TScratchDir dir;
    const std::string real = dir.write("real.csv", "old");
    const std::string link = dir.file("link.csv");
    fs::create_symlink(real, link);
    // Renaming over the link itself would replace it with a plain file and leave real.csv old, so
    // the writer has to follow the link to its target first.
    SafeFileWriter::writeFile(link, "new");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readWholeFile(real), "new");
}
#endif

TEST(FileByUtf8Name, OpensAndReadsANameOutsideAscii)
{
    TScratchDir dir;
    const std::string name = dir.write("Товары №1.csv", "данные");
    FileHandle file = openFile(name, "rb");
    ASSERT_TRUE(file);
    EXPECT_EQ(readFileBytes(name), "данные");
    EXPECT_TRUE(fs::exists(utf8Path(name)));

    const std::string missing = dir.file("нет.csv");
    try {
        readFileBytes(missing);
        FAIL() << "no error";
    } catch (const EFileError& e) {
        const std::string expected = "Не удаётся открыть файл «" + missing + "»: ";
        EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
        // The system's reason is compared through osErrorText, so the check follows the text the
        // program gives for a missing file.
        EXPECT_NE(std::string(e.what()).find(osErrorText(ENOENT)), std::string::npos);
    }
}

// A chosen data folder (KELMO1FDB_DATA_HOME) comes before the system's own, on every system;
// without it the folder is the system's.
TEST(DataFolder, ChosenFolderComesBeforeTheSystemsOwn)
{
    // The environment as the program reads it: wide characters on Windows.
    const auto set = [](const std::string& value) {
#ifdef _WIN32
        // An empty value removes the variable on Windows, the same result as the unsetenv branch
        // for other systems.
        _wputenv_s(L"KELMO1FDB_DATA_HOME", utf8Path(value).wstring().c_str());
#else
        // setenv with an empty value would leave the variable defined but empty, so removing it
        // needs a call of its own.
        if (!value.empty())
            ::setenv("KELMO1FDB_DATA_HOME", value.c_str(), 1);
        else
            ::unsetenv("KELMO1FDB_DATA_HOME");
#endif
    };
    // Kept so the last call can restore the environment for later tests; a variable that was not
    // set comes back as empty text, which removes it again.
    const std::string saved = environmentVariable("KELMO1FDB_DATA_HOME").value_or("");

    set("");
    const std::string system = kelmoDataFolder();
    set("/опора/данные");
    EXPECT_EQ(kelmoDataFolder(), "/опора/данные/Tolvern Technology/Kelmo1Fdb/");
    EXPECT_NE(system, kelmoDataFolder());
    set("/опора/данные/");
    // A slash at the end of the chosen folder must not be doubled in the result.
    EXPECT_EQ(kelmoDataFolder(), "/опора/данные/Tolvern Technology/Kelmo1Fdb/");
    set(saved);
}

} // namespace
} // namespace kelmo
