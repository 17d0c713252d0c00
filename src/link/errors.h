// Exceptions shared by the whole program core.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelmo {

// A general failure of the program's own checks ("!!!", "Не удаётся найти запись для вставки", ...).
class EKelmoError : public std::runtime_error {
public:
    explicit EKelmoError(const std::string& message) : std::runtime_error(message) {}
};

// A text that had to be an integer was not one.
class EConvertError : public EKelmoError {
public:
    explicit EConvertError(const std::string& message) : EKelmoError(message) {}
};

// An XML document could not be read, or a required node is missing.
class EXmlError : public EKelmoError {
public:
    explicit EXmlError(const std::string& message) : EKelmoError(message) {}
};

// A file could not be created, opened, read or written.
class EFileError : public EKelmoError {
public:
    explicit EFileError(const std::string& message) : EKelmoError(message) {}
};

// The error of the device link. Code is the register's status byte when a command failed
// in the register, 0 for the link's own errors and 0xFF for an operator's abort.
class EVioLinkError : public EKelmoError {
public:
    explicit EVioLinkError(const std::string& message, uint8_t code = 0) : EKelmoError(message), Code(code) {}
    uint8_t Code;
};

// The message the program raises to abort a running operation on the operator's request.
inline constexpr const char* kAbortMessage = "Операция прервана пользователем";
inline constexpr uint8_t kAbortCode = 0xFF;

} // namespace kelmo
