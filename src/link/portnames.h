// The serial ports an operator can choose, as the program's Port menu and `kelmo1fdb-cli ports`
// both list them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmo {

// The names of systemList (joined by ",", as TComPort::listPorts gives them) and those of the
// environment variable KELMO1FDB_PORTS (joined by ":"; virtual ports such as a simulator's
// pseudo-terminal or /dev/rfcomm*, which the system lists nowhere, and network ports
// "tcp://HOST:PORT", whose own colons do not split them). Each name appears once (names
// are compared ignoring letter case; the first spelling is kept); empty names are dropped. Sorted
// as comparePortNames orders them: COM1, COM5, COM12.
std::vector<std::string> choosablePortNames(const std::string& systemList);
// The same for the system's own list (on Linux with the stable names of /dev/serial/by-id beside
// ttyUSBn, see TComPort::listPorts).
std::vector<std::string> choosablePortNames();

// The order of the port list: ignoring letter case, a run of digits by its number, so that
// COM5 comes before COM12 and /dev/ttyUSB2 before /dev/ttyUSB10. Negative, 0 or positive.
int comparePortNames(std::string_view a, std::string_view b);

// What the Port menu and `ports` show for each name: on Windows the port's name in the system's
// device list where it has one («USB Serial Port (COM7)»), else the name itself.
std::vector<std::string> portCaptions(const std::vector<std::string>& names);
// The same from a list of (port name, the system's name of it), as TComPort::portDescriptions
// gives it.
std::vector<std::string> portCaptions(const std::vector<std::string>& names,
                                      const std::vector<std::pair<std::string, std::string>>& described);

} // namespace kelmo
