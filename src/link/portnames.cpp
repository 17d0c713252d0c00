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
                     [](const std::string& a, const std::string& b) { return comparePortNames(a, b) < 0; });
    return names;
}

int comparePortNames(std::string_view a, std::string_view b)
{
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            // Two numbers: by value (leading zeros aside), then the shorter spelling first.
            size_t ei = i, ej = j;
            while (ei < a.size() && digit(a[ei]))
                ++ei;
            while (ej < b.size() && digit(b[ej]))
                ++ej;
            std::string_view x = a.substr(i, ei - i), y = b.substr(j, ej - j);
            const size_t zx = std::min(x.find_first_not_of('0'), x.size() - 1);
            const size_t zy = std::min(y.find_first_not_of('0'), y.size() - 1);
            const std::string_view vx = x.substr(zx), vy = y.substr(zy);
            if (vx.size() != vy.size())
                return vx.size() < vy.size() ? -1 : 1;
            if (const int c = vx.compare(vy); c != 0)
                return c;
            if (x.size() != y.size())
                return x.size() < y.size() ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        const char x = lower(a[i]), y = lower(b[j]);
        if (x != y)
            return (unsigned char)x < (unsigned char)y ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

std::vector<std::string> portCaptions(const std::vector<std::string>& names)
{
    return portCaptions(names, TComPort::portDescriptions());
}

std::vector<std::string> portCaptions(const std::vector<std::string>& names,
                                      const std::vector<std::pair<std::string, std::string>>& described)
{
    std::vector<std::string> captions;
    captions.reserve(names.size());
    for (const std::string& name : names) {
        const auto it = std::find_if(described.begin(), described.end(),
                                     [&](const auto& d) { return sameTextAscii(d.first, name); });
        if (it == described.end() || it->second.empty()) {
            captions.push_back(name);
            continue;
        }
        // A friendly name carries its port as a rule («USB Serial Port (COM7)»); one that does not
        // is given it.
        const bool named = it->second.find("(" + it->first + ")") != std::string::npos;
        captions.push_back(named ? it->second : it->second + " (" + it->first + ")");
    }
    return captions;
}

std::vector<std::string> choosablePortNames()
{
    return choosablePortNames(TComPort::listPorts());
}

} // namespace kelmo
