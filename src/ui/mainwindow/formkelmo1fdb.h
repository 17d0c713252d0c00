// TfmKelmo1Fdb: the program's one window. It keeps the chosen port, lists the serial ports,
// connects to the register and identifies it, builds the Tables menu and hosts every working
// view as a tab of pcMain.
//
// formkelmo1fdb.cpp holds construction (components, actions, menus, keys), settings and data
// folder, version text, port menu, the window's own commands on a job (status bar, wait cursor,
// cancel), connect and identification, disconnect and a lost port, title and status bar, Tables
// menu, views as tabs, OpenTableWithFile/Strings, closing (unsaved edits asked about, jobs of
// the views stopped before the views go). The service commands (device information, dumps, the sale log, help, settings, auto-search,
// the goods list, 1C, backup and restore, the exchange log) and their state are a class of their
// own, ServiceCommands (servicecommands.h), which the window owns and binds its actions to.
//
// Every action handler runs inside runGuarded (dialogservice.h): an error is shown to the
// operator (reportError) and the window stays usable. The window never talks to the register
// on its own thread: its commands run on one job at a time (Commands_), the views on theirs.
#pragma once

#include "base/ekelmo1fdb.h"
#include "base/imagelist.h"
#include "dbio4csv.h"
#include "dialogs/dialogservice.h"
#include "inifile.h"
#include "jobs/jobthread.h"
#include "memdataset.h"
#include "viodoc.h"

#include <QMainWindow>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

class TTViewDBTables;

class ServiceCommands;

// Creates a view of one class as a child of the given tab page.
using ViewFactory = std::function<QWidget*(QWidget* page)>;

// Where the window finds what it takes from the system; tests replace these.
struct MainWindowOptions {
    // Full path of the executable whose base name names the settings file; empty: the running one.
    QString ExecutablePath;
    // The system's serial port names joined by ","; empty function: TComPort::listPorts().
    std::function<std::string()> ListPorts;
};

class TfmKelmo1Fdb : public QMainWindow {
    Q_OBJECT
public:
    explicit TfmKelmo1Fdb(MainWindowOptions options = {}, QWidget* parent = nullptr);
    // Stops the views' jobs, saves the settings, then the components go.
    ~TfmKelmo1Fdb() override;

    template <class TView>
    static ViewFactory ViewClass()
    {
        return [](QWidget* page) -> QWidget* { return new TView(page); };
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
    QAction* miSerialPortSep() const { return miSerialPortSep_; } // the separator after "Автопоиск..."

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
    void aSerialPortExecute(QAction* Sender);
    void aSerialPortUpdates(QAction* Sender);
    void aNetworkPortExecute(QAction* Sender);
    void aTablesEditExecute(QAction* Sender);
    void mdMainAfterOpen(TMemDataset& DataSet);

    // ---- Views as tabs ----
    // The open view of that name (ignoring case), its tab brought to the front; nullptr if none.
    QWidget* FindView(const QString& name);
    // A new tab with a new view named name, captioned like the action, with its image.
    QWidget* CreateView(const QString& name, const ViewFactory& viewClass, QAction* action);
    QWidget* FindOrCreateView(const QString& name, const ViewFactory& viewClass, QAction* action);
    // Open the table's view (or reuse it) and import into it. EKelmo1Fdb "Таблица %d не найдена
    // в устройстве" when no connect listed that table.
    void OpenTableWithFile(uint8_t tableNo, const std::string& fileName);
    // The lines of a 1C catalogue converted; fromFile is the catalogue, for the register book.
    void OpenTableWithStrings(uint8_t tableNo, const TStringLines& lines, const std::string& fromFile = {});

    // ---- Read access for the service commands' views and for tests ----
    const std::string& portName() const { return PortName; }
    const std::vector<std::string>& portNames() const { return PortNames; }
    // The network ports the operator entered ("tcp://HOST:PORT"), remembered in the settings.
    const std::vector<std::string>& networkPorts() const { return NetworkPorts; }
    // Remembers a network port, lists it in the Port menu and chooses it.
    void AddNetworkPort(const std::string& name);
    const std::vector<std::string>& tableNames() const { return TableNames; }
    const std::string& deviceName() const { return DeviceName; }
    uint32_t deviceID() const { return DeviceID; }
    // The port a connect opened and identified; empty when not connected.
    const std::string& connectedPort() const { return ConnectedPort; }
    // The port the register's commands go to: the connected one, whatever port the Port menu
    // has chosen since (that choice is for the next connect); the chosen one before a connect.
    const std::string& registerPort() const { return ConnectedPort.empty() ? PortName : ConnectedPort; }
    // A command of the window itself runs (connect, information, clearing, auto-search).
    bool commandRunning() const { return Commands_.Running(); }
    bool modelSupported() const { return ModelSupported; }
    uint32_t password() const { return Password; }
    uint32_t dumpPassword() const { return DumpPassword; }
    QString statusText(int panel) const;
    // The settings file this window reads and writes (data folder + executable base name + ".ini").
    std::string SettingsFileName() const;

    // The port is gone (the device was unplugged or switched off): closes it when it is still
    // open, and when it is the connected one goes back to "not connected"; the views keep their
    // data. Returns what the operator is told.
    QString PortLost(const std::string& port, const std::exception& error);

    // Replaces the passwords kept in the settings (the link's default one is applied at once).
    void SetPasswords(uint32_t password, uint32_t dumpPassword);

    // Start-up and persistence.
    std::string GetDataFolder() const;
    std::string GetVersionText();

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
    QAction* aTablesEdit_ = nullptr;
    QAction* aHtmlHelp_ = nullptr;
    QAction* aAbout_ = nullptr;
    QAction* aSaveCurrent_ = nullptr;
    QAction* aCloseCurrent_ = nullptr;
    QAction* aNextTab_ = nullptr;
    QAction* aPrevTab_ = nullptr;

    // The service commands run on the window: its commands' job, its tabs, its file dialogs and
    // its private operations (RunCommand, SetPortName, TableAction...).
    friend class ServiceCommands;

    void LoadSettings();
    // Keeps the whole window on the screen it opens on (size and position).
    void FitScreen();
    void SaveSettings();
    void SetPortName(const std::string& value);
    void SetDeviceName(const std::string& value);
    void SetDeviceID(uint32_t value);
    QString UpdateCaption();
    int BuildPortMenu(std::vector<std::string>& names);
    // The Port menu's entries anew from PortNames.
    void RebuildPortMenu();
    // The identification replies, read by a job, applied on the GUI thread.
    void ReadDeviceType(const VioDocument& doc);
    void ReadDeviceID(const VioDocument& doc);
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
                    std::function<void()> onDone, std::function<void()> onFailed = nullptr);
    // The view of the current tab, or nullptr.
    QWidget* CurrentView() const;
    // A tab's job runs on that port (a load, a save, a backup, a restore...).
    bool WorkOnPort(const std::string& port) const;
    void UpdateCommandActions();
    // Asks about the unsaved edits of every table tab before the window closes; false when the
    // window must stay (Отмена, or a save started that closes the window once it succeeded).
    bool ConfirmClose();
    QAction* TableAction(uint8_t tableNo);
    // The table's view, found or opened, set to this port and table, for an import into it.
    TTViewDBTables* TableViewForImport(uint8_t tableNo);

    // Construction helpers.
    QAction* NewAction(const char* name, const char* category, const QString& caption, int imageIndex, int tag = 0);
    void BindAction(QAction* action, void (TfmKelmo1Fdb::*handler)(QAction*));
    void BindService(QAction* action, void (ServiceCommands::*handler)(QAction*));
    // Asks every view's job to stop, then waits for each.
    void StopViewJobs();

    MainWindowOptions Options;
    std::string PortName;
    std::vector<std::string> PortNames;
    std::vector<std::string> NetworkPorts;
    std::vector<std::string> TableNames;
    std::string DeviceName;
    uint32_t DeviceID = 0; // the register's serial number, an unsigned 32-bit number
    std::string ConnectedPort;
    bool ModelSupported = false;
    bool ServiceConnected_ = false; // the register commands of «Сервис» are enabled
    std::string VersionText;
    uint32_t Password = 30;    // the link's default password (settings key "Password")
    uint32_t DumpPassword = 5; // the memory dump password (settings key "DumpPassword")
    bool PortMenuBuilt = false;
    bool SettingsSaved = false;
    // The settings as read at start (the defaults without a file): the save at exit writes only
    // what this copy changed since, so another copy's choices stay.
    TKelmoSettings SettingsRead;
    std::unique_ptr<ServiceCommands> Service_; // made last in construction; its state is its own
    std::string CommandStatus_;                // what the running command does (GUI thread)
    mutable std::mutex CommandLock_;           // guards CommandProgress_
    std::string CommandProgress_;              // the running command's last progress text
    JobRunner Commands_{
        this,
        "Выполняется другая команда: дождитесь её окончания или отмените её"}; // the window's own command, at most one; last, so it goes first
};

} // namespace kelmo
