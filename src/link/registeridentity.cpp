#include "registeridentity.h"

#include "strutil.h"
#include "violink.h"

#include <limits>

namespace kelmo {

namespace {

// A whole number of a reply; def when the register left it out or it is no number.
int64_t wholeOr(VioParamNode rsp, const char* name, int64_t def)
{
    int64_t v = 0;
    return tryStrToInt(readValue(rsp, name), v) ? v : def;
}

// One command of the identification, with the caller's time-outs when it gives some.
VioDocument ask(const std::string& port, uint8_t code, const IdentifyOptions& options)
{
    if (options.timeoutMs <= 0)
        return TVioPasIO::execute(port, code);
    VioDocument request = newVioDocument("VioCommand");
    VioParamNode root = docRoot(request);
    setAttrInt(root, "TimeoutA", options.timeoutMs);
    setAttrInt(root, "TimeoutC", options.timeoutMs);
    return TVioPasIO::execute(port, code, request);
}

} // namespace

std::string RegisterIdentity::modelText() const
{
    return strFormat("%d.%d.%d «%s»", deviceType, deviceSubType, deviceModel, deviceName.c_str());
}

void RegisterIdentity::identify(const std::string& port, const IdentifyOptions& options)
{
    if (options.model) {
        if (options.step)
            options.step("тип устройства");
        const VioDocument fc = ask(port, 0xFC, options); // no password: the register answers anyone
        takeModel(fc);
        if (options.reply)
            options.reply(0xFC, fc);
    }
    if (options.serial) {
        if (options.step)
            options.step("заводской номер");
        const VioDocument status = ask(port, 0x11, options); // the link sends its default password
        takeStatus(status);
        if (options.reply)
            options.reply(0x11, status);
    }
}

RegisterIdentity RegisterIdentity::read(const std::string& port, const IdentifyOptions& options)
{
    RegisterIdentity id;
    id.identify(port, options);
    return id;
}

void RegisterIdentity::takeModel(const VioDocument& doc)
{
    const VioParamNode fc = needChild(docRoot(doc), TVioLink::rspNodeName(0xFC));
    deviceType = int(wholeOr(fc, "DeviceType", -1));
    deviceSubType = int(wholeOr(fc, "DeviceSubType", -1));
    deviceModel = int(wholeOr(fc, "DeviceModel", -1));
    deviceName = readValue(fc, "DeviceName");
    modelAnswered = true;
}

void RegisterIdentity::takeStatus(const VioDocument& doc)
{
    const VioParamNode status = needChild(docRoot(doc), TVioLink::rspNodeName(0x11));
    const int64_t id = wholeOr(status, "DeviceID", 0);
    // Not a serial number the register can report: as a value that is no number.
    serialNumber = id < 0 || id > int64_t(std::numeric_limits<uint32_t>::max()) ? 0 : uint32_t(id);
    firmware = readValue(status, "SWVersion");
    if (const std::string revision = readValue(status, "SWRevision"); !revision.empty())
        firmware += " ред. " + revision;
    serialAnswered = true;
}

} // namespace kelmo
