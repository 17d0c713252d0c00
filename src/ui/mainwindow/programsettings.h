// ProgramSettings: the program's settings file and the values it keeps for the window. The file
// is <data folder>/<executable's base name>.ini (the data folder is the tool's too); it is read
// once at start and written once at exit. The passwords are applied to the link as soon as they
// are known (the link's default password, section "kelmo1Fdb" key "Password"; the memory dump's,
// "DumpPassword").
//
// GUI thread only.
#pragma once

#include "inifile.h"

#include <QRect>
#include <QString>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kelmo {

class ProgramSettings {
public:
    // executablePath: the executable whose base name names the file; empty: the running one.
    explicit ProgramSettings(QString executablePath);
    ProgramSettings(const ProgramSettings&) = delete;
    ProgramSettings& operator=(const ProgramSettings&) = delete;

    // The settings file this program reads and writes.
    std::string FileName() const;
    // The program's data folder, ending in a separator. EKelmo1Fdb when the system names none.
    static std::string DataFolder();

    // Reads the file when there is one; what it lacks, an unreadable file or no data folder at
    // all keep the defaults. The passwords read are applied to the link.
    const TKelmoSettings& Load();

    uint32_t Password() const { return password_; }
    uint32_t DumpPassword() const { return dumpPassword_; }
    // Replaces the passwords (the link's default one is applied at once); saved at exit.
    void SetPasswords(uint32_t password, uint32_t dumpPassword);

    // The days after which «Кассы» says a register's backup is due (key "BackupDays", 0..3650, 7
    // without a valid one), read from the file when asked and written to it at once: the save at
    // exit writes only what it changed, so it keeps them.
    int BackupDays() const;
    void SetBackupDays(int days);

    // The folder a kind of file dialog last used (section "Folders", the kind its key; empty when
    // none): this run's, else the file's; written with the other settings at exit, each kind its
    // own key, so that another copy's folders stay.
    QString DialogFolder(const QString& kind) const;
    void SetDialogFolder(const QString& kind, const QString& folder);

    // The serial number of the register last connected through the port (section "Registers",
    // the port its key; 0 when none), kept as DialogFolder: when the port is gone at a later
    // connect, the register is looked for on the other ports by it.
    uint32_t RegisterOn(const std::string& port) const;
    void SetRegisterOn(const std::string& port, uint32_t serialNumber);

    // At exit, once (a second call writes nothing): the chosen port, the network ports entered,
    // the window's place and the passwords. The file is read anew and only what this copy changed
    // since Load() is written (TKelmoSettings::saveChanges), so that another copy's choices stay.
    // A file that cannot be written is left as it was: the program ends normally all the same.
    void Save(const std::string& portName, const std::vector<std::string>& networkPorts, const QRect& windowPlace);

private:
    QString executablePath_;
    uint32_t password_ = 30;    // the link's default password (settings key "Password")
    uint32_t dumpPassword_ = 5; // the memory dump password (settings key "DumpPassword")
    TKelmoSettings read_;       // as read at start (the defaults without a file): what Save compares
    bool saved_ = false;
    std::map<QString, QString> folders_;        // dialog folders used in this run
    std::map<std::string, uint32_t> registers_; // registers connected on ports in this run
};

} // namespace kelmo
