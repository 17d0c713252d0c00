// DeviceCommands: the window's commands about the register itself and its line.
//
//   device information   aDeviceInfoExecute (0xFC and 0x11 into the window's mdMain, shown in
//                        "deviceInfo")
//   memory dumps         aDeviceSaveDumpExecute ("deviceDump04", "deviceDump08")
//   settings             aConfigExecute (the link's and the dump's passwords)
//   auto-search          aAutoScanExecute (the listed ports probed in turn)
//   the exchange log     aExchangeLogExecute: "Журнал обмена", this run's bytes on the line; the
//                        log is the link's trace sink from construction to destruction
//
// The window binds its actions to the handlers here. Everything runs on the GUI thread; what
// talks to the register runs on the window's command job or on a view's job.
#pragma once

#include "memdataset.h"
#include "viodoc.h"

#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QAction;

namespace kelmo {

class CommandWindow;
class ExchangeLog;

class DeviceCommands {
public:
    // Installs the exchange log as the link's trace sink.
    explicit DeviceCommands(CommandWindow& window);
    // Uninstalls it.
    ~DeviceCommands();
    DeviceCommands(const DeviceCommands&) = delete;
    DeviceCommands& operator=(const DeviceCommands&) = delete;

    void aDeviceInfoExecute(QAction* Sender);
    void aDeviceSaveDumpExecute(QAction* Sender);
    void aConfigExecute(QAction* Sender);
    void aAutoScanExecute(QAction* Sender);
    void aExchangeLogExecute(QAction* Sender);
    // A line of the program's own in the exchange log (a message the status bar had to cut).
    void Note(const std::string& text);
    // The port chosen for a connect is not there (missing tells so): offers to look for the
    // register last connected through it (serialNumber) on the other ports, says where it is
    // and offers to connect there.
    void OfferSearchBySerial(const std::string& port, uint32_t serialNumber, const QString& missing);

private:
    // The replies of an identification, in the order they came: 0xFC, then 0x11.
    using DeviceReplies = std::vector<std::pair<uint8_t, VioDocument>>;
    // Fills the window's mdMain from the replies, every value under its caption; 0x11 also
    // refreshes the serial number in the title.
    TMemDataset& LoadDeviceInfo(const DeviceReplies& replies);
    // A date of the device information as the operator reads it: дд.мм.гггг (with the time for
    // the register's clock); other values as they are.
    static std::string OperatorDate(const std::string& name, const std::string& value);
    static void FillParamCaptions(std::map<std::string, std::string>& captions);
    static std::string GetParamCaption(VioParamNode param);

    CommandWindow& Window_;
    // The bytes on the line during this run; the link's trace sink from start-up on.
    std::shared_ptr<ExchangeLog> Log_;
};

} // namespace kelmo
