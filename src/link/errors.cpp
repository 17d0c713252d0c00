/*
 * Turns a caught exception into what the program acts on and what the operator reads: a kind, one
 * Russian text and a line of advice. The public functions find the exception's real type by
 * dynamic_cast and hand port errors to the helpers of the unnamed namespace. Those weigh the Lost
 * and Whole flags and the link's own codes along with the system's codes, which differ between
 * Windows and POSIX. errorReport joins text and advice, and nothing here keeps state between
 * calls.
 */
#include "errors.h"

#include "comport.h"
#include "strutil.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include "fileio.h"
#endif

namespace kelmo {
namespace {

// The port error codes of the system that say a port cannot be opened at all.
bool isUnavailablePort(int code)
{
#ifdef _WIN32
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_ACCESS_DENIED;
#else
    return code == ENOENT || code == EACCES || code == EPERM || code == ENOTDIR;
#endif
}

// The port error codes of the system that say there is no such port.
bool isMissingPortCode(int code)
{
#ifdef _WIN32
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
#else
    // These are isUnavailablePort's codes without the denials of access, since a port that refuses
    // access does exist. A code added here belongs there too, or portErrorKind would take a
    // missing port for a LineFault.
    return code == ENOENT || code == ENOTDIR;
#endif
}

// kComOwnedByOther comes from the port layer itself, so it is compared on both systems; only the
// system's code beside it differs. On Windows a denied access is not counted here but as an
// unavailable port.
bool isTakenPort(int code)
{
#ifdef _WIN32
    return code == kComOwnedByOther || code == ERROR_SHARING_VIOLATION;
#else
    return code == kComOwnedByOther || code == EBUSY;
#endif
}

// The order of the tests decides the kind: the Lost flag, the link's own codes, a taken port, an
// unavailable one, and LineFault for what is left. On POSIX, with neither flag set, EBUSY gives
// PortTaken, EACCES gives PortUnavailable and EIO gives LineFault.
ErrorKind portErrorKind(const EComPortError& e)
{
    // Tested before the code, because a lost port may carry a code that means something else at
    // opening: ENOENT with Lost set is LostPort, not PortUnavailable.
    if (e.Lost)
        return ErrorKind::LostPort;
    switch (e.Code) {
    case kComTimeout:
    case kComNoAnswer: return ErrorKind::Timeout;
    case kComInUse: return ErrorKind::PortAlreadyOpen;
    case kComNotConnected: return ErrorKind::PortNotOpen;
    case kComWrongParameter: return ErrorKind::Input;
    case kComServerRefused: return ErrorKind::DeviceServer;
    default: break;
    }
    // Stands before the test of Whole, so that an error with Whole set and a code of a taken port
    // still gets the kind PortTaken.
    if (isTakenPort(e.Code))
        return ErrorKind::PortTaken;
    if (e.Whole || isUnavailablePort(e.Code))
        return ErrorKind::PortUnavailable;
    return ErrorKind::LineFault;
}

// The system's text of a port's error code (errno on POSIX, a Windows error code there).
std::string portSystemText(int code)
{
#ifdef _WIN32
    // The system category makes the number read as a Windows error code rather than as an errno
    // value.
    return osErrorText(std::error_code(code, std::system_category()));
#else
    return systemErrorText(code);
#endif
}

// The system's text as a part of a sentence: without the full stop Windows ends it with.
std::string portSystemCause(int code)
{
    std::string text = portSystemText(code);
    // Strips a whole run of endings: a text ending in ".\r\n" loses three characters in three
    // passes. The test for empty comes first because back() may not be called on an empty string.
    while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Whole and Lost rule this out even when the code fits, so only an error about the local port
// itself, with neither flag, counts as a missing port.
bool missingPort(const EComPortError& e)
{
    return !e.Whole && !e.Lost && isMissingPortCode(e.Code);
}

// Goes from the most specific wording to the most general: the exception's own message, the link's
// text for the code, the missing port, then a heading by kind with the system's text.
std::string portErrorText(const EComPortError& e)
{
    const std::string code = strFormat(" (код %d)", e.Code);
    if (e.Whole) // a network port names its address and the reason
        return e.what() + (e.Code != 0 ? code : std::string());
    // An empty string means that the code has no text of its own. The pointer is dereferenced at
    // once, so it must not be null.
    const char* own = comPortErrorTextRu(e.Code);
    if (*own)
        return own + e.Note + code;
    // The system's «Файл не найден» says nothing more than that.
    if (missingPort(e))
        return "Порт не найден" + e.Note + code;
    // Reached only by codes without a text of their own. On Linux, EBUSY with an empty Note would
    // then read "Порт занят другой программой: Устройство или ресурс занято (код 16)".
    const char* what = "Ошибка порта";
    switch (portErrorKind(e)) {
    case ErrorKind::LostPort: what = "Связь с ККТ потеряна"; break;
    case ErrorKind::PortTaken: what = "Порт занят другой программой"; break;
    case ErrorKind::PortUnavailable: what = "Порт недоступен"; break;
    default: break;
    }
    return std::string(what) + ": " + portSystemCause(e.Code) + e.Note + code;
}

} // namespace

ErrorKind errorKind(const std::exception& error)
{
    // The cast to the base also matches the derived classes, such as EFileError or ERefusedByte,
    // and the kind stored at construction is returned as it is.
    if (const auto* own = dynamic_cast<const EKelmoError*>(&error))
        return own->Kind;
    if (const auto* port = dynamic_cast<const EComPortError*>(&error))
        return portErrorKind(*port);
    if (dynamic_cast<const std::bad_alloc*>(&error))
        return ErrorKind::Memory;
    return ErrorKind::Other;
}

std::string errorText(const std::exception& error)
{
    if (const auto* port = dynamic_cast<const EComPortError*>(&error))
        return portErrorText(*port);
    // The message given at construction is passed over and the text is built from the two bytes;
    // 0x15 reads "получен байт 21 (NAK)". Both bytes are promoted to int, which is what %d
    // expects.
    if (const auto* refused = dynamic_cast<const ERefusedByte*>(&error))
        return strFormat("ККТ не подтвердила приём команды: получен байт %d%s вместо %d (ACK)", refused->Received,
                         refused->Received == 0x15 ? " (NAK)" : "", refused->Expected);
    if (dynamic_cast<const std::bad_alloc*>(&error))
        return "Недостаточно памяти";
    return error.what();
}

std::string errorTextOnPort(const std::exception& error, const std::string& port)
{
    // The cast gives null for other exceptions, so e is tested before missingPort dereferences it.
    if (const auto* e = dynamic_cast<const EComPortError*>(&error); e && !port.empty() && missingPort(*e))
        return strFormat("Порт %s не найден%s (код %d)", port.c_str(), e->Note.c_str(), e->Code);
    return errorText(error);
}

std::string errorCause(const std::exception& error)
{
    const auto* e = dynamic_cast<const EComPortError*>(&error);
    // A text that is already complete, from the exception or from the link's table, has no heading
    // to leave out, so errorText serves. Otherwise the heading is dropped: on Linux EIO gives
    // "Ошибка ввода-вывода (код 5)" without "Ошибка порта: ".
    if (!e || e->Whole || *comPortErrorTextRu(e->Code))
        return errorText(error);
    return portSystemCause(e->Code) + e->Note + strFormat(" (код %d)", e->Code);
}

bool isMissingPort(const std::exception& error)
{
    const auto* e = dynamic_cast<const EComPortError*>(&error);
    return e && missingPort(*e);
}

std::string errorAdvice(ErrorKind kind)
{
    // Each kind is listed and there is no default, so a compiler that checks switches over enums
    // can point out a new kind that has no entry here.
    switch (kind) {
    case ErrorKind::Timeout: return "ККТ не отвечает: проверьте кабель, питание и выбранный порт";
    case ErrorKind::RefusedByte:
    case ErrorKind::BadResponse: return "Ответ ККТ не распознан: проверьте, что на выбранном порту ККТ «Kelmo 1Ф»";
    case ErrorKind::LineFault: return "Ошибка линии связи: проверьте кабель и повторите действие";
    case ErrorKind::LostPort: return "Проверьте кабель, переходник или сервер устройства и подключитесь снова";
    case ErrorKind::PortTaken: return "Порт занят другой программой: закройте её или выберите другой порт";
    case ErrorKind::PortUnavailable: return "Проверьте, что ККТ или переходник подключены, и выберите порт заново";
    case ErrorKind::PortNotOpen: return "Нет связи с ККТ: выберите \"Устройство\" - \"Подключить\"";
    case ErrorKind::PortAlreadyOpen:
        return "Порт уже подключён: чтобы подключиться заново, выберите \"Устройство\" - \"Отключить\"";
    case ErrorKind::DeviceServer:
        return "Проверьте режим сервера устройства: для rfc2217:// нужен режим RFC 2217, для tcp:// — линия "
               "115200 бод, 8N1, заданная на сервере";
    case ErrorKind::RegisterStatus:
        return "ККТ отказалась выполнить команду: проверьте её состояние и повторите действие";
    case ErrorKind::OtherRegister:
        return "Проверьте, какая ККТ подключена к этому порту, и исправьте порт в учёте: kelmo1fdb-cli registers set "
               "СЕРИЙНЫЙ_НОМЕР --port ПОРТ";
    case ErrorKind::File: return "Проверьте имя файла, папку и права на запись в неё";
    case ErrorKind::BookServer:
        return "Проверьте, что сервер журнала изменений запущен и доступен по сети, и адрес журнала: сервер, порт, "
               "база, пользователь и пароль";
    case ErrorKind::BookBusy:
        return "Журнал изменений занят другой программой: дождитесь конца её операции или закройте её и повторите "
               "действие";
    case ErrorKind::BookRights:
        return "Роли журнала изменений на сервере не хватает прав: выдайте их, как сказано в README, или откройте "
               "журнал один раз ролью владельца";
    case ErrorKind::Input: return "Исправьте указанное место и повторите действие";
    case ErrorKind::Memory: return "Закройте другие программы или возьмите файл меньше";
    // These leave the switch and yield the empty string, which errorReport takes as the sign to
    // add no second line.
    case ErrorKind::Aborted:
    case ErrorKind::Other: break;
    }
    return std::string();
}

std::string errorReport(const std::exception& error)
{
    std::string text = errorText(error);
    const std::string advice = errorAdvice(errorKind(error));
    if (!advice.empty())
        text += '\n' + advice;
    return text;
}

std::string systemErrorText(int errnoValue)
{
    switch (errnoValue) {
    case ENOENT: return "Нет такого файла или каталога";
    case EACCES: return "Отказано в доступе";
    case EPERM: return "Операция не позволена";
    case EISDIR: return "Это каталог";
    case ENOTDIR: return "Это не каталог";
    case ENOSPC: return "Нет места на устройстве";
    case EROFS: return "Файловая система доступна только для чтения";
    case ELOOP: return "Слишком много уровней символических ссылок";
    case EMLINK: return "Слишком много ссылок";
    case ENAMETOOLONG: return "Слишком длинное имя файла";
    case EEXIST: return "Файл уже существует";
    case EIO: return "Ошибка ввода-вывода";
    case EBUSY: return "Устройство или ресурс занято";
    case ENXIO: return "Нет такого устройства или адреса";
    case ENODEV: return "Нет такого устройства";
    case EPIPE: return "Канал разорван";
#ifdef EDQUOT
    case EDQUOT: return "Превышена квота диска";
#endif
    case ECONNREFUSED: return "В соединении отказано";
    case ECONNRESET: return "Соединение сброшено другой стороной";
    case ETIMEDOUT: return "Время ожидания соединения истекло";
    case EHOSTUNREACH: return "Нет маршрута до узла";
    case ENETUNREACH: return "Сеть недоступна";
    default: break;
    }
    // The C library may reuse the buffer behind this pointer at a later call; the return type
    // copies the text into a string at once.
    return std::strerror(errnoValue);
}

} // namespace kelmo
