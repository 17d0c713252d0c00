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

} // namespace

bool AutoScan::probe(const std::string& port, int timeoutMs, std::string& deviceName)
{
    VioDocument request = newVioDocument("VioCommand");
    VioParamNode root = docRoot(request);
    setAttrInt(root, "TimeoutA", timeoutMs);
    setAttrInt(root, "TimeoutC", timeoutMs);
    try {
        VioDocument response = TVioPasIO::execute(port, 0xFC, request);
        VioParamNode rsp = findChild(docRoot(response), TVioLink::rspNodeName(0xFC));
        if (!rsp)
            return false;
        deviceName = readValue(rsp, "DeviceName");
        return true;
    } catch (const std::exception&) {
        // No answer, a garbled one or a register error: nothing usable on this port.
        return false;
    }
}

std::vector<AutoScan::Found> AutoScan::scan(const std::vector<std::string>& ports, int timeoutMs,
                                            const std::function<void(const std::string&)>& progress)
{
    std::vector<Found> found;
    for (const std::string& port : ports) {
        if (progress)
            progress(port);
        std::string name;
        bool answered = false;
        if (TVioPasIO::isOpen(port)) {
            answered = probe(port, timeoutMs, name);
        } else {
            try {
                TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
            } catch (const std::exception&) {
                continue; // missing, busy or not a serial port
            }
            ProbeOpen opened(port);
            answered = probe(port, timeoutMs, name);
        }
        if (answered)
            found.push_back(Found{port, name});
    }
    return found;
}

} // namespace kelmo
