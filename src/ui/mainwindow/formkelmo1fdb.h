// TfmKelmo1Fdb: the program's one window. It connects to the register and identifies it, builds
// the Tables menu and hosts every working view as a tab of pcMain.
//
// formkelmo1fdb.cpp holds construction (components, actions, menus, keys), version text, the
// window's own commands on a job (status bar, wait cursor, cancel), connect and identification,
// disconnect and a lost port, title and status bar, Tables menu, OpenTableWithFile/Strings,
// closing (unsaved edits asked about, jobs of the views stopped before the views go). Its parts
// have classes of their own, which the window owns:
//   PortMenu          the Port menu and the port chosen in it (portmenu.h)
//   ProgramSettings   the settings file, read at start and written at exit, and the passwords
//   OpenTabs          the open tabs, found by their views' component names (opentabs.h)
//   the commands      one controller per feature, each reaching the window only through
//                     CommandWindow (commandwindow.h), which the window implements:
//                     DeviceCommands (device information, dumps, settings, auto-search, the
//                     exchange log), GoodsCommands (the goods list, 1C, the sale log),
//                     BackupCommands (backup and restore), RegisterBookCommands ("Журнал
//                     изменений", "Кассы"), HelpCommands (help, about)
//
// Every action handler runs inside runGuarded (dialogservice.h): an error is shown to the
// operator (reportError) and the window stays usable. The window never talks to the register
// on its own thread: its commands run on one job at a time (Commands_), the views on theirs.
#pragma once

#include "base/ekelmo1fdb.h"
#include "base/imagelist.h"
#include "dbio4csv.h"
#include "dialogs/dialogservice.h"
#include "jobs/jobthread.h"
#include "mainwindow/commandwindow.h"
#include "mainwindow/opentabs.h"
#include "mainwindow/portmenu.h"
#include "mainwindow/programsettings.h"
#include "memdataset.h"
#include "registeridentity.h"
#include "viodoc.h"

#include <QMainWindow>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QMenuBar;
class QStatusBar;
class QTabWidget;
class QToolButton;

namespace kelmo {

class BackupCommands;
class DeviceCommands;
class GoodsCommands;
class HelpCommands;
class RegisterBookCommands;
class TTViewDBTables;

// Where the window finds what it takes from the system; tests replace these.
struct MainWindowOptions {
    // Full path of the executable whose base name names the settings file; empty: the running one.
    QString ExecutablePath;
    // The system's serial port names joined by ","; empty function: TComPort::listPorts().
    std::function<std::string()> ListPorts;
};

class TfmKelmo1Fdb : public QMainWindow, public CommandWindow {
    Q_OBJECT
public:
    explicit TfmKelmo1Fdb(MainWindowOptions options = {}, QWidget* parent = nullptr);
    // Stops the views' jobs, saves the settings, then the components go.
    ~TfmKelmo1Fdb() override;

    template <class TView>
    static ViewFactory ViewClass()
    {
        return OpenTabs::ViewClass<TView>();
    }

    // ---- Components: made and owned by the window, read through these ----
    QMenuBar* mmMain() const { return mmMain_; }
    QMenu* mmDevice() const { return mmDevice_; }         // "Устройство"
    QMenu* miSerialPort() const { return miSerialPort_; } // "Порт"
    QMenu* miTables() const { return miTables_; }         // "Таблицы"
    QMenu* miService() const { return miService_; }       // "Сервис"
    QMenu* miDumpMenu() const { return miDumpMenu_; }     // "Дамп"
    QMenu* miDataExhange() const
    {
        return miDataExhange_;
    } // "Обмен данными" (the menu's name as designed, "Exhange" kept)
    QMenu* miGoodsLst() const { return miGoodsLst_; }         // "БД Товаров"
    QMenu* mi1CKKMOffline() const { return mi1CKKMOffline_; } // "1C ККМ Offline"
    QMenu* miHelp() const { return miHelp_; }                 // "Справка"
    QMenu* miTab() const { return miTab_; } // "Вкладка": the current tab's commands, built as it opens
    QAction* miSerialPortSep() const { return miSerialPortSep_; }       // the separator after "Автопоиск..."
    QMenu* miRemoveNetworkPort() const { return miRemoveNetworkPort_; } // "Удалить сетевой порт"

    QStatusBar* sbMain() const { return sbMain_; }
    QToolButton* tbCancelCommand() const
    {
        return tbCancelCommand_;
    }                                              // "Отменить" in the status bar while a command runs
    QTabWidget* pcMain() const { return pcMain_; } // every view lives in a tab page of it
    const ImageList& ilMain;

    FileDialogOptions dgSave; // shared by every command that writes a file (the views have their own)
    FileDialogOptions dgOpen; // shared by every command that reads a file
    TMemDataset mdMain;       // the device information list (keyName, keyData)

    // Actions of alMain (children of the window, found by objectName).
    QAction* aMakeLink() const { return aMakeLink_; }
    QAction* aDisconnect() const { return aDisconnect_; } // "Отключить": closes the connected port
    QAction* aQuit() const { return aQuit_; }
    QAction* aAutoScan() const { return aAutoScan_; }
    QAction* aNetworkPort() const
    {
        return aNetworkPort_;
    } // "Сетевой порт...": a register behind a serial device server
    QAction* aConfig() const { return aConfig_; }
    QAction* aSerialPort() const { return aSerialPort_; }
    QAction* aDeviceInfo() const { return aDeviceInfo_; }
    QAction* aDeviceDump0x04nvram() const { return aDeviceDump0x04nvram_; }
    QAction* aDeviceDump0x08fatfs() const { return aDeviceDump0x08fatfs_; }
    QAction* aLoadItemsLstFromFile() const { return aLoadItemsLstFromFile_; }
    QAction* aSaveItemsLstTemplate() const { return aSaveItemsLstTemplate_; }
    QAction* a1CLoadRefs() const { return a1CLoadRefs_; }
    QAction* a1CSaveSale() const { return a1CSaveSale_; }
    QAction* aClearSaleLog() const { return aClearSaleLog_; }
    QAction* aBackupTables() const
    {
        return aBackupTables_;
    } // "Сохранить все таблицы...": the whole register into a backup file
    QAction* aRestoreTables() const
    {
        return aRestoreTables_;
    } // "Восстановить таблицы...": a backup file back onto the register
    QAction* aExchangeLog() const { return aExchangeLog_; } // "Журнал обмена"
    QAction* aJournal() const { return aJournal_; }         // "Журнал изменений"
    QAction* aRegisters() const { return aRegisters_; }     // "Кассы"
    QAction* aTablesEdit() const { return aTablesEdit_; }
    QAction* aHtmlHelp() const { return aHtmlHelp_; }
    QAction* aAbout() const { return aAbout_; }
    QAction* aSaveCurrent() const { return aSaveCurrent_; } // Ctrl+S: "Сохранить" of the current table tab
    QAction* aCloseCurrent() const
    {
        return aCloseCurrent_;
    }                                               // Ctrl+W: closes the current tab as its own close button does
    QAction* aNextTab() const { return aNextTab_; } // Ctrl+Tab, Ctrl+PgDown
    QAction* aPrevTab() const { return aPrevTab_; } // Ctrl+Shift+Tab, Ctrl+PgUp
    // Fills "Вкладка" with the current tab's commands (run as the menu opens).
    void BuildTabMenu();

    // ---- Event handlers ----
    void FormShow();
    void aMakeLinkExecute(QAction* Sender);
    void aDisconnectExecute(QAction* Sender);
    void aQuitExecute(QAction* Sender);
    void aTablesEditExecute(QAction* Sender);
    void mdMainAfterOpen(TMemDataset& DataSet);

    // ---- Views as tabs (OpenTabs) ----
    // The open view of that name (ignoring case), its tab brought to the front; nullptr if none.
    QWidget* FindView(const QString& name) { return Tabs_->Find(name); }
    // A new tab with a new view named name, captioned like the action, with its image.
    QWidget* CreateView(const QString& name, const ViewFactory& viewClass, QAction* action)
    {
        return Tabs_->Create(name, viewClass, action);
    }
    QWidget* FindOrCreateView(const QString& name, const ViewFactory& viewClass, QAction* action)
    {
        return Tabs_->FindOrCreate(name, viewClass, action);
    }
    // Open the table's view (or reuse it) and import into it. EKelmo1Fdb "Таблица %d не найдена
    // в устройстве" when no connect listed that table.
    void OpenTableWithFile(uint8_t tableNo, const std::string& fileName) override;
    // The lines of a 1C catalogue converted; fromFile is the catalogue, for the register book.
    void OpenTableWithStrings(uint8_t tableNo, const TStringLines& lines, const std::string& fromFile = {}) override;

    // ---- Read access for the commands' views and for tests ----
    const std::string& portName() const { return Ports_->PortName(); }
    const std::vector<std::string>& portNames() const override { return Ports_->PortNames(); }
    // The network ports the operator entered ("tcp://HOST:PORT"), remembered in the settings.
    const std::vector<std::string>& networkPorts() const { return Ports_->NetworkPorts(); }
    // Remembers a network port, lists it in the Port menu and chooses it.
    void AddNetworkPort(const std::string& name) { Ports_->AddNetworkPort(name); }
    const std::vector<std::string>& tableNames() const { return TableNames; }
    const std::string& deviceName() const { return DeviceName; }
    uint32_t deviceID() const override { return DeviceID; }
    // The port a connect opened and identified; empty when not connected.
    const std::string& connectedPort() const override { return ConnectedPort; }
    // Reads the system's port list again and lists what changed in the Port menu.
    void RefreshPorts() override;
    // The port the register's commands go to: the connected one, whatever port the Port menu
    // has chosen since (that choice is for the next connect); the chosen one before a connect.
    const std::string& registerPort() const override { return ConnectedPort.empty() ? portName() : ConnectedPort; }
    // A command of the window itself runs (connect, information, clearing, auto-search).
    bool commandRunning() const { return Commands_.Running(); }
    bool modelSupported() const { return ModelSupported; }
    uint32_t password() const override { return Settings_.Password(); }
    uint32_t dumpPassword() const override { return Settings_.DumpPassword(); }
    QString statusText(int panel) const;
    // The settings file this window reads and writes (data folder + executable base name + ".ini").
    std::string SettingsFileName() const { return Settings_.FileName(); }

    // The port is gone (the device was unplugged or switched off): closes it when it is still
    // open, and when it is the connected one goes back to "not connected"; the views keep their
    // data. Returns what the operator is told.
    QString PortLost(const std::string& port, const std::exception& error);

    // Replaces the passwords kept in the settings (the link's default one is applied at once).
    void SetPasswords(uint32_t password, uint32_t dumpPassword) override
    {
        Settings_.SetPasswords(password, dumpPassword);
    }

    // Start-up and persistence.
    std::string GetDataFolder() const { return ProgramSettings::DataFolder(); }
    std::string GetVersionText() override;

    // Runs every update handler of the window's actions now (port check marks).
    void UpdateActions();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    // The components; reached from outside through the accessors of the same name.
    QMenuBar* mmMain_ = nullptr;
    QMenu* mmDevice_ = nullptr;
    QMenu* miSerialPort_ = nullptr;
    QMenu* miTables_ = nullptr;
    QMenu* miService_ = nullptr;
    QMenu* miDumpMenu_ = nullptr;
    QMenu* miDataExhange_ = nullptr;
    QMenu* miGoodsLst_ = nullptr;
    QMenu* mi1CKKMOffline_ = nullptr;
    QMenu* miHelp_ = nullptr;
    QMenu* miTab_ = nullptr;
    QAction* miSerialPortSep_ = nullptr;
    QMenu* miRemoveNetworkPort_ = nullptr;
    QStatusBar* sbMain_ = nullptr;
    QLabel* sbPanels_[3] = {}; // 0 hints, 1 port name, 2 device name and serial number
    QToolButton* tbCancelCommand_ = nullptr;
    QTabWidget* pcMain_ = nullptr;
    QAction* aMakeLink_ = nullptr;
    QAction* aDisconnect_ = nullptr;
    QAction* aQuit_ = nullptr;
    QAction* aAutoScan_ = nullptr;
    QAction* aNetworkPort_ = nullptr;
    QAction* aConfig_ = nullptr;
    QAction* aSerialPort_ = nullptr;
    QAction* aDeviceInfo_ = nullptr;
    QAction* aDeviceDump0x04nvram_ = nullptr;
    QAction* aDeviceDump0x08fatfs_ = nullptr;
    QAction* aLoadItemsLstFromFile_ = nullptr;
    QAction* aSaveItemsLstTemplate_ = nullptr;
    QAction* a1CLoadRefs_ = nullptr;
    QAction* a1CSaveSale_ = nullptr;
    QAction* aClearSaleLog_ = nullptr;
    QAction* aBackupTables_ = nullptr;
    QAction* aRestoreTables_ = nullptr;
    QAction* aExchangeLog_ = nullptr;
    QAction* aJournal_ = nullptr;
    QAction* aRegisters_ = nullptr;
    QAction* aTablesEdit_ = nullptr;
    QAction* aHtmlHelp_ = nullptr;
    QAction* aAbout_ = nullptr;
    QAction* aSaveCurrent_ = nullptr;
    QAction* aCloseCurrent_ = nullptr;
    QAction* aNextTab_ = nullptr;
    QAction* aPrevTab_ = nullptr;

    // ---- CommandWindow: what the commands ask of the window ----
    QWidget* Window() override { return this; }
    OpenTabs& Tabs() override { return *Tabs_; }
    FileDialogOptions& SaveDialog() override { return dgSave; }
    FileDialogOptions& OpenDialog() override { return dgOpen; }
    void ShowStatus(const QString& text) override;
    // Panel 0: a message (kept in the exchange log when cut) or a hint or progress (not kept).
    void SetStatusLine(const QString& text, bool keepWhenCut);
    TMemDataset& DeviceInfoList() override { return mdMain; }
    void SetPortName(const std::string& value) override { Ports_->SetPortName(value); }
    void ConnectThrough(const std::string& port) override;
    ProgramSettings& Settings() override { return Settings_; }
    bool TableListed(uint8_t tableNo) const override;

    // The settings read at start: the port, the network ports, the window's place.
    void LoadSettings();
    // Keeps the whole window on the screen it opens on (size and position).
    void FitScreen();
    void SaveSettings();
    void SetDeviceName(const std::string& value);
    void SetDeviceID(uint32_t value);
    QString UpdateCaption();
    // The register's identification, read by a job, applied on the GUI thread: its name and
    // whether this program serves its model; its serial number.
    void ReadDeviceType(const RegisterIdentity& identity);
    void ReadDeviceID(const RegisterIdentity& identity) override;
    void BuildTablesMenu(const std::vector<std::string>& names);
    void EnableDeviceMenus();
    // «Сервис» is open at any time; its commands that need a register only once one is connected.
    void EnableServiceCommands(bool connected);
    // Back to "not connected": title, status, and the menus that need a register.
    void ResetConnection();
    // Runs work on the window's command job: status panel 0 shows what it does (and the job's
    // progress), the window keeps a busy cursor and offers "Отменить". onDone runs on the GUI
    // thread after the work succeeded; an error goes to the operator (port names the port).
    // onFailed (may be empty) runs before a failure is reported.
    void RunCommand(const QString& what, const std::string& port, std::function<void(Job&)> work,
                    std::function<void()> onDone, std::function<void()> onFailed = nullptr) override;
    // A tab's job runs on that port (a load, a save, a backup, a restore...).
    bool WorkOnPort(const std::string& port) const;
    void UpdateCommandActions();
    // Asks about the unsaved edits of every table tab before the window closes; false when the
    // window must stay (Отмена, or a save started that closes the window once it succeeded).
    bool ConfirmClose();
    QAction* TableAction(uint8_t tableNo) override;
    // The table's view, found or opened, set to this port and table, for an import into it.
    TTViewDBTables* TableViewForImport(uint8_t tableNo) override;

    // Construction helpers.
    QAction* NewAction(const char* name, const char* category, const QString& caption, int imageIndex, int tag = 0);
    // The action runs the handler of the window or of one of its parts inside runGuarded.
    template <class Owner>
    void BindAction(QAction* action, Owner& owner, void (Owner::*handler)(QAction*))
    {
        connect(action, &QAction::triggered, this, [this, action, &owner, handler] {
            runGuarded(this, [&] { (owner.*handler)(action); });
            UpdateActions();
        });
    }
    void BindAction(QAction* action, void (TfmKelmo1Fdb::*handler)(QAction*)) { BindAction(action, *this, handler); }
    // Asks every view's job to stop, then waits for each.
    void StopViewJobs();

    MainWindowOptions Options;
    std::vector<std::string> TableNames;
    std::string DeviceName;
    uint32_t DeviceID = 0; // the register's serial number, an unsigned 32-bit number
    std::string ConnectedPort;
    uint32_t LostSerial_ = 0; // the register whose line was lost, until a connect
    bool ModelSupported = false;
    bool ServiceConnected_ = false; // the register commands of «Сервис» are enabled
    std::string VersionText;
    bool PortMenuBuilt = false;
    std::optional<std::string> ListedPorts_; // the system's port list as last read
    ProgramSettings Settings_;
    std::unique_ptr<PortMenu> Ports_; // made with the Port menu and the status bar
    std::unique_ptr<OpenTabs> Tabs_;  // made with pcMain
    // The commands, made at the end of construction; each keeps its own state.
    std::unique_ptr<DeviceCommands> Device_;
    std::unique_ptr<GoodsCommands> Goods_;
    std::unique_ptr<BackupCommands> Backups_;
    std::unique_ptr<RegisterBookCommands> Book_;
    std::unique_ptr<HelpCommands> Help_;
    std::string CommandStatus_;      // what the running command does (GUI thread)
    mutable std::mutex CommandLock_; // guards CommandProgress_
    std::string CommandProgress_;    // the running command's last progress text
    JobRunner Commands_{
        this,
        "Выполняется другая команда: дождитесь её окончания или отмените её"}; // the window's own command, at most one; last, so it goes first
};

} // namespace kelmo
