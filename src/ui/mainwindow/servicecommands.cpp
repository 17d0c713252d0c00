#include "mainwindow/servicecommands.h"

#include "exchangelog.h"
#include "mainwindow/formkelmo1fdb.h"

#include "autoscan.h"
#include "base/guiutil.h"
#include "base/programjournal.h"
#include "dialogs/settingsdialog.h"
#include "exportsaleto1c.h"
#include "inifile.h"
#include "iowith1c.h"
#include "portbackend.h"
#include "strutil.h"
#include "tablesession.h"
#include "views/exchangelogview.h"
#include "views/registerbackupview.h"
#include "views/registerrestoreview.h"
#include "views/view1cexport.h"
#include "views/viewdbtables.h"
#include "views/viewhtmlinfo.h"
#include "views/viewjournal.h"
#include "views/viewregisters.h"
#include "views/viewtabs.h"
#include "violink.h"
#include "viotable.h"

#include <QAction>
#include <QApplication>
#include <QDate>
#include <QDateTime>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <algorithm>

#include <map>

namespace kelmo {

namespace {

// Each filter is a label and a file pattern split by a bar. It goes to Prepare() together with the
// default extension, so a change of format has to be made in both places.
constexpr const char* kBinFilter = "Двоичные файлы (*.bin)|*.BIN";
constexpr const char* kXmlFilter = "Файлы XML (*.xml)|*.XML";

// Table numbers as the register commands use them. The same numbers also form action names in
// a1CLoadRefsExecute and select tabs through TableAction and OpenTableWithStrings, so all of these
// must agree.
constexpr uint8_t kDepartmentsTable = 3;
constexpr uint8_t kGoodsTable = 4;

} // namespace

ServiceCommands::ServiceCommands(TfmKelmo1Fdb& window) : Window_(window)
{
    TfmKelmo1Fdb& w = Window_;
    Log_ = std::make_shared<ExchangeLog>();
    ExchangeLog::install(Log_);

    // "Настройки..." in "Устройство", before "Выход".
    w.mmDevice_->insertAction(w.aQuit_, w.aConfig_);
    w.mmDevice_->insertSeparator(w.aQuit_);

    // The whole register into a backup file and back, in "Сервис" after the dumps.
    w.aBackupTables_ = w.NewAction("aBackupTables", "Service", QStringLiteral("&Сохранить все таблицы..."), 4);
    w.aBackupTables_->setStatusTip(QStringLiteral("Резервная копия ККТ: все таблицы в один файл"));
    w.aRestoreTables_ = w.NewAction("aRestoreTables", "Service", QStringLiteral("&Восстановить таблицы..."), 3);
    w.aRestoreTables_->setStatusTip(
        QStringLiteral("Записать в ККТ таблицы из резервной копии: только то, что отличается"));
    w.BindService(w.aBackupTables_, &ServiceCommands::aBackupTablesExecute);
    w.BindService(w.aRestoreTables_, &ServiceCommands::aRestoreTablesExecute);
    w.miService_->addSeparator();
    w.miService_->addAction(w.aBackupTables_);
    w.miService_->addAction(w.aRestoreTables_);

    // "Журнал обмена" in "Сервис".
    aExchangeLog_ = w.NewAction("aExchangeLog", "Service", QStringLiteral("Журнал обмена"), -1);
    aExchangeLog_->setStatusTip(QStringLiteral("Байты, переданные и полученные по линии в этом сеансе"));
    w.miService_->addSeparator();
    w.miService_->addAction(aExchangeLog_);
    w.BindService(aExchangeLog_, &ServiceCommands::aExchangeLogExecute);

    // The register book: "Журнал изменений" and "Кассы" in "Сервис".
    setJournalWindow(&w);
    aJournal_ = w.NewAction("aJournal", "Service", QStringLiteral("Журнал изменений"), -1);
    aJournal_->setStatusTip(QStringLiteral("Кто, когда и что записал в ККТ; возврат прежних значений"));
    aRegisters_ = w.NewAction("aRegisters", "Service", QStringLiteral("Кассы"), -1);
    aRegisters_->setStatusTip(QStringLiteral("ККТ из журнала изменений и их резервные копии"));
    // The book is on this computer or the server, not on the register: both open at any time.
    aJournal_->setProperty(kAnyTimeProperty, true);
    aRegisters_->setProperty(kAnyTimeProperty, true);
    w.miService_->addAction(aJournal_);
    w.miService_->addAction(aRegisters_);
    w.BindService(aJournal_, &ServiceCommands::aJournalExecute);
    w.BindService(aRegisters_, &ServiceCommands::aRegistersExecute);
}

// Opens the journal tab or returns to the one already open. Either way the callback, the title and
// the journal are set again, so a reused tab is brought up to the current state by the same path
// as a new one.
void ServiceCommands::aJournalExecute(QAction* Sender)
{
    auto* view = qobject_cast<ViewJournal*>(
        Window_.FindOrCreateView(QStringLiteral("journalView"), TfmKelmo1Fdb::ViewClass<ViewJournal>(), Sender));
    // The cast gives null when the tab found under this name holds a view of another class.
    // Throwing here leaves that tab's title and contents untouched.
    if (!view)
        throw EKelmo1Fdb("Вкладка журнала изменений занята другим содержимым");
    // The tab page is the view's parent widget, not the view itself, so indexOf() has to be asked
    // for the parent.
    Window_.pcMain_->setTabText(Window_.pcMain_->indexOf(view->parentWidget()), QStringLiteral("Журнал изменений"));
    // The callback captures this object, so it may be called only while ServiceCommands exists.
    // Opening the tab again replaces it with an equal one and does not add a second.
    view->OnRevert = [this](const std::vector<BookWrite>& writes) { RevertWrites(writes); };
    view->SetJournal(programJournal());
}

namespace {
// The settings' key of the days after which «Кассы» says a register's backup is due.
constexpr const char* kBackupDaysKey = "BackupDays";
} // namespace

void ServiceCommands::aRegistersExecute(QAction* Sender)
{
    auto* view = qobject_cast<ViewRegisters*>(
        Window_.FindOrCreateView(QStringLiteral("registersView"), TfmKelmo1Fdb::ViewClass<ViewRegisters>(), Sender));
    if (!view)
        throw EKelmo1Fdb("Вкладка касс занята другим содержимым");
    Window_.pcMain_->setTabText(Window_.pcMain_->indexOf(view->parentWidget()), QStringLiteral("Кассы"));
    view->OnOpenBackup = [this](const std::string& file) {
        OpenRestoreTab()->StartRestore(Window_.registerPort(), file);
    };
    // Through the register's port, as choosing it in the Port menu and «Подключить» do.
    view->OnConnect = [this](const std::string& port) {
        // Already connected there: nothing to do. Another register connected stays so until this
        // one answers (the connect's own rule).
        if (sameTextAscii(Window_.connectedPort(), port))
            return;
        if (isNetworkPortName(port) &&
            std::find(Window_.portNames().begin(), Window_.portNames().end(), port) == Window_.portNames().end())
            Window_.AddNetworkPort(port);
        else
            Window_.SetPortName(port);
        Window_.aMakeLink()->trigger();
    };
    // The days after which a backup is due, kept in the settings file at once (the window's own
    // save at exit writes only what it changed, so it keeps them).
    const std::string settings = Window_.SettingsFileName();
    int64_t days = 7;
    if (!tryStrToInt(TIniFile(settings).readString(TKelmoSettings::kSection, kBackupDaysKey, "7"), days) || days < 0 ||
        days > 3650)
        days = 7;
    view->OnBackupDaysChanged = nullptr;
    view->SetBackupDays(int(days));
    view->OnBackupDaysChanged = [settings](int value) {
        TIniFile ini(settings);
        ini.writeString(TKelmoSettings::kSection, kBackupDaysKey, std::to_string(value));
        ini.save();
    };
    view->SetJournal(programJournal());
}

// Returns the one restore tab, ready for a new job. A running job is looked for first, so a
// refused call neither retitles the tab nor disturbs its work; a tab whose job has ended is used
// again.
RegisterRestoreView* ServiceCommands::OpenRestoreTab()
{
    const QString name = QStringLiteral("registerRestore");
    if (auto* running = qobject_cast<RegisterRestoreView*>(Window_.FindView(name)); running && running->JobRunning())
        throw EKelmo1Fdb(RegisterRestoreView::kAlreadyRunning);
    // The restore action is passed as the sender because the callers come from the journal and
    // register tabs and have no menu action of their own to give.
    auto* view = qobject_cast<RegisterRestoreView*>(
        Window_.FindOrCreateView(name, TfmKelmo1Fdb::ViewClass<RegisterRestoreView>(), Window_.aRestoreTables_));
    if (!view)
        throw EKelmo1Fdb("Вкладка восстановления таблиц занята другим содержимым");
    Window_.pcMain_->setTabText(Window_.pcMain_->indexOf(view->parentWidget()), QStringLiteral("Восстановление ККТ"));
    return view;
}

// Turns journal writes into a restore job: the book supplies the earlier values, revertPlan sorts
// the writes into targets and skipped ones, and the restore tab does the writing. The register is
// not touched until StartRevert.
void ServiceCommands::RevertWrites(const std::vector<BookWrite>& writes)
{
    std::string whyNot;
    // A null book means the journal can't be used, and whyNot then holds the reason that is put
    // into the message.
    RegisterBook* book = programJournal()->book(whyNot);
    if (!book)
        throw EKelmo1Fdb("Журнал изменений недоступен: " + whyNot);
    const RevertPlan plan = revertPlan(writes, *book);
    // Only a plan with nothing to write is an error, and its message lists the reason for each
    // skipped write. When at least one target remains, the skipped lines go to the restore tab
    // along with it.
    if (plan.targets.empty()) {
        std::string text = "Прежние значения выбранных записей не известны журналу:";
        for (const std::string& line : plan.skipped)
            text += "\n" + line;
        throw EKelmo1Fdb(text);
    }
    OpenRestoreTab()->StartRevert(Window_.registerPort(), plan.expected, plan.targets, plan.skipped);
}

// Undoes the two registrations of the constructor. Log_ is still alive while this body runs, since
// members are destroyed after it, so the pointer given to uninstall() is valid.
ServiceCommands::~ServiceCommands()
{
    setJournalWindow(nullptr);
    ExchangeLog::uninstall(Log_.get());
}

void ServiceCommands::aExchangeLogExecute(QAction* Sender)
{
    auto* view = qobject_cast<ExchangeLogView*>(
        Window_.FindOrCreateView(QStringLiteral("exchangeLog"), TfmKelmo1Fdb::ViewClass<ExchangeLogView>(), Sender));
    if (!view)
        throw EKelmo1Fdb("Вкладка журнала обмена занята другим содержимым");
    // A tab found again gets the same log object, so its earlier bytes are kept for as long as
    // this object lives.
    view->SetLog(Log_);
}

// ---------------------------------------------------------------------------------------------
// Device information

void ServiceCommands::aDeviceInfoExecute(QAction* Sender)
{
    // The fixed name allows one information tab. To ask the register again the operator closes the
    // tab and calls the command once more.
    const QString name = QStringLiteral("deviceInfo");
    // An open information tab is only brought to the front, not refreshed.
    if (Window_.FindView(name))
        return;
    // CreateView is enough here, because the check above has already returned if a tab of this
    // name exists.
    auto* view =
        qobject_cast<TTViewDBTables*>(Window_.CreateView(name, TfmKelmo1Fdb::ViewClass<TTViewDBTables>(), Sender));
    view->PortName = Window_.registerPort();
    // The register is asked on the view's job; a failure closes the new tab.
    const std::string port = Window_.registerPort();
    // The job fills this document and the second function reads it. Both hold the shared_ptr, so
    // the reply outlives this handler, which returns before the register has answered.
    auto reply = std::make_shared<VioDocument>();
    // QPointer turns null when the tab is destroyed. If the tab is gone when the reply is handled,
    // the dataset and the serial number are still refreshed and just the display is skipped.
    QPointer<TTViewDBTables> shown(view);
    view->StartCommand(
        [port, reply](Job& job) {
            *reply = TVioPasIO::execute(port, 0x11);
            job.CheckAbort(); // an abort asked while the register answered closes the tab all the same
        },
        [this, shown, reply] {
            TMemDataset& info = LoadDeviceInfo(*reply);
            if (shown)
                shown->ShowDataset(info);
        });
}

// Rebuilds mdMain as rows of caption and value, one for each element of the reply. The dataset is
// shared through the window, so it is opened only if needed and emptied first; otherwise a second
// reading would be added below the first.
TMemDataset& ServiceCommands::LoadDeviceInfo(const VioDocument& doc)
{
    if (!Window_.mdMain.Active())
        Window_.mdMain.Open();
    Window_.mdMain.EmptyDataset();
    Window_.ReadDeviceID(doc); // the serial number in the title is refreshed too
    VioParamNode rsp = needChild(docRoot(doc), TVioLink::rspNodeName(0x11));
    // The field references are taken once, before the loop. They stand for the columns, and each
    // assignment goes to the record being edited at that moment.
    TField& keyName = Window_.mdMain.FieldByName("keyName");
    TField& keyData = Window_.mdMain.FieldByName("keyData");
    for (VioParamNode param = rsp.first_child(); param; param = param.next_sibling()) {
        // Besides elements, an XML node can have text or comments as children; those are no
        // parameters and make no row.
        if (param.type() != pugi::node_element)
            continue;
        // What the register reported is shown as it is, even a text longer than the column.
        DatasetEdit edit(Window_.mdMain, DatasetEdit::Start::Append);
        keyName.SetAsStoredString(GetParamCaption(param));
        keyData.SetAsStoredString(OperatorDate(param.name(), nodeText(param)));
        // Without post() the edit scope would cancel the appended record when it ends, and the row
        // would be lost.
        edit.post();
    }
    return Window_.mdMain;
}

// Rewrites a date only for the two known names. 2024-03-15T10:20:30 becomes 15.03.2024 under
// SWDateTime and 15.03.2024 10:20:30 under DeviceDateTime. Text that is no ISO date, or a date
// under another name, comes back unchanged, so nothing the register reports is dropped.
std::string ServiceCommands::OperatorDate(const std::string& name, const std::string& value)
{
    // The link gives dates as 2024-03-15T10:20:30; the operator reads дд.мм.гггг (and the time).
    const QDateTime when = QDateTime::fromString(qs(value), Qt::ISODate);
    if (!when.isValid())
        return value;
    if (name == "SWDateTime")
        return when.date().toString(QStringLiteral("dd.MM.yyyy")).toStdString();
    if (name == "DeviceDateTime")
        return when.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")).toStdString();
    return value;
}

// The keys are the element names of the reply and must match them exactly, including case.
// DeviceInfo rows without an entry here are still shown, under the element's own name.
void ServiceCommands::FillParamCaptions(std::map<std::string, std::string>& captions)
{
    captions["SWVersion"] = "Версия ПО";
    captions["SWRevision"] = "Сборка ПО";
    captions["SWDateTime"] = "Дата ПО";
    captions["DeviceDateTime"] = "Дата / время";
    captions["DeviceID"] = "Заводской номер";
}

std::string ServiceCommands::GetParamCaption(VioParamNode param)
{
    const std::string name = param.name();
    std::map<std::string, std::string> captions;
    FillParamCaptions(captions);
    auto it = captions.find(name);
    // A missing caption and an empty one are treated alike: the element name is used, so a row is
    // not left without a label.
    return it != captions.end() && !it->second.empty() ? it->second : name;
}

// ---------------------------------------------------------------------------------------------
// Memory dumps

void ServiceCommands::aDeviceSaveDumpExecute(QAction* Sender)
{
    // The action's tag tells the kinds of dump apart and becomes part of the tab name: tag 3 gives
    // deviceDump03. Different kinds can therefore be open side by side.
    const int tag = actionTag(Sender);
    const QString name = QString::asprintf("deviceDump%.2d", tag);
    // A dump of this kind already has its tab: it is brought to the front, nothing else.
    if (Window_.FindView(name))
        return;
    Window_.dgSave.Prepare(kBinFilter, ".BIN");
    const QString fileName = DialogService::instance().getSaveFileName(&Window_, Window_.dgSave);
    // A cancelled dialog ends the command before a tab is made, so no empty dump tab is left
    // behind.
    if (fileName.isEmpty())
        return;
    auto* view =
        qobject_cast<TTViewDBTables*>(Window_.CreateView(name, TfmKelmo1Fdb::ViewClass<TTViewDBTables>(), Sender));
    view->PortName = Window_.registerPort();
    // TableNo is one byte, so only the low eight bits of the tag reach it: 5 stays 5, and 261
    // would also give 5.
    view->TableNo = uint8_t(tag & 0xFF);
    view->StartDump(fileName.toStdString(), Window_.dumpPassword());
}

// ---------------------------------------------------------------------------------------------
// Clearing the sale log

void ServiceCommands::aClearSaleLogExecute(QAction*)
{
    ClearSaleLog();
}

void ServiceCommands::ClearSaleLog()
{
    DialogService& dialogs = DialogService::instance();
    if (!dialogs.question(&Window_, QString::fromUtf8(kConfirmCaption), QStringLiteral("Очистить журнал продаж?")))
        return;
    const std::string port = Window_.registerPort();
    Window_.RunCommand(
        QStringLiteral("Очистка журнала продаж..."), port,
        [port](Job& job) {
            job.CheckAbort();
            runJournaled(BookSource::ClearSaleLog, port, std::string(), [&](JournalOperation&) { clearSaleLog(port); });
        },
        [this] {
            DialogService::instance().information(&Window_, QString::fromUtf8(kDoneCaption),
                                                  QStringLiteral("Журнал продаж очищен!"));
        });
}

// ---------------------------------------------------------------------------------------------
// Help, about, settings

void ServiceCommands::aHtmlHelpExecute(QAction*)
{
    // The help action is named directly, as the handler ignores the sender it is given.
    auto* view = qobject_cast<TTViewHTMLinfo*>(Window_.FindOrCreateView(
        QStringLiteral("htmlHelp"), TfmKelmo1Fdb::ViewClass<TTViewHTMLinfo>(), Window_.aHtmlHelp_));
    if (!view)
        throw EKelmo1Fdb("Вкладка справки занята другим содержимым");
    // Read again each time, also into a tab that is already open.
    view->LoadFile(TTViewHTMLinfo::kHelpFileName);
}

void ServiceCommands::aAboutExecute(QAction*)
{
    // A temporary string behind c_str() lives until the whole initialisation ends, so the version
    // text is still valid while strFormat reads it.
    const std::string text =
        strFormat("%s — сервисная утилита\nВерсия %s\n\n"
                  "Обслуживание ККТ «Kelmo 1Ф» через последовательный порт: информация об устройстве, "
                  "редактирование таблиц, обмен таблицами в CSV, дампы памяти, обмен с 1С (ККМ Offline) "
                  "и очистка журнала продаж.",
                  kApplicationTitle, Window_.GetVersionText().c_str());
    DialogService::instance().information(&Window_, QStringLiteral("О программе"), qs(text));
}

void ServiceCommands::aConfigExecute(QAction*)
{
    // The dialog starts from the passwords in force. Closing it without accepting leaves them as
    // they were.
    SettingsDialog dialog(Window_.password(), Window_.dumpPassword(), &Window_);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Both values are checked before SetPasswords is called, so one password can't be changed
    // without the other.
    const auto password = dialog.Password();
    const auto dumpPassword = dialog.DumpPassword();
    if (!password || !dumpPassword)
        return; // the dialog accepts valid values only
    // Applied at once; saved with the other settings at exit.
    Window_.SetPasswords(*password, *dumpPassword);
}

// ---------------------------------------------------------------------------------------------
// Auto-search

void ServiceCommands::aAutoScanExecute(QAction*)
{
    auto found = std::make_shared<std::vector<AutoScan::Found>>();
    // The list is taken on the GUI thread before the job starts; the search works on this copy
    // even if the window's list changes meanwhile.
    const std::vector<std::string> ports = Window_.portNames();
    Window_.RunCommand(
        QStringLiteral("Поиск устройства:"), std::string(),
        [ports, found](Job& job) {
            // The search stops between two ports when the operator cancels it.
            *found =
                AutoScan::scan(ports, AutoScan::kProbeTimeoutMs, [&job](const std::string& port) { job.Relay(port); });
        },
        [this, found] {
            DialogService& dialogs = DialogService::instance();
            // This test must come first: front() below is undefined on an empty vector. With
            // nothing found the chosen port stays as it was.
            if (found->empty()) {
                dialogs.information(&Window_, QString::fromUtf8(kDoneCaption), QStringLiteral("Устройства не найдены"));
                return;
            }
            // The first hit becomes the current port, though all are listed. If COM3 and COM5
            // answer in that order, COM3 is selected; connecting is left to the operator.
            Window_.SetPortName(found->front().PortName);
            std::string text = "Найдены устройства:\n";
            for (const AutoScan::Found& f : *found)
                text += strFormat("%s — %s\n", f.PortName.c_str(),
                                  f.DeviceName.empty() ? "(без названия)" : f.DeviceName.c_str());
            text += strFormat("\nВыбран порт %s. Для работы с устройством выберите \"Подключить\".",
                              found->front().PortName.c_str());
            dialogs.information(&Window_, QString::fromUtf8(kDoneCaption), qs(text));
        });
}

// ---------------------------------------------------------------------------------------------
// Goods list

void ServiceCommands::aSaveItemsLstTemplateExecute(QAction*)
{
    Window_.dgSave.Prepare(kCsvFilter, ".CSV");
    const QString fileName = DialogService::instance().getSaveFileName(&Window_, Window_.dgSave);
    if (fileName.isEmpty())
        return;
    WriteGoodsTemplate(fileName.toStdString(), ';');
    // Reached only after the file has been written; success is told in the status bar, not in a
    // dialog.
    Window_.sbPanels_[0]->setText(QStringLiteral("Шаблон сохранён в файл %1").arg(fileName));
}

// The separator matters only while the lines are built; saveLinesToFile gets finished lines and
// knows nothing of it.
void ServiceCommands::WriteGoodsTemplate(const std::string& fileName, char separator)
{
    TDBIO4CSV::saveLinesToFile(TDBIO4CSV::goodsTemplateLines(separator), fileName);
}

void ServiceCommands::aLoadItemsLstFromFileExecute(QAction*)
{
    Window_.dgOpen.Prepare(kCsvFilter, ".CSV");
    const QString fileName = DialogService::instance().getOpenFileName(&Window_, Window_.dgOpen);
    if (fileName.isEmpty())
        return;
    // The file is handed to the goods table's tab, which does the import; nothing is parsed here.
    Window_.OpenTableWithFile(kGoodsTable, fileName.toStdString());
}

// ---------------------------------------------------------------------------------------------
// 1C exchange

void ServiceCommands::a1CLoadRefsExecute(QAction*)
{
    Window_.dgOpen.Prepare(kXmlFilter, ".XML");
    const QString fileName = DialogService::instance().getOpenFileName(&Window_, Window_.dgOpen);
    if (fileName.isEmpty())
        return;
    struct Conversion {
        TStringLines Departments;
        TStringLines Goods;
        int NameSize = TioWith1C::kNoNameLimit;
        std::string NamesCut; // the line saying how many names were cut, or empty
    };
    auto result = std::make_shared<Conversion>();
    const std::string file = fileName.toStdString();
    const std::string port = Window_.registerPort();
    // Names are cut to what the register's goods table holds, and codes must lie within it; a
    // register that does not list that table gets the names whole (and its import is refused
    // below, as before).
    auto listed = [this](uint8_t table) {
        return Window_.findChild<QAction*>(qs(strFormat("aTableEdits%.4d", int(table))), Qt::FindDirectChildrenOnly) !=
               nullptr;
    };
    const bool departmentsListed = listed(kDepartmentsTable);
    const bool goodsListed = listed(kGoodsTable);
    Window_.RunCommand(
        QStringLiteral("Загрузка каталога товаров 1С..."), port,
        [result, file, port, departmentsListed, goodsListed](Job& job) {
            int maxCode = TioWith1C::kMaxGoodsCode;
            TableSession goodsTable(port, kGoodsTable);
            if (goodsListed) {
                goodsTable.load(kNoRecords, job.Relay());
                result->NameSize = TioWith1C::goodsNameSize(goodsTable.mdData);
                maxCode = goodsTable.recordsCount();
            }
            job.CheckAbort();
            // Both texts are made, and tried on the tables' structures, before any tab opens: a
            // catalogue that fails on any good, or a file that is not a catalogue, opens and
            // changes nothing.
            result->Departments = TDBIO4CSV::splitLines(TioWith1C::makeDepartmentsCSV());
            TGoodsCSV goods = TioWith1C::makeGoodsCSV(file, result->NameSize, maxCode);
            result->Goods = TDBIO4CSV::splitLines(goods.Text);
            result->NamesCut = TioWith1C::namesCutText(goods, result->NameSize);
            if (departmentsListed) {
                TableSession departments(port, kDepartmentsTable);
                departments.load(kNoRecords, job.Relay());
                departments.importLines(result->Departments);
            }
            if (goodsListed && result->Goods.size() > 1)
                goodsTable.importLines(result->Goods);
        },
        [this, result, file] {
            const bool hasDepartments = result->Departments.size() > 1;
            const bool hasGoods = result->Goods.size() > 1;
            // A register that lists too few tables is reported before the first tab opens, too.
            if (hasDepartments)
                Window_.TableAction(kDepartmentsTable);
            if (hasGoods)
                Window_.TableAction(kGoodsTable);
            if (hasDepartments)
                Window_.OpenTableWithStrings(kDepartmentsTable, result->Departments, file);
            if (hasGoods)
                Window_.TableViewForImport(kGoodsTable)->ImportStrings(result->Goods, file, qs(result->NamesCut));
        });
}

void ServiceCommands::a1CSaveSaleExecute(QAction*)
{
    const QString name = QStringLiteral("view1Cexport");
    // One export at a time: a second one would drive the same port as the first.
    if (auto* running = qobject_cast<TTview1Cexport*>(Window_.FindView(name)); running && running->exportRunning())
        throw EKelmo1Fdb(TTview1Cexport::kAlreadyRunning);
    // Comes after the check for a running export, so the operator isn't asked for a file name that
    // would then be refused.
    Window_.dgSave.Prepare(kXmlFilter, ".XML");
    const QString fileName = DialogService::instance().getSaveFileName(&Window_, Window_.dgSave);
    if (fileName.isEmpty())
        return;
    auto* view = qobject_cast<TTview1Cexport*>(
        Window_.FindOrCreateView(name, TfmKelmo1Fdb::ViewClass<TTview1Cexport>(), Window_.a1CSaveSale_));
    if (!view)
        throw EKelmo1Fdb("Вкладка выгрузки отчёта занята другим содержимым");
    // The port is read after the dialog has closed, so the export uses the one selected at that
    // moment.
    view->startExport(Window_.registerPort(), fileName.toStdString());
}

// ---------------------------------------------------------------------------------------------
// Backup and restore of the whole register

void ServiceCommands::aBackupTablesExecute(QAction* Sender)
{
    const QString name = QStringLiteral("registerBackup");
    // One backup at a time: its tab is reused once the last one has ended.
    if (auto* running = qobject_cast<RegisterBackupView*>(Window_.FindView(name)); running && running->JobRunning())
        throw EKelmo1Fdb(RegisterBackupView::kAlreadyRunning);
    Window_.dgSave.Prepare(kXmlFilter, ".XML");
    // The register's serial number and the day name the file unless the operator names it.
    const QString folder =
        Window_.dgSave.FileName.isEmpty() ? QString() : QFileInfo(Window_.dgSave.FileName).path() + QLatin1Char('/');
    // Only the folder of the remembered name is kept: /data/old.xml with serial number 123 on 15
    // March 2024 suggests /data/ККТ_123_2024-03-15.xml. With no remembered name the suggestion has
    // no folder. It must be set after Prepare() and before the dialog opens.
    Window_.dgSave.FileName = folder + qs(strFormat("ККТ_%u_%s.xml", unsigned(Window_.deviceID()),
                                                    QDate::currentDate().toString(Qt::ISODate).toStdString().c_str()));
    const QString fileName = DialogService::instance().getSaveFileName(&Window_, Window_.dgSave);
    if (fileName.isEmpty())
        return;
    auto* view = qobject_cast<RegisterBackupView*>(
        Window_.FindOrCreateView(name, TfmKelmo1Fdb::ViewClass<RegisterBackupView>(), Sender));
    if (!view)
        throw EKelmo1Fdb("Вкладка резервной копии занята другим содержимым");
    Window_.pcMain_->setTabText(Window_.pcMain_->indexOf(view->parentWidget()), QStringLiteral("Резервная копия ККТ"));
    // The program's name and version go along with the port and the file name as the third
    // argument.
    view->StartBackup(Window_.registerPort(), fileName.toStdString(), "kelmo1fdb " + Window_.GetVersionText());
}

// Uses the same tab name as OpenRestoreTab, so a restore from the menu, one from the register list
// and a revert exclude one another. The running job is looked for before the file dialog, and the
// tab is made only after a file has been chosen.
void ServiceCommands::aRestoreTablesExecute(QAction* Sender)
{
    const QString name = QStringLiteral("registerRestore");
    if (auto* running = qobject_cast<RegisterRestoreView*>(Window_.FindView(name)); running && running->JobRunning())
        throw EKelmo1Fdb(RegisterRestoreView::kAlreadyRunning);
    Window_.dgOpen.Prepare(kXmlFilter, ".XML");
    const QString fileName = DialogService::instance().getOpenFileName(&Window_, Window_.dgOpen);
    if (fileName.isEmpty())
        return;
    auto* view = qobject_cast<RegisterRestoreView*>(
        Window_.FindOrCreateView(name, TfmKelmo1Fdb::ViewClass<RegisterRestoreView>(), Sender));
    if (!view)
        throw EKelmo1Fdb("Вкладка восстановления таблиц занята другим содержимым");
    Window_.pcMain_->setTabText(Window_.pcMain_->indexOf(view->parentWidget()), QStringLiteral("Восстановление ККТ"));
    view->StartRestore(Window_.registerPort(), fileName.toStdString());
}

} // namespace kelmo
