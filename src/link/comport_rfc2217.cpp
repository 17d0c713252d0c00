// The line of a serial device server in RFC 2217 mode: a TCP connection (the tcp backend, with
// its bounded lookup and keep-alive) that speaks Telnet, through which this program sets the
// register's line itself. A server whose line was left at another speed serves all the same.
//
// Opening agrees on the options: WILL and DO BINARY (eight-bit data both ways), WILL
// COM-PORT-OPTION; the server must agree to the last within the acknowledge time-out of its
// first word (see kFirstWordMs).
// Configuring sets the baud rate, 8 data bits, no parity and 1 stop bit, each answer awaited
// within the acknowledge time-out and compared with what was asked: a server that does not
// answer, or sets another value, fails the connect naming the setting. No flow control, DTR on
// and RTS on follow without waiting for their answers: a server on a line without modem lines
// (a pseudo-terminal behind ser2net) never answers those.
//
// Afterwards the bytes are the link's, as on any port: 0xFF is doubled on the way out and
// undoubled on the way in, and whatever else the server sends (option negotiations, notices of
// the line and modem state, the answers to the commands above) is taken out of the data as it
// comes, a negotiation answered at once, without disturbing the frame being read. Draining the
// line asks the server to purge what it holds of the line's input (PURGE-DATA).
#include "portbackend.h"
#include "rfc2217.h"
#include "strutil.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace kelmo {
namespace {

using namespace rfc2217;

constexpr int kDefaultAcknowledgeMs = 1000;
// A server still closing its previous client's session takes the next connection late: the
// system accepts it at once, the server speaks only once it has done (pySerial's takes up to 3 s,
// its port's read time-out). Its first word is awaited this long; from then on, the acknowledge
// time-out holds.
constexpr int kFirstWordMs = 5000;

// The four settings whose answers are awaited, and how the operator reads them.
struct Setting {
    uint8_t command;
    const char* what; // "скорость %u бод"
};
constexpr std::array<Setting, 4> kSettings = {{
    {kSetBaudRate, "скорость"},
    {kSetDataSize, "бит данных"},
    {kSetParity, "чётность"},
    {kSetStopSize, "стоповых бит"},
}};

std::string parityText(unsigned value)
{
    switch (value) {
    case 1: return "нет";
    case 2: return "нечётная";
    case 3: return "чётная";
    case 4: return "всегда 1";
    case 5: return "всегда 0";
    default: return strFormat("код %u", value);
    }
}

std::string stopBitsText(unsigned value)
{
    switch (value) {
    case 1: return "1";
    case 2: return "2";
    case 3: return "1,5";
    default: return strFormat("код %u", value);
    }
}

// "скорость 115200 бод", "бит данных 8", "чётность нет", "стоповых бит 1".
std::string settingText(uint8_t command, unsigned value)
{
    switch (command) {
    case kSetBaudRate: return strFormat("скорость %u бод", value);
    case kSetDataSize: return strFormat("бит данных %u", value);
    case kSetParity: return "чётность " + parityText(value);
    case kSetStopSize: return "стоповых бит " + stopBitsText(value);
    default: return strFormat("команда %u", unsigned(command));
    }
}

// The value of an answer: four bytes for the baud rate, one for the others.
std::optional<unsigned> answerValue(uint8_t command, const std::vector<uint8_t>& value)
{
    if (command == kSetBaudRate) {
        if (value.size() != 4)
            return std::nullopt;
        return (unsigned(value[0]) << 24) | (unsigned(value[1]) << 16) | (unsigned(value[2]) << 8) | value[3];
    }
    if (value.size() != 1)
        return std::nullopt;
    return value[0];
}

class Rfc2217Backend final : public PortBackend {
public:
    ~Rfc2217Backend() override { close(); }

    void open(const std::string& name, int timeoutMs) override
    {
        const TcpAddress address = parseNetworkPortName(name);
        where_ = networkPortPlace(address);
        acknowledgeMs_ = timeoutMs > 0 ? timeoutMs : kDefaultAcknowledgeMs;
        tcp_->open(name, timeoutMs);
        options_ = TelnetOptions{};
        reader_ = TelnetReader{};
        answers_ = {};
        heard_ = false;
        try {
            sendRaw(options_.start());
            const auto firstWord = deadlineAfter(std::max(kFirstWordMs, acknowledgeMs_));
            bool answered = awaitUntil(firstWord, [this] { return heard_; });
            if (answered)
                answered = awaitUntil(deadlineAfter(acknowledgeMs_),
                                      [this] { return options_.local(kComPort) || options_.refusedLocal(kComPort); });
            if (!answered)
                throw refused(strFormat("Сервер устройства по адресу %s не ответил на согласование RFC 2217 "
                                        "(управление портом, COM-PORT-OPTION)",
                                        where_.c_str()));
            if (!options_.local(kComPort))
                throw refused(strFormat("Сервер устройства по адресу %s не поддерживает RFC 2217: "
                                        "управление портом (COM-PORT-OPTION) отклонено",
                                        where_.c_str()));
        } catch (...) {
            tcp_->close();
            throw;
        }
    }

    void configure(int baudRate) override
    {
        if (baudRate <= 0)
            throw EComPortError::fromCode(kComWrongParameter);
        const unsigned wanted[] = {unsigned(baudRate), 8, kParityNone, kStopBitsOne};
        // The four together, then each answer in turn: a server answers them in order.
        std::vector<uint8_t> commands;
        for (size_t i = 0; i < kSettings.size(); ++i) {
            const uint8_t command = kSettings[i].command;
            answers_[command].reset();
            std::vector<uint8_t> one;
            if (command == kSetBaudRate) {
                const auto value = baudRateValue(wanted[i]);
                one = comPortCommand(command, value);
            } else {
                const uint8_t value = uint8_t(wanted[i]);
                one = comPortCommand(command, std::span<const uint8_t>(&value, 1));
            }
            commands.insert(commands.end(), one.begin(), one.end());
        }
        sendRaw(commands);
        for (size_t i = 0; i < kSettings.size(); ++i) {
            const uint8_t command = kSettings[i].command;
            if (!awaitUntil(deadlineAfter(acknowledgeMs_), [&] { return answers_[command].has_value(); }))
                throw refused(strFormat("Сервер устройства по адресу %s не ответил на настройку линии по RFC 2217 "
                                        "(%s) за %d мс",
                                        where_.c_str(), settingText(command, wanted[i]).c_str(), acknowledgeMs_));
            const std::optional<unsigned> got = answerValue(command, *answers_[command]);
            if (got != wanted[i])
                throw refused(strFormat("Сервер устройства по адресу %s не принял настройку линии по RFC 2217: "
                                        "%s (ответ: %s)",
                                        where_.c_str(), settingText(command, wanted[i]).c_str(),
                                        got ? settingText(command, *got).c_str() : "не распознан"));
        }
        // Asked, not awaited: a line without modem lines leaves these unanswered.
        std::vector<uint8_t> control;
        for (uint8_t value : {kControlNoFlowControl, kControlDtrOn, kControlRtsOn}) {
            const std::vector<uint8_t> one = comPortCommand(kSetControl, std::span<const uint8_t>(&value, 1));
            control.insert(control.end(), one.begin(), one.end());
        }
        sendRaw(control);
    }

    void purgeInput() override
    {
        if (!isOpen())
            return;
        const uint8_t value = kPurgeReceiveBuffer;
        sendRaw(comPortCommand(kPurgeData, std::span<const uint8_t>(&value, 1)));
    }

    void close() noexcept override { tcp_->close(); }

    bool isOpen() const override { return tcp_->isOpen(); }

    void send(const uint8_t* data, size_t size, int timeoutMs) override
    {
        out_.clear();
        escapeData(data, size, options_.local(kBinary), out_);
        tcp_->send(out_.data(), out_.size(), timeoutMs);
    }

    size_t readSome(uint8_t* data, size_t size, int timeoutMs) override
    {
        if (size == 0)
            return 0;
        const auto deadline = deadlineAfter(timeoutMs);
        for (;;) {
            // What comes may be commands alone: then the wait goes on for the time that remains.
            const size_t raw =
                tcp_->readSome(raw_.data(), std::min(size, raw_.size()), timeoutMs > 0 ? remainingMs(deadline) : 0);
            if (raw == 0)
                return 0;
            if (const size_t n = take(raw_.data(), raw, data))
                return n;
        }
    }

private:
    EComPortError refused(const std::string& message) const
    {
        return EComPortError::withMessage(kComServerRefused, message);
    }

    void sendRaw(const std::vector<uint8_t>& bytes) { tcp_->send(bytes.data(), bytes.size(), acknowledgeMs_); }

    // Splits bytes of the connection into data (written to out, which holds at least size bytes)
    // and commands, which are handled here; answers the count of data bytes.
    size_t take(const uint8_t* bytes, size_t size, uint8_t* out)
    {
        heard_ = true;
        commands_.clear();
        const size_t n = reader_.feed(bytes, size, out, options_.remote(kBinary), commands_);
        for (const TelnetCommand& c : commands_)
            handle(c);
        return n;
    }

    void handle(const TelnetCommand& c)
    {
        if (c.kind == TelnetCommand::Negotiation) {
            const std::vector<uint8_t> answer = options_.received(c.verb, c.option);
            if (!answer.empty())
                sendRaw(answer);
            return;
        }
        if (c.option != kComPort || c.payload.empty() || c.payload[0] < kServerAnswer)
            return;
        const unsigned command = c.payload[0] - kServerAnswer;
        if (command == kSignature && c.payload.size() == 1) {
            // The server asks who this is.
            const std::string text = kClientSignature;
            sendRaw(comPortCommand(
                kSignature, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
            return;
        }
        if (command < answers_.size())
            answers_[command] = std::vector<uint8_t>(c.payload.begin() + 1, c.payload.end());
    }

    // Reads the connection until the condition holds or the deadline passes; the data that comes
    // meanwhile is dropped (nothing is expected from the register before the first command).
    template <class Condition>
    bool awaitUntil(PortClock::time_point deadline, Condition done)
    {
        std::array<uint8_t, 512> data;
        while (!done()) {
            const int left = remainingMs(deadline);
            if (left == 0)
                return false;
            const size_t raw = tcp_->readSome(raw_.data(), data.size(), left);
            if (raw == 0)
                return done();
            take(raw_.data(), raw, data.data());
        }
        return true;
    }

    std::unique_ptr<PortBackend> tcp_ = makeTcpBackend();
    std::string where_; // HOST:PORT for messages
    int acknowledgeMs_ = kDefaultAcknowledgeMs;
    TelnetOptions options_;
    TelnetReader reader_;
    bool heard_ = false; // the server has sent something since the connection was made
    std::vector<TelnetCommand> commands_;
    // The server's last answer to each command since it was asked, value bytes only.
    std::array<std::optional<std::vector<uint8_t>>, kPurgeData + 1> answers_;
    std::array<uint8_t, 4096> raw_{};
    std::vector<uint8_t> out_;
};

} // namespace

std::unique_ptr<PortBackend> makeRfc2217Backend()
{
    return std::make_unique<Rfc2217Backend>();
}

} // namespace kelmo
