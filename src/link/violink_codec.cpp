// The command codec: request elements to parameter bytes, response bytes to response
// elements. Every code the link knows is one row of catalogue(); nothing else dispatches on
// the code. All integers on the wire are little-endian; texts are Windows-1251.
#include "violink.h"

#include "strutil.h"
#include "textcodec.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <vector>

namespace kelmo {
namespace {

enum class Req : uint8_t {
    Password, // u32; missing or not a number: the link's default password
    U8Def,    // u8, missing or not a number: 0
    U16Def,   // u16, missing or not a number: 0
    U8Strict, // u8, must parse
    Zero,     // one zero byte
    Text,     // text[size]
    Value1E,  // "DataSize", then the first of STRValue, U08Value, U16Value, U32Value
};

enum class Rsp : uint8_t {
    U8,
    U16,
    U32,         // unsigned
    Text,        // up to size bytes, cut at the first zero
    SWVersion,   // two characters joined by "."
    Date3,       // day, month, year - 2000
    DateTime6,   // date3 then hour, minute, second
    Skip,        // size bytes not used
    Base64,      // the rest, at most size bytes, as Base64
    ValueBlock,  // 0x1F: the value read four ways
    FieldLimits, // 0x2E: dbMinValue and dbMaxValue of dbDataSize bytes each, number fields only
};

struct ReqField {
    const char* name;
    Req kind;
    uint16_t size;
};

struct RspField {
    const char* name;
    Rsp kind;
    uint16_t size;
};

struct CommandLayout {
    uint16_t code;
    std::vector<ReqField> request;
    std::vector<RspField> response;
};

const std::vector<CommandLayout>& catalogue()
{
    static const std::vector<CommandLayout> table = {
        {0x01, {{"Password", Req::Password, 4}, {"DeviceID", Req::U8Def, 1}}, {{"ChunksCnt", Rsp::U16, 2}}},
        {0x02,
         {{"Password", Req::Password, 4}},
         {{"deviceID", Rsp::U8, 1}, {"chunksID", Rsp::U16, 2}, {"partData", Rsp::Base64, 248}}},
        {0x03, {{"Password", Req::Password, 4}}, {}},
        {0x11,
         {{"Password", Req::Password, 4}},
         {{"UserCode", Rsp::U8, 1},
          {"SWVersion", Rsp::SWVersion, 2},
          {"SWRevision", Rsp::U16, 2},
          {"SWDateTime", Rsp::Date3, 3},
          {nullptr, Rsp::Skip, 15},
          {"DeviceDateTime", Rsp::DateTime6, 6},
          {nullptr, Rsp::Skip, 1},
          {"DeviceID", Rsp::U32, 4}}},
        {0x13, {}, {}},
        {0x17, {{"Password", Req::Password, 4}, {nullptr, Req::Zero, 1}, {"TextLine", Req::Text, 40}}, {}},
        {0x1E,
         {{"Password", Req::Password, 4},
          {"TablesID", Req::U8Def, 1},
          {"RecordID", Req::U16Def, 2},
          {"FieldsID", Req::U8Def, 1},
          {nullptr, Req::Value1E, 0}},
         {}},
        {0x1F,
         {{"Password", Req::Password, 4},
          {"TablesID", Req::U8Def, 1},
          {"RecordID", Req::U16Def, 2},
          {"FieldsID", Req::U8Def, 1}},
         {{nullptr, Rsp::ValueBlock, 255}}},
        {0x27, {{"Password", Req::Password, 4}}, {}},
        {0x28, {{"Password", Req::Password, 4}}, {}},
        {0x2D,
         {{"Password", Req::Password, 4}, {"TablesID", Req::U8Def, 1}},
         {{"TablesName", Rsp::Text, 40}, {"RecordsCount", Rsp::U16, 2}, {"FieldsCount", Rsp::U8, 1}}},
        {0x2E,
         {{"Password", Req::Password, 4}, {"TablesID", Req::U8Def, 1}, {"FieldsID", Req::U8Def, 1}},
         {{"FieldsName", Rsp::Text, 40},
          {"dbDataKind", Rsp::U8, 1},
          {"dbDataSize", Rsp::U8, 1},
          {nullptr, Rsp::FieldLimits, 0}}},
        {0xFC,
         {},
         {{"DeviceType", Rsp::U8, 1},
          {"DeviceSubType", Rsp::U8, 1},
          {"ProtocolVersion", Rsp::U8, 1},
          {"ProtocolSubVersion", Rsp::U8, 1},
          {"DeviceModel", Rsp::U8, 1},
          {"DeviceLanguage", Rsp::U8, 1},
          {"DeviceName", Rsp::Text, 255}}},
        {0xFF01, {{"Password", Req::Password, 4}}, {}},
        {0xFF02, {{"Password", Req::Password, 4}}, {{"FiscStorID", Rsp::Text, 16}}},
        {0xFF05, {{"Password", Req::Password, 4}, {"regsKind", Req::U8Strict, 1}}, {}},
        {0xFF06,
         {{"Password", Req::Password, 4},
          {"TaxPayID", Req::Text, 12},
          {"KKTRegNo", Req::Text, 20},
          {"Taxation", Req::U8Strict, 1},
          {"Workmode", Req::U8Strict, 1}},
         {}},
        {0xFF34,
         {{"Password", Req::Password, 4},
          {"TaxPayID", Req::Text, 12},
          {"KKTRegNo", Req::Text, 20},
          {"Taxation", Req::U8Strict, 1},
          {"Workmode", Req::U8Strict, 1},
          {"ReReCode", Req::U8Strict, 1}},
         {}},
        {0xFF3D, {{"Password", Req::Password, 4}}, {}},
        {0xFF3E, {{"Password", Req::Password, 4}}, {}},
    };
    return table;
}

const CommandLayout* findLayout(uint16_t code)
{
    for (const CommandLayout& c : catalogue())
        if (c.code == code)
            return &c;
    return nullptr;
}

int64_t intOrDefault(VioParamNode req, const char* name, int64_t fallback)
{
    int64_t v = 0;
    return tryStrToInt(readValue(req, name), v) ? v : fallback;
}

void writeText(TVioBuffer& out, const std::string& utf8, size_t width)
{
    std::string bytes = utf8ToCp1251(utf8);
    bytes.resize(width, '\0');
    out.writeBytes(bytes.data(), width);
}

void encodeValue1E(TVioBuffer& out, VioParamNode req)
{
    int64_t dataSize = strToInt(readValue(req, "DataSize"));
    if (VioParamNode s = findChild(req, "STRValue")) {
        if (dataSize < 0 || dataSize > 255)
            throw EVioLinkError(strFormat("Недопустимый размер строкового значения: %lld", (long long)dataSize));
        writeText(out, nodeText(s), size_t(dataSize));
    } else if (VioParamNode v = findChild(req, "U08Value")) {
        out.writeByte(uint8_t(strToInt(nodeText(v))));
    } else if (VioParamNode v = findChild(req, "U16Value")) {
        out.writeU16(uint16_t(strToInt(nodeText(v))));
    } else if (VioParamNode v = findChild(req, "U32Value")) {
        out.writeU32(uint32_t(strToInt(nodeText(v))));
    } else {
        throw EVioLinkError(
            "TVioLink.setParams0xXX: нет значения для записи (STRValue, U08Value, U16Value или U32Value)");
    }
}

// date3 (+ time3) as the register counts it: from 30 November 1999 add the days, then the
// months (a day past the month's end becomes its last day), then the years, then the time.
bool isLeap(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

std::string registerDateTime(int day, int month, int year, int hour, int minute, int second)
{
    int y = 1999, m = 11, d = 30;
    for (int i = 0; i < day; ++i) {
        if (++d > daysInMonth(y, m)) {
            d = 1;
            if (++m > 12) {
                m = 1;
                ++y;
            }
        }
    }
    m += month;
    y += (m - 1) / 12;
    m = (m - 1) % 12 + 1;
    d = std::min(d, daysInMonth(y, m));
    y += year;
    d = std::min(d, daysInMonth(y, m));
    // Hours up to 255 may roll the date on: the calendar of <chrono> keeps the arithmetic exact,
    // without the C library's time zone.
    namespace chr = std::chrono;
    const chr::sys_seconds when =
        chr::sys_days{chr::year{y} / m / d} + chr::hours{hour} + chr::minutes{minute} + chr::seconds{second};
    const chr::sys_days date = chr::floor<chr::days>(when);
    const chr::year_month_day ymd{date};
    const chr::hh_mm_ss<chr::seconds> time{when - date};
    std::tm norm{};
    norm.tm_year = int(ymd.year()) - 1900;
    norm.tm_mon = int(unsigned(ymd.month())) - 1;
    norm.tm_mday = int(unsigned(ymd.day()));
    norm.tm_hour = int(time.hours().count());
    norm.tm_min = int(time.minutes().count());
    norm.tm_sec = int(time.seconds().count());
    return formatDateTime(norm);
}

} // namespace

std::string TVioLink::requestParameterProblem(uint16_t code, const std::string& name, const std::string& value)
{
    const CommandLayout* layout = findLayout(code);
    if (!layout)
        return {};
    auto numberProblem = [&](int64_t low, int64_t high) -> std::string {
        int64_t v = 0;
        if (name == "Password") // a secret is never repeated in a message
            return tryStrToInt(value, v) && v >= low && v <= high
                       ? std::string()
                       : strFormat("Пароль должен быть целым числом от %lld до %lld", (long long)low, (long long)high);
        if (!tryStrToInt(value, v))
            return strFormat("Значение параметра %s «%s» не является целым числом", name.c_str(), value.c_str());
        if (v < low || v > high)
            return strFormat("Значение параметра %s %lld вне допустимого диапазона %lld - %lld", name.c_str(),
                             (long long)v, (long long)low, (long long)high);
        return {};
    };
    auto textProblem = [&](size_t size) -> std::string {
        uint32_t codePoint = 0;
        if (findNonCp1251(value, codePoint) != std::string::npos)
            return strFormat("Значение параметра %s содержит символ U+%04X, которого нет в кодировке Windows-1251",
                             name.c_str(), unsigned(codePoint));
        const size_t length = utf8ToCp1251(value).size();
        if (length > size)
            return strFormat("Значение параметра %s длиннее допустимого: длина %zu, не более %zu", name.c_str(), length,
                             size);
        return {};
    };
    std::vector<std::string> known;
    for (const ReqField& f : layout->request) {
        if (f.kind == Req::Value1E) {
            // 0x1E: the size, then one value of the field's kind; a four-byte number is the
            // register's signed or unsigned 32 bits.
            if (name == "DataSize")
                return numberProblem(0, 255);
            if (name == "STRValue")
                return textProblem(255);
            if (name == "U08Value")
                return numberProblem(0, 0xFF);
            if (name == "U16Value")
                return numberProblem(0, 0xFFFF);
            if (name == "U32Value")
                return numberProblem(INT32_MIN, UINT32_MAX);
            known.insert(known.end(), {"DataSize", "STRValue", "U08Value", "U16Value", "U32Value"});
            continue;
        }
        if (!f.name)
            continue;
        if (name == f.name) {
            switch (f.kind) {
            case Req::Password: return numberProblem(0, UINT32_MAX);
            case Req::U8Def:
            case Req::U8Strict: return numberProblem(0, 0xFF);
            case Req::U16Def: return numberProblem(0, 0xFFFF);
            case Req::Text: return textProblem(f.size);
            default: return {};
            }
        }
        known.push_back(f.name);
    }
    std::string list;
    for (const std::string& k : known)
        list += (list.empty() ? "" : ", ") + k;
    return strFormat("Команда %.2X не читает параметр %s (%s)", code, name.c_str(),
                     list.empty() ? "у неё нет параметров" : ("её параметры: " + list).c_str());
}

void TVioLink::setParams0xXX(uint16_t code, VioParamNode request)
{
    std::string expected = reqNodeName(code);
    if (expected != request.name())
        throw EVioLinkError(strFormat("TVioLink.setParams0xXX: illegal root XML node: %s (expected %s)", request.name(),
                                      expected.c_str()));
    const CommandLayout* layout = findLayout(code);
    if (!layout)
        throw EVioLinkError(strFormat("TVioLink.setParams0xXX: no code (VIOCMD: 0x%.2X)", code));

    TVioBuffer& out = lowIO_.requestData;
    out.clear();
    lowIO_.clearSecrets();
    // A value of a password field (a cashier's password) is a secret as the command's password is.
    const bool secretValue = request.attribute("Secret").as_bool();
    for (const ReqField& f : layout->request) {
        switch (f.kind) {
        case Req::Password:
            lowIO_.addSecret(out.size(), 4);
            out.writeU32(uint32_t(intOrDefault(request, f.name, TVioPasIO::defaultPassword())));
            break;
        case Req::U8Def: out.writeByte(uint8_t(intOrDefault(request, f.name, 0))); break;
        case Req::U16Def: out.writeU16(uint16_t(intOrDefault(request, f.name, 0))); break;
        case Req::U8Strict: out.writeByte(uint8_t(strToInt(readValue(request, f.name)))); break;
        case Req::Zero: out.writeByte(0); break;
        case Req::Text: writeText(out, readValue(request, f.name), f.size); break;
        case Req::Value1E: {
            const size_t from = out.size();
            encodeValue1E(out, request);
            if (secretValue)
                lowIO_.addSecret(from, out.size() - from);
            break;
        }
        }
    }
    // The value read comes after the response's code byte.
    if (secretValue && !layout->response.empty() && layout->response.front().kind == Rsp::ValueBlock)
        lowIO_.setResponseSecret(1);
    // LEN is one byte: code and parameters must fit in 255 bytes.
    size_t codeSize = code > 0xFF ? 2 : 1;
    if (out.size() + codeSize > 255)
        throw EVioLinkError(
            strFormat("Запрос команды %.2X слишком длинный: %zu байт (не более 255)", code, out.size() + codeSize));
}

void TVioLink::getParams0xXX(uint16_t code, VioParamNode response)
{
    const CommandLayout* layout = findLayout(code);
    if (!layout)
        throw EVioLinkError(strFormat("TVioLink.getParams0xXX: no code (VIOCMD: 0x%.2X)", code));

    TVioBuffer& in = lowIO_.responseData;
    const uint8_t* p = in.data.data();
    auto take = [&](size_t n) -> const uint8_t* {
        if (in.available() < n)
            return nullptr;
        const uint8_t* at = p + in.pos;
        in.pos += n;
        return at;
    };
    int64_t lastDataKind = -1, lastDataSize = 0;

    // A response shorter than its layout leaves the missing values unset.
    for (const RspField& f : layout->response) {
        switch (f.kind) {
        case Rsp::U8: {
            const uint8_t* b = take(1);
            if (!b)
                return;
            writeValue(response, f.name, int64_t(b[0]));
            if (std::string_view(f.name) == "dbDataKind")
                lastDataKind = b[0];
            else if (std::string_view(f.name) == "dbDataSize")
                lastDataSize = b[0];
            break;
        }
        case Rsp::U16: {
            const uint8_t* b = take(2);
            if (!b)
                return;
            writeValue(response, f.name, int64_t(b[0] | (b[1] << 8)));
            break;
        }
        case Rsp::U32: {
            const uint8_t* b = take(4);
            if (!b)
                return;
            writeValue(response, f.name, int64_t(uint32_t(b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24))));
            break;
        }
        case Rsp::Text: {
            size_t n = std::min<size_t>(f.size, in.available());
            if (n == 0)
                return;
            const uint8_t* b = take(n);
            size_t len = 0;
            while (len < n && b[len] != 0)
                ++len;
            writeValue(response, f.name, cp1251ToUtf8(std::string_view(reinterpret_cast<const char*>(b), len)));
            break;
        }
        case Rsp::SWVersion: {
            const uint8_t* b = take(2);
            if (!b)
                return;
            std::string v = cp1251ToUtf8(std::string(1, char(b[0]))) + "." + cp1251ToUtf8(std::string(1, char(b[1])));
            writeValue(response, f.name, v);
            break;
        }
        case Rsp::Date3: {
            const uint8_t* b = take(3);
            if (!b)
                return;
            writeValue(response, f.name, registerDateTime(b[0], b[1], b[2], 0, 0, 0));
            break;
        }
        case Rsp::DateTime6: {
            const uint8_t* b = take(6);
            if (!b)
                return;
            writeValue(response, f.name, registerDateTime(b[0], b[1], b[2], b[3], b[4], b[5]));
            break;
        }
        case Rsp::Skip:
            if (!take(f.size))
                return;
            break;
        case Rsp::Base64: {
            size_t n = std::min<size_t>(f.size, in.available());
            const uint8_t* b = n ? take(n) : nullptr;
            writeValue(response, f.name, b ? base64Encode(b, n) : std::string());
            break;
        }
        case Rsp::ValueBlock: {
            size_t n = std::min<size_t>(f.size, in.available());
            const uint8_t* b = n ? take(n) : nullptr;
            if (n >= 1)
                writeValue(response, "U08Value", int64_t(b[0]));
            if (n >= 2)
                writeValue(response, "U16Value", int64_t(b[0] | (b[1] << 8)));
            if (n >= 4)
                writeValue(response, "U32Value",
                           int64_t(int32_t(uint32_t(b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24)))));
            size_t len = 0;
            while (len < n && b[len] != 0)
                ++len;
            writeValue(response, "STRValue",
                       len ? cp1251ToUtf8(std::string_view(reinterpret_cast<const char*>(b), len)) : std::string());
            break;
        }
        case Rsp::FieldLimits: {
            if (lastDataKind != 0)
                break;
            for (const char* name : {"dbMinValue", "dbMaxValue"}) {
                const uint8_t* b = take(size_t(lastDataSize));
                if (!b)
                    return;
                // Little-endian into a signed 32-bit number starting at 0: up to three bytes
                // give an unsigned value, four a signed one.
                uint32_t v = 0;
                for (int64_t i = 0; i < lastDataSize && i < 4; ++i)
                    v |= uint32_t(b[i]) << (8 * i);
                writeValue(response, name, int64_t(int32_t(v)));
            }
            break;
        }
        }
    }
}

} // namespace kelmo
