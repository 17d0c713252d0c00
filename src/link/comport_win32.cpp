// The serial line on Windows: overlapped I/O with a wait per step, so that a command costs no
// more than its bytes, as on POSIX.
#include "portbackend.h"

#include <windows.h>

#include <chrono>

namespace kelmo {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : int(left);
}

EComPortError systemError(DWORD err)
{
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   err, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = text ? text : "";
    if (text)
        LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return EComPortError(int(err), message);
}

// Errors of a read or write that mean the device itself is gone (the USB adapter was pulled).
bool isLostLine(DWORD err)
{
    return err == ERROR_DEVICE_REMOVED || err == ERROR_BAD_COMMAND || err == ERROR_GEN_FAILURE ||
           err == ERROR_FILE_NOT_FOUND || err == ERROR_ACCESS_DENIED;
}

EComPortError lineError(DWORD err)
{
    EComPortError error = systemError(err);
    if (isLostLine(err))
        error.markLost();
    return error;
}

class Win32SerialBackend final : public PortBackend {
public:
    ~Win32SerialBackend() override { close(); }

    void open(const std::string& name, int) override
    {
        const std::string path = name.rfind("\\\\.\\", 0) == 0 ? name : "\\\\.\\" + name;
        // No sharing: a second program's CreateFile of the port fails.
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD err = GetLastError();
            if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION)
                throw EComPortError::fromCode(kComOwnedByOther);
            throw systemError(err);
        }
        handle_ = h;
        readEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        writeEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // Reads return what is there at once; the waits are done with the overlapped events.
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = MAXDWORD;
        timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
        timeouts.ReadTotalTimeoutConstant = 1;
        SetCommTimeouts(h, &timeouts);
    }

    void configure(int baudRate) override
    {
        if (baudRate <= 0)
            throw EComPortError::fromCode(kComWrongParameter);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(handle_, &dcb))
            throw lineError(GetLastError());
        dcb.BaudRate = DWORD(baudRate);
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fErrorChar = FALSE;
        dcb.fNull = FALSE;
        dcb.fAbortOnError = FALSE;
        if (!SetCommState(handle_, &dcb))
            throw EComPortError::fromCode(kComWrongParameter);
    }

    void close() noexcept override
    {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CancelIo(handle_);
            CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
        if (readEvent_) {
            CloseHandle(readEvent_);
            readEvent_ = nullptr;
        }
        if (writeEvent_) {
            CloseHandle(writeEvent_);
            writeEvent_ = nullptr;
        }
    }

    bool isOpen() const override { return handle_ != INVALID_HANDLE_VALUE; }

    void send(const uint8_t* data, size_t size, int timeoutMs) override
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t done = 0;
        while (done < size) {
            OVERLAPPED ov{};
            ov.hEvent = writeEvent_;
            DWORD written = 0;
            if (!WriteFile(handle_, data + done, DWORD(size - done), &written, &ov)) {
                const DWORD err = GetLastError();
                if (err != ERROR_IO_PENDING)
                    throw lineError(err);
                if (WaitForSingleObject(writeEvent_, DWORD(remainingMs(deadline))) != WAIT_OBJECT_0) {
                    CancelIo(handle_);
                    GetOverlappedResult(handle_, &ov, &written, TRUE);
                    throw EComPortError::fromCode(kComTimeout);
                }
                if (!GetOverlappedResult(handle_, &ov, &written, FALSE))
                    throw lineError(GetLastError());
            }
            done += written;
        }
    }

    size_t readSome(uint8_t* data, size_t size, int timeoutMs) override
    {
        OVERLAPPED ov{};
        ov.hEvent = readEvent_;
        DWORD got = 0;
        if (!ReadFile(handle_, data, DWORD(size), &got, &ov)) {
            const DWORD err = GetLastError();
            if (err != ERROR_IO_PENDING)
                throw lineError(err);
            if (WaitForSingleObject(readEvent_, DWORD(timeoutMs > 0 ? timeoutMs : 0)) != WAIT_OBJECT_0) {
                CancelIo(handle_);
                GetOverlappedResult(handle_, &ov, &got, TRUE);
                return got;
            }
            if (!GetOverlappedResult(handle_, &ov, &got, FALSE))
                throw lineError(GetLastError());
        }
        return got;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE readEvent_ = nullptr;
    HANDLE writeEvent_ = nullptr;
};

} // namespace

std::unique_ptr<PortBackend> makeSerialBackend()
{
    return std::make_unique<Win32SerialBackend>();
}

std::string TComPort::listPorts()
{
    std::string names;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        char valueName[256];
        DWORD valueNameSize = sizeof valueName;
        char data[256];
        DWORD dataSize = sizeof data;
        DWORD type = 0;
        if (RegEnumValueA(key, i, valueName, &valueNameSize, nullptr, &type, reinterpret_cast<BYTE*>(data),
                          &dataSize) != ERROR_SUCCESS)
            break;
        if (type != REG_SZ)
            continue;
        if (!names.empty())
            names += ',';
        names.append(data, strnlen(data, dataSize));
    }
    RegCloseKey(key);
    return names;
}

} // namespace kelmo
