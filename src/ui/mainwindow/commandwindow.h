// CommandWindow: what the window's commands (devicecommands, goodscommands, backupcommands,
// registerbookcommands, helpcommands) may ask of the window. The window (TfmKelmo1Fdb)
// implements it; a command reaches nothing else of the window: its components, menus and state
// stay the window's.
//
// GUI thread only.
#pragma once

#include "dbio4csv.h"
#include "jobs/jobthread.h"
#include "memdataset.h"
#include "viodoc.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QAction;
class QWidget;

namespace kelmo {

struct FileDialogOptions;
class OpenTabs;
class ProgramSettings;
struct RegisterIdentity;
class TTViewDBTables;

class CommandWindow {
public:
    // The window itself: the parent of the commands' dialogs.
    virtual QWidget* Window() = 0;
    // The open tabs (pcMain).
    virtual OpenTabs& Tabs() = 0;
    // The file dialogs every command that writes (dgSave) or reads (dgOpen) a file shares.
    virtual FileDialogOptions& SaveDialog() = 0;
    virtual FileDialogOptions& OpenDialog() = 0;
    // A line in the window's status bar (panel 0).
    virtual void ShowStatus(const QString& text) = 0;
    // Runs work on the window's command job (one at a time): the status bar shows what it does
    // and its progress, "Отменить" stops it. onDone runs on the GUI thread after the work
    // succeeded; an error goes to the operator (port names the port); onFailed (may be empty)
    // runs before a failure is reported.
    virtual void RunCommand(const QString& what, const std::string& port, std::function<void(Job&)> work,
                            std::function<void()> onDone, std::function<void()> onFailed = nullptr) = 0;
    // The program's version text ("1.0.2.18").
    virtual std::string GetVersionText() = 0;

    // ---- The register ----
    // The port the register's commands go to (the connected one, else the chosen one).
    virtual const std::string& registerPort() const = 0;
    // The connected register's serial number (0: none).
    virtual uint32_t deviceID() const = 0;
    // The device information list (mdMain: keyName, keyData).
    virtual TMemDataset& DeviceInfoList() = 0;
    // The serial number read again (0x11): the title follows it.
    virtual void ReadDeviceID(const RegisterIdentity& identity) = 0;

    // ---- Ports, the connect and the settings ----
    virtual const std::vector<std::string>& portNames() const = 0;
    // The system's ports read again (an adapter plugged in since the menu was built), before a
    // search of them.
    virtual void RefreshPorts() = 0;
    // The port a connect opened and identified; empty when not connected.
    virtual const std::string& connectedPort() const = 0;
    // Chooses the port for the next connect.
    virtual void SetPortName(const std::string& value) = 0;
    // Connects through the port as choosing it in the Port menu (a network port not listed yet is
    // added) and «Подключить» do; nothing when it is the connected one.
    virtual void ConnectThrough(const std::string& port) = 0;
    // The program's settings (the days after which a backup is due, among them).
    virtual ProgramSettings& Settings() = 0;
    virtual uint32_t password() const = 0;
    virtual uint32_t dumpPassword() const = 0;
    virtual void SetPasswords(uint32_t password, uint32_t dumpPassword) = 0;

    // ---- The connected register's tables ----
    // Whether the register listed the table ("Таблицы" has it).
    virtual bool TableListed(uint8_t tableNo) const = 0;
    // The table's entry in "Таблицы"; EKelmo1Fdb "Таблица N не найдена в устройстве" without one.
    virtual QAction* TableAction(uint8_t tableNo) = 0;
    // The table's tab, found or opened, set to the register's port and the table, for an import.
    virtual TTViewDBTables* TableViewForImport(uint8_t tableNo) = 0;
    // Opens the table's tab (or reuses it) and imports the file, or a 1C catalogue's lines, into it.
    virtual void OpenTableWithFile(uint8_t tableNo, const std::string& fileName) = 0;
    virtual void OpenTableWithStrings(uint8_t tableNo, const TStringLines& lines, const std::string& fromFile) = 0;

protected:
    ~CommandWindow() = default;
};

} // namespace kelmo
