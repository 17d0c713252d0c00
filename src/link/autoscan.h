// "Автопоиск...": looks for a register on each of the listed ports, or for the register of one
// serial number. A port is opened, asked
// for its device type (command 0xFC) with short time-outs and closed again; a port that a
// connect already opened is asked through its open link and left open.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelmo {

class AutoScan {
public:
    // Short enough that a port with nothing behind it costs little: the handshake is tried four
    // times, so a silent port takes about 4 × kProbeTimeoutMs.
    static constexpr int kProbeTimeoutMs = 300;

    struct Found {
        std::string PortName;
        std::string DeviceName;
    };

    // Probes each port in turn; returns the ports that answered, in the order given. Ports that
    // cannot be opened or give no valid answer are skipped. Every port this search opened is
    // closed again before it returns. progress (may be empty) is told the port about to be probed.
    static std::vector<Found> scan(const std::vector<std::string>& ports, int timeoutMs = kProbeTimeoutMs,
                                   const std::function<void(const std::string&)>& progress = nullptr);

    // Asks one port; true and the device name when a register answered. The port must be open.
    static bool probe(const std::string& port, int timeoutMs, std::string& deviceName);

    // The register of a serial number (0x11 DeviceID) on the ports given, asked in turn as scan()
    // asks them, the first that answers with it: when the port in the settings is gone (an
    // adapter that came back as another device), where the register is now. Nothing when no port
    // has it. Ports it opened are closed again.
    static std::optional<std::string> findBySerial(const std::vector<std::string>& ports, uint32_t serial,
                                                   int timeoutMs = kProbeTimeoutMs,
                                                   const std::function<void(const std::string&)>& progress = nullptr);
};

} // namespace kelmo
