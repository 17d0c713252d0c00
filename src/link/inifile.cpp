#include "inifile.h"

#include "errors.h"
#include "fileio.h"
#include "strutil.h"
#include "violink.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#ifdef _WIN32
#include <windows.h>

#include <shlobj.h>
#endif

namespace kelmo {
namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

} // namespace

TIniFile::TIniFile(std::string fileName) : fileName_(std::move(fileName))
{
    std::error_code ec;
    if (!fs::exists(utf8Path(fileName_), ec))
        return;
    std::istringstream in(readFileBytes(fileName_));
    std::string line;
    while (std::getline(in, line)) {
        if (sections_.empty() && line.rfind("\xEF\xBB\xBF", 0) == 0)
            line.erase(0, 3);
        std::string t = trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#')
            continue;
        if (t.front() == '[' && t.back() == ']') {
            sections_.push_back({trim(t.substr(1, t.size() - 2)), {}});
            continue;
        }
        size_t eq = t.find('=');
        if (eq == std::string::npos || sections_.empty())
            continue;
        sections_.back().second.push_back({trim(t.substr(0, eq)), trim(t.substr(eq + 1))});
    }
}

std::string TIniFile::readString(const std::string& section, const std::string& key, const std::string& def) const
{
    for (const auto& s : sections_)
        if (sameTextAscii(s.first, section))
            for (const auto& kv : s.second)
                if (sameTextAscii(kv.first, key))
                    return kv.second;
    return def;
}

bool TIniFile::hasKey(const std::string& section, const std::string& key) const
{
    for (const auto& s : sections_)
        if (sameTextAscii(s.first, section))
            for (const auto& kv : s.second)
                if (sameTextAscii(kv.first, key))
                    return true;
    return false;
}

void TIniFile::writeString(const std::string& section, const std::string& key, const std::string& value)
{
    for (auto& s : sections_) {
        if (!sameTextAscii(s.first, section))
            continue;
        for (auto& kv : s.second)
            if (sameTextAscii(kv.first, key)) {
                kv.second = value;
                return;
            }
        s.second.push_back({key, value});
        return;
    }
    sections_.push_back({section, {{key, value}}});
}

void TIniFile::save() const
{
    std::ostringstream text;
    for (const auto& s : sections_) {
        text << '[' << s.first << "]\r\n";
        for (const auto& kv : s.second)
            text << kv.first << '=' << kv.second << "\r\n";
    }
    const fs::path target = utf8Path(fileName_);
    std::error_code ec;
    if (target.has_parent_path())
        fs::create_directories(target.parent_path(), ec);
    // The file holds the passwords: a new one is readable by its owner only.
    SafeFileWriter::writeFile(fileName_, text.str(), SafeFileWriter::Options{0600, false});
}

namespace {

// The system's per-user local data folder; empty when the system names none. `asked` is what was
// asked for, for the message.
std::string systemDataHome(const char*& asked)
{
#ifdef _WIN32
    // The shell's per-user local (non-roaming) application data folder, as the system names it
    // now; the environment's LOCALAPPDATA where the shell gives none. Both as wide characters: a
    // user profile's name may be anything ("C:\\Users\\Иван").
    asked = "CSIDL_LOCAL_APPDATA";
    wchar_t folder[MAX_PATH];
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder)))
        return pathToUtf8(fs::path(folder));
    if (const auto local = environmentVariable("LOCALAPPDATA"))
        return *local;
#else
    asked = "HOME";
    if (const auto xdg = environmentVariable("XDG_DATA_HOME"); xdg && !xdg->empty())
        return *xdg;
    if (const auto home = environmentVariable("HOME"); home && !home->empty())
        return *home + "/.local/share";
#endif
    return std::string();
}

} // namespace

std::string kelmoDataFolder()
{
    // A folder of the operator's choosing (a copy of the program carried on a stick, the tests)
    // before the system's own.
    const char* asked = "KELMO1FDB_DATA_HOME";
    std::string base;
    if (const auto chosen = environmentVariable("KELMO1FDB_DATA_HOME"); chosen && !chosen->empty())
        base = *chosen;
    else
        base = systemDataHome(asked);
    // "программа" (not "программы") is the program's own text; kept as operators know it.
    if (base.empty())
        throw EKelmoError(strFormat("Не удаётся получить каталог данных программа (%s)", asked));
    if (base.back() != '/' && base.back() != '\\')
        base += '/';
    return base + "Tolvern Technology/Kelmo1Fdb/";
}

std::string TKelmoSettings::settingsPath(const std::string& executableBaseName)
{
    return kelmoDataFolder() + executableBaseName + ".ini";
}

namespace {

// The network ports the file lists. A port name holds no comma: the list is split there, and
// empty names are dropped.
std::vector<std::string> networkPortList(const TIniFile& ini)
{
    std::vector<std::string> ports;
    const std::string list = ini.readString(TKelmoSettings::kSection, TKelmoSettings::kNetworkPorts, "");
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        std::string name = trim(list.substr(start, end - start));
        if (!name.empty())
            ports.push_back(std::move(name));
        start = end + 1;
    }
    return ports;
}

} // namespace

TKelmoSettings TKelmoSettings::load(const std::string& fileName)
{
    TKelmoSettings s;
    s.password = TVioPasIO::kFactoryPassword;
    TIniFile ini(fileName);
    s.portName = ini.readString(kSection, kPortName, "");
    int64_t v = 0;
    if (tryStrToInt(ini.readString(kSection, kPassword, ""), v) && v >= 0 && v <= 0xFFFFFFFFLL)
        s.password = unsigned(v);
    if (tryStrToInt(ini.readString(kSection, kDumpPassword, ""), v) && v >= 0 && v <= 0xFFFFFFFFLL)
        s.dumpPassword = unsigned(v);
    // The window's place only as a whole: four numbers within the screen coordinates' range.
    int64_t place[4] = {};
    const char* keys[4] = {kWindowLeft, kWindowTop, kWindowWidth, kWindowHeight};
    bool whole = true;
    for (int i = 0; i < 4 && whole; ++i)
        whole =
            tryStrToInt(ini.readString(kSection, keys[i], ""), place[i]) && place[i] >= -100000 && place[i] <= 100000;
    if (whole && place[2] > 0 && place[3] > 0)
        s.window = WindowPlace{int(place[0]), int(place[1]), int(place[2]), int(place[3])};
    std::vector<std::string> ports = networkPortList(ini);
    if (!ports.empty())
        s.networkPorts = std::move(ports);
    return s;
}

namespace {

bool listed(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The network ports as the file will hold them: those it holds now, less the ones this copy
// removed since it read `before`, plus the ones it added.
std::vector<std::string> mergedPorts(const std::vector<std::string>& inFile, const std::vector<std::string>& before,
                                     const std::vector<std::string>& now)
{
    std::vector<std::string> out;
    for (const std::string& name : inFile)
        if (!(listed(before, name) && !listed(now, name)) && !listed(out, name))
            out.push_back(name);
    for (const std::string& name : now)
        if (!listed(before, name) && !listed(out, name))
            out.push_back(name);
    return out;
}

} // namespace

void TKelmoSettings::save(const std::string& fileName) const
{
    write(fileName, nullptr);
}

void TKelmoSettings::saveChanges(const std::string& fileName, const TKelmoSettings& before) const
{
    write(fileName, &before);
}

void TKelmoSettings::write(const std::string& fileName, const TKelmoSettings* before) const
{
    TIniFile ini(fileName); // the file as it is now, with what another copy wrote meanwhile
    // A value is written when there is nothing to keep (a whole save, a key the file lacks) or
    // when this copy changed it.
    const auto put = [&](const char* key, const std::string& value, bool changed) {
        if (!before || changed || !ini.hasKey(kSection, key))
            ini.writeString(kSection, key, value);
    };
    put(kPortName, portName, before && portName != before->portName);
    put(kPassword, std::to_string(password), before && password != before->password);
    put(kDumpPassword, std::to_string(dumpPassword), before && dumpPassword != before->dumpPassword);
    if (window.known()) {
        // The place as a whole: four keys from one window.
        const char* keys[4] = {kWindowLeft, kWindowTop, kWindowWidth, kWindowHeight};
        const int values[4] = {window.left, window.top, window.width, window.height};
        const bool changed = before && window != before->window;
        const bool whole =
            std::all_of(std::begin(keys), std::end(keys), [&](const char* key) { return ini.hasKey(kSection, key); });
        for (int i = 0; i < 4; ++i)
            put(keys[i], std::to_string(values[i]), changed || !whole);
    }
    if (networkPorts) {
        std::vector<std::string> ports = *networkPorts;
        if (before)
            ports = mergedPorts(networkPortList(ini), before->networkPorts.value_or(std::vector<std::string>()), ports);
        std::string list;
        for (const std::string& name : ports)
            list += (list.empty() ? "" : ",") + name;
        ini.writeString(kSection, kNetworkPorts, list);
    }
    ini.save();
}

} // namespace kelmo
