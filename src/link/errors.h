// Exceptions shared by the whole program core, and the kinds of failure.
//
// Every failure has a kind (errorKind), and the kind decides what the program, the tool and
// their callers do with it; nothing decides from a message's wording. The operator reads
// errorText (one Russian text, the port's code kept in it: «… (код 9997)») and errorAdvice
// (one line per kind); the window and the tool show the same two.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace kelmo {

enum class ErrorKind {
    Other,           // the message says it all: a check of the program's own
    Timeout,         // the register did not answer in time
    RefusedByte,     // the register answered the handshake or a frame with a byte not allowed there
    BadResponse,     // a response frame that cannot be read (check byte, length, code)
    LineFault,       // the line failed otherwise (a system error, a framing or parity error)
    LostPort,        // the port's device or connection is gone
    PortTaken,       // another program holds the port
    PortUnavailable, // the port cannot be opened: no such port, no access
    PortNotOpen,     // a command on a port that is not open
    PortAlreadyOpen, // opening a port that is open already
    DeviceServer,    // a device server did not set the line as asked, or is not in the mode its name says
    RegisterStatus,  // the register refused the command with a status byte
    OtherRegister,   // another register than the one expected answers on the port
    Aborted,         // the operator's abort
    File,            // a file could not be created, opened, read or written
    BookServer,      // the register book's database server cannot be reached, does not answer or refuses the login
    BookBusy,        // another program holds the register book longer than its bound
    BookRights,      // the register book's database role lacks a right the book needs
    Input,           // a file's or a parameter's content is not what it must be
    Memory,          // memory ran out
};

// A general failure of the program's own checks ("!!!", "Не удаётся найти запись для вставки", ...).
class EKelmoError : public std::runtime_error {
public:
    explicit EKelmoError(const std::string& message, ErrorKind kind = ErrorKind::Other)
        : std::runtime_error(message), Kind(kind)
    {}
    ErrorKind Kind;
};

// A text that had to be an integer was not one.
class EConvertError : public EKelmoError {
public:
    explicit EConvertError(const std::string& message) : EKelmoError(message, ErrorKind::Input) {}
};

// An XML document could not be read, or a required node is missing.
class EXmlError : public EKelmoError {
public:
    explicit EXmlError(const std::string& message) : EKelmoError(message, ErrorKind::Input) {}
};

// A file could not be created, opened, read or written.
class EFileError : public EKelmoError {
public:
    explicit EFileError(const std::string& message) : EKelmoError(message, ErrorKind::File) {}
};

// The message the program raises to abort a running operation on the operator's request.
inline constexpr const char* kAbortMessage = "Операция прервана пользователем";
inline constexpr uint8_t kAbortCode = 0xFF;

// The error of the device link. Code is the register's status byte when a command failed in the
// register (kind RegisterStatus, whatever the byte: a register may answer 0xFF too), 0 for the
// link's own errors (of the kind given) and kAbortCode for an operator's abort, whose kind
// Aborted is given where it is raised (operatorAbort()): the kind, never the code, tells the two
// apart.
class EVioLinkError : public EKelmoError {
public:
    explicit EVioLinkError(const std::string& message, uint8_t code = 0, ErrorKind kind = ErrorKind::BadResponse)
        : EKelmoError(message, code != 0 && kind != ErrorKind::Aborted ? ErrorKind::RegisterStatus : kind), Code(code)
    {}
    uint8_t Code;
};

// The operator's abort: "Операция прервана пользователем", Code kAbortCode, kind Aborted.
inline EVioLinkError operatorAbort()
{
    return EVioLinkError(kAbortMessage, kAbortCode, ErrorKind::Aborted);
}

// The register answered a request frame with another byte than ACK.
class ERefusedByte : public EVioLinkError {
public:
    ERefusedByte(const std::string& message, uint8_t received, uint8_t expected)
        : EVioLinkError(message, 0, ErrorKind::RefusedByte), Received(received), Expected(expected)
    {}
    uint8_t Received;
    uint8_t Expected;
};

// The kind of any failure: the program's own exceptions, the port's, memory exhaustion; Other
// for the rest (a fault of the program itself).
ErrorKind errorKind(const std::exception& error);
// What the operator reads: one Russian text, with the port's or the system's code in it
// («ККТ не ответила вовремя (код 9997)»). The program's own messages are Russian already and
// stand as they are.
std::string errorText(const std::exception& error);
// errorText with the port named where the failure is about the port itself: a port that does
// not exist reads «Порт COM99 не найден (код 2)». port may be empty (errorText then).
std::string errorTextOnPort(const std::exception& error, const std::string& port);
// What the system or the register said caused the failure, without the words of its kind, for a
// message that says the kind itself («Связь с ККТ на порту COM5 потеряна: Устройство не готово
// (код 21)»); errorText for a failure that is not the port's.
std::string errorCause(const std::exception& error);
// Whether the port does not exist at all (no such device file, no such COM port), as opposed to
// one that exists but cannot be opened (no access, taken).
bool isMissingPort(const std::exception& error);
// One Russian line of advice for the kind; empty when there is nothing to advise.
std::string errorAdvice(ErrorKind kind);
// errorText, and errorAdvice on a line of its own when there is one.
std::string errorReport(const std::exception& error);
// The system's text of an errno value in Russian for the common errors (no such file, access
// denied, a folder, not a folder, no space, read-only, too many links, a name too long, ...)
// whatever the process's locale; the C library's text for the others.
std::string systemErrorText(int errnoValue);

} // namespace kelmo
