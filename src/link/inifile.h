// The program's settings file: a small INI file ("[section]" lines and "key=value" lines).
// Written whole through SafeFileWriter (a new file readable by its owner only: it holds the
// passwords; an existing one keeps its permissions).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmo {

class TIniFile {
public:
    // Reads the file when it exists; a missing file gives an empty set of values.
    // Raises EFileError when an existing file cannot be read.
    explicit TIniFile(std::string fileName);

    std::string readString(const std::string& section, const std::string& key, const std::string& def) const;
    bool hasKey(const std::string& section, const std::string& key) const;
    void writeString(const std::string& section, const std::string& key, const std::string& value);
    // Writes the whole file, creating missing folders. Raises EFileError on failure.
    void save() const;

    const std::string& fileName() const { return fileName_; }

private:
    std::string fileName_;
    // Sections and keys in file order.
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections_;
};

// Where the program keeps its settings: the per-user local data folder (KELMO1FDB_DATA_HOME when
// set; else %LOCALAPPDATA% on Windows, XDG_DATA_HOME or ~/.local/share elsewhere) +
// "Tolvern Technology/Kelmo1Fdb/".
// Raises EKelmoError when the system names no such folder.
std::string kelmoDataFolder();

// Settings of the program that the core needs, kept in section "kelmo1Fdb" of the settings file.
struct TKelmoSettings {
    static constexpr const char* kSection = "kelmo1Fdb";
    static constexpr const char* kPortName = "PortName";
    static constexpr const char* kPassword = "Password";         // the link's default password
    static constexpr const char* kDumpPassword = "DumpPassword"; // the memory dump password
    static constexpr unsigned kFactoryDumpPassword = 5;

    static constexpr const char* kWindowLeft = "WindowLeft"; // the program's main window, in pixels
    static constexpr const char* kWindowTop = "WindowTop";
    static constexpr const char* kWindowWidth = "WindowWidth";
    static constexpr const char* kWindowHeight = "WindowHeight";
    // The network ports ("tcp://HOST:PORT") the operator entered in the program, joined by ",".
    static constexpr const char* kNetworkPorts = "NetworkPorts";

    // Where the program's main window was and how large; a width or height of 0: not known.
    struct WindowPlace {
        int left = 0;
        int top = 0;
        int width = 0;
        int height = 0;
        bool known() const { return width > 0 && height > 0; }
        bool operator==(const WindowPlace&) const = default;
    };

    std::string portName;
    unsigned password = 30;
    unsigned dumpPassword = kFactoryDumpPassword;
    WindowPlace window; // written only when known, so a tool's save keeps what the program wrote
    // Read when the file lists any; written only when set, so a tool's save keeps the program's list.
    std::optional<std::vector<std::string>> networkPorts;

    // The settings file of an executable of that base name ("kelmo1fdb" → .../kelmo1fdb.ini).
    static std::string settingsPath(const std::string& executableBaseName);
    // Reads what the file holds; missing or malformed values keep their defaults. A missing file
    // gives the defaults; EFileError when an existing file cannot be read.
    static TKelmoSettings load(const std::string& fileName);
    // Writes these values into the file, keeping every other section and key it holds; creates
    // missing folders. EFileError on failure (the old file then stays as it was).
    void save(const std::string& fileName) const;
    // The program's save at exit, with another copy of it perhaps running beside it: reads the
    // file anew and writes only what this copy changed since it read `before` (what load() gave
    // it, or the defaults where there was no file), and the values the file lacks; a value this
    // copy left alone keeps what the file holds now, another copy's choice included. Network
    // ports are merged: the file's list, less those this copy removed, plus those it added. The
    // copy that closes last wins only where both changed the same value. EFileError as save().
    void saveChanges(const std::string& fileName, const TKelmoSettings& before) const;

private:
    void write(const std::string& fileName, const TKelmoSettings* before) const;
};

} // namespace kelmo
