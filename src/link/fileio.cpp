#include "fileio.h"

#include "errors.h"
#include "strutil.h"
#include "textcodec.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelmo {

namespace fs = std::filesystem;

namespace {

long processId()
{
#ifdef _WIN32
    return long(_getpid());
#else
    return long(::getpid());
#endif
}

#ifdef _WIN32
std::wstring wideMode(const char* mode)
{
    return std::wstring(mode, mode + std::char_traits<char>::length(mode));
}
#endif

// Opens the temporary file for writing: created anew (exclusive) or, for a ".part" file,
// created or truncated. -1 with errno set on failure.
int openTemporary(const fs::path& path, bool truncateExisting, unsigned mode)
{
#ifdef _WIN32
    (void)mode;
    const int flags = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (truncateExisting ? _O_TRUNC : _O_EXCL);
    return _wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE);
#else
    // A ".part" name is fixed and so could be planted as a link: never follow one there.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncateExisting ? O_TRUNC | O_NOFOLLOW : O_EXCL);
    int fd;
    do
        fd = ::open(path.c_str(), flags, mode_t(mode));
    while (fd < 0 && errno == EINTR);
    return fd;
#endif
}

#ifdef _WIN32
// A name Windows gives to a device in every folder (NUL, CON, COM3, LPT1, with or without an
// extension), or a device path (\\.\...).
bool isWindowsDeviceName(const fs::path& path)
{
    const std::wstring& whole = path.native();
    if (whole.rfind(L"\\\\.\\", 0) == 0)
        return true;
    std::wstring stem = path.stem().native();
    for (wchar_t& c : stem)
        c = (c >= L'a' && c <= L'z') ? wchar_t(c - 32) : c;
    if (stem == L"NUL" || stem == L"CON" || stem == L"PRN" || stem == L"AUX")
        return true;
    return stem.size() == 4 && (stem.rfind(L"COM", 0) == 0 || stem.rfind(L"LPT", 0) == 0) && stem[3] >= L'1' &&
           stem[3] <= L'9';
}
#endif

// A signal interrupted a wait of the file's (without SA_RESTART only the tool's Ctrl+C and
// SIGTERM do): the operator's abort.
[[noreturn]] void throwInterrupted()
{
    throw operatorAbort();
}

#ifndef _WIN32
// The rename itself reaches the disk only with its folder: best effort, the file's own data
// already did.
void syncFolder(const fs::path& file)
{
    fs::path folder = file.parent_path();
    if (folder.empty())
        folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}
#endif

} // namespace

fs::path utf8Path(std::string_view utf8Name)
{
    // char8_t tells fs::path that the bytes are UTF-8; plain char would be read in the ANSI code
    // page on Windows.
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8Name.data()), utf8Name.size()));
}

std::string pathToUtf8(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::optional<std::string> environmentVariable(const char* name)
{
#ifdef _WIN32
    const std::wstring wideName = utf8Path(name).native();
    const wchar_t* value = _wgetenv(wideName.c_str());
    if (!value)
        return std::nullopt;
    return pathToUtf8(fs::path(value));
#else
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
#endif
}

std::string osErrorText(int errnoValue)
{
    // An errno belongs to the generic category; in the system category Windows would take the
    // number for one of its own error codes.
    return osErrorText(std::error_code(errnoValue, std::generic_category()));
}

std::string osErrorText(const std::error_code& error)
{
#ifdef _WIN32
    // The library's own text of a Windows error is in the ANSI code page; ask for UTF-16 instead.
    if (error.category() == std::system_category()) {
        wchar_t* buffer = nullptr;
        // The system allocates the buffer, hence LocalFree below. FORMAT_MESSAGE_IGNORE_INSERTS
        // leaves marks such as %1 as they are, since no arguments are passed for them.
        const DWORD length =
            FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, DWORD(error.value()), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
        std::string text;
        if (length > 0 && buffer)
            text = utf8FromWide(std::wstring_view(buffer, length));
        if (buffer)
            LocalFree(buffer);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        if (!text.empty())
            return text;
    }
#endif
    // The common errors in Russian whatever the locale (a Windows error that has an errno
    // counterpart is one of them too).
    const std::error_condition condition = error.default_error_condition();
    if (condition.category() == std::generic_category()) {
        const std::string russian = systemErrorText(condition.value());
        // A text equal to strerror's means systemErrorText has no entry for the value; the error's
        // own message is used then.
        if (russian != std::strerror(condition.value()))
            return russian;
    }
    return error.message();
}

FileHandle openFile(const std::string& utf8Name, const char* mode)
{
#ifdef _WIN32
    return FileHandle(_wfopen(utf8Path(utf8Name).c_str(), wideMode(mode).c_str()));
#else
    return FileHandle(std::fopen(utf8Name.c_str(), mode));
#endif
}

std::string readFileBytes(const std::string& utf8Name)
{
    errno = 0;
    FileHandle file = openFile(utf8Name, "rb");
    if (!file)
        throw EFileError(strFormat("Не удаётся открыть файл «%s»: %s", utf8Name.c_str(),
                                   osErrorText(errno ? errno : ENOENT).c_str()));
    std::string bytes;
    std::error_code sizeUnknown;
    const uintmax_t expected = fs::file_size(utf8Path(utf8Name), sizeUnknown);
    // A file of known size is read straight into the text; whatever it grew by meanwhile follows in
    // chunks.
    if (!sizeUnknown && expected > 0) {
        bytes.resize(size_t(expected));
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file.get()));
    }
    char chunk[65536];
    while (!std::ferror(file.get()) && !std::feof(file.get())) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
        bytes.append(chunk, n);
        if (n < sizeof chunk)
            break;
    }
    if (std::ferror(file.get()))
        throw EFileError(strFormat("Не удаётся прочитать файл «%s»: %s", utf8Name.c_str(),
                                   osErrorText(errno ? errno : EIO).c_str()));
    return bytes;
}

// -------------------------------------------------------------------------------------------------
// SafeFileWriter

SafeFileWriter::SafeFileWriter(std::string targetName) : SafeFileWriter(std::move(targetName), Options{})
{}

namespace {

std::mutex gProtectedLock;                                // guards gProtected
std::vector<std::pair<fs::path, std::string>> gProtected; // absolute, lexically normal; what each is

fs::path comparable(const fs::path& p)
{
    std::error_code ec;
    const fs::path absolute = fs::absolute(p, ec);
    return (ec ? p : absolute).lexically_normal();
}

// What the file is when it is protected; empty otherwise.
std::string protectedAs(const fs::path& candidate)
{
    std::lock_guard<std::mutex> lock(gProtectedLock);
    const fs::path named = comparable(candidate);
    for (const auto& [file, what] : gProtected) {
        std::error_code ec;
        if (fs::equivalent(candidate, file, ec) && !ec)
            return what;
#ifdef _WIN32
        if (sameTextAscii(pathToUtf8(named), pathToUtf8(file)))
#else
        if (named == file)
#endif
            return what;
    }
    return std::string();
}

} // namespace

void protectFileFromWriting(const std::string& utf8Name, const std::string& what)
{
    const fs::path file = comparable(utf8Path(utf8Name));
    std::lock_guard<std::mutex> lock(gProtectedLock);
    for (const auto& entry : gProtected)
        if (entry.first == file)
            return;
    gProtected.emplace_back(file, what);
}

SafeFileWriter::SafeFileWriter(std::string targetName, Options options)
    : target_(std::move(targetName)), resolved_(target_), options_(options)
{
    std::error_code ec;
    const fs::path target = utf8Path(target_);
    std::vector<fs::path> written{target};
    if (options_.keepPartial)
        written.push_back(utf8Path(target_ + ".part"));
    for (const fs::path& file : written) {
        if (const std::string what = protectedAs(file); !what.empty())
            throw EFileError(strFormat("Файл «%s» — %s: он не перезаписывается; укажите другое имя файла",
                                       target_.c_str(), what.c_str()));
    }
    if (checkThrough()) {
        temp_ = target_;
        return;
    }
    if (fs::is_symlink(target, ec)) {
        const fs::path named = fs::canonical(target, ec);
        if (!ec)
            resolved_ = pathToUtf8(named);
    }
    const fs::path resolved = utf8Path(resolved_);
    const fs::file_status existing = fs::status(resolved, ec);
    const bool targetExists = !ec && fs::exists(existing);
    // A folder cannot be replaced by a file: said now, before the work whose result would go there.
    if (targetExists && fs::is_directory(existing))
        fail(EISDIR);
    const unsigned mode = targetExists ? unsigned(existing.permissions() & fs::perms::mask) : options_.newFileMode;

    int fd = -1;
    if (options_.keepPartial) {
        temp_ = resolved_ + ".part";
        errno = 0;
        fd = openTemporary(utf8Path(temp_), true, mode);
        if (fd < 0)
            fail(errno ? errno : EIO);
    } else {
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            temp_ = resolved_ + strFormat(".%ld-%u.tmp", processId(), counter++);
            errno = 0;
            fd = openTemporary(utf8Path(temp_), false, mode);
            if (fd < 0 && errno != EEXIST)
                break;
        }
        if (fd < 0)
            fail(errno ? errno : EEXIST);
    }
#ifdef _WIN32
    file_.reset(_wfdopen(fd, L"wb"));
    if (!file_) {
        const int error = errno;
        _close(fd);
        dropTemporary();
        fail(error ? error : EIO);
    }
#else
    // A replaced file keeps its permissions exactly (the umask applied to the new one's), and its
    // owner and group where this process may give them.
    if (targetExists) {
        (void)::fchmod(fd, mode_t(mode));
        struct stat st {};
        if (::stat(resolved_.c_str(), &st) == 0 && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
            // Only a privileged process may give a file away; otherwise the new file stays ours.
            if (::fchown(fd, st.st_uid, st.st_gid) != 0)
                errno = 0;
        }
    }
    file_.reset(::fdopen(fd, "wb"));
    if (!file_) {
        const int error = errno;
        ::close(fd);
        dropTemporary();
        fail(error ? error : EIO);
    }
#endif
}

SafeFileWriter::~SafeFileWriter()
{
    // Closed before the removal, since Windows normally refuses to delete a file that is open this
    // way.
    file_.reset();
    if (!committed_)
        dropTemporary();
}

bool SafeFileWriter::checkThrough()
{
#ifdef _WIN32
    std::error_code ec;
    const fs::path target = utf8Path(target_);
    const fs::file_status status = fs::status(target, ec);
    const bool other = !ec && fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status);
    if (!other && !isWindowsDeviceName(target))
        return false;
    through_ = Through::Device;
    return true;
#else
    // The name as the system opens it: a symbolic link is followed (/dev/stdout is one).
    struct stat st {};
    if (::stat(target_.c_str(), &st) != 0)
        return false;
    if (S_ISSOCK(st.st_mode))
        fail("это сокет, а не файл; запись в него не выполняется");
    if (S_ISBLK(st.st_mode))
        fail("это блочное устройство (диск), а не файл; запись в него не выполняется");
    if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode))
        return false;
    if (::access(target_.c_str(), W_OK) != 0)
        fail(errno);
    through_ = S_ISFIFO(st.st_mode) ? Through::Pipe : Through::Device;
    return true;
#endif
}

void SafeFileWriter::openThrough()
{
    if (file_)
        return;
#ifdef _WIN32
    errno = 0;
    file_ = openFile(target_, "wb");
    if (!file_)
        fail(errno ? errno : EIO);
#else
    // Without waiting: a pipe nobody reads is said at once (the program must not hang on it),
    // and a terminal line is not waited on for its carrier. Writes then wait as usual.
    int fd;
    do
        fd = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENXIO && through_ == Through::Pipe)
            fail("канал (FIFO) никто не читает: запустите читающую программу раньше");
        fail(errno);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    file_.reset(::fdopen(fd, "wb"));
    if (!file_) {
        const int error = errno;
        ::close(fd);
        fail(error ? error : EIO);
    }
#endif
}

void SafeFileWriter::dropTemporary() const
{
    if ((options_.keepPartial && written_ > 0) || temp_.empty() || through_ != Through::No)
        return;
    std::error_code ignored; // the write is failing already; its own error is the one reported
    fs::remove(utf8Path(temp_), ignored);
}

void SafeFileWriter::fail(int errnoValue) const
{
    fail(std::error_code(errnoValue, std::generic_category()));
}

void SafeFileWriter::fail(const char* reason) const
{
    throw EFileError(strFormat("Не удаётся записать файл «%s»: %s", target_.c_str(), reason));
}

void SafeFileWriter::fail(const std::error_code& error) const
{
    if (error == std::errc::interrupted)
        throwInterrupted();
    throw EFileError(strFormat("Не удаётся записать файл «%s»: %s", target_.c_str(), osErrorText(error).c_str()));
}

void SafeFileWriter::write(const void* data, size_t size)
{
    if (through_ != Through::No && !committed_)
        openThrough();
    if (!file_)
        fail(EBADF);
    errno = 0;
    if (size > 0 && std::fwrite(data, 1, size, file_.get()) != size)
        fail(errno ? errno : EIO);
    written_ += size;
}

void SafeFileWriter::flush()
{
    if (through_ != Through::No && !committed_)
        openThrough();
    if (!file_)
        fail(EBADF);
    errno = 0;
    if (std::fflush(file_.get()) != 0)
        fail(errno ? errno : EIO);
}

void SafeFileWriter::commit()
{
    flush();
    if (through_ != Through::No) {
        // Nothing to put on a disk or to rename: the bytes went to the device or the pipe.
        errno = 0;
        if (std::fclose(file_.release()) != 0)
            fail(errno ? errno : EIO);
        committed_ = true;
        return;
    }
#ifdef _WIN32
    if (_commit(_fileno(file_.get())) != 0)
        fail(errno ? errno : EIO);
#else
    if (::fsync(::fileno(file_.get())) != 0)
        fail(errno ? errno : EIO);
#endif
    errno = 0;
    if (std::fclose(file_.release()) != 0)
        fail(errno ? errno : EIO);

#ifdef _WIN32
    if (!MoveFileExW(utf8Path(temp_).c_str(), utf8Path(resolved_).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail(std::error_code(int(GetLastError()), std::system_category()));
#else
    if (::rename(temp_.c_str(), resolved_.c_str()) != 0)
        fail(errno);
    syncFolder(utf8Path(resolved_));
#endif
    committed_ = true;
}

void SafeFileWriter::writeFile(const std::string& targetName, std::string_view content, Options options)
{
    // If write or commit throws, the writer's destructor runs on the way out and deals with the
    // temporary file.
    SafeFileWriter writer(targetName, options);
    writer.write(content);
    writer.commit();
}

void SafeFileWriter::writeFile(const std::string& targetName, std::string_view content)
{
    writeFile(targetName, content, Options{});
}

void writeStandardOutput(const std::string& bytes)
{
#ifdef _WIN32
    // Text already buffered goes out in the old mode before the switch; stdout then stays binary,
    // so "\n" is no longer expanded to "\r\n".
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

} // namespace kelmo
