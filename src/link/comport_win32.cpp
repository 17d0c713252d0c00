// Win32 implementation of the serial port: overlapped I/O with a wait per step, so that a
// command costs no more than its bytes, as on POSIX.
#include "comport.h"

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

} // namespace

struct TComPort::Impl {
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE readEvent = nullptr;
    HANDLE writeEvent = nullptr;

    ~Impl() { closeHandle(); }

    void closeHandle()
    {
        if (handle != INVALID_HANDLE_VALUE) {
            CancelIo(handle);
            CloseHandle(handle);
            handle = INVALID_HANDLE_VALUE;
        }
        if (readEvent) {
            CloseHandle(readEvent);
            readEvent = nullptr;
        }
        if (writeEvent) {
            CloseHandle(writeEvent);
            writeEvent = nullptr;
        }
    }

    // Reads up to size bytes, waiting at most timeoutMs for the first one; returns the count.
    DWORD readSome(uint8_t* data, DWORD size, int timeoutMs)
    {
        OVERLAPPED ov{};
        ov.hEvent = readEvent;
        DWORD got = 0;
        if (!ReadFile(handle, data, size, &got, &ov)) {
            DWORD err = GetLastError();
            if (err != ERROR_IO_PENDING)
                throw systemError(err);
            if (WaitForSingleObject(readEvent, DWORD(timeoutMs)) != WAIT_OBJECT_0) {
                CancelIo(handle);
                GetOverlappedResult(handle, &ov, &got, TRUE);
                return got;
            }
            if (!GetOverlappedResult(handle, &ov, &got, FALSE))
                throw systemError(GetLastError());
        }
        return got;
    }
};

TComPort::TComPort() : impl_(std::make_unique<Impl>())
{}
TComPort::~TComPort() = default;

bool TComPort::isOpen() const
{
    return impl_->handle != INVALID_HANDLE_VALUE;
}

void TComPort::open(const std::string& name)
{
    if (isOpen())
        throw EComPortError::fromCode(kComInUse);
    if (name.empty())
        throw EComPortError::fromCode(kComWrongParameter);
    std::string path = name.rfind("\\\\.\\", 0) == 0 ? name : "\\\\.\\" + name;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION)
            throw EComPortError::fromCode(kComOwnedByOther);
        throw systemError(err);
    }
    impl_->handle = h;
    impl_->readEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    impl_->writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Reads return what is there at once; the waits are done with the overlapped events.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = 1;
    SetCommTimeouts(h, &timeouts);
    name_ = name;
}

void TComPort::configure(int baudRate)
{
    if (!isOpen())
        throw EComPortError::fromCode(kComNotConnected);
    if (baudRate <= 0)
        throw EComPortError::fromCode(kComWrongParameter);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(impl_->handle, &dcb))
        throw systemError(GetLastError());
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
    if (!SetCommState(impl_->handle, &dcb))
        throw EComPortError::fromCode(kComWrongParameter);
}

void TComPort::close()
{
    impl_->closeHandle();
    name_.clear();
}

void TComPort::send(const uint8_t* data, size_t size)
{
    if (!isOpen())
        throw EComPortError::fromCode(kComNotConnected);
    auto deadline = Clock::now() + std::chrono::milliseconds(sendTimeoutMs_);
    size_t done = 0;
    while (done < size) {
        OVERLAPPED ov{};
        ov.hEvent = impl_->writeEvent;
        DWORD written = 0;
        if (!WriteFile(impl_->handle, data + done, DWORD(size - done), &written, &ov)) {
            DWORD err = GetLastError();
            if (err != ERROR_IO_PENDING)
                throw systemError(err);
            if (WaitForSingleObject(impl_->writeEvent, DWORD(remainingMs(deadline))) != WAIT_OBJECT_0) {
                CancelIo(impl_->handle);
                GetOverlappedResult(impl_->handle, &ov, &written, TRUE);
                throw EComPortError::fromCode(kComTimeout);
            }
            if (!GetOverlappedResult(impl_->handle, &ov, &written, FALSE))
                throw systemError(GetLastError());
        }
        done += written;
    }
}

void TComPort::receive(std::vector<uint8_t>& buf, int timeoutMs, size_t n)
{
    if (n == 0)
        return;
    if (!isOpen())
        throw EComPortError::fromCode(kComNotConnected);
    size_t start = buf.size();
    buf.resize(start + n);
    size_t got = 0;
    while (got < n) {
        DWORD r = impl_->readSome(buf.data() + start + got, DWORD(n - got), timeoutMs);
        if (r == 0) {
            buf.resize(start + got);
            throw EComPortError::fromCode(kComTimeout);
        }
        got += r;
    }
}

uint8_t TComPort::receiveByte(int timeoutMs)
{
    std::vector<uint8_t> one;
    receive(one, timeoutMs, 1);
    return one[0];
}

size_t TComPort::discardInput()
{
    if (!isOpen())
        return 0;
    PurgeComm(impl_->handle, PURGE_RXCLEAR);
    return 0;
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
