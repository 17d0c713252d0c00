#include "mainwindow/programsettings.h"

#include "base/ekelmo1fdb.h"
#include "base/guiutil.h"
#include "strutil.h"
#include "violink.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace kelmo {

ProgramSettings::ProgramSettings(QString executablePath) : executablePath_(std::move(executablePath))
{}

std::string ProgramSettings::DataFolder()
{
    // The same folder as the tool's (one rule for both, in the core).
    try {
        return kelmoDataFolder();
    } catch (const EKelmoError& e) {
        throw EKelmo1Fdb(e.what());
    }
}

std::string ProgramSettings::FileName() const
{
    const QString exe = executablePath_.isEmpty() ? QCoreApplication::applicationFilePath() : executablePath_;
    // The executable's file name with its extension replaced by ".ini".
    const QString iniName = QFileInfo(exe).completeBaseName() + QStringLiteral(".ini");
    return DataFolder() + iniName.toStdString();
}

const TKelmoSettings& ProgramSettings::Load()
{
    try {
        const std::string fileName = FileName();
        if (QFileInfo::exists(qs(fileName))) {
            read_ = TKelmoSettings::load(fileName);
            password_ = read_.password;
            dumpPassword_ = read_.dumpPassword;
        }
    } catch (...) {
        // No data folder or an unreadable file: the program starts with what it has.
    }
    TVioPasIO::setDefaultPassword(password_);
    return read_;
}

void ProgramSettings::SetPasswords(uint32_t password, uint32_t dumpPassword)
{
    password_ = password;
    dumpPassword_ = dumpPassword;
    TVioPasIO::setDefaultPassword(password_);
}

namespace {

// The settings' key of the days after which «Кассы» says a register's backup is due.
constexpr const char* kBackupDaysKey = "BackupDays";
constexpr const char* kFoldersSection = "Folders";
constexpr const char* kRegistersSection = "Registers";

} // namespace

int ProgramSettings::BackupDays() const
{
    int64_t days = 7;
    if (!tryStrToInt(TIniFile(FileName()).readString(TKelmoSettings::kSection, kBackupDaysKey, "7"), days) ||
        days < 0 || days > 3650)
        days = 7;
    return int(days);
}

void ProgramSettings::SetBackupDays(int days)
{
    TIniFile ini(FileName());
    ini.writeString(TKelmoSettings::kSection, kBackupDaysKey, std::to_string(days));
    ini.save();
}

QString ProgramSettings::DialogFolder(const QString& kind) const
{
    if (const auto it = folders_.find(kind); it != folders_.end())
        return it->second;
    try {
        return qs(TIniFile(FileName()).readString(kFoldersSection, kind.toStdString(), std::string()));
    } catch (...) {
        return QString(); // an unreadable file: the documents
    }
}

void ProgramSettings::SetDialogFolder(const QString& kind, const QString& folder)
{
    folders_[kind] = folder;
}

uint32_t ProgramSettings::RegisterOn(const std::string& port) const
{
    if (port.empty())
        return 0;
    if (const auto it = registers_.find(port); it != registers_.end())
        return it->second;
    try {
        int64_t serial = 0;
        if (tryStrToInt(TIniFile(FileName()).readString(kRegistersSection, port, "0"), serial) && serial > 0 &&
            serial <= int64_t(UINT32_MAX))
            return uint32_t(serial);
    } catch (...) {
        // An unreadable file: no register known there.
    }
    return 0;
}

void ProgramSettings::SetRegisterOn(const std::string& port, uint32_t serialNumber)
{
    if (!port.empty() && serialNumber != 0)
        registers_[port] = serialNumber;
}

void ProgramSettings::Save(const std::string& portName, const std::vector<std::string>& networkPorts,
                           const QRect& windowPlace)
{
    if (saved_)
        return;
    saved_ = true;
    try {
        const std::string fileName = FileName();
        TKelmoSettings settings;
        settings.portName = portName;
        settings.password = password_;
        settings.dumpPassword = dumpPassword_;
        // A file without network ports stays without the key, unless this copy removed the last.
        if (!networkPorts.empty() || read_.networkPorts)
            settings.networkPorts = networkPorts;
        settings.window = TKelmoSettings::WindowPlace{windowPlace.left(), windowPlace.top(), windowPlace.width(),
                                                      windowPlace.height()};
        // Another copy of the program may have changed the file since: only what this copy
        // changed since it read the file is written over it.
        settings.saveChanges(fileName, read_);
        // What this copy used: each value its own key, so another copy's stay beside them.
        if (!folders_.empty() || !registers_.empty()) {
            TIniFile ini(fileName);
            for (const auto& [kind, folder] : folders_)
                ini.writeString(kFoldersSection, kind.toStdString(), folder.toStdString());
            for (const auto& [port, serial] : registers_)
                ini.writeString(kRegistersSection, port, std::to_string(serial));
            ini.save();
        }
    } catch (...) {
        // The program ends normally even when its settings cannot be written.
    }
}

} // namespace kelmo
