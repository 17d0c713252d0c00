#include "comport.h"

#include "strutil.h"

#include <array>
#include <cstring>

namespace kelmo {
namespace {

struct CodeText {
    int code;
    const char* text;
};

// The port's own error codes, in one table.
constexpr std::array<CodeText, 13> kComErrors = {{
    {kComOwnedByOther, "Port owned by other process"},
    {kComInUse, "Instance already in use"},
    {kComWrongParameter, "Wrong parameter at call"},
    {kComNotConnected, "Instance not yet connected"},
    {kComNoAnswer, "No device answer detected"},
    {kComBufferExceeded, "Maximal buffer length exceeded"},
    {kComTimeout, "Timeout during operation"},
    {kComReadFailed, "Reading of data failed"},
    {kComFraming, "Receive framing error"},
    {kComOverrun, "Receive Overrun Error"},
    {kComQueueOverflow, "Receive Queue overflow"},
    {kComParity, "Receive Parity Error"},
    {kComSendQueueFull, "Tranceive Queue is full"},
}};

} // namespace

const char* comPortErrorText(int code)
{
    for (const CodeText& e : kComErrors)
        if (e.code == code)
            return e.text;
    return "";
}

EComPortError::EComPortError(int code, const std::string& description)
    : std::runtime_error(strFormat("Communication error %d: %s", code, description.c_str())), Code(code)
{}

bool isPortLost(const std::exception& error)
{
    const auto* port = dynamic_cast<const EComPortError*>(&error);
    return port != nullptr && port->Lost;
}

EComPortError EComPortError::fromCode(int code)
{
    return EComPortError(code, comPortErrorText(code));
}

EComPortError EComPortError::fromSystem(int osError)
{
    return EComPortError(osError, std::strerror(osError));
}

} // namespace kelmo
