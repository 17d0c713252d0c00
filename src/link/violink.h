// The link of one open port and the port registry.
//
// TVioLink runs one command from start to end under its lock: per-command time-outs, request
// encoding, the frame exchange, the register's status byte, response decoding. TVioPasIO is
// the facade every feature calls, keyed by port name.
//
// A lost port (isPortLost: the cable or the adapter pulled, the device server's connection
// refused, reset or closed) is dropped by the link itself before the error reaches the caller:
// the port is closed and its name leaves the registry, so that openPort of the same name works
// again once the device is back. A command that was waiting for the link on another thread, or
// comes later through a link someone still holds, fails with the same lost-port error without
// touching the line; closePort of the dropped name does nothing.
#pragma once

#include "errors.h"
#include "viodoc.h"
#include "violowio.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kelmo {

class TVioLink {
public:
    TVioLink() = default;
    TVioLink(const TVioLink&) = delete;
    TVioLink& operator=(const TVioLink&) = delete;

    // Opens and configures the port (the transport's connect).
    void connect(const std::string& portName, int baudRate);

    // Runs one command. code 0 takes the code from the request document. The returned document
    // is the request document (or a new one when none was given) with the response element
    // "VioRsp0x.." added. Raises EVioLinkError with Code = status for a register error.
    VioDocument execute(uint8_t code, VioDocument request);
    // As execute, for any code (two-byte codes included); the request element is named for it.
    VioDocument executeCode(uint16_t code, VioDocument request);

    // Encodes the request element into the transport's requestData (see violink_codec.cpp).
    void setParams0xXX(uint16_t code, VioParamNode request);
    // Decodes the transport's responseData, from its position, into the response element.
    void getParams0xXX(uint16_t code, VioParamNode response);

    // Why a parameter given by hand (the tool's raw command) cannot be sent as written: a name
    // the command does not read, a number that is not a decimal integer or does not fit its
    // bytes, a text longer than its bytes or with a character Windows-1251 lacks. Empty when it
    // can, and for a code the codec does not know (encoding it fails on its own). The encoder
    // itself keeps the register's rules (numbers cut to their bytes, a missing number as 0):
    // this check is for values a person typed, which must never be changed on the way.
    static std::string requestParameterProblem(uint16_t code, const std::string& name, const std::string& value);

    static std::string reqNodeName(uint16_t code);
    static std::string rspNodeName(uint16_t code);
    // The code named by the first child of the root whose name begins with "VioReq0x";
    // 0 for no document or no such child. A name that is not hexadecimal raises EConvertError.
    static uint16_t commandFromDocument(const VioDocument& doc);

    TVioLowIO& lowIO() { return lowIO_; }

private:
    // Closes the port and takes the link out of the registry; later commands fail with error.
    void dropLostPort(const EComPortError& error);

    std::mutex lock_; // held for one whole command; guards lowIO_ and lost_
    TVioLowIO lowIO_;
    std::unique_ptr<EComPortError> lost_; // why the port was dropped; null while it works
};

class TVioPasIO {
public:
    static constexpr int kBaudRate = 115200;

    // Creates, connects and registers the link of a port. "Порт %s уже открыт!" when the name
    // (compared ignoring case) is registered already.
    static void openPort(const std::string& portName, int baudRate);
    // Unregisters the link, closes the port once the command under way on it has ended; an empty
    // name, or a port the link dropped as lost, does nothing; "Порт %s не открыт!" if not open.
    static void closePort(const std::string& portName);
    // The registered link; "Порт %s: не открыт!" otherwise.
    static std::shared_ptr<TVioLink> findLink(const std::string& portName);
    static bool isOpen(const std::string& portName);
    // findLink, then the link's execute.
    static VioDocument execute(const std::string& portName, uint8_t code, VioDocument request = nullptr);
    // Closes every registered port (at program end).
    static void closeAll();

    // The password sent by every command that takes one when the request has none (or one
    // that is not a number). A setting of the program; never printed in clear.
    static void setDefaultPassword(uint32_t password);
    static uint32_t defaultPassword();
    static constexpr uint32_t kFactoryPassword = 30;
};

} // namespace kelmo
