// The kinds of failure and what the operator reads of them: one Russian text with the code kept,
// and one line of advice per kind, whatever the message's wording and the process's locale.
#include "comport.h"
#include "errors.h"
#include "fileio.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <functional>
#include <new>
#include <system_error>

namespace kelmo {
namespace {

// One failure: a way to raise it and the three things expected of it. A new failure needs only a
// new row in the list below, since the test body has no branch per kind.
struct KindCase {
    // Becomes the last part of the test's name, so it must be unique among the rows and hold only
    // letters, digits and underscores, or googletest rejects it.
    const char* label;
    // A callable instead of a stored exception: rows can throw unrelated types, and nothing is
    // sliced down to std::exception. It has to throw something derived from std::exception.
    std::function<void()> raise;
    // Also picks the advice that the report is expected to end with.
    ErrorKind kind;
    // Written without the advice. It includes the "(код N)" ending where the failure has one.
    const char* text; // errorText, whole
};

class ErrorKinds : public ::testing::TestWithParam<KindCase> {};

// The exception is caught by its base class, so the three functions must work out the kind from
// the object itself. The text may differ from what(): code 9997 reads "Communication error 9997:
// ..." there, but "ККТ не ответила вовремя (код 9997)" here.
TEST_P(ErrorKinds, EachFailureHasItsKindAndOneRussianText)
{
    const KindCase& c = GetParam();
    try {
        c.raise();
        // Reached only when raise() returns normally. FAIL records the failure and leaves the
        // test.
        FAIL() << "nothing raised";
    } catch (const std::exception& e) {
        EXPECT_EQ(errorKind(e), c.kind) << e.what();
        EXPECT_EQ(errorText(e), c.text) << e.what();
        // Taken from the expected kind, not from errorKind(e), so the report is checked
        // independently of the classification above.
        const std::string advice = errorAdvice(c.kind);
        // Without advice the report is the text alone, with no trailing line break: an abort gives
        // one line, a time-out two.
        EXPECT_EQ(errorReport(e), advice.empty() ? std::string(c.text) : std::string(c.text) + "\n" + advice);
    }
}

// Several rows share a class and differ in one detail. EIO becomes LostPort through markLost(),
// and a note goes before the code: "(прочитано блоков: 2) (код 5)". An EVioLinkError without a
// code is BadResponse, with 0x33 RegisterStatus, and one given a kind keeps it. System codes are
// spelled out in the texts, so 111 for ECONNREFUSED ties that row to Linux numbering.
INSTANTIATE_TEST_SUITE_P(
    Failures, ErrorKinds,
    ::testing::Values(
        KindCase{"timeout", [] { throw EComPortError::fromCode(kComTimeout); }, ErrorKind::Timeout,
                 "ККТ не ответила вовремя (код 9997)"},
        KindCase{"portTaken", [] { throw EComPortError::fromCode(kComOwnedByOther); }, ErrorKind::PortTaken,
                 "Порт занят другой программой (код 9991)"},
        KindCase{"busyTty", [] { throw EComPortError::fromSystem(EBUSY); }, ErrorKind::PortTaken,
                 "Порт занят другой программой: Устройство или ресурс занято (код 16)"},
        KindCase{"noSuchPort", [] { throw EComPortError::fromSystem(ENOENT); }, ErrorKind::PortUnavailable,
                 "Порт не найден (код 2)"},
        KindCase{"noAccess", [] { throw EComPortError::fromSystem(EACCES); }, ErrorKind::PortUnavailable,
                 "Порт недоступен: Отказано в доступе (код 13)"},
        KindCase{"lostPort", [] { throw EComPortError::fromSystem(EIO).markLost(); }, ErrorKind::LostPort,
                 "Связь с ККТ потеряна: Ошибка ввода-вывода (код 5)"},
        KindCase{"lostWithNote",
                 [] { throw EComPortError::fromSystem(EIO).markLost().withNote(" (прочитано блоков: 2)"); },
                 ErrorKind::LostPort, "Связь с ККТ потеряна: Ошибка ввода-вывода (прочитано блоков: 2) (код 5)"},
        KindCase{"framing", [] { throw EComPortError::fromCode(kComFraming); }, ErrorKind::LineFault,
                 "Ошибка кадра при приёме (код 9999)"},
        KindCase{"notOpen", [] { throw EComPortError::fromCode(kComNotConnected); }, ErrorKind::PortNotOpen,
                 "Порт не открыт (код 9994)"},
        KindCase{"alreadyOpen", [] { throw EComPortError::fromCode(kComInUse); }, ErrorKind::PortAlreadyOpen,
                 "Порт уже открыт (код 9992)"},
        KindCase{"unreachableServer",
                 [] { throw EComPortError::withMessage(ECONNREFUSED, "ККТ недоступна по адресу h:1: отказ", true); },
                 ErrorKind::LostPort, "ККТ недоступна по адресу h:1: отказ (код 111)"},
        KindCase{"refusedFrame", [] { throw ERefusedByte("Wrong confirmation byte (21, expected 6)", 0x15, 0x06); },
                 ErrorKind::RefusedByte, "ККТ не подтвердила приём команды: получен байт 21 (NAK) вместо 6 (ACK)"},
        KindCase{"linkPortOpen", [] { throw EVioLinkError("Порт COM3 уже открыт!", 0, ErrorKind::PortAlreadyOpen); },
                 ErrorKind::PortAlreadyOpen, "Порт COM3 уже открыт!"},
        KindCase{"badFrame", [] { throw EVioLinkError("Пустой ответ устройства: длина кадра 0"); },
                 ErrorKind::BadResponse, "Пустой ответ устройства: длина кадра 0"},
        KindCase{"registerStatus", [] { throw EVioLinkError("Ошибка выполнения команды 1E: 33", 0x33); },
                 ErrorKind::RegisterStatus, "Ошибка выполнения команды 1E: 33"},
        // The register's own 0xFF is its refusal, not the operator's abort, whose code it shares.
        KindCase{"registerStatusFF", [] { throw EVioLinkError("Ошибка выполнения команды 1E: FF", 0xFF); },
                 ErrorKind::RegisterStatus, "Ошибка выполнения команды 1E: FF"},
        KindCase{"abort", [] { throw operatorAbort(); }, ErrorKind::Aborted, "Операция прервана пользователем"},
        KindCase{"file", [] { throw EFileError("Не удаётся открыть файл «x»"); }, ErrorKind::File,
                 "Не удаётся открыть файл «x»"},
        KindCase{"input", [] { throw EConvertError("«x» не является целым числом"); }, ErrorKind::Input,
                 "«x» не является целым числом"},
        KindCase{"memory", [] { throw std::bad_alloc(); }, ErrorKind::Memory, "Недостаточно памяти"},
        KindCase{"programFault", [] { throw std::logic_error("vector::_M_range_check"); }, ErrorKind::Other,
                 "vector::_M_range_check"}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.label); });

// The kinds are listed by hand: a new ErrorKind is not covered until it is added here, either to
// the loop or to the two without advice.
TEST(ErrorKinds, EveryKindTheOperatorCanActOnHasOneLineOfAdvice)
{
    // DeviceServer, BookServer, BookBusy and BookRights have no row in the list above, so this
    // loop is their only check in these tests.
    for (ErrorKind kind :
         {ErrorKind::Timeout, ErrorKind::RefusedByte, ErrorKind::BadResponse, ErrorKind::LineFault, ErrorKind::LostPort,
          ErrorKind::PortTaken, ErrorKind::PortUnavailable, ErrorKind::PortNotOpen, ErrorKind::PortAlreadyOpen,
          ErrorKind::DeviceServer, ErrorKind::RegisterStatus, ErrorKind::File, ErrorKind::BookServer,
          ErrorKind::BookBusy, ErrorKind::BookRights, ErrorKind::Input, ErrorKind::Memory}) {
        const std::string advice = errorAdvice(kind);
        EXPECT_FALSE(advice.empty()) << int(kind);
        // errorReport puts the advice after a single line break, so a break inside it would make
        // the report longer than two lines.
        EXPECT_EQ(advice.find('\n'), std::string::npos) << advice;
    }
    // The empty string is what makes errorReport leave out the second line.
    EXPECT_EQ(errorAdvice(ErrorKind::Aborted), "");
    EXPECT_EQ(errorAdvice(ErrorKind::Other), "");
}

TEST(SystemErrorTexts, TheCommonOnesAreRussianWhateverTheLocale)
{
    // The C locale's texts are English: the Russian ones must not depend on it.
    std::setlocale(LC_ALL, "C");
    // The texts are compared whole. The one for EACCES also appears inside the "noAccess" row
    // above, so rewording it means changing both.
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {ENOENT, "Нет такого файла или каталога"},
        {EACCES, "Отказано в доступе"},
        {EISDIR, "Это каталог"},
        {ENOTDIR, "Это не каталог"},
        {ENOSPC, "Нет места на устройстве"},
        {EROFS, "Файловая система доступна только для чтения"},
        {ELOOP, "Слишком много уровней символических ссылок"},
        {EMLINK, "Слишком много ссылок"},
        {ENAMETOOLONG, "Слишком длинное имя файла"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(systemErrorText(c.code), c.text) << c.code;
        EXPECT_EQ(osErrorText(c.code), c.text) << c.code;
        // On POSIX the system category carries plain errno values, so an error_code must lead to
        // the same text as the bare number.
        EXPECT_EQ(osErrorText(std::error_code(c.code, std::system_category())), c.text) << c.code;
    }
    // Others keep the system's own text.
    EXPECT_EQ(systemErrorText(EDOM), std::strerror(EDOM));
}

} // namespace
} // namespace kelmo
