// The list of choosable ports: its order (COM ports by number), the stable names of USB adapters
// beside their ttyUSBn, and finding the register of a serial number on other ports.
#include "autoscan.h"
#include "portnames.h"
#include "registersim.h"
#include "scratchdir.h"
#include "viodoc.h"
#include "violink.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace kelmo {
namespace {

void unsetPortsVariable()
{
#ifdef _WIN32
    _putenv_s("KELMO1FDB_PORTS", "");
#else
    ::unsetenv("KELMO1FDB_PORTS");
#endif
}

TEST(PortList, ComPortsAndDevicesAreOrderedByTheirNumbers)
{
    unsetPortsVariable();
    EXPECT_EQ(choosablePortNames("COM12,COM5,com10,COM1,COM2"),
              (std::vector<std::string>{"COM1", "COM2", "COM5", "com10", "COM12"}));
    EXPECT_EQ(choosablePortNames("/dev/ttyUSB10,/dev/ttyS0,/dev/ttyUSB2,/dev/ttyACM0"),
              (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB2", "/dev/ttyUSB10"}));
    const struct {
        const char* a;
        const char* b;
        int order;
    } pairs[] = {
        {"COM5", "COM12", -1}, {"com5", "COM5", 0}, {"COM05", "COM5", 1}, {"COM9", "COM10", -1},
        {"COM", "COM1", -1},   {"COMA", "COM1", 1}, {"a2b", "a10a", -1},  {"x99999999999999999999", "x1", 1},
    };
    for (const auto& p : pairs) {
        EXPECT_EQ(comparePortNames(p.a, p.b), p.order) << p.a << " " << p.b;
        EXPECT_EQ(comparePortNames(p.b, p.a), -p.order) << p.b << " " << p.a;
    }
}

TEST(PortList, APortTheSystemDescribesIsShownByItsFriendlyNameWithItsOwnName)
{
    const std::vector<std::pair<std::string, std::string>> described = {
        {"COM7", "USB Serial Port (COM7)"}, {"COM1", "Communications Port"}, {"COM9", ""}};
    EXPECT_EQ(portCaptions({"COM1", "com7", "COM9", "COM12", "tcp://10.0.0.7:4001"}, described),
              (std::vector<std::string>{"Communications Port (COM1)", "USB Serial Port (COM7)", "COM9", "COM12",
                                        "tcp://10.0.0.7:4001"}));
}

#ifdef __linux__
TEST(PortList, AnAdaptersStableNameIsListedBesideItsDeviceAndOpens)
{
    sim::TRegisterSim sim;
    const std::string tty = sim.start();
    test::TScratchDir byId;
    const std::string stable = byId.file("usb-FTDI_FT232R_USB_UART_A10K5XYZ-if00-port0");
    std::filesystem::create_symlink(tty, stable);
    ::setenv("KELMO1FDB_SERIAL_BY_ID", byId.file("").c_str(), 1);
    const std::vector<std::string> names = choosablePortNames();
    ::unsetenv("KELMO1FDB_SERIAL_BY_ID");
    EXPECT_NE(std::find(names.begin(), names.end(), stable), names.end());
    EXPECT_EQ(portCaptions({stable}), std::vector<std::string>{stable});

    TVioPasIO::openPort(stable, TVioPasIO::kBaudRate);
    const VioDocument doc = TVioPasIO::execute(stable, 0xFC);
    EXPECT_EQ(readValue(findChild(docRoot(doc), "VioRsp0xFC"), "DeviceName"), "КЕЛЬМО-1Ф");
    TVioPasIO::closePort(stable);
}
#endif

TEST(FindBySerial, TheRegisterIsFoundOnTheOtherPortThatHasItsSerialNumber)
{
    // On TCP, as on Windows too; a name that opens nothing is passed over.
    sim::SimOptions first, second;
    first.reg.serialNumber = 111111;
    second.reg.serialNumber = 222222;
    sim::TRegisterSim a(sim::onTransport(first, sim::SimTransport::Tcp)),
        b(sim::onTransport(second, sim::SimTransport::Tcp));
    const std::string portA = a.start(), portB = b.start();
    const std::vector<std::string> ports = {"/nonexistent/ttyKELMO", portA, portB};
    std::vector<std::string> asked;
    EXPECT_EQ(AutoScan::findBySerial(ports, 222222, AutoScan::kProbeTimeoutMs,
                                     [&](const std::string& p) { asked.push_back(p); }),
              portB);
    EXPECT_EQ(asked, ports);
    EXPECT_EQ(AutoScan::findBySerial(ports, 333333), std::nullopt);
    // A port that was open stays open; those the search opened are closed again.
    TVioPasIO::openPort(portA, TVioPasIO::kBaudRate);
    EXPECT_EQ(AutoScan::findBySerial(ports, 111111), portA);
    EXPECT_TRUE(TVioPasIO::isOpen(portA));
    EXPECT_FALSE(TVioPasIO::isOpen(portB));
    TVioPasIO::closePort(portA);
}

} // namespace
} // namespace kelmo
