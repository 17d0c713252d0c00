// RegisterIdentity: who a register is, as it says itself. 0xFC tells its type, subtype, model and
// name (the register answers it without a password); 0x11 its serial number ("DeviceID") and its
// firmware (the link sends its default password). This is the one place that asks and reads
// them: the program's connect, a backup and a restore, the tool and the auto-search identify a
// register through identify()/read() here, and decide on its model with supported() and
// sameModel().
//
// A value the register leaves out or that is no number reads as unknown: -1 for the type,
// subtype and model (never the model this program serves), 0 for the serial number, as for one
// out of its 32 bits.
//
// Threads: every call runs on the caller's thread and sends its commands through the link.
#pragma once

#include "viodoc.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kelmo {

// What an identification asks, and how.
struct IdentifyOptions {
    bool model = true;  // 0xFC: the type, subtype, model and name
    bool serial = true; // 0x11: the serial number and firmware
    // Each command's time-outs (TimeoutA, TimeoutC) in ms, short for a search over ports that may
    // have nothing behind them; 0: the link's own.
    int timeoutMs = 0;
    // Told before each command, for a progress display: "тип устройства", "заводской номер".
    std::function<void(const std::string& step)> step;
    // Given each reply once it is taken (the tool's `info` prints every value of both).
    std::function<void(uint8_t code, const VioDocument& reply)> reply;
};

struct RegisterIdentity {
    // The model this program serves: «КЕЛЬМО-1Ф», type 0, subtype 2, model 192.
    static constexpr int kSupportedType = 0;
    static constexpr int kSupportedSubType = 2;
    static constexpr int kSupportedModel = 192;

    int deviceType = 0;
    int deviceSubType = 0;
    int deviceModel = 0;
    std::string deviceName;
    uint32_t serialNumber = 0;
    // 0x11 "SWVersion", with " ред. " and "SWRevision" when the register gives one: "1.2 ред. 1587".
    // Not kept in a backup file.
    std::string firmware;
    // Which replies were taken (what an identification that failed part-way had heard).
    bool modelAnswered = false;
    bool serialAnswered = false;

    bool sameModel(const RegisterIdentity& other) const
    {
        return deviceType == other.deviceType && deviceSubType == other.deviceSubType &&
               deviceModel == other.deviceModel;
    }
    // The register is the model this program serves (its data exchange with 1C, among others).
    bool supported() const
    {
        return deviceType == kSupportedType && deviceSubType == kSupportedSubType && deviceModel == kSupportedModel;
    }
    // "0.2.192 «КЕЛЬМО-1Ф»"
    std::string modelText() const;

    // Asks the register on an open port what options say (0xFC, then 0x11) and takes each reply as
    // it comes: after a failure this identity keeps what was heard before it. Raises what the link
    // raises (no answer, a register error), or EXmlError for a reply without its response element.
    void identify(const std::string& port, const IdentifyOptions& options = {});
    // The same into a new identity.
    static RegisterIdentity read(const std::string& port, const IdentifyOptions& options = {});
    // What a response tells, for a caller that sent the command itself: 0xFC the model and name,
    // 0x11 the serial number and firmware. Raises when the document holds no such response.
    void takeModel(const VioDocument& fc);
    void takeStatus(const VioDocument& status);
};

} // namespace kelmo
