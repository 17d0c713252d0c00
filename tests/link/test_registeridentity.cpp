// Identifying a register: what its replies tell (the model this program serves, values left out
// or out of range), and what an identification asks of the simulated register.
#include "registeridentity.h"
#include "registersim.h"
#include "violink.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace kelmo;

namespace {

// A response document of `code` holding the values given.
VioDocument reply(uint8_t code, const std::vector<std::pair<const char*, const char*>>& values)
{
    VioDocument doc = newVioDocument();
    VioParamNode rsp = ensureChild(docRoot(doc), TVioLink::rspNodeName(code));
    for (const auto& [name, value] : values)
        writeValue(rsp, name, value);
    return doc;
}

struct ModelCase {
    const char* what;
    std::vector<std::pair<const char*, const char*>> values;
    int type, subType, model;
    bool supported;
};

TEST(RegisterIdentity, TheModelIsTheRegistersAndAValueLeftOutIsNeverTheServedModel)
{
    const std::vector<ModelCase> cases = {
        {"served", {{"DeviceType", "0"}, {"DeviceSubType", "2"}, {"DeviceModel", "192"}}, 0, 2, 192, true},
        {"another model", {{"DeviceType", "0"}, {"DeviceSubType", "2"}, {"DeviceModel", "193"}}, 0, 2, 193, false},
        {"type left out", {{"DeviceSubType", "2"}, {"DeviceModel", "192"}}, -1, 2, 192, false},
        {"type no number", {{"DeviceType", "x"}, {"DeviceSubType", "2"}, {"DeviceModel", "192"}}, -1, 2, 192, false},
    };
    for (const ModelCase& c : cases) {
        RegisterIdentity id;
        id.takeModel(reply(0xFC, c.values));
        EXPECT_EQ(id.deviceType, c.type) << c.what;
        EXPECT_EQ(id.deviceSubType, c.subType) << c.what;
        EXPECT_EQ(id.deviceModel, c.model) << c.what;
        EXPECT_EQ(id.supported(), c.supported) << c.what;
    }
}

TEST(RegisterIdentity, ASerialNumberOutsideItsBitsIsUnknownAndTheRevisionJoinsTheVersion)
{
    const std::vector<std::pair<const char*, uint32_t>> serials = {
        {"123456", 123456u}, {"4294967295", 4294967295u}, {"4294967296", 0u}, {"-1", 0u}, {"", 0u}};
    for (const auto& [text, serial] : serials) {
        RegisterIdentity id;
        id.takeStatus(reply(0x11, {{"DeviceID", text}, {"SWVersion", "1.2"}}));
        EXPECT_EQ(id.serialNumber, serial) << text;
        EXPECT_EQ(id.firmware, "1.2") << text;
    }
    RegisterIdentity id;
    id.takeStatus(reply(0x11, {{"DeviceID", "7"}, {"SWVersion", "1.2"}, {"SWRevision", "1587"}}));
    EXPECT_EQ(id.firmware, "1.2 ред. 1587");
    EXPECT_THROW(id.takeStatus(reply(0xFC, {})), EKelmoError) << "a reply without the response element";
}

TEST(RegisterIdentity, AsksWhatItIsToldAndKeepsWhatWasHeardBeforeAFailure)
{
    sim::TRegisterSim sim;
    const std::string port = sim.start();
    TVioPasIO::openPort(port, TVioPasIO::kBaudRate);

    std::vector<std::string> steps;
    IdentifyOptions both;
    both.step = [&steps](const std::string& step) { steps.push_back(step); };
    const RegisterIdentity id = RegisterIdentity::read(port, both);
    EXPECT_TRUE(id.supported());
    EXPECT_EQ(id.deviceName, "КЕЛЬМО-1Ф");
    EXPECT_EQ(id.serialNumber, 123456u);
    EXPECT_EQ(steps, (std::vector<std::string>{"тип устройства", "заводской номер"}));

    // The search's two questions: the model alone, the serial number alone.
    sim.clearLog();
    IdentifyOptions model;
    model.serial = false;
    EXPECT_EQ(RegisterIdentity::read(port, model).deviceName, "КЕЛЬМО-1Ф");
    IdentifyOptions serial;
    serial.model = false;
    EXPECT_EQ(RegisterIdentity::read(port, serial).serialNumber, 123456u);
    EXPECT_EQ(sim.commandCount(0xFC), 1u);
    EXPECT_EQ(sim.commandCount(0x11), 1u);

    // A register that refuses 0x11: the model heard stays, the serial number is not made up.
    sim.setFault(0x11, sim::FaultSpec{sim::Fault::Status, 0x33, 0, 0, 0, 1});
    RegisterIdentity partial;
    EXPECT_THROW(partial.identify(port), EVioLinkError);
    EXPECT_TRUE(partial.modelAnswered);
    EXPECT_FALSE(partial.serialAnswered);
    EXPECT_EQ(partial.deviceName, "КЕЛЬМО-1Ф");
    EXPECT_EQ(partial.serialNumber, 0u);
    TVioPasIO::closePort(port);
}

} // namespace
