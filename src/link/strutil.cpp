/*
 * Formats text in printf style, parses decimal integers, compares text ignoring letter case and
 * renders time stamps. strToInt and sameTextAscii are thin fronts over tryStrToInt and
 * compareTextAscii, and formatDateTime builds its text through strFormat. No state is kept between
 * calls.
 */
#include "strutil.h"

#include "errors.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <vector>

namespace kelmo {

std::string strFormat(const char* format, ...)
{
    char small[256];
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf uses up args, so a second pass needs its own copy, closed with va_end on
    // each way out.
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(copy);
        return std::string();
    }
    if (static_cast<size_t>(n) < sizeof small) {
        va_end(copy);
        return std::string(small, static_cast<size_t>(n));
    }
    std::string out(static_cast<size_t>(n), '\0');
    // n leaves out the terminating zero, which lands in the slot std::string keeps after its last
    // character.
    std::vsnprintf(out.data(), out.size() + 1, format, copy);
    va_end(copy);
    return out;
}

bool tryStrToInt(std::string_view text, int64_t& value)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size())
        return false;
    uint64_t magnitude = 0;
    const uint64_t limit =
        negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return false;
        uint64_t digit = uint64_t(c - '0');
        // Tested before multiplying, so the product cannot overflow: with magnitude
        // 922337203685477580 and limit 9223372036854775807, digit 7 passes and 8 is refused.
        if (magnitude > (limit - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    // Negated while unsigned, since the magnitude of the lowest int64 does not fit int64.
    value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    return true;
}

int64_t strToInt(std::string_view text)
{
    int64_t value = 0;
    if (!tryStrToInt(text, value))
        throw EConvertError("«" + std::string(text) + "» не является целым числом");
    return value;
}

bool sameTextAscii(std::string_view a, std::string_view b)
{
    return compareTextAscii(a, b) == 0;
}

int compareTextAscii(std::string_view a, std::string_view b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int ca = std::tolower(static_cast<unsigned char>(a[i]));
        int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    // Equal so far, the shorter text comes first: COM1 before COM10.
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

std::string formatDateTime(const std::tm& t)
{
    return strFormat("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                     t.tm_sec);
}

std::tm localNow()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    return local;
}

std::string nowDateTimeText()
{
    return formatDateTime(localNow());
}

} // namespace kelmo
