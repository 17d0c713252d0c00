// The fleet as the register book keeps it: what the operator may call a register (its name,
// place and groups are free text, checked here for what a list and a file name can show), the
// groups a command is run over, and what on a register needs the operator's attention.
#pragma once

#include "registerbook.h"

#include <ctime>
#include <string>
#include <vector>

namespace kelmo {

// Bounds of the inventory's texts, in characters.
inline constexpr size_t kInventoryNameMax = 100;
inline constexpr size_t kInventoryPlaceMax = 200;
inline constexpr size_t kInventoryGroupMax = 50;
inline constexpr size_t kInventoryGroupsMax = 20;

// What is wrong with one text of the inventory (`what` names it: «Название»), empty when it may
// be kept: well-formed UTF-8, at most maxChars characters, no control character (a line break, a
// TAB: the listing is one register a line, its columns apart by TABs).
std::string inventoryTextProblem(const std::string& text, const char* what, size_t maxChars);
// The same for a whole entry: its serial number (decimal, 32 bits), name, place, every group
// (not empty) and its port.
std::string inventoryProblem(const BookInventoryEntry& entry);
// Spaces at both ends taken away (a name typed with a space after it is the same name).
std::string inventoryTrimmed(const std::string& text);

// The groups as the book keeps them (one a line) and back.
std::string inventoryGroupsText(const std::vector<std::string>& groups);
std::vector<std::string> inventoryGroups(const std::string& text);
// Whether the register is in any of the groups; letters compared in any case, Cyrillic too.
bool inAnyGroup(const BookInventoryEntry& entry, const std::vector<std::string>& groups);
// The groups shown in one column: "Магазин 3, Ночные".
std::string groupsShown(const std::vector<std::string>& groups);

// What on a register needs attention now, each a short word for a list («нет копии 12 дн.»,
// «отличия», «сбой задания»); empty: nothing. backupDays: a backup older than that is due (0:
// the age of backups is not looked at).
std::vector<std::string> attentionReasons(const BookRegister& r, int backupDays, std::time_t now);
// Whole days since a time the book kept; -1 when it is none.
int daysSince(const std::string& utc, std::time_t now);

} // namespace kelmo
