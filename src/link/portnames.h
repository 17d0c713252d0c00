// The serial ports an operator can choose, as the program's Port menu and `kelmo1fdb-cli ports`
// both list them.
#pragma once

#include <string>
#include <vector>

namespace kelmo {

// The names of systemList (joined by ",", as TComPort::listPorts gives them) and those of the
// environment variable KELMO1FDB_PORTS (joined by ":"; virtual ports such as a simulator's
// pseudo-terminal or /dev/rfcomm*, which the system lists nowhere, and network ports
// "tcp://HOST:PORT", whose own colons do not split them). Each name appears once (names
// are compared ignoring letter case; the first spelling is kept); empty names are dropped. Sorted
// ignoring letter case, so COM10 comes before COM2.
std::vector<std::string> choosablePortNames(const std::string& systemList);
// The same for the system's own list.
std::vector<std::string> choosablePortNames();

} // namespace kelmo
