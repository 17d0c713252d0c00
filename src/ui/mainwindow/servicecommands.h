// ServiceCommands: the main window's service commands and the state they keep. The window
// (formkelmo1fdb.h) owns one, made at the end of its construction, and binds its actions to the
// handlers here; the actions, menus and tabs stay the window's.
//
//   device information   aDeviceInfoExecute, LoadDeviceInfo (0x11 into the window's mdMain)
//   memory dumps         aDeviceSaveDumpExecute
//   the sale log         aClearSaleLogExecute
//   help, about, settings aHtmlHelpExecute, aAboutExecute, aConfigExecute
//   auto-search          aAutoScanExecute
//   the goods list       aSaveItemsLstTemplateExecute, aLoadItemsLstFromFileExecute
//   1C exchange          a1CLoadRefsExecute, a1CSaveSaleExecute
//   backup and restore   aBackupTablesExecute, aRestoreTablesExecute
//   the exchange log     "Журнал обмена" and the log it shows (this run's bytes on the line)
//   the register book    "Журнал изменений" (and «Вернуть прежние значения» through the restore
//                        tab), "Кассы" (opening a register's backup in the restore tab)
//
// Everything here runs on the GUI thread; what talks to the register runs on the window's
// command job (TfmKelmo1Fdb::RunCommand) or on a view's job.
#pragma once

#include "memdataset.h"
#include "viodoc.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class QAction;

namespace kelmo {

class ExchangeLog;
class RegisterRestoreView;
struct BookWrite;
class TfmKelmo1Fdb;

// The property of a command of «Сервис» that needs no register (the register book's): enabled
// whether a register is connected or not.
inline constexpr const char* kAnyTimeProperty = "kelmoAnyTime";

class ServiceCommands {
public:
    // Adds what the service commands bring to the window's menus (settings, backup and restore,
    // the exchange log) and installs the exchange log as the link's trace sink.
    explicit ServiceCommands(TfmKelmo1Fdb& window);
    // Uninstalls the exchange log.
    ~ServiceCommands();
    ServiceCommands(const ServiceCommands&) = delete;
    ServiceCommands& operator=(const ServiceCommands&) = delete;

    void aDeviceInfoExecute(QAction* Sender);
    void aDeviceSaveDumpExecute(QAction* Sender);
    void aClearSaleLogExecute(QAction* Sender);
    void aHtmlHelpExecute(QAction* Sender);
    void aAboutExecute(QAction* Sender);
    void aConfigExecute(QAction* Sender);
    void aAutoScanExecute(QAction* Sender);
    void aSaveItemsLstTemplateExecute(QAction* Sender);
    void aLoadItemsLstFromFileExecute(QAction* Sender);
    void a1CLoadRefsExecute(QAction* Sender);
    void a1CSaveSaleExecute(QAction* Sender);
    void aBackupTablesExecute(QAction* Sender);
    void aRestoreTablesExecute(QAction* Sender);
    void aExchangeLogExecute(QAction* Sender);
    void aJournalExecute(QAction* Sender);
    void aRegistersExecute(QAction* Sender);
    QAction* aJournal() const { return aJournal_; }
    QAction* aRegisters() const { return aRegisters_; }

private:
    // Fills the window's mdMain from the response of command 0x11.
    TMemDataset& LoadDeviceInfo(const VioDocument& doc);
    void FillParamCaptions(std::map<std::string, std::string>& captions);
    // A date of the device information as the operator reads it: дд.мм.гггг (with the time for
    // the register's clock); other values as they are.
    static std::string OperatorDate(const std::string& name, const std::string& value);
    std::string GetParamCaption(VioParamNode param);
    void ClearSaleLog();
    void WriteGoodsTemplate(const std::string& fileName, char separator);

    TfmKelmo1Fdb& Window_;
    // The bytes on the line during this run; the link's trace sink from start-up on.
    std::shared_ptr<ExchangeLog> Log_;
    QAction* aExchangeLog_ = nullptr; // "Журнал обмена" in "Сервис" (a child of the window)
    QAction* aJournal_ = nullptr;     // "Журнал изменений" in "Сервис"
    QAction* aRegisters_ = nullptr;   // "Кассы" in "Сервис"
    // The restore tab, made or found (EKelmo1Fdb while it runs).
    RegisterRestoreView* OpenRestoreTab();
    // «Вернуть прежние значения» of the journal tab: the restore tab with those fields.
    void RevertWrites(const std::vector<BookWrite>& writes);
};

} // namespace kelmo
