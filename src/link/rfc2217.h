// Telnet with the COM port control option (RFC 2217): how a serial device server in that mode
// is spoken to. Unlike a server in "TCP server" mode, which passes bytes unchanged, such a server
// speaks Telnet (RFC 854): a data byte 0xFF travels doubled, option negotiations (RFC 855) and
// the server's notices come between the data bytes, and the client sets the line (baud rate,
// data bits, parity, stop bits, flow control, DTR and RTS) with subnegotiations of option 44.
//
// This unit knows the bytes only: it splits what the server sends into data and commands, keeps
// the state of each option on both sides and says what to answer, and makes the commands. The
// port backend that uses it (comport_rfc2217.cpp) owns the connection and the waits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelmo::rfc2217 {

// Telnet's command bytes (RFC 854).
inline constexpr uint8_t IAC = 255;
inline constexpr uint8_t DONT = 254;
inline constexpr uint8_t DO = 253;
inline constexpr uint8_t WONT = 252;
inline constexpr uint8_t WILL = 251;
inline constexpr uint8_t SB = 250;
inline constexpr uint8_t SE = 240;

// The options this program takes part in.
inline constexpr uint8_t kBinary = 0;          // RFC 856: eight-bit data, no CR NUL rule
inline constexpr uint8_t kSuppressGoAhead = 3; // RFC 858: harmless, servers offer it
inline constexpr uint8_t kComPort = 44;        // RFC 2217

// The client's commands of option 44; the server answers each with the code plus 100.
enum ComCommand : uint8_t {
    kSignature = 0,
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kNotifyLineState = 6,
    kNotifyModemState = 7,
    kFlowControlSuspend = 8,
    kFlowControlResume = 9,
    kSetLineStateMask = 10,
    kSetModemStateMask = 11,
    kPurgeData = 12,
};
inline constexpr uint8_t kServerAnswer = 100;

// Values of the commands.
inline constexpr uint8_t kParityNone = 1;
inline constexpr uint8_t kStopBitsOne = 1;
inline constexpr uint8_t kControlNoFlowControl = 1;
inline constexpr uint8_t kControlDtrOn = 8;
inline constexpr uint8_t kControlRtsOn = 11;
inline constexpr uint8_t kPurgeReceiveBuffer = 1; // what the server holds of the line's input

// A subnegotiation of option 44: IAC SB 44 command value IAC SE, a 0xFF of the value doubled.
std::vector<uint8_t> comPortCommand(uint8_t command, std::span<const uint8_t> value);
// SET-BAUDRATE's value: four bytes, most significant first.
std::array<uint8_t, 4> baudRateValue(uint32_t baud);

// Data made fit to send: every 0xFF doubled, and, while the server has not agreed to binary
// data from this side, a CR followed by NUL (RFC 854's rule for a bare CR). Appended to out.
void escapeData(const uint8_t* data, size_t size, bool binary, std::vector<uint8_t>& out);

// The state of the options of both sides, after RFC 1143's rules (without its queue): a request
// already in force is not answered, so that two sides never answer each other in a loop.
class TelnetOptions {
public:
    // This side's requests at the start: WILL BINARY, DO BINARY, WILL COM-PORT-OPTION.
    std::vector<uint8_t> start();
    // The answer to the server's DO, DONT, WILL or WONT of an option (empty: nothing to answer).
    std::vector<uint8_t> received(uint8_t verb, uint8_t option);

    bool local(uint8_t option) const { return us_[option] == State::Yes; }   // this side does it
    bool remote(uint8_t option) const { return him_[option] == State::Yes; } // the server does it
    // The server answered this side's WILL of the option with DONT.
    bool refusedLocal(uint8_t option) const { return refusedUs_[option]; }

private:
    enum class State : uint8_t {
        No,
        Yes,
        WantYes
    };
    std::array<State, 256> us_{};
    std::array<State, 256> him_{};
    std::array<bool, 256> refusedUs_{};
};

// A command of the server found between the data bytes.
struct TelnetCommand {
    enum Kind : uint8_t {
        Negotiation,
        Subnegotiation
    } kind = Negotiation;
    uint8_t verb = 0;             // DO, DONT, WILL or WONT (Negotiation)
    uint8_t option = 0;           // the option negotiated, or the subnegotiation's
    std::vector<uint8_t> payload; // after the option, IAC IAC undoubled (Subnegotiation)
};

// Splits the server's bytes into data and commands. The bytes may come cut anywhere: a command
// begun at the end of one piece is finished by the next.
class TelnetReader {
public:
    // A subnegotiation's payload is cut at this length: option 44's longest answer (a
    // signature) is text, and nothing of it is needed.
    static constexpr size_t kMaxPayload = 64;

    // Takes size bytes of the connection, writes their data bytes to out (which holds at least
    // size bytes) and appends the commands to commands. remoteBinary: the server sends binary
    // data (else a CR NUL stands for CR). Answers how many data bytes were written.
    size_t feed(const uint8_t* in, size_t size, uint8_t* out, bool remoteBinary, std::vector<TelnetCommand>& commands);

private:
    enum class Stage : uint8_t {
        Data,
        AfterCr,
        Command,
        Option,
        Sub,
        SubIac
    };
    // The byte after an IAC.
    void commandByte(uint8_t b, uint8_t* out, size_t& n);
    Stage stage_ = Stage::Data;
    uint8_t verb_ = 0;
    TelnetCommand sub_;
};

// The signature this program sends when a server asks for it.
inline constexpr const char* kClientSignature = "Kelmo1Fdb";

} // namespace kelmo::rfc2217
