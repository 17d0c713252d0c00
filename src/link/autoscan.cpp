#include "autoscan.h"

#include "viodoc.h"
#include "violink.h"

#include <exception>

namespace kelmo {

namespace {

// Closes a port this search opened, also when the probe fails.
class ProbeOpen {
public:
    explicit ProbeOpen(const std::string& port) : port_(port) {}
    ~ProbeOpen()
    {
        try {
            TVioPasIO::closePort(port_);
        } catch (...) {
            // Closing a port the search opened cannot fail in a way the operator could act on.
        }
    }
    ProbeOpen(const ProbeOpen&) = delete;
    ProbeOpen& operator=(const ProbeOpen&) = delete;

private:
    std::string port_;
};

// One command with the search's short time-outs; the response element, or none when nothing
// usable came (no answer, a garbled one, a register error).
VioParamNode ask(const std::string& port, uint8_t code, int timeoutMs, VioDocument& response)
{
    VioDocument request = newVioDocument("VioCommand");
    VioParamNode root = docRoot(request);
    setAttrInt(root, "TimeoutA", timeoutMs);
    setAttrInt(root, "TimeoutC", timeoutMs);
    try {
        response = TVioPasIO::execute(port, code, request);
        return findChild(docRoot(response), TVioLink::rspNodeName(code));
    } catch (const std::exception&) {
        return VioParamNode();
    }
}

// Asks each port in turn (opening those not open, closing them again) until `answered` says
// the search is over; answers the port where it ended.
std::optional<std::string> askEach(const std::vector<std::string>& ports,
                                   const std::function<void(const std::string&)>& progress,
                                   const std::function<bool(const std::string&)>& answered)
{
    for (const std::string& port : ports) {
        if (progress)
            progress(port);
        if (TVioPasIO::isOpen(port)) {
            if (answered(port))
                return port;
            continue;
        }
        try {
            TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
        } catch (const std::exception&) {
            continue; // missing, busy or not a serial port
        }
        ProbeOpen opened(port);
        if (answered(port))
            return port;
    }
    return std::nullopt;
}

} // namespace

bool AutoScan::probe(const std::string& port, int timeoutMs, std::string& deviceName)
{
    VioDocument response;
    const VioParamNode rsp = ask(port, 0xFC, timeoutMs, response);
    if (!rsp)
        return false;
    deviceName = readValue(rsp, "DeviceName");
    return true;
}

std::vector<AutoScan::Found> AutoScan::scan(const std::vector<std::string>& ports, int timeoutMs,
                                            const std::function<void(const std::string&)>& progress)
{
    std::vector<Found> found;
    askEach(ports, progress, [&](const std::string& port) {
        std::string name;
        if (probe(port, timeoutMs, name))
            found.push_back(Found{port, name});
        return false; // every port is asked
    });
    return found;
}

std::optional<std::string> AutoScan::findBySerial(const std::vector<std::string>& ports, uint32_t serial,
                                                  int timeoutMs,
                                                  const std::function<void(const std::string&)>& progress)
{
    return askEach(ports, progress, [&](const std::string& port) {
        VioDocument response;
        const VioParamNode rsp = ask(port, 0x11, timeoutMs, response);
        return rsp && readValue(rsp, "DeviceID") == std::to_string(serial);
    });
}

} // namespace kelmo
