// kelmo1fdb-cli: the command-line tool over the program's core.
//
// Everything inside the tool is UTF-8: its arguments, file names, messages and output. On POSIX
// systems that is what the terminal and the command line carry already. On Windows the entry
// does the conversions, so that Russian text and file names work on any system code page:
//   - the command line is taken as UTF-16 from the system and converted (the narrow argv of the
//     C runtime is in the ANSI code page, which has no room for most names);
//   - a console gets its text as UTF-16 (WriteConsoleW) and gives the typed answer the same way
//     (ReadConsoleW): right whatever code page and font the console has, and nothing of the
//     console's own state is changed for the programs that run in it after the tool;
//   - a file or a pipe gets the UTF-8 bytes unchanged, line ends as on Linux, so that a script
//     reads the same output on both systems.
#include "kelmocli.h"
#include "textcodec.h"

#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include <iterator>
#include <streambuf>
#else
#include <csignal>

#include <sys/ioctl.h>
#include <unistd.h>
#endif

#ifdef _WIN32
namespace {

std::vector<std::string> utf8Arguments()
{
    std::vector<std::string> args;
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!argv)
        return args;
    for (int i = 1; i < count; ++i)
        args.push_back(kelmo::utf8FromWide(argv[i]));
    LocalFree(argv);
    return args;
}

bool isConsole(HANDLE handle)
{
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// Length of the longest start of the bytes that ends on a whole UTF-8 character: the rest waits
// for the next write, so that a character is never split between two console writes.
size_t wholeCharacters(const char* data, size_t size)
{
    size_t start = size;
    for (size_t back = 0; back < 4 && start > 0; ++back) {
        const unsigned char c = static_cast<unsigned char>(data[start - 1]);
        if ((c & 0xC0) != 0x80) { // not a continuation byte: the last character starts here
            const size_t need = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
            return size - (start - 1) >= need ? size : start - 1;
        }
        --start;
    }
    return size; // not UTF-8 after all: written as it is
}

// The tool's standard output or error: UTF-16 to a console, the UTF-8 bytes to anything else.
class OutputBuffer final : public std::streambuf {
public:
    explicit OutputBuffer(HANDLE handle) : handle_(handle), console_(isConsole(handle))
    {
        setp(buffer_, buffer_ + sizeof buffer_);
    }
    ~OutputBuffer() override { sync(); }

protected:
    int_type overflow(int_type c) override
    {
        if (sync() != 0)
            return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    int sync() override
    {
        const size_t size = size_t(pptr() - pbase());
        const size_t whole = console_ ? wholeCharacters(pbase(), size) : size;
        const bool written = console_ ? writeConsole(pbase(), whole) : writeBytes(pbase(), whole);
        // What did not make a whole character yet moves to the front of the buffer.
        const size_t rest = size - whole;
        for (size_t i = 0; i < rest; ++i)
            buffer_[i] = pbase()[whole + i];
        setp(buffer_, buffer_ + sizeof buffer_);
        pbump(int(rest));
        return written ? 0 : -1;
    }

private:
    bool writeBytes(const char* data, size_t size)
    {
        while (size > 0) {
            DWORD done = 0;
            if (!WriteFile(handle_, data, DWORD(size), &done, nullptr) || done == 0)
                return false;
            data += done;
            size -= done;
        }
        return true;
    }

    bool writeConsole(const char* data, size_t size)
    {
        if (size == 0)
            return true;
        const int length = MultiByteToWideChar(CP_UTF8, 0, data, int(size), nullptr, 0);
        if (length <= 0)
            return writeBytes(data, size);
        std::wstring text(size_t(length), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, data, int(size), text.data(), length);
        const wchar_t* at = text.data();
        DWORD left = DWORD(text.size());
        while (left > 0) {
            DWORD done = 0;
            if (!WriteConsoleW(handle_, at, left, &done, nullptr) || done == 0)
                return false;
            at += done;
            left -= done;
        }
        return true;
    }

    HANDLE handle_;
    bool console_;
    char buffer_[4096];
};

// The typed answer from a console, as UTF-8.
class ConsoleInputBuffer final : public std::streambuf {
public:
    explicit ConsoleInputBuffer(HANDLE handle) : handle_(handle) {}

protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        wchar_t typed[1024];
        DWORD count = 0;
        if (!ReadConsoleW(handle_, typed, DWORD(std::size(typed)), &count, nullptr) || count == 0)
            return traits_type::eof();
        text_ = kelmo::utf8FromWide(std::wstring_view(typed, count));
        setg(text_.data(), text_.data(), text_.data() + text_.size());
        return traits_type::to_int_type(*gptr());
    }

private:
    HANDLE handle_;
    std::string text_;
};

// The console as the tool uses it, for the time the tool runs: standard output and error through
// OutputBuffer, standard input from a console through ConsoleInputBuffer, and the terminal's
// control sequences (the rewritten progress line) understood by the console. Everything is put
// back at the end.
class WindowsConsole {
public:
    WindowsConsole()
        : outHandle_(GetStdHandle(STD_OUTPUT_HANDLE)), errHandle_(GetStdHandle(STD_ERROR_HANDLE)),
          inHandle_(GetStdHandle(STD_INPUT_HANDLE)), out_(outHandle_), err_(errHandle_), in_(inHandle_)
    {
        std::cout.flush();
        std::cerr.flush();
        oldOut_ = std::cout.rdbuf(&out_);
        oldErr_ = std::cerr.rdbuf(&err_);
        if (isConsole(inHandle_))
            oldIn_ = std::cin.rdbuf(&in_);
        if (isConsole(errHandle_) && GetConsoleMode(errHandle_, &errMode_)) {
            restoreErrMode_ = true;
            SetConsoleMode(errHandle_, errMode_ | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
        }
    }
    ~WindowsConsole()
    {
        std::cout.flush();
        std::cerr.flush();
        std::cout.rdbuf(oldOut_);
        std::cerr.rdbuf(oldErr_);
        if (oldIn_)
            std::cin.rdbuf(oldIn_);
        if (restoreErrMode_)
            SetConsoleMode(errHandle_, errMode_);
    }
    WindowsConsole(const WindowsConsole&) = delete;
    WindowsConsole& operator=(const WindowsConsole&) = delete;

    bool inputIsTerminal() const { return isConsole(inHandle_); }
    bool errorIsTerminal() const { return isConsole(errHandle_); }
    // The width of the console window on standard error, 0 when it is no console.
    int errorColumns() const
    {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (!isConsole(errHandle_) || !GetConsoleScreenBufferInfo(errHandle_, &info))
            return 0;
        return int(info.srWindow.Right - info.srWindow.Left + 1);
    }

private:
    HANDLE outHandle_;
    HANDLE errHandle_;
    HANDLE inHandle_;
    OutputBuffer out_;
    OutputBuffer err_;
    ConsoleInputBuffer in_;
    std::streambuf* oldOut_ = nullptr;
    std::streambuf* oldErr_ = nullptr;
    std::streambuf* oldIn_ = nullptr;
    DWORD errMode_ = 0;
    bool restoreErrMode_ = false;
};

// Ctrl+C and Ctrl+Break stop the command at its next step; a second one ends the tool at once
// (the system's default handler).
BOOL WINAPI onConsoleControl(DWORD event)
{
    static LONG seen = 0;
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (InterlockedExchange(&seen, 1) != 0)
        return FALSE;
    kelmo::requestCliInterrupt();
    return TRUE;
}

} // namespace

int main()
{
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
    const std::vector<std::string> args = utf8Arguments();
    int status;
    {
        WindowsConsole console;
        kelmo::TCliStreams io{std::cout,
                              std::cerr,
                              std::cin,
                              console.inputIsTerminal(),
                              console.errorIsTerminal(),
                              console.errorColumns()};
        status = kelmo::runCli(args, io);
    }
    return status;
}

#else

namespace {

// The width of the terminal on stderr, 0 when unknown.
int errColumns()
{
    winsize size{};
    return ::ioctl(2, TIOCGWINSZ, &size) == 0 ? int(size.ws_col) : 0;
}

extern "C" void onInterrupt(int)
{
    kelmo::requestCliInterrupt();
}

// Ctrl+C (and SIGTERM) stop the command at its next step. The handler is good for one signal: a
// second one ends the tool at once. Without SA_RESTART, so that a question waiting for the
// operator's answer stops waiting.
void catchInterrupts()
{
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (int signal : {SIGINT, SIGTERM}) {
        struct sigaction old {};
        // A signal the tool was started with ignored (a background job of a shell) stays ignored.
        if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            ::sigaction(signal, &action, nullptr);
    }
}

} // namespace

int main(int argc, char** argv)
{
    catchInterrupts();
    // A pipe whose reader went away (a file written through a named pipe) fails the write with
    // its message instead of ending the tool without a word.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    kelmo::TCliStreams io{std::cout, std::cerr, std::cin, isatty(0) != 0, isatty(2) != 0, errColumns()};
    return kelmo::runCli(args, io);
}

#endif
