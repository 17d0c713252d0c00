#include "inifile.h"

#include "errors.h"
#include "fileio.h"
#include "strutil.h"
#include "violink.h"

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

std::string kelmoDataFolder()
{
    std::string base;
#ifdef _WIN32
    // The shell's per-user local (non-roaming) application data folder, as the system names it
    // now; the environment's LOCALAPPDATA where the shell gives none. Both as wide characters: a
    // user profile's name may be anything ("C:\\Users\\Иван").
    wchar_t folder[MAX_PATH];
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder)))
        base = pathToUtf8(fs::path(folder));
    else if (const auto local = environmentVariable("LOCALAPPDATA"))
        base = *local;
    const char* asked = "CSIDL_LOCAL_APPDATA";
#else
    if (const auto xdg = environmentVariable("XDG_DATA_HOME"); xdg && !xdg->empty())
        base = *xdg;
    else if (const auto home = environmentVariable("HOME"); home && !home->empty())
        base = *home + "/.local/share";
    const char* asked = "HOME";
#endif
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
    return s;
}

void TKelmoSettings::save(const std::string& fileName) const
{
    TIniFile ini(fileName);
    ini.writeString(kSection, kPortName, portName);
    ini.writeString(kSection, kPassword, std::to_string(password));
    ini.writeString(kSection, kDumpPassword, std::to_string(dumpPassword));
    ini.save();
}

} // namespace kelmo
