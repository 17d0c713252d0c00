#include "violink.h"

#include "strutil.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <vector>

namespace kelmo {
namespace {

struct RegisteredPort {
    std::string name;
    std::shared_ptr<TVioLink> link;
};

// The port registry, in the order ports were opened. Guarded, so that ports may be opened
// while workers run commands on other ports, and so that a link can drop its own lost port.
std::mutex g_registryLock;
std::vector<RegisteredPort>& registry()
{
    static std::vector<RegisteredPort> ports;
    return ports;
}
// Names of ports the link dropped because the device was gone, until they are opened or closed
// again (guarded by g_registryLock): closing one is not an error, the port is closed already.
std::vector<std::string>& droppedNames()
{
    static std::vector<std::string> names;
    return names;
}

// Removes the name from the dropped ones, if it is there. Called under g_registryLock.
bool forgetDropped(const std::string& portName)
{
    auto& names = droppedNames();
    auto it =
        std::find_if(names.begin(), names.end(), [&](const std::string& n) { return sameTextAscii(n, portName); });
    if (it == names.end())
        return false;
    names.erase(it);
    return true;
}

// Unregisters a link whose port is gone; its name goes to the dropped ones.
void unregisterLost(const TVioLink* link)
{
    std::shared_ptr<TVioLink> last; // destroyed after the registry's lock is released
    std::lock_guard<std::mutex> guard(g_registryLock);
    auto& ports = registry();
    auto it = std::find_if(ports.begin(), ports.end(), [&](const RegisteredPort& p) { return p.link.get() == link; });
    if (it == ports.end())
        return;
    droppedNames().push_back(it->name);
    last = std::move(it->link);
    ports.erase(it);
}

// Closing a port waits for the command running on it (closePort). The links with a command under
// way and the links closePort closed, while someone still holds them (a worker between two
// commands), guarded by g_runLock; the link's own lock stays its commands' alone.
struct ClosedLink {
    std::weak_ptr<TVioLink> link;
    std::string name;
};
std::mutex g_runLock;
std::condition_variable g_runEnded;    // a command ended: closePort looks again
std::vector<const TVioLink*> g_busy;   // one entry per command under way
std::vector<ClosedLink> g_closedLinks; // expired entries are dropped as they are met

// The name closePort closed the link under, or none. Called under g_runLock.
const std::string* closedName(const TVioLink* link)
{
    std::erase_if(g_closedLinks, [](const ClosedLink& c) { return c.link.expired(); });
    for (const ClosedLink& c : g_closedLinks)
        if (c.link.lock().get() == link)
            return &c.name;
    return nullptr;
}

// One command on a link, from the link's lock to the end: refused on a link closePort closed,
// and seen by closePort as under way until it ends.
class CommandUnderWay {
public:
    explicit CommandUnderWay(const TVioLink* link) : link_(link)
    {
        std::lock_guard<std::mutex> guard(g_runLock);
        if (const std::string* name = closedName(link))
            throw EVioLinkError(strFormat("Порт %s: не открыт!", name->c_str()));
        g_busy.push_back(link);
    }
    ~CommandUnderWay()
    {
        {
            std::lock_guard<std::mutex> guard(g_runLock);
            g_busy.erase(std::find(g_busy.begin(), g_busy.end(), link_));
        }
        g_runEnded.notify_all();
    }
    CommandUnderWay(const CommandUnderWay&) = delete;
    CommandUnderWay& operator=(const CommandUnderWay&) = delete;

private:
    const TVioLink* link_;
};

std::atomic<uint32_t> g_defaultPassword{TVioPasIO::kFactoryPassword};

// Puts the remembered time-outs back whatever way the command ends.
struct TimeoutRestore {
    TVioLowIO& io;
    int a, c;
    ~TimeoutRestore()
    {
        io.TimeoutA = a;
        io.TimeoutC = c;
    }
};

} // namespace

void TVioLink::connect(const std::string& portName, int baudRate)
{
    lowIO_.connect(portName, baudRate);
}

std::string TVioLink::reqNodeName(uint16_t code)
{
    return strFormat("VioReq0x%.2X", code);
}

std::string TVioLink::rspNodeName(uint16_t code)
{
    return strFormat("VioRsp0x%.2X", code);
}

uint16_t TVioLink::commandFromDocument(const VioDocument& doc)
{
    VioParamNode root = docRoot(doc);
    if (!root)
        return 0;
    static const std::string prefix = "VioReq0x";
    for (VioParamNode child = root.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element)
            continue;
        std::string_view name = child.name();
        if (name.substr(0, prefix.size()) != prefix)
            continue;
        std::string_view hex = name.substr(prefix.size());
        uint32_t value = 0;
        bool ok = !hex.empty() && hex.size() <= 4;
        for (char c : hex) {
            int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                             : -1;
            if (d < 0) {
                ok = false;
                break;
            }
            value = value * 16 + uint32_t(d);
        }
        if (!ok)
            throw EConvertError("«$" + std::string(hex) + "» не является целым числом");
        return uint16_t(value);
    }
    return 0;
}

VioDocument TVioLink::execute(uint8_t code, VioDocument request)
{
    return executeCode(code, std::move(request));
}

VioDocument TVioLink::executeCode(uint16_t explicitCode, VioDocument request)
{
    VioDocument doc = request ? request : newVioDocument();
    std::lock_guard<std::mutex> guard(lock_);
    const CommandUnderWay underWay(this);
    TimeoutRestore restore{lowIO_, lowIO_.TimeoutA, lowIO_.TimeoutC};

    // A request document's code is read even with an explicit code, so a malformed request
    // element name fails the command either way.
    uint16_t fromDocument = request ? commandFromDocument(request) : 0;
    uint16_t code = explicitCode != 0 ? explicitCode : fromDocument;

    VioParamNode root = docRoot(doc);
    VioParamNode req = ensureChild(root, reqNodeName(code));
    lowIO_.TimeoutA = int(attrInt(root, "TimeoutA", lowIO_.TimeoutA));
    lowIO_.TimeoutC = int(attrInt(root, "TimeoutC", lowIO_.TimeoutC));
    setAttrText(req, "dateTime", nowDateTimeText());

    setParams0xXX(code, req);
    // A port the link dropped is not touched again: every command on it fails as the one that
    // found it gone did (a worker may still hold the link after the port left the registry).
    if (lost_)
        throw *lost_;
    try {
        lowIO_.transact(code);
    } catch (const EComPortError& e) {
        if (e.Lost)
            dropLostPort(e);
        throw;
    }

    uint8_t status = lowIO_.responseData.readByte();
    if (status != 0)
        throw EVioLinkError(strFormat("Ошибка выполнения команды %.2X: %.2X", code, status), status,
                            ErrorKind::RegisterStatus);

    VioParamNode rsp = ensureChild(root, rspNodeName(code));
    getParams0xXX(code, rsp);
    setAttrText(rsp, "dateTime", nowDateTimeText());
    return doc;
}

void TVioLink::dropLostPort(const EComPortError& error)
{
    lost_ = std::make_unique<EComPortError>(error);
    lowIO_.port().close();
    unregisterLost(this);
}

namespace {

// Whether the name is registered; called under g_registryLock.
bool isRegistered(const std::string& portName)
{
    const auto& ports = registry();
    return std::any_of(ports.begin(), ports.end(),
                       [&](const RegisteredPort& p) { return sameTextAscii(p.name, portName); });
}

} // namespace

void TVioPasIO::openPort(const std::string& portName, int baudRate)
{
    const auto alreadyOpen = [&] {
        return EVioLinkError(strFormat("Порт %s уже открыт!", portName.c_str()), 0, ErrorKind::PortAlreadyOpen);
    };
    {
        std::lock_guard<std::mutex> guard(g_registryLock);
        if (isRegistered(portName))
            throw alreadyOpen();
    }
    // Connecting may take a while (a network port waits up to TimeoutA): commands on the other
    // ports go on meanwhile, so the registry is not held for it.
    auto link = std::make_shared<TVioLink>();
    link->connect(portName, baudRate); // on failure the new link and its port go away here
    std::lock_guard<std::mutex> guard(g_registryLock);
    if (isRegistered(portName))
        throw alreadyOpen(); // opened on another thread meanwhile: this link closes again
    forgetDropped(portName);
    registry().push_back({portName, std::move(link)});
}

void TVioPasIO::closePort(const std::string& portName)
{
    if (portName.empty())
        return;
    std::shared_ptr<TVioLink> link;
    {
        std::lock_guard<std::mutex> guard(g_registryLock);
        auto& ports = registry();
        auto it = std::find_if(ports.begin(), ports.end(),
                               [&](const RegisteredPort& p) { return sameTextAscii(p.name, portName); });
        if (it == ports.end()) {
            if (forgetDropped(portName))
                return; // the link closed it when the device was gone
            throw EVioLinkError(strFormat("Порт %s не открыт!", portName.c_str()), 0, ErrorKind::PortNotOpen);
        }
        link = std::move(it->link);
        ports.erase(it);
    }
    // The command under way on the port ends first (a worker's, while the window disconnects),
    // then the port closes: the name can be opened again at once. A command that comes later
    // through the link (a worker that still holds it) is refused without touching the line.
    {
        std::unique_lock<std::mutex> run(g_runLock);
        g_closedLinks.push_back({link, portName});
        g_runEnded.wait(run, [&] { return std::find(g_busy.begin(), g_busy.end(), link.get()) == g_busy.end(); });
    }
    link->lowIO().port().close();
}

std::shared_ptr<TVioLink> TVioPasIO::findLink(const std::string& portName)
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    for (const RegisteredPort& p : registry())
        if (sameTextAscii(p.name, portName))
            return p.link;
    throw EVioLinkError(strFormat("Порт %s: не открыт!", portName.c_str()), 0, ErrorKind::PortNotOpen);
}

bool TVioPasIO::isOpen(const std::string& portName)
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    for (const RegisteredPort& p : registry())
        if (sameTextAscii(p.name, portName))
            return true;
    return false;
}

VioDocument TVioPasIO::execute(const std::string& portName, uint8_t code, VioDocument request)
{
    return findLink(portName)->execute(code, std::move(request));
}

void TVioPasIO::closeAll()
{
    std::vector<RegisteredPort> ports;
    {
        std::lock_guard<std::mutex> guard(g_registryLock);
        ports.swap(registry());
    }
}

void TVioPasIO::setDefaultPassword(uint32_t password)
{
    g_defaultPassword = password;
}

uint32_t TVioPasIO::defaultPassword()
{
    return g_defaultPassword;
}

} // namespace kelmo
