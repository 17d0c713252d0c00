// "Автопоиск...": looks for a register on each of the listed ports. A port is opened, asked
// for its device type (command 0xFC) with short time-outs and closed again; a port that a
// connect already opened is asked through its open link and left open.
#pragma once

#include <functional>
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
};

} // namespace kelmo
