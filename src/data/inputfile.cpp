#include "inputfile.h"

#include "errors.h"
#include "fileio.h"
#include "strutil.h"

#include <cerrno>
#include <filesystem>

namespace kelmo {
namespace {

namespace fs = std::filesystem;

// A wait for a pipe's writer or its next bytes that a signal ended (without SA_RESTART only the
// tool's Ctrl+C and SIGTERM end one): the operator's abort, said at once and not waited out again.
[[noreturn]] void interrupted()
{
    throw operatorAbort();
}

[[noreturn]] void tooLarge(const std::string& fileName, const std::string& size, uint64_t limit)
{
    // The shift turns bytes into whole MiB, rounding down: 67108864 >> 20 is 64.
    throw EFileError(strFormat("Файл «%s» слишком большой: %s (допустимо не более %llu МиБ)", fileName.c_str(),
                               size.c_str(), (unsigned long long)(limit >> 20)));
}

} // namespace

void checkInputFileSize(const std::string& fileName, uint64_t limit)
{
    std::error_code ec;
    const fs::path path = utf8Path(fileName);
    if (!fs::is_regular_file(path, ec) || ec)
        return;
    const uintmax_t size = fs::file_size(path, ec);
    // A file of exactly limit bytes passes.
    if (!ec && size > limit)
        tooLarge(fileName, strFormat("%llu байт", (unsigned long long)size), limit);
}

std::string readInputFile(const std::string& fileName, uint64_t limit)
{
    std::error_code ec;
    const fs::file_status status = fs::status(utf8Path(fileName), ec);
    if (ec || !fs::exists(status) || fs::is_regular_file(status) || fs::is_directory(status)) {
        checkInputFileSize(fileName, limit);
        return readFileBytes(fileName); // and its messages for a file that is missing or unreadable
    }
    // A device or a pipe tells no size: it is read up to the bound. A named pipe's opening waits
    // for its writer.
    errno = 0;
    FileHandle file = openFile(fileName, "rb");
    if (!file) {
        if (errno == EINTR)
            interrupted();
        return readFileBytes(fileName);
    }
    std::string bytes;
    char chunk[65536];
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
        bytes.append(chunk, n);
        if (bytes.size() > limit)
            tooLarge(fileName, strFormat("больше %llu байт", (unsigned long long)limit), limit);
        if (n < sizeof chunk) {
            if (std::ferror(file.get()) && errno == EINTR)
                interrupted();
            if (std::ferror(file.get()))
                throw EFileError(strFormat("Не удаётся прочитать файл «%s»: %s", fileName.c_str(),
                                           osErrorText(errno ? errno : EIO).c_str()));
            break;
        }
    }
    return bytes;
}

} // namespace kelmo
