/*
 * Checks the texts kept for a register, converts its group list to stored text and back, and works
 * out what on a register needs attention. A check returns the message to show, or an empty string
 * when the entry may be kept, and stops at the first problem. Groups are joined by line breaks,
 * which works because the text check refuses control characters inside a name. No state is kept
 * between calls, and the caller passes in the current time.
 */
#include "inventory.h"

#include "bookdatabase.h"
#include "strutil.h"
#include "textcodec.h"

#include <algorithm>

namespace kelmo {

std::string inventoryTextProblem(const std::string& text, const char* what, size_t maxChars)
{
    if (!isValidUtf8(text))
        return strFormat("%s: текст не в кодировке UTF-8", what);
    // C0 controls and DEL as bytes; C1 controls (U+0080–U+009F) as their UTF-8 pairs C2 80–C2 9F.
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // After the UTF-8 check a byte following C2 is at least 80, so the upper bound alone is
        // enough: C2 85 is refused, C2 A0 (a no-break space) passes.
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1)
            return strFormat("%s: управляющий символ в тексте (перевод строки, табуляция и подобные не допускаются)",
                             what);
    }
    // Counted in characters, not bytes: 100 Cyrillic letters take 200 bytes and still fit a limit
    // of 100.
    if (const size_t n = utf8Length(text); n > maxChars)
        return strFormat("%s длиннее %d символов (%d)", what, int(maxChars), int(n));
    return std::string();
}

std::string inventoryProblem(const BookInventoryEntry& e)
{
    int64_t serial = 0;
    // Converting the number back must give the same text, so "007" is refused (it comes back as
    // "7") and one register cannot be kept under two spellings.
    if (e.serial.empty() || !tryStrToInt(e.serial, serial) || serial < 0 || serial > 0xFFFFFFFFLL ||
        e.serial[0] == '+' || e.serial[0] == '-' || std::to_string(serial) != e.serial)
        return "Серийный номер ККТ «" + e.serial + "»: ожидается десятичное число от 0 до 4294967295";
    for (const auto& [text, what, max] :
         {std::tuple{&e.name, "Название", kInventoryNameMax}, std::tuple{&e.place, "Место", kInventoryPlaceMax},
          std::tuple{&e.port, "Порт", size_t(500)}})
        if (std::string p = inventoryTextProblem(*text, what, max); !p.empty())
            return p;
    if (e.groups.size() > kInventoryGroupsMax)
        return strFormat("Групп больше %d", int(kInventoryGroupsMax));
    for (const std::string& g : e.groups) {
        if (inventoryTrimmed(g).empty())
            return "Группа: пустое название";
        if (std::string p = inventoryTextProblem(g, "Группа", kInventoryGroupMax); !p.empty())
            return p;
    }
    return std::string();
}

std::string inventoryTrimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string inventoryGroupsText(const std::vector<std::string>& groups)
{
    std::string out;
    for (const std::string& g : groups)
        out += (out.empty() ? "" : "\n") + g;
    return out;
}

std::vector<std::string> inventoryGroups(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // Empty lines are skipped, so "A\n\nB" gives A and B, and empty text gives no groups.
        if (end > start)
            out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool inAnyGroup(const BookInventoryEntry& entry, const std::vector<std::string>& groups)
{
    for (const std::string& wanted : groups) {
        // Only the wanted name is trimmed; the entry's own groups are compared as stored, apart
        // from letter case.
        const std::string w = bookFoldText(inventoryTrimmed(wanted));
        for (const std::string& g : entry.groups)
            if (bookFoldText(g) == w)
                return true;
    }
    return false;
}

std::string groupsShown(const std::vector<std::string>& groups)
{
    std::string out;
    for (const std::string& g : groups)
        out += (out.empty() ? "" : ", ") + g;
    return out;
}

int daysSince(const std::string& utc, std::time_t now)
{
    const std::optional<std::time_t> then = bookMomentOf(utc);
    if (!then)
        return -1;
    // Whole days are rounded down, so 47 hours give 1; a time later than now gives 0, keeping -1
    // for an unreadable one.
    return now > *then ? int((now - *then) / 86400) : 0;
}

std::vector<std::string> attentionReasons(const BookRegister& r, int backupDays, std::time_t now)
{
    std::vector<std::string> out;
    if (backupDays > 0) {
        const int age = daysSince(r.lastBackupAt, now);
        if (age < 0)
            out.push_back("нет копии");
        else if (age >= backupDays)
            out.push_back(strFormat("копия %d дн. назад", age));
    }
    if (r.lastCheckOutcome == BookOutcome::Differs)
        out.push_back("отличия");
    else if (!r.lastCheckOutcome.empty() && r.lastCheckOutcome != BookOutcome::Ok &&
             r.lastCheckOutcome != BookOutcome::Running)
        out.push_back("сбой проверки");
    // Differs is no failure of the job, so it is left out here.
    if (!r.lastJobOutcome.empty() && r.lastJobOutcome != BookOutcome::Ok && r.lastJobOutcome != BookOutcome::Differs &&
        r.lastJobOutcome != BookOutcome::Running)
        out.push_back("сбой задания");
    return out;
}

} // namespace kelmo
