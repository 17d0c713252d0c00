// The process that runs an operation, as the register book keeps it with the operation, so that
// a later process can tell one still running from one whose process died (killed, power lost).
#pragma once

#include <cstdint>
#include <string>

namespace kelmo {

// The operating system's user and the computer's name.
std::string bookOsUser();
std::string bookComputerName();
// This process: its id, and a key that tells it from a later process given the same id (on
// Linux the boot and the process's start; on Windows its creation time).
int64_t bookProcessId();
std::string bookProcessKey();
// Whether the process of this computer with that id and key still runs. A process whose key is
// not known (an empty key) counts as running while its id does.
bool bookProcessRuns(int64_t pid, const std::string& key);

} // namespace kelmo
