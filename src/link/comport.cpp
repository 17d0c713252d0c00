/*
 * Gives callers one port object over interchangeable lines and one exception type for its
 * failures. The name given to open() decides the line: a network scheme is parsed and leads to one
 * of two network backends, any other name to the serial one. Once open, sends and reads go through
 * that backend; configure, send and the receive calls raise kComNotConnected before that, while
 * the draining calls just do nothing. The backend answers a read with however many bytes it has,
 * and the code here turns that into exact counts, deadlines and time-outs.
 */
#include "comport.h"

#include "portbackend.h"
#include "strutil.h"

#include <array>
#include <chrono>
#include <cstring>

namespace kelmo {
namespace {

// The code is the lookup key. The English text goes into the exception's message; the Russian one
// is looked up separately by code.
struct CodeText {
    int code;
    const char* text;
    const char* russian; // what the operator reads
};

// The port's own error codes, in one table.
constexpr std::array<CodeText, 14> kComErrors = {{
    {kComOwnedByOther, "Port owned by other process", "Порт занят другой программой"},
    {kComInUse, "Instance already in use", "Порт уже открыт"},
    {kComWrongParameter, "Wrong parameter at call", "Недопустимый параметр порта"},
    {kComNotConnected, "Instance not yet connected", "Порт не открыт"},
    {kComNoAnswer, "No device answer detected", "ККТ не отвечает"},
    {kComBufferExceeded, "Maximal buffer length exceeded", "Превышена длина буфера порта"},
    {kComTimeout, "Timeout during operation", "ККТ не ответила вовремя"},
    {kComReadFailed, "Reading of data failed", "Не удалось прочитать данные из порта"},
    {kComFraming, "Receive framing error", "Ошибка кадра при приёме"},
    {kComOverrun, "Receive Overrun Error", "Переполнение приёмника порта"},
    {kComQueueOverflow, "Receive Queue overflow", "Переполнение очереди приёма порта"},
    {kComParity, "Receive Parity Error", "Ошибка чётности при приёме"},
    {kComSendQueueFull, "Tranceive Queue is full",
     "Очередь передачи порта заполнена"}, // "Tranceive": the port's own text, kept
    {kComServerRefused, "Device server refused the line settings", "Сервер устройства не настроил линию"},
}};

// Null means the code is not the port's own, as with an operating-system error number; both text
// functions turn that into an empty string, so their callers get no null pointer.
const CodeText* findCode(int code)
{
    for (const CodeText& e : kComErrors)
        if (e.code == code)
            return &e;
    return nullptr;
}

} // namespace

const char* comPortErrorText(int code)
{
    const CodeText* e = findCode(code);
    return e ? e->text : "";
}

const char* comPortErrorTextRu(int code)
{
    const CodeText* e = findCode(code);
    return e ? e->russian : "";
}

EComPortError::EComPortError(int code, const std::string& description)
    : std::runtime_error(strFormat("Communication error %d: %s", code, description.c_str())), Code(code)
{}

// The error must be passed by reference as caught: a copy made as a plain std::exception loses its
// real type, the cast gives null and the answer is false.
bool isPortLost(const std::exception& error)
{
    const auto* port = dynamic_cast<const EComPortError*>(&error);
    return port != nullptr && port->Lost;
}

EComPortError EComPortError::fromCode(int code)
{
    return EComPortError(code, comPortErrorText(code));
}

EComPortError EComPortError::fromSystem(int osError)
{
    return EComPortError(osError, std::strerror(osError));
}

// The empty tag type tells this constructor from the public one, which would put "Communication
// error N:" before the message.
EComPortError::EComPortError(WholeMessage, int code, const std::string& message)
    : std::runtime_error(message), Code(code)
{}

EComPortError EComPortError::withMessage(int code, const std::string& message, bool lost)
{
    EComPortError error(WholeMessage{}, code, message);
    error.Lost = lost;
    error.Whole = true;
    return error;
}

// A runtime_error's text is fixed once built, so a new error is made and the flags are carried
// over by hand. No separator is added: the note must bring its own. Repeated calls add up in both
// the message and Note.
EComPortError EComPortError::withNote(const std::string& note) const
{
    EComPortError copy(WholeMessage{}, Code, what() + note);
    copy.Lost = Lost;
    copy.Whole = Whole;
    copy.Note = Note + note;
    return copy;
}

// ---------------------------------------------------------------------------------------------
// Network port names

namespace {

constexpr std::string_view kTcpScheme = "tcp://";
constexpr std::string_view kRfc2217Scheme = "rfc2217://";

// Must not return: the parser goes on to use positions that are valid only if the check before
// this call passed.
[[noreturn]] void badTcpName(const std::string& name)
{
    throw EComPortError::withMessage(
        kComWrongParameter,
        strFormat("Неверное имя сетевого порта «%s»: ожидается tcp://АДРЕС:ПОРТ или rfc2217://АДРЕС:ПОРТ",
                  name.c_str()));
}

bool startsWithScheme(const std::string& name, std::string_view scheme)
{
    return name.size() >= scheme.size() && sameTextAscii(name.substr(0, scheme.size()), scheme);
}

} // namespace

size_t networkSchemeLength(const std::string& name)
{
    for (std::string_view scheme : {kTcpScheme, kRfc2217Scheme})
        if (startsWithScheme(name, scheme))
            return scheme.size();
    return 0;
}

bool isNetworkPortName(const std::string& name)
{
    return networkSchemeLength(name) != 0;
}

// The reverse of the parser's split, without the scheme: host "::1" and port "4001" give
// "[::1]:4001".
std::string networkPortPlace(const TcpAddress& address)
{
    return address.host.find(':') != std::string::npos ? "[" + address.host + "]:" + address.port
                                                       : address.host + ":" + address.port;
}

TcpAddress parseNetworkPortName(const std::string& name)
{
    const size_t schemeLength = networkSchemeLength(name);
    if (schemeLength == 0)
        badTcpName(name);
    const std::string rest = name.substr(schemeLength);
    TcpAddress address;
    address.rfc2217 = startsWithScheme(name, kRfc2217Scheme);
    size_t colon;
    if (!rest.empty() && rest[0] == '[') {
        // An IPv6 address holds colons of its own: it stands in brackets.
        const size_t close = rest.find(']');
        // The length test comes before the index, so a name ending in "]" is refused without
        // reading past the text.
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            badTcpName(name);
        // For "[::1]:4001" close is 4, so the host is the 3 characters "::1" and the colon is at
        // 5. "[]:80" gives an empty host, refused below.
        address.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        if (colon == std::string::npos)
            badTcpName(name);
        address.host = rest.substr(0, colon);
        if (address.host.find(':') != std::string::npos)
            badTcpName(name); // an IPv6 address without brackets
    }
    address.port = rest.substr(colon + 1);
    if (address.host.empty() || address.host.find_first_of(" /\\[]") != std::string::npos)
        badTcpName(name);
    // Digits only, since strtol would also take a sign or leading spaces. Five digits at most keep
    // the number well within a long; "99999" passes here and fails the range check.
    if (address.port.empty() || address.port.size() > 5 ||
        address.port.find_first_not_of("0123456789") != std::string::npos)
        badTcpName(name);
    const long port = std::strtol(address.port.c_str(), nullptr, 10);
    if (port < 1 || port > 65535)
        badTcpName(name);
    return address;
}

// ---------------------------------------------------------------------------------------------
// TComPort: the waits and counts above whichever line the port has

TComPort::TComPort() = default;

// Defined here, not in the header, because unique_ptr needs the complete PortBackend to delete it.
TComPort::~TComPort() = default;

bool TComPort::isOpen() const
{
    return backend_ && backend_->isOpen();
}

void TComPort::open(const std::string& name, int timeoutMs)
{
    if (isOpen())
        throw EComPortError::fromCode(kComInUse);
    if (name.empty())
        throw EComPortError::fromCode(kComWrongParameter);
    std::unique_ptr<PortBackend> backend;
    if (!isNetworkPortName(name))
        backend = makeSerialBackend();
    else if (parseNetworkPortName(name).rfc2217)
        backend = makeRfc2217Backend();
    else
        backend = makeTcpBackend();
    // Opened while still a local: if this throws, the object keeps its previous closed state and
    // name.
    backend->open(name, timeoutMs);
    backend_ = std::move(backend);
    name_ = name;
}

// Takes ownership of the line, which is destroyed if this port is already open.
void TComPort::attach(const std::string& name, std::unique_ptr<PortBackend> backend)
{
    if (isOpen())
        throw EComPortError::fromCode(kComInUse);
    backend_ = std::move(backend);
    name_ = name;
}

void TComPort::configure(int baudRate)
{
    if (!isOpen())
        throw EComPortError::fromCode(kComNotConnected);
    backend_->configure(baudRate);
}

void TComPort::close()
{
    if (backend_)
        backend_->close();
    backend_.reset();
    name_.clear();
}

void TComPort::send(const uint8_t* data, size_t size)
{
    if (!isOpen())
        throw EComPortError::fromCode(kComNotConnected);
    backend_->send(data, size, sendTimeoutMs_);
}

void TComPort::receive(std::vector<uint8_t>& buf, PortClock::time_point deadline, size_t n)
{
    if (n == 0)
        return;
    if (!isOpen())
        throw EComPortError::fromCode(kComNotConnected);
    // The buffer grows to full size first so that the backend writes straight into it; earlier
    // contents stay in front.
    const size_t start = buf.size();
    buf.resize(start + n);
    size_t got = 0;
    try {
        while (got < n) {
            // Bytes that are there are taken even at the deadline; a wait never goes past it.
            const size_t r = backend_->readSome(buf.data() + start + got, n - got, remainingMs(deadline));
            if (r == 0)
                throw EComPortError::fromCode(kComTimeout);
            got += r;
        }
    } catch (...) {
        // Cuts the unfilled tail on a time-out or a line error alike: with 8 bytes asked and 5
        // received, the buffer ends 5 longer, with no zero padding taken for data.
        buf.resize(start + got);
        throw;
    }
}

uint8_t TComPort::receiveByte(PortClock::time_point deadline)
{
    return receiveByte(remainingMs(deadline));
}

uint8_t TComPort::receiveByte(int timeoutMs)
{
    if (!isOpen())
        throw EComPortError::fromCode(kComNotConnected);
    uint8_t byte = 0;
    if (backend_->readSome(&byte, 1, timeoutMs) == 0)
        throw EComPortError::fromCode(kComTimeout);
    return byte;
}

size_t TComPort::discardInput()
{
    if (!isOpen())
        return 0;
    size_t dropped = 0;
    uint8_t scratch[256];
    while (size_t r = backend_->readSome(scratch, sizeof scratch, 0))
        dropped += r;
    return dropped;
}

void TComPort::purgeInput()
{
    if (isOpen())
        backend_->purgeInput();
}

size_t TComPort::drainUntilQuiet(int quietMs, int boundMs)
{
    if (!isOpen())
        return 0;
    const auto deadline = deadlineAfter(boundMs);
    size_t dropped = 0;
    uint8_t scratch[256];
    for (;;) {
        const int left = remainingMs(deadline);
        // Each wait is the shorter of the quiet time and what is left: with quietMs 50 and boundMs
        // 200, a wait begun at 180 ms lasts at most 20.
        const size_t r = backend_->readSome(scratch, sizeof scratch, left < quietMs ? left : quietMs);
        if (r == 0)
            return dropped; // quiet for quietMs, or the bound is reached
        dropped += r;
        // At the bound one last read without waiting has been made; leaving here keeps a line that
        // never falls silent from holding the loop.
        if (left == 0)
            return dropped;
    }
}

} // namespace kelmo
