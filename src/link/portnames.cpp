#include "portnames.h"

#include "comport.h"
#include "fileio.h"
#include "portbackend.h"
#include "strutil.h"

#include <algorithm>

namespace kelmo {
namespace {

// Where the name that begins at start ends. A network port name holds colons of its own
// ("tcp://HOST:PORT", "rfc2217://[::1]:PORT"): in a list joined by ":" it ends at the first ":"
// after its port.
size_t nameEnd(const std::string& text, size_t start, char delimiter)
{
    const size_t scheme = delimiter == ':' ? networkSchemeLength(text.substr(start)) : 0;
    if (scheme == 0)
        return text.find(delimiter, start);
    size_t at = start + scheme;
    if (at < text.size() && text[at] == '[')
        at = text.find(']', at);
    if (at != std::string::npos)
        at = text.find(':', at); // the one before the port
    return at == std::string::npos ? at : text.find(':', at + 1);
}

void addNames(std::vector<std::string>& names, const std::string& text, char delimiter)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = nameEnd(text, start, delimiter);
        if (end == std::string::npos)
            end = text.size();
        std::string name = text.substr(start, end - start);
        const bool known =
            std::any_of(names.begin(), names.end(), [&](const std::string& n) { return sameTextAscii(n, name); });
        if (!name.empty() && !known)
            names.push_back(std::move(name));
        start = end + 1;
    }
}

} // namespace

std::vector<std::string> choosablePortNames(const std::string& systemList)
{
    std::vector<std::string> names;
    addNames(names, systemList, ',');
    if (const auto extra = environmentVariable("KELMO1FDB_PORTS"))
        addNames(names, *extra, ':');
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return compareTextAscii(a, b) < 0; });
    return names;
}

std::vector<std::string> choosablePortNames()
{
    return choosablePortNames(TComPort::listPorts());
}

} // namespace kelmo
