// PortMenu: the window's Port menu ("Порт", miSerialPort) and the port chosen in it. Its entries
// ("aSerialPort0000"...) are the system's serial ports, sorted, and after them the network ports
// the operator entered ("Сетевой порт...", remembered in the settings), each shown as the system
// names it (a Windows port's friendly name); the chosen one is checked and shown in the window's
// status bar. The choice is for the next connect.
//
// GUI thread only. The entries are children of the window, placed in its menu after the
// separator that follows "Автопоиск..." and "Сетевой порт...".
#pragma once

#include <string>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QWidget;

namespace kelmo {

class PortMenu {
public:
    // portPanel: the status bar's panel that names the chosen port.
    PortMenu(QWidget* window, QMenu* miSerialPort, QLabel* portPanel);
    PortMenu(const PortMenu&) = delete;
    PortMenu& operator=(const PortMenu&) = delete;

    const std::string& PortName() const { return portName_; }
    const std::vector<std::string>& PortNames() const { return portNames_; }
    const std::vector<std::string>& NetworkPorts() const { return networkPorts_; }
    // Chooses a port (the settings' one at start, the one auto-search found).
    void SetPortName(const std::string& value);
    // The network ports remembered in the settings, before the menu is listed.
    void SetNetworkPorts(std::vector<std::string> names) { networkPorts_ = std::move(names); }
    // Lists the system's ports (the names it gives, joined by ",") and after them the network
    // ports, in the order they were entered.
    void List(const std::string& systemPorts);
    // Remembers a network port, lists it in the menu and chooses it.
    void AddNetworkPort(const std::string& name);

    // ---- Handlers ----
    void aSerialPortExecute(QAction* Sender);
    void aSerialPortUpdates(QAction* Sender);
    void aNetworkPortExecute(QAction* Sender);
    // Runs aSerialPortUpdates on every entry (the check marks).
    void UpdateActions();

private:
    // The entries anew from portNames_.
    void Rebuild();

    QWidget* window_;
    QMenu* miSerialPort_;
    QLabel* portPanel_;
    std::string portName_;
    std::vector<std::string> portNames_;
    std::vector<std::string> networkPorts_;
};

} // namespace kelmo
