#include "rfc2217.h"

namespace kelmo::rfc2217 {

std::vector<uint8_t> comPortCommand(uint8_t command, std::span<const uint8_t> value)
{
    std::vector<uint8_t> out{IAC, SB, kComPort, command};
    for (uint8_t b : value) {
        out.push_back(b);
        if (b == IAC)
            out.push_back(IAC);
    }
    out.push_back(IAC);
    out.push_back(SE);
    return out;
}

std::array<uint8_t, 4> baudRateValue(uint32_t baud)
{
    return {uint8_t(baud >> 24), uint8_t(baud >> 16), uint8_t(baud >> 8), uint8_t(baud)};
}

void escapeData(const uint8_t* data, size_t size, bool binary, std::vector<uint8_t>& out)
{
    out.reserve(out.size() + size + 4);
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        out.push_back(b);
        if (b == IAC)
            out.push_back(IAC);
        else if (b == '\r' && !binary)
            out.push_back(0);
    }
}

namespace {

bool supportedLocal(uint8_t option)
{
    return option == kBinary || option == kSuppressGoAhead || option == kComPort;
}

bool supportedRemote(uint8_t option)
{
    return option == kBinary || option == kSuppressGoAhead;
}

} // namespace

std::vector<uint8_t> TelnetOptions::start()
{
    us_[kBinary] = State::WantYes;
    him_[kBinary] = State::WantYes;
    us_[kComPort] = State::WantYes;
    return {IAC, WILL, kBinary, IAC, DO, kBinary, IAC, WILL, kComPort};
}

std::vector<uint8_t> TelnetOptions::received(uint8_t verb, uint8_t option)
{
    const bool asksUs = verb == DO || verb == DONT; // about what this side does
    State& state = asksUs ? us_[option] : him_[option];
    const bool yes = verb == DO || verb == WILL;
    const uint8_t agree = asksUs ? WILL : DO;
    const uint8_t refuse = asksUs ? WONT : DONT;
    if (yes) {
        switch (state) {
        case State::Yes: return {}; // in force already: no answer
        case State::WantYes: state = State::Yes; return {};
        case State::No:
            if (asksUs ? supportedLocal(option) : supportedRemote(option)) {
                state = State::Yes;
                return {IAC, agree, option};
            }
            return {IAC, refuse, option};
        }
    }
    switch (state) {
    case State::No: return {};
    case State::WantYes: // this side's request refused
        state = State::No;
        if (asksUs)
            refusedUs_[option] = true;
        return {};
    case State::Yes: state = State::No; return {IAC, refuse, option};
    }
    return {};
}

void TelnetReader::commandByte(uint8_t b, uint8_t* out, size_t& n)
{
    if (b == IAC) {
        out[n++] = IAC; // a doubled 0xFF is one data byte
        stage_ = Stage::Data;
    } else if (b == DO || b == DONT || b == WILL || b == WONT) {
        verb_ = b;
        stage_ = Stage::Option;
    } else if (b == SB) {
        sub_ = TelnetCommand{};
        sub_.kind = TelnetCommand::Subnegotiation;
        verb_ = 0; // the option comes first
        stage_ = Stage::Sub;
    } else {
        stage_ = Stage::Data; // NOP, GA, AYT, a stray SE...: nothing to do
    }
}

size_t TelnetReader::feed(const uint8_t* in, size_t size, uint8_t* out, bool remoteBinary,
                          std::vector<TelnetCommand>& commands)
{
    size_t n = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = in[i];
        switch (stage_) {
        case Stage::AfterCr:
            stage_ = Stage::Data;
            if (b == 0)
                break; // CR NUL is a bare CR
            [[fallthrough]];
        case Stage::Data:
            if (b == IAC) {
                stage_ = Stage::Command;
            } else {
                out[n++] = b;
                if (b == '\r' && !remoteBinary)
                    stage_ = Stage::AfterCr;
            }
            break;
        case Stage::Command: commandByte(b, out, n); break;
        case Stage::Option:
            commands.push_back(TelnetCommand{TelnetCommand::Negotiation, verb_, b, {}});
            stage_ = Stage::Data;
            break;
        case Stage::Sub:
            if (b == IAC) {
                stage_ = Stage::SubIac;
            } else if (verb_ == 0) {
                sub_.option = b;
                verb_ = SB;
            } else if (sub_.payload.size() < kMaxPayload) {
                sub_.payload.push_back(b);
            }
            break;
        case Stage::SubIac:
            if (b == SE) {
                commands.push_back(std::move(sub_));
                sub_ = TelnetCommand{};
                stage_ = Stage::Data;
            } else if (b == IAC) {
                if (verb_ == 0) {
                    sub_.option = IAC;
                    verb_ = SB;
                } else if (sub_.payload.size() < kMaxPayload) {
                    sub_.payload.push_back(IAC);
                }
                stage_ = Stage::Sub;
            } else {
                // IAC and anything else inside a subnegotiation: a server that broke it off.
                // What came is dropped and the command is read as a command of its own.
                sub_ = TelnetCommand{};
                commandByte(b, out, n);
            }
            break;
        }
    }
    return n;
}

} // namespace kelmo::rfc2217
