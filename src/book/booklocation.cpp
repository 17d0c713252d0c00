// Where the register book is, as the operator names it, and how its password is kept out of
// every message: a file, a postgresql:// URL (any letter case), a libpq keyword string, "off";
// anything that looks like a database address and is none of these is refused, never taken
// for a file name (a folder named after a password would be made otherwise).
#include "bookdatabase.h"

#include "fileio.h"
#include "strutil.h"

#include <algorithm>
#include <cctype>

namespace kelmo {
namespace {

std::string lowerAscii(std::string s)
{
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trimmed(const std::string& s)
{
    const size_t first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

bool startsWithNoCase(const std::string& s, const std::string& prefix)
{
    return s.size() >= prefix.size() && lowerAscii(s.substr(0, prefix.size())) == prefix;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percentDecoded(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
            out += char(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A user part as libpq reads it: every character a URL gives a meaning to is percent-encoded, a
// «%» that already starts an encoded byte kept.
std::string percentEncodedUserPart(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const bool encodedAlready = c == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0;
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':' || encodedAlready)
            out += char(c);
        else
            out += strFormat("%%%02X", unsigned(c));
    }
    return out;
}

// The keywords of libpq's connection strings ("host=db dbname=kkt").
bool isLibpqKeyword(const std::string& k)
{
    static const char* const keywords[] = {
        "host",
        "hostaddr",
        "port",
        "dbname",
        "user",
        "password",
        "passfile",
        "channel_binding",
        "connect_timeout",
        "client_encoding",
        "options",
        "application_name",
        "fallback_application_name",
        "keepalives",
        "keepalives_idle",
        "keepalives_interval",
        "keepalives_count",
        "tcp_user_timeout",
        "replication",
        "gssencmode",
        "sslmode",
        "requiressl",
        "sslcompression",
        "sslcert",
        "sslkey",
        "sslpassword",
        "sslrootcert",
        "sslcrl",
        "sslcrldir",
        "sslsni",
        "requirepeer",
        "ssl_min_protocol_version",
        "ssl_max_protocol_version",
        "krbsrvname",
        "gsslib",
        "service",
        "target_session_attrs",
        "load_balance_hosts",
    };
    return std::any_of(std::begin(keywords), std::end(keywords), [&](const char* w) { return k == w; });
}

bool isSecretKey(const std::string& key)
{
    const std::string k = lowerAscii(percentDecoded(key));
    return k == "password" || k == "sslpassword";
}

// A keyword string split into its pairs as libpq reads it: keyword = value, the value bare or in
// single quotes with \' and \\ inside. Empty when the text is not one (it must start with a
// keyword and "=").
struct KeywordPair {
    std::string key;
    std::string value;
    size_t valueStart = 0; // the value as written, quotes included
    size_t valueEnd = 0;
};
std::vector<KeywordPair> keywordPairs(const std::string& s, bool& wellFormed)
{
    std::vector<KeywordPair> pairs;
    wellFormed = true;
    size_t i = 0;
    auto skipSpace = [&] {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
            ++i;
    };
    skipSpace();
    while (i < s.size()) {
        const size_t keyStart = i;
        while (i < s.size() && s[i] != '=' && !std::isspace(static_cast<unsigned char>(s[i])))
            ++i;
        KeywordPair p;
        p.key = s.substr(keyStart, i - keyStart);
        skipSpace();
        if (i >= s.size() || s[i] != '=') {
            wellFormed = false;
            if (pairs.empty())
                return {};
            return pairs;
        }
        ++i;
        skipSpace();
        p.valueStart = i;
        if (i < s.size() && s[i] == '\'') {
            ++i;
            bool closed = false;
            while (i < s.size()) {
                if (s[i] == '\\' && i + 1 < s.size()) {
                    p.value += s[i + 1];
                    i += 2;
                } else if (s[i] == '\'') {
                    ++i;
                    closed = true;
                    break;
                } else {
                    p.value += s[i++];
                }
            }
            wellFormed = wellFormed && closed;
        } else {
            while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) {
                if (s[i] == '\\' && i + 1 < s.size())
                    ++i;
                p.value += s[i++];
            }
        }
        p.valueEnd = i;
        pairs.push_back(std::move(p));
        skipSpace();
    }
    return pairs;
}

// "word=" at the start: what a keyword string begins with.
bool startsLikeKeywordString(const std::string& s)
{
    size_t i = 0;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_'))
        ++i;
    if (i == 0)
        return false;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    return i < s.size() && s[i] == '=';
}

// Where a URL's parameters begin: the first «?» followed by a parameter's name and «=» (a «?»
// of a password typed as it is is not).
size_t queryStart(const std::string& url, size_t from)
{
    for (size_t q = url.find('?', from); q != std::string::npos; q = url.find('?', q + 1)) {
        size_t k = q + 1;
        while (k < url.size() && (std::isalnum(static_cast<unsigned char>(url[k])) || url[k] == '_' || url[k] == '%'))
            ++k;
        if (k > q + 1 && k < url.size() && url[k] == '=')
            return q;
    }
    return std::string::npos;
}

// A URL with "scheme://": where its user part ends, or npos. That is the last «@» before the
// parameters: a password may hold «@» (and «/», «:») as it is typed.
size_t userPartEnd(const std::string& url, size_t authorityStart)
{
    const size_t query = queryStart(url, authorityStart);
    const size_t at = url.rfind('@', query == std::string::npos ? std::string::npos : query);
    return at != std::string::npos && at >= authorityStart && (query == std::string::npos || at < query)
               ? at
               : std::string::npos;
}

// The URL masked: the password in its user part (everything after the first «:» up to the last
// «@»; the whole user part when it has no «:»... the user name stays then) and the values of its
// password parameters.
std::string maskedUrl(const std::string& url, std::vector<std::string>* secrets)
{
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    std::string out = url;
    size_t queryFrom = start;
    if (const size_t at = userPartEnd(url, start); at != std::string::npos) {
        const size_t colon = url.find(':', start);
        if (colon != std::string::npos && colon < at) {
            const std::string password = url.substr(colon + 1, at - colon - 1);
            if (secrets && !password.empty()) {
                secrets->push_back(password);
                secrets->push_back(percentDecoded(password));
            }
            out = url.substr(0, colon + 1) + "***" + url.substr(at);
            queryFrom = colon + 1 + 3 + 1;
        } else {
            queryFrom = at + 1;
        }
    }
    // Parameters: "?key=value&key=value", each key percent-decoded and in any letter case.
    const size_t query = out.find('?', queryFrom);
    if (query == std::string::npos)
        return out;
    std::string masked = out.substr(0, query + 1);
    size_t p = query + 1;
    while (p <= out.size()) {
        size_t end = out.find('&', p);
        if (end == std::string::npos)
            end = out.size();
        const std::string pair = out.substr(p, end - p);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && isSecretKey(pair.substr(0, eq))) {
            const std::string value = pair.substr(eq + 1);
            if (secrets && !value.empty()) {
                secrets->push_back(value);
                secrets->push_back(percentDecoded(value));
            }
            masked += pair.substr(0, eq + 1) + "***";
        } else {
            masked += pair;
        }
        if (end < out.size())
            masked += '&';
        p = end + 1;
    }
    return masked;
}

std::string maskedKeywordString(const std::string& s, std::vector<std::string>* secrets, bool everyValue)
{
    bool wellFormed = true;
    const std::vector<KeywordPair> pairs = keywordPairs(s, wellFormed);
    // A string cut short (an unclosed quotation mark): nothing after its first «=» is shown.
    if (!wellFormed && everyValue) {
        const size_t eq = s.find('=');
        return eq == std::string::npos ? s : s.substr(0, eq + 1) + "***";
    }
    std::string out;
    size_t from = 0;
    for (const KeywordPair& p : pairs) {
        if (!everyValue && !isSecretKey(p.key))
            continue;
        out += s.substr(from, p.valueStart - from) + "***";
        from = p.valueEnd;
        if (secrets && !p.value.empty())
            secrets->push_back(p.value);
    }
    return out + s.substr(from);
}

// A password parameter however written: "password=", "Password =", "pass%77ord=".
bool holdsPasswordParameter(const std::string& t)
{
    const std::string lower = lowerAscii(percentDecoded(t));
    for (size_t p = lower.find("password"); p != std::string::npos; p = lower.find("password", p + 1)) {
        size_t q = p + 8;
        while (q < lower.size() && lower[q] == ' ')
            ++q;
        if (q < lower.size() && lower[q] == '=')
            return true;
    }
    return false;
}

// What looks like a database address: a "scheme://" anywhere, "postgres:" or "postgresql:" at
// the start, a keyword string, a password parameter; also each of these in quotation marks.
bool looksLikeAddress(const std::string& t)
{
    const std::string lower = lowerAscii(t);
    return lower.find("://") != std::string::npos || lower.rfind("postgres:", 0) == 0 ||
           lower.rfind("postgresql:", 0) == 0 || startsLikeKeywordString(t) || holdsPasswordParameter(t);
}

std::string unquoted(const std::string& t)
{
    std::string s = t;
    const auto isQuote = [](const std::string& x, size_t at) {
        return x.compare(at, 1, "\"") == 0 || x.compare(at, 1, "'") == 0 || x.compare(at, 2, "«") == 0 ||
               x.compare(at, 2, "»") == 0;
    };
    while (!s.empty() && isQuote(s, 0))
        s.erase(0, s.compare(0, 1, "\"") == 0 || s.compare(0, 1, "'") == 0 ? 1 : 2);
    while (!s.empty() && (s.back() == '"' || s.back() == '\''))
        s.pop_back();
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, "»") == 0)
        s.erase(s.size() - 2);
    return trimmed(s);
}

std::string homeFolder()
{
#ifdef _WIN32
    return environmentVariable("USERPROFILE").value_or(std::string());
#else
    return environmentVariable("HOME").value_or(std::string());
#endif
}

std::atomic<const std::atomic<bool>*> gInterruptFlag{nullptr};

} // namespace

std::string maskedText(std::string message, const std::vector<std::string>& secrets)
{
    std::vector<std::string> ordered = secrets;
    // The longest first, so that a password holding another's text is hidden whole.
    std::sort(ordered.begin(), ordered.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : ordered) {
        if (secret.empty() || secret == "***")
            continue;
        for (size_t p; (p = message.find(secret)) != std::string::npos;)
            message.replace(p, secret.size(), "***");
    }
    return message;
}

std::string maskedLocation(const std::string& location)
{
    const std::string inner = unquoted(trimmed(location));
    if (inner.find("://") != std::string::npos || startsWithNoCase(inner, "postgres:") ||
        startsWithNoCase(inner, "postgresql:"))
        return maskedUrl(location, nullptr);
    if (startsLikeKeywordString(inner)) {
        // A string libpq reads shows all but its passwords; one it does not shows no value.
        bool wellFormed = true;
        const std::vector<KeywordPair> pairs = keywordPairs(inner, wellFormed);
        const bool known = wellFormed && std::all_of(pairs.begin(), pairs.end(),
                                                     [](const KeywordPair& p) { return isLibpqKeyword(p.key); });
        return maskedKeywordString(location, nullptr, !known);
    }
    if (holdsPasswordParameter(inner)) {
        const size_t eq = location.find('=');
        return location.substr(0, eq + 1) + "***";
    }
    return location;
}

BookLocation parseBookLocation(const std::string& text)
{
    BookLocation l;
    const std::string t = trimmed(text);
    if (lowerAscii(t) == "off") {
        l.kind = BookLocation::Kind::Off;
        l.shown = "off";
        return l;
    }
    const auto refuse = [&](const std::string& why) {
        l.kind = BookLocation::Kind::Refused;
        l.shown = maskedLocation(text);
        l.refusal = strFormat("Журнал изменений «%s»: %s", l.shown.c_str(), why.c_str());
        return l;
    };
    for (const char* scheme : {"postgresql://", "postgres://"}) {
        if (!startsWithNoCase(t, scheme))
            continue;
        // The scheme in small letters (libpq takes no other), the user part encoded so that a
        // password with «@», «/» or «%» reaches the server whole and no part of it is taken for
        // the host.
        const size_t start = std::string(scheme).size();
        std::string url = "postgresql://";
        if (const size_t at = userPartEnd(t, start); at != std::string::npos) {
            const std::string user = t.substr(start, at - start);
            const size_t colon = user.find(':');
            url += percentEncodedUserPart(user.substr(0, colon));
            if (colon != std::string::npos)
                url += ":" + percentEncodedUserPart(user.substr(colon + 1));
            url += t.substr(at);
        } else {
            url += t.substr(start);
        }
        l.kind = BookLocation::Kind::Postgres;
        l.target = url;
        l.shown = maskedUrl(t, &l.secrets);
        // libpq's own messages may quote the password as it decoded it.
        for (const std::string& s : std::vector<std::string>(l.secrets))
            l.secrets.push_back(percentEncodedUserPart(s));
        return l;
    }
    if (startsLikeKeywordString(t)) {
        bool wellFormed = true;
        const std::vector<KeywordPair> pairs = keywordPairs(t, wellFormed);
        const bool known = wellFormed && !pairs.empty() &&
                           std::all_of(pairs.begin(), pairs.end(), [](const auto& p) { return isLibpqKeyword(p.key); });
        if (!known)
            return refuse("это не имя файла и не строка подключения к PostgreSQL, которую понимает программа "
                          "(ключ=значение ...): журнал не ведётся");
        l.kind = BookLocation::Kind::Postgres;
        l.target = t;
        l.shown = maskedKeywordString(t, &l.secrets, false);
        for (const std::string& secret : std::vector<std::string>(l.secrets))
            l.secrets.push_back(percentEncodedUserPart(secret));
        return l;
    }
    if (looksLikeAddress(unquoted(t)))
        return refuse(t != unquoted(t) ? std::string("адрес журнала указан в кавычках: укажите его без кавычек")
                                       : std::string("это похоже на адрес базы данных, но программа принимает только "
                                                     "postgresql://ПОЛЬЗОВАТЕЛЬ@СЕРВЕР/БАЗА или имя файла"));
    l.kind = BookLocation::Kind::File;
    l.target = text;
    if (text.rfind("~/", 0) == 0
#ifdef _WIN32
        || text.rfind("~\\", 0) == 0
#endif
    ) {
        const std::string home = homeFolder();
        if (home.empty())
            return refuse("«~» не раскрывается: домашняя папка не задана");
        l.target = home + (home.back() == '/' || home.back() == '\\' ? "" : "/") + text.substr(2);
    }
    l.shown = l.target;
    return l;
}

void setBookInterruptFlag(const std::atomic<bool>* flag) noexcept
{
    gInterruptFlag.store(flag);
}

bool bookWaitInterrupted() noexcept
{
    const std::atomic<bool>* flag = gInterruptFlag.load();
    return flag && flag->load();
}

const std::vector<std::pair<std::string, std::string>>& bookFoldPairs()
{
    static const std::vector<std::pair<std::string, std::string>> pairs = [] {
        std::vector<std::pair<std::string, std::string>> p;
        for (char c = 'A'; c <= 'Z'; ++c)
            p.emplace_back(std::string(1, c), std::string(1, char(c + 32)));
        const char* capitals[] = {"А", "Б", "В", "Г", "Д", "Е", "Ё", "Ж", "З", "И", "Й", "К", "Л",
                                  "М", "Н", "О", "П", "Р", "С", "Т", "У", "Ф", "Х", "Ц", "Ч", "Ш",
                                  "Щ", "Ъ", "Ы", "Ь", "Э", "Ю", "Я", "Є", "І", "Ї", "Ў", "Ґ"};
        const char* smalls[] = {"а", "б", "в", "г", "д", "е", "ё", "ж", "з", "и", "й", "к", "л",
                                "м", "н", "о", "п", "р", "с", "т", "у", "ф", "х", "ц", "ч", "ш",
                                "щ", "ъ", "ы", "ь", "э", "ю", "я", "є", "і", "ї", "ў", "ґ"};
        for (size_t i = 0; i < std::size(capitals); ++i)
            p.emplace_back(capitals[i], smalls[i]);
        return p;
    }();
    return pairs;
}

std::string bookFoldText(std::string_view text)
{
    std::string out;
    bookFoldTextInto(text, out);
    return out;
}

void bookFoldTextInto(std::string_view text, std::string& out)
{
    // Every folding keeps the byte length: the text is folded in place of a copy of its size.
    out.resize(text.size());
    char* o = out.data();
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            o[i] = (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c);
            ++i;
            continue;
        }
        const unsigned char d = i + 1 < n ? static_cast<unsigned char>(text[i + 1]) : 0;
        // U+0410..U+041F (D0 90..9F) → U+0430..U+043F (D0 B0..BF); U+0420..U+042F (D0 A0..AF) →
        // U+0440..U+044F (D1 80..8F); Ё (D0 81) → ё (D1 91), Є (D0 84) → є (D1 94), І (D0 86) → і
        // (D1 96), Ї (D0 87) → ї (D1 97), Ў (D0 8E) → ў (D1 9E); Ґ (D2 90) → ґ (D2 91).
        if (c == 0xD0 && d >= 0x90 && d <= 0x9F) {
            o[i] = char(0xD0);
            o[i + 1] = char(d + 0x20);
        } else if (c == 0xD0 && d >= 0xA0 && d <= 0xAF) {
            o[i] = char(0xD1);
            o[i + 1] = char(d - 0x20);
        } else if (c == 0xD0 && (d == 0x81 || d == 0x84 || d == 0x86 || d == 0x87 || d == 0x8E)) {
            o[i] = char(0xD1);
            o[i + 1] = char(d + 0x10);
        } else if (c == 0xD2 && d == 0x90) {
            o[i] = char(0xD2);
            o[i + 1] = char(0x91);
        } else {
            o[i] = char(c);
            ++i;
            continue;
        }
        i += 2;
    }
}

} // namespace kelmo
