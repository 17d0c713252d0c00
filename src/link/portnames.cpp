#include "portnames.h"

#include "comport.h"
#include "strutil.h"

#include <algorithm>
#include <cstdlib>

namespace kelmo {
namespace {

void addNames(std::vector<std::string>& names, const std::string& text, char delimiter)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(delimiter, start);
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
#ifndef _WIN32
    if (const char* extra = std::getenv("KELMO1FDB_PORTS"))
        addNames(names, extra, ':');
#endif
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return compareTextAscii(a, b) < 0; });
    return names;
}

std::vector<std::string> choosablePortNames()
{
    return choosablePortNames(TComPort::listPorts());
}

} // namespace kelmo
