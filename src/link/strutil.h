// Small text helpers: printf-style formatting, integer conversion, time stamps.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace kelmo {

// GCC and Clang check the arguments of a printf-style format; other compilers take the call as is.
// MinGW's C++ library formats with its own C99 printf (%zu, %lld), not with the system's.
#if defined(__MINGW32__)
#define KELMO_PRINTF_FORMAT(formatIndex, firstArg) __attribute__((format(gnu_printf, formatIndex, firstArg)))
#elif defined(__GNUC__) || defined(__clang__)
#define KELMO_PRINTF_FORMAT(formatIndex, firstArg) __attribute__((format(printf, formatIndex, firstArg)))
#else
#define KELMO_PRINTF_FORMAT(formatIndex, firstArg)
#endif

// printf-style formatting into a std::string ("%.2X" for upper-case hexadecimal).
std::string strFormat(const char* format, ...) KELMO_PRINTF_FORMAT(1, 2);

// Decimal integer with an optional sign; nothing else is accepted (no spaces, no hex).
// Returns false for empty text, stray characters or a value outside int64.
bool tryStrToInt(std::string_view text, int64_t& value);

// As tryStrToInt, but raises EConvertError "«text» не является целым числом".
int64_t strToInt(std::string_view text);

// Case-insensitive comparison of ASCII letters (port names, view names).
bool sameTextAscii(std::string_view a, std::string_view b);
int compareTextAscii(std::string_view a, std::string_view b);

// "YYYY-MM-DDTHH:MM:SS" of a broken-down time.
std::string formatDateTime(const std::tm& t);
// The current local date and time.
std::tm localNow();
// The current local date and time in that form.
std::string nowDateTimeText();

} // namespace kelmo
