// The waits and the line faults every backend shares: one deadline rule and one list of the
// system errors that mean the line is gone, per platform.
#include "portbackend.h"

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>

#include "fileio.h"
#else
#include <cerrno>
#endif

namespace kelmo {

int remainingMs(PortClock::time_point deadline, PortClock::time_point now)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (left <= 0)
        return 0;
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : int(left);
}

PortClock::time_point deadlineAfter(int timeoutMs)
{
    return PortClock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
}

#ifdef _WIN32

bool isLostLineError(long osError)
{
    switch (DWORD(osError)) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_GEN_FAILURE:
    case ERROR_INVALID_HANDLE:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_BROKEN_PIPE:
    case ERROR_NOT_READY:
    case ERROR_BAD_UNIT: return true;
    default: return false;
    }
}

EComPortError lineError(long osError)
{
    EComPortError error(int(osError), osErrorText(std::error_code(int(osError), std::system_category())));
    if (isLostLineError(osError))
        error.markLost();
    return error;
}

bool isLostConnectionError(int socketError)
{
    switch (socketError) {
    case WSAECONNREFUSED:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENOTCONN:
    case WSAESHUTDOWN:
    case WSAENETRESET:
    case WSAETIMEDOUT:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH: return true;
    default: return false;
    }
}

#else

bool isLostLineError(long osError)
{
    // A hang-up (a pseudo-terminal's other side closed, a modem line dropped), a USB adapter
    // pulled, a device file that is no more.
    return osError == EIO || osError == ENXIO || osError == ENODEV || osError == EPIPE;
}

EComPortError lineError(long osError)
{
    EComPortError error = EComPortError::fromSystem(int(osError));
    if (isLostLineError(osError))
        error.markLost();
    return error;
}

bool isLostConnectionError(int socketError)
{
    switch (socketError) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETRESET: return true;
    default: return false;
    }
}

#endif

} // namespace kelmo
