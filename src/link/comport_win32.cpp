// The serial line on Windows: a COM port opened for overlapped I/O.
//
// A read gives what the port component promises (portbackend.h): the bytes waiting, at once; or,
// when none is waiting, the first bytes to arrive within the time-out, and nothing once it has
// passed. The bytes waiting are counted first (ClearCommError) and read as they are. A read that
// has to wait uses the one combination of COMMTIMEOUTS made for it: ReadIntervalTimeout =
// ReadTotalTimeoutMultiplier = MAXDWORD and ReadTotalTimeoutConstant = the time-out, set before
// the read whenever the time-out differs from the last one. The program's own wait on the
// overlapped event ends the read all the same when the time-out has passed (not all drivers,
// and not Wine, end it on that timer): the read is cancelled and whatever it brought is kept. A
// wait of the system that ends before its time (they are counted in clock ticks) waits again for
// the rest, so a silent line is reported after the time-out and never before.
//
// Writes wait at most the send time-out, the driver's WriteTotalTimeoutConstant and the wait
// agreeing. The port is opened without sharing, and under a named lock of the session, so a
// second program gets "Port owned by other process" (9991). A port whose device is gone (the USB
// adapter pulled) fails its reads and writes with one of the errors of isLostLineError (portline.cpp): a lost port.
#include "fileio.h"
#include "portbackend.h"
#include "textcodec.h"

#include <windows.h>

#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <chrono>
#include <iterator>

namespace kelmo {
namespace {

using Clock = PortClock;

// "Communication error CODE: the system's text" for a Windows error code.
EComPortError systemError(DWORD err)
{
    return EComPortError(int(err), osErrorText(std::error_code(int(err), std::system_category())));
}

// A port name as the system opens it: "COM12" becomes "\\.\COM12" (the form every COM port
// needs from COM10 on); a name given whole ("\\.\CNCA0") stays as it is.
std::filesystem::path devicePath(const std::string& name)
{
    if (name.rfind("\\\\.\\", 0) == 0 || name.rfind("//./", 0) == 0)
        return utf8Path(name);
    return utf8Path("\\\\.\\" + name);
}

// The name of the lock of a port: "Local\kelmo1fdb-port-COM5" for "COM5" and "\\.\com5" alike.
std::wstring lockName(const std::string& name)
{
    std::wstring port = utf8Path(name).native();
    if (port.rfind(L"\\\\.\\", 0) == 0 || port.rfind(L"//./", 0) == 0)
        port.erase(0, 4);
    for (wchar_t& c : port) {
        if (c == L'\\')
            c = L'_';
        else if (c >= L'a' && c <= L'z')
            c = wchar_t(c - L'a' + L'A');
    }
    return L"Local\\kelmo1fdb-port-" + port;
}

// A manual-reset event, closed with its owner.
class Event {
public:
    Event() : handle_(CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        if (!handle_)
            throw systemError(GetLastError());
    }
    ~Event() { CloseHandle(handle_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

class Win32SerialBackend final : public PortBackend {
public:
    ~Win32SerialBackend() override { close(); }

    void open(const std::string& name, int) override
    {
        // The port's name as a lock of this session: a second copy of the program (or of the
        // tool) finds the port taken even where the driver itself would let it in (Wine's COM
        // ports do). Held for as long as the port is open; the system drops it with the process.
        portLock_ = CreateMutexW(nullptr, FALSE, lockName(name).c_str());
        if (!portLock_)
            throw systemError(GetLastError());
        if (GetLastError() == ERROR_ALREADY_EXISTS) {
            close();
            throw EComPortError::fromCode(kComOwnedByOther);
        }
        // No sharing: while this program has the port, another one's CreateFile fails.
        HANDLE h = CreateFileW(devicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD err = GetLastError();
            close();
            if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION)
                throw EComPortError::fromCode(kComOwnedByOther);
            throw systemError(err);
        }
        handle_ = h;
        try {
            readEvent_ = std::make_unique<Event>();
            writeEvent_ = std::make_unique<Event>();
            timeoutsSet_ = false;
            setTimeouts(1000, 1000);
            // Errors the line recorded before the port was ours are not this program's.
            DWORD errors = 0;
            ClearCommError(handle_, &errors, nullptr);
        } catch (...) {
            close();
            throw;
        }
    }

    void configure(int baudRate) override
    {
        if (baudRate <= 0)
            throw EComPortError::fromCode(kComWrongParameter);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(handle_, &dcb))
            throw lineError(long(GetLastError()));
        dcb.BaudRate = DWORD(baudRate);
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        // No flow control of either kind; DTR and RTS held on, as a terminal does.
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fTXContinueOnXoff = TRUE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        // Every byte as it came: no replacement of bad bytes, no dropped NULs, and a line error
        // does not stop the port's I/O (it is reported by the read that meets it).
        dcb.fErrorChar = FALSE;
        dcb.fNull = FALSE;
        dcb.fAbortOnError = FALSE;
        if (!SetCommState(handle_, &dcb)) {
            const DWORD err = GetLastError();
            if (isLostLineError(long(err)) && err != ERROR_GEN_FAILURE)
                throw lineError(long(err));
            throw EComPortError::fromCode(kComWrongParameter); // a rate or setting the port refuses
        }
    }

    void close() noexcept override
    {
        if (handle_ != INVALID_HANDLE_VALUE) {
            // Nothing of this program's may be left pending on the port for the next one.
            PurgeComm(handle_, PURGE_RXABORT | PURGE_TXABORT | PURGE_RXCLEAR | PURGE_TXCLEAR);
            CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
        readEvent_.reset();
        writeEvent_.reset();
        if (portLock_) {
            CloseHandle(portLock_);
            portLock_ = nullptr;
        }
    }

    bool isOpen() const override { return handle_ != INVALID_HANDLE_VALUE; }

    void send(const uint8_t* data, size_t size, int timeoutMs) override
    {
        const auto deadline = deadlineAfter(timeoutMs);
        setTimeouts(readTimeoutMs_, timeoutMs);
        size_t done = 0;
        while (done < size) {
            const int left = remainingMs(deadline);
            if (left == 0)
                throw EComPortError::fromCode(kComTimeout);
            OVERLAPPED ov{};
            ov.hEvent = writeEvent_->get();
            DWORD written = 0;
            if (!WriteFile(handle_, data + done, DWORD(size - done), &written, &ov)) {
                const DWORD err = GetLastError();
                if (err != ERROR_IO_PENDING)
                    throw lineError(long(err));
                written = finish(ov, left);
            }
            if (written == 0)
                throw EComPortError::fromCode(kComTimeout); // the driver's write time-out
            done += written;
        }
    }

    size_t readSome(uint8_t* data, size_t size, int timeoutMs) override
    {
        // What is waiting is read at once, whatever the time-outs; only a read that finds
        // nothing waits, and a look (timeoutMs 0) that finds nothing does not read at all.
        DWORD want = DWORD(size);
        const DWORD waiting = waitingBytes();
        if (waiting > 0)
            want = waiting < want ? waiting : want;
        else if (timeoutMs <= 0)
            return 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 1);
        for (;;) {
            // A read that ends with nothing before its time (a driver's early wake-up) waits on
            // for the time that remains.
            const int wait = remainingMs(deadline);
            if (wait == 0)
                return 0;
            setTimeouts(wait, writeTimeoutMs_);
            OVERLAPPED ov{};
            ov.hEvent = readEvent_->get();
            DWORD got = 0;
            if (!ReadFile(handle_, data, want, &got, &ov)) {
                const DWORD err = GetLastError();
                if (err != ERROR_IO_PENDING)
                    throw lineError(long(err));
                got = finish(ov, wait);
            }
            if (got > 0)
                return got;
            waitingBytes(); // a port whose device is gone fails here rather than stay silent
        }
    }

private:
    // Sets the driver's time-outs for the reads (as explained at the top) and writes that follow,
    // unless they are set so already.
    void setTimeouts(int readMs, int writeMs)
    {
        if (timeoutsSet_ && readMs == readTimeoutMs_ && writeMs == writeTimeoutMs_)
            return;
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = MAXDWORD;
        timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
        timeouts.ReadTotalTimeoutConstant = DWORD(readMs > 0 ? readMs : 1);
        timeouts.WriteTotalTimeoutMultiplier = 0;
        timeouts.WriteTotalTimeoutConstant = DWORD(writeMs > 0 ? writeMs : 1);
        if (!SetCommTimeouts(handle_, &timeouts))
            throw lineError(long(GetLastError()));
        readTimeoutMs_ = readMs;
        writeTimeoutMs_ = writeMs;
        timeoutsSet_ = true;
    }

    // Waits for a pending read or write; once waitMs have passed it is cancelled. Answers the
    // bytes it moved.
    DWORD finish(OVERLAPPED& ov, int waitMs)
    {
        const auto deadline = deadlineAfter(waitMs);
        DWORD moved = 0;
        for (;;) {
            const DWORD r = WaitForSingleObject(ov.hEvent, DWORD(remainingMs(deadline)));
            if (r == WAIT_OBJECT_0) {
                if (!GetOverlappedResult(handle_, &ov, &moved, FALSE))
                    throw lineError(long(GetLastError()));
                return moved;
            }
            if (r != WAIT_TIMEOUT || remainingMs(deadline) == 0)
                break;
        }
        CancelIoEx(handle_, &ov);
        // The operation may have ended meanwhile: what it brought is kept either way.
        if (!GetOverlappedResult(handle_, &ov, &moved, TRUE) && GetLastError() != ERROR_OPERATION_ABORTED)
            throw lineError(long(GetLastError()));
        return moved;
    }

    // The bytes waiting in the driver's input queue. Raises the errors the line recorded since the
    // last look (a byte with a framing or parity error, an overrun), and a lost port when the
    // device no longer answers.
    DWORD waitingBytes()
    {
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(handle_, &errors, &status))
            throw lineError(long(GetLastError()));
        if (errors & CE_OVERRUN)
            throw EComPortError::fromCode(kComOverrun);
        if (errors & CE_RXOVER)
            throw EComPortError::fromCode(kComQueueOverflow);
        if (errors & CE_RXPARITY)
            throw EComPortError::fromCode(kComParity);
        if (errors & CE_FRAME)
            throw EComPortError::fromCode(kComFraming);
        return status.cbInQue;
    }

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE portLock_ = nullptr; // the named lock of the port (see open)
    std::unique_ptr<Event> readEvent_;
    std::unique_ptr<Event> writeEvent_;
    // The driver's time-outs as last set.
    bool timeoutsSet_ = false;
    int readTimeoutMs_ = 0;
    int writeTimeoutMs_ = 0;
};

} // namespace

std::unique_ptr<PortBackend> makeSerialBackend()
{
    return std::make_unique<Win32SerialBackend>();
}

// The system's own list: the values under HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, one per serial
// port the drivers have made (its data is the port's name, such as COM3).
std::string TComPort::listPorts()
{
    std::string names;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        wchar_t valueName[256];
        DWORD valueNameSize = DWORD(std::size(valueName));
        wchar_t data[256];
        DWORD dataSize = sizeof data;
        DWORD type = 0;
        const LSTATUS r =
            RegEnumValueW(key, i, valueName, &valueNameSize, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataSize);
        if (r == ERROR_MORE_DATA)
            continue; // a value too long for a port name
        if (r != ERROR_SUCCESS)
            break;
        if (type != REG_SZ)
            continue;
        // The data need not end in a NUL of its own.
        size_t length = dataSize / sizeof(wchar_t);
        while (length > 0 && data[length - 1] == L'\0')
            --length;
        if (length == 0)
            continue;
        if (!names.empty())
            names += ',';
        names += utf8FromWide(std::wstring_view(data, length));
    }
    RegCloseKey(key);
    return names;
}

// The ports class of the system's device list: each present port's "PortName" (in the device's
// own registry key) and its friendly name («USB Serial Port (COM7)»).
std::vector<std::pair<std::string, std::string>> TComPort::portDescriptions()
{
    std::vector<std::pair<std::string, std::string>> described;
    HDEVINFO devices = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE)
        return described;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(devices, i, &device); ++i) {
        HKEY key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        wchar_t port[64];
        DWORD size = sizeof port - sizeof(wchar_t);
        DWORD type = 0;
        const LSTATUS r = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(port), &size);
        RegCloseKey(key);
        if (r != ERROR_SUCCESS || type != REG_SZ)
            continue;
        port[size / sizeof(wchar_t)] = L'\0';
        wchar_t friendly[256];
        DWORD kind = 0;
        if (!SetupDiGetDeviceRegistryPropertyW(devices, &device, SPDRP_FRIENDLYNAME, &kind,
                                               reinterpret_cast<BYTE*>(friendly), sizeof friendly - sizeof(wchar_t),
                                               &size))
            continue;
        friendly[std::min<size_t>(size / sizeof(wchar_t), std::size(friendly) - 1)] = L'\0';
        described.emplace_back(utf8FromWide(std::wstring_view(port)), utf8FromWide(std::wstring_view(friendly)));
    }
    SetupDiDestroyDeviceInfoList(devices);
    return described;
}

} // namespace kelmo
