#include "autoscan.h"

#include "registeridentity.h"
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

// The register's identity as options ask it with the search's short time-outs; nothing when no
// usable answer came (none, a garbled one, a register error).
std::optional<RegisterIdentity> ask(const std::string& port, IdentifyOptions options, int timeoutMs)
{
    options.timeoutMs = timeoutMs;
    try {
        return RegisterIdentity::read(port, options);
    } catch (const std::exception&) {
        return std::nullopt;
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
    IdentifyOptions model;
    model.serial = false;
    const std::optional<RegisterIdentity> id = ask(port, model, timeoutMs);
    if (!id)
        return false;
    deviceName = id->deviceName;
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

std::optional<std::string> AutoScan::findBySerial(const std::vector<std::string>& ports, uint32_t serial, int timeoutMs,
                                                  const std::function<void(const std::string&)>& progress)
{
    IdentifyOptions serialOnly;
    serialOnly.model = false;
    return askEach(ports, progress, [&](const std::string& port) {
        const std::optional<RegisterIdentity> id = ask(port, serialOnly, timeoutMs);
        return id && id->serialNumber == serial;
    });
}

} // namespace kelmo
