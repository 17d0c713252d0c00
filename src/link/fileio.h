// Files by their UTF-8 names, and the one safe way the program writes a file.
//
// Every file the program and the tool read or write is named in UTF-8 (the program's own text)
// and opened through openFile, which uses wide names on Windows. Every file they write goes
// through SafeFileWriter: the content goes to a temporary file beside the target, is flushed to
// disk, gets the target's permissions and only then replaces the target by a rename, so a
// failed or aborted write never leaves a truncated file under the target's name.
//
// A target that is not a plain file is never replaced. A character device (/dev/null, a
// terminal, /dev/stdout) and a named pipe are written through, as a shell's redirection writes
// them: opened as they are at the first write, no temporary file, no rename. A named pipe must
// have its reader already (the writer never waits for one). A socket and a block device (a
// disk) are refused, naming them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kelmo {

// A file name in UTF-8 as a path of the platform (wide characters on Windows).
std::filesystem::path utf8Path(std::string_view utf8Name);
// A path of the platform as a UTF-8 name (the other way round).
std::string pathToUtf8(const std::filesystem::path& path);

// The value of an environment variable in UTF-8 (read as wide characters on Windows, where the
// narrow environment is in the ANSI code page); empty when it is not set.
std::optional<std::string> environmentVariable(const char* name);

// The system's text for an error: an errno value, or an error code (on Windows the API's codes
// too), in UTF-8.
std::string osErrorText(int errnoValue);
std::string osErrorText(const std::error_code& error);

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file by its UTF-8 name with an fopen mode ("rb", "wb"...): _wfopen on Windows.
// Empty when it cannot be opened; errno then tells why.
FileHandle openFile(const std::string& utf8Name, const char* mode);

// The whole content of a file. EFileError "Не удаётся открыть файл «NAME»: reason" or
// "Не удаётся прочитать файл «NAME»: reason".
std::string readFileBytes(const std::string& utf8Name);

// Writes the bytes to the standard output as they are (no LF becomes CR LF on Windows) and
// flushes it: what a script reads is the same on every system.
void writeStandardOutput(const std::string& bytes);

// A file no SafeFileWriter may replace while this process runs (the register book: a backup or
// a report written over it would destroy it): the writer refuses it, and any other name of it (a
// link, another spelling), with "Файл «TARGET» — WHAT: он не перезаписывается; укажите другое
// имя файла". The same for TARGET.part of a writer that keeps one.
void protectFileFromWriting(const std::string& utf8Name, const std::string& what);

class SafeFileWriter {
public:
    struct Options {
        // Permissions of a file that does not exist yet (POSIX, less the process's umask); an
        // existing target keeps its own. 0600 for a file that holds passwords.
        unsigned newFileMode = 0666;
        // Write to "TARGET.part" (replaced when it exists) and leave it in place after a failure
        // or an abort once anything was written to it, so that what was received can still be
        // looked at (dumps); an empty one is removed. Otherwise the temporary file has a unique
        // name and is removed on failure.
        bool keepPartial = false;
    };

    // Creates the temporary file beside the target (the target itself is not touched). A target
    // that is a symbolic link is written through: the file it names is replaced, the link stays.
    // A character device or a named pipe is only checked for the right to write it here and is
    // opened at the first write, flush or commit. EFileError "Не удаётся записать файл «TARGET»:
    // reason" when the temporary file cannot be created, or the target is a folder, a socket or
    // a block device; or the refusal of a protected file (protectFileFromWriting).
    explicit SafeFileWriter(std::string targetName);
    SafeFileWriter(std::string targetName, Options options);
    // Without commit: closes the temporary file and removes it (keeps it with keepPartial when
    // anything was written).
    ~SafeFileWriter();
    SafeFileWriter(const SafeFileWriter&) = delete;
    SafeFileWriter& operator=(const SafeFileWriter&) = delete;

    // Appends bytes (buffered). EFileError naming the target when the system refuses them;
    // EVioLinkError kAbortCode when a signal (the tool's Ctrl+C) interrupts a write that waits
    // (a full pipe).
    void write(const void* data, size_t size);
    void write(std::string_view text) { write(text.data(), text.size()); }
    // Hands the buffered bytes to the system, so other programs see them (not yet on disk).
    void flush();
    // Flushes to disk, gives the file the target's permissions and renames it over the target.
    // EFileError naming the target on failure; the old target then stays as it was. A device or
    // a pipe is only flushed and closed.
    void commit();

    const std::string& targetName() const { return target_; }
    // The temporary file's name in UTF-8 ("TARGET.part" with keepPartial); the target itself
    // when it is written through (a device, a pipe).
    const std::string& temporaryName() const { return temp_; }
    // The target is a device or a pipe, written through rather than replaced.
    bool writesThrough() const { return through_ != Through::No; }
    uint64_t bytesWritten() const { return written_; }

    // The one-call form: the whole content written safely over the target.
    static void writeFile(const std::string& targetName, std::string_view content, Options options);
    static void writeFile(const std::string& targetName, std::string_view content);

private:
    enum class Through {
        No,
        Device,
        Pipe
    };

    [[noreturn]] void fail(int errnoValue) const;
    [[noreturn]] void fail(const std::error_code& error) const;
    [[noreturn]] void fail(const char* reason) const;
    // Removes the temporary file (a ".part" file that holds anything stays).
    void dropTemporary() const;
    // Whether the target is a device or a pipe to write through (checked for the right to write
    // it); refuses a socket and a block device. False for anything else.
    bool checkThrough();
    // Opens a device or a pipe that is written through, once.
    void openThrough();

    std::string target_;   // as the caller named it, for messages
    std::string resolved_; // the file actually replaced (a symbolic link's target)
    std::string temp_;
    Options options_;
    FileHandle file_;
    uint64_t written_ = 0;
    bool committed_ = false;
    Through through_ = Through::No;
};

} // namespace kelmo
