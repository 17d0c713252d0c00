#include "transferprogress.h"

#include "strutil.h"

namespace kelmo {
namespace {

std::string quoted(const std::string& text)
{
    return "«" + text + "»";
}

std::string durationText(double seconds)
{
    const long total = long(seconds + 0.5);
    if (total >= 3600)
        return strFormat("%ld:%.2ld:%.2ld", total / 3600, total / 60 % 60, total % 60);
    return strFormat("%ld:%.2ld", total / 60, total % 60);
}

} // namespace

std::string TransferProgress::text() const
{
    if (stage == Stage::Identify)
        return "Идентификация ККТ";
    std::string out = strFormat("Таблица %.2d", table);
    if (!tableName.empty())
        out += " " + quoted(tableName);
    switch (stage) {
    case Stage::Structure: return out + ": структура";
    case Stage::Records: out += strFormat(": записей %d из %d", done, total); break;
    case Stage::Writing: out += strFormat(": записано полей %d из %d", done, total); break;
    default: break;
    }
    if (secondsLeft >= 0)
        out += ", осталось " + durationText(secondsLeft);
    return out;
}

std::string TransferProgress::shortText() const
{
    if (stage == Stage::Identify)
        return "ККТ";
    if (stage == Stage::Structure)
        return strFormat("%.2d: структура", table);
    std::string out = strFormat("%.2d: %s%d/%d", table, stage == Stage::Writing ? "запись " : "", done, total);
    if (secondsLeft >= 0)
        out += " " + durationText(secondsLeft);
    return out;
}

void reportStage(const TransferProgressEvent& event, TransferProgress::Stage stage, int table, const std::string& name)
{
    if (!event)
        return;
    TransferProgress p;
    p.stage = stage;
    p.table = table;
    p.tableName = name;
    event(p);
}

} // namespace kelmo
