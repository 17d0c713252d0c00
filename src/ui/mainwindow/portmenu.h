// PortMenu: the window's Port menu ("Порт", miSerialPort) and the port chosen in it. Its entries
// ("aSerialPort0000"...) are the system's serial ports, sorted, and after them the network ports
// the operator entered ("Сетевой порт...", remembered in the settings), each shown as the system
// names it (a Windows port's friendly name); the chosen one is checked. The choice is for the
// next connect: the status bar's port panel shows the port the commands go to (the connected
// one while a register is connected, else the chosen one). The system's ports are read again
// each time the menu opens and before a search, so an adapter plugged in later is listed. A
// network port entered by mistake is removed through "Удалить сетевой порт".
//
// GUI thread only. The entries are children of the window, placed in its menu after the
// separator that follows "Автопоиск..." and "Сетевой порт...".
#pragma once

#include <functional>
#include <string>
#include <vector>

class QAction;
class QString;
class QLabel;
class QMenu;
class QWidget;

namespace kelmo {

class PortMenu {
public:
    // portPanel: the status bar's panel that names the port in use; miRemoveNetworkPort: the
    // submenu that lists the network ports to remove; status: a line in the window's status bar.
    PortMenu(QWidget* window, QMenu* miSerialPort, QMenu* miRemoveNetworkPort, QLabel* portPanel,
             std::function<void(const QString&)> status);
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
    // Forgets a network port the operator entered: out of the menu and the settings; the choice
    // is cleared when it was that port (a connection through it stays until it is closed).
    void RemoveNetworkPort(const std::string& name);
    // The port the commands go to now: the connected one, empty when none. The panel shows it.
    void SetPortInUse(const std::string& port);

    // ---- Handlers ----
    void aSerialPortExecute(QAction* Sender);
    void aSerialPortUpdates(QAction* Sender);
    void aNetworkPortExecute(QAction* Sender);
    // Runs aSerialPortUpdates on every entry (the check marks).
    void UpdateActions();

private:
    // The entries anew from portNames_.
    void Rebuild();
    // The panel: the port in use, else the chosen one.
    void ShowPort();

    QWidget* window_;
    QMenu* miSerialPort_;
    QMenu* miRemoveNetworkPort_;
    QLabel* portPanel_;
    std::function<void(const QString&)> status_;
    std::string portName_;
    std::string inUse_; // the connected port; empty when none
    std::vector<std::string> portNames_;
    std::vector<std::string> networkPorts_;
};

} // namespace kelmo
