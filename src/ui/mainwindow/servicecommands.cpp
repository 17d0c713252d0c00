// The main window's service commands: device information, memory dumps, clearing the sale
// log, help, the goods list, the 1C exchange, auto-search, settings, "О программе" and the
// exchange log.
#include "mainwindow/formkelmo1fdb.h"

#include "autoscan.h"
#include "views/exchangelogview.h"
#include "exportsaleto1c.h"
#include "base/guiutil.h"
#include "iowith1c.h"
#include "views/registerbackupview.h"
#include "views/registerrestoreview.h"
#include "dialogs/settingsdialog.h"
#include "strutil.h"
#include "views/view1cexport.h"
#include "views/viewdbtables.h"
#include "views/viewhtmlinfo.h"
#include "views/viewtabs.h"
#include "violink.h"
#include "viotable.h"

#include <QAction>
#include <QApplication>
#include <QDate>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPointer>

#include <map>

namespace kelmo {

namespace {

constexpr const char* kBinFilter = "Двоичные файлы (*.bin)|*.BIN";
constexpr const char* kXmlFilter = "Файлы XML (*.xml)|*.XML";

constexpr uint8_t kDepartmentsTable = 3;
constexpr uint8_t kGoodsTable = 4;

} // namespace

// What the service commands keep for the run.
struct ServiceState {
    // The bytes on the line during this run; the link's trace sink from start-up on.
    std::shared_ptr<ExchangeLog> Log;
    QAction* aExchangeLog = nullptr; // "Журнал обмена" in "Сервис" (a child of the window)

    ~ServiceState() { ExchangeLog::uninstall(Log.get()); }
};

void ServiceStateDeleter::operator()(ServiceState* extras) const
{
    delete extras;
}

void TfmKelmo1Fdb::BuildServiceExtras()
{
    ServiceExtras.reset(new ServiceState);
    ServiceState& extras = *ServiceExtras;

    extras.Log = std::make_shared<ExchangeLog>();
    ExchangeLog::install(extras.Log);

    // "Настройки..." in "Устройство", before "Выход".
    mmDevice->insertAction(aQuit, aConfig);
    mmDevice->insertSeparator(aQuit);

    // The whole register into a backup file and back, in "Сервис" after the dumps.
    aBackupTables = NewAction("aBackupTables", "Service", QStringLiteral("&Сохранить все таблицы..."), 4);
    aBackupTables->setStatusTip(QStringLiteral("Резервная копия ККТ: все таблицы в один файл"));
    aRestoreTables = NewAction("aRestoreTables", "Service", QStringLiteral("&Восстановить таблицы..."), 3);
    aRestoreTables->setStatusTip(
        QStringLiteral("Записать в ККТ таблицы из резервной копии: только то, что отличается"));
    BindAction(aBackupTables, &TfmKelmo1Fdb::aBackupTablesExecute);
    BindAction(aRestoreTables, &TfmKelmo1Fdb::aRestoreTablesExecute);
    miService->addSeparator();
    miService->addAction(aBackupTables);
    miService->addAction(aRestoreTables);

    // "Журнал обмена" in "Сервис".
    extras.aExchangeLog = NewAction("aExchangeLog", "Service", QStringLiteral("Журнал обмена"), -1);
    extras.aExchangeLog->setStatusTip(QStringLiteral("Байты, переданные и полученные по линии в этом сеансе"));
    miService->addSeparator();
    miService->addAction(extras.aExchangeLog);
    connect(extras.aExchangeLog, &QAction::triggered, this, [this] {
        runGuarded(this, [this] {
            ServiceState& x = *ServiceExtras;
            auto* view = qobject_cast<ExchangeLogView*>(
                FindOrCreateView(QStringLiteral("exchangeLog"), ViewClass<ExchangeLogView>(), x.aExchangeLog));
            if (!view)
                throw EKelmo1Fdb("Вкладка журнала обмена занята другим содержимым");
            view->SetLog(x.Log);
        });
    });
}

// ---------------------------------------------------------------------------------------------
// Device information

void TfmKelmo1Fdb::aDeviceInfoExecute(QAction* Sender)
{
    const QString name = QStringLiteral("deviceInfo");
    // An open information tab is only brought to the front, not refreshed.
    if (FindView(name))
        return;
    auto* view = qobject_cast<TTViewDBTables*>(CreateView(name, ViewClass<TTViewDBTables>(), Sender));
    view->PortName = registerPort();
    // The register is asked on the view's job; a failure closes the new tab.
    const std::string port = registerPort();
    auto reply = std::make_shared<VioDocument>();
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

TMemDataset& TfmKelmo1Fdb::LoadDeviceInfo(const VioDocument& doc)
{
    if (!mdMain.Active())
        mdMain.Open();
    mdMain.EmptyDataset();
    ReadDeviceID(doc); // the serial number in the title is refreshed too
    VioParamNode rsp = needChild(docRoot(doc), TVioLink::rspNodeName(0x11));
    TField& keyName = mdMain.FieldByName("keyName");
    TField& keyData = mdMain.FieldByName("keyData");
    for (VioParamNode param = rsp.first_child(); param; param = param.next_sibling()) {
        if (param.type() != pugi::node_element)
            continue;
        // What the register reported is shown as it is, even a text longer than the column.
        DatasetEdit edit(mdMain, DatasetEdit::Start::Append);
        keyName.SetAsStoredString(GetParamCaption(param));
        keyData.SetAsStoredString(nodeText(param));
        edit.post();
    }
    return mdMain;
}

void TfmKelmo1Fdb::FillParamCaptions(std::map<std::string, std::string>& captions)
{
    captions["SWVersion"] = "Версия ПО";
    captions["SWRevision"] = "Сборка ПО";
    captions["SWDateTime"] = "Дата ПО";
    captions["DeviceDateTime"] = "Дата / время";
    captions["DeviceID"] = "Заводской номер";
}

std::string TfmKelmo1Fdb::GetParamCaption(VioParamNode param)
{
    const std::string name = param.name();
    std::map<std::string, std::string> captions;
    FillParamCaptions(captions);
    auto it = captions.find(name);
    return it != captions.end() && !it->second.empty() ? it->second : name;
}

// ---------------------------------------------------------------------------------------------
// Memory dumps

void TfmKelmo1Fdb::aDeviceSaveDumpExecute(QAction* Sender)
{
    const int tag = actionTag(Sender);
    const QString name = QString::asprintf("deviceDump%.2d", tag);
    // A dump of this kind already has its tab: it is brought to the front, nothing else.
    if (FindView(name))
        return;
    dgSave.Prepare(kBinFilter, ".BIN");
    const QString fileName = DialogService::instance().getSaveFileName(this, dgSave);
    if (fileName.isEmpty())
        return;
    auto* view = qobject_cast<TTViewDBTables*>(CreateView(name, ViewClass<TTViewDBTables>(), Sender));
    view->PortName = registerPort();
    view->TableNo = uint8_t(tag & 0xFF);
    view->StartDump(fileName.toStdString(), DumpPassword);
}

// ---------------------------------------------------------------------------------------------
// Clearing the sale log

void TfmKelmo1Fdb::aClearSaleLogExecute(QAction*)
{
    ClearSaleLog();
}

void TfmKelmo1Fdb::ClearSaleLog()
{
    DialogService& dialogs = DialogService::instance();
    if (!dialogs.question(this, QString::fromUtf8(kConfirmCaption), QStringLiteral("Очистить журнал продаж?")))
        return;
    const std::string port = registerPort();
    RunCommand(
        QStringLiteral("Очистка журнала продаж..."), port,
        [port](Job& job) {
            job.CheckAbort();
            clearSaleLog(port);
        },
        [this] {
            DialogService::instance().information(this, QString::fromUtf8(kDoneCaption),
                                                  QStringLiteral("Журнал продаж очищен!"));
        });
}

// ---------------------------------------------------------------------------------------------
// Help, about, settings

void TfmKelmo1Fdb::aHtmlHelpExecute(QAction*)
{
    auto* view = qobject_cast<TTViewHTMLinfo*>(
        FindOrCreateView(QStringLiteral("htmlHelp"), ViewClass<TTViewHTMLinfo>(), aHtmlHelp));
    if (!view)
        throw EKelmo1Fdb("Вкладка справки занята другим содержимым");
    // Read again each time, also into a tab that is already open.
    view->LoadFile(TTViewHTMLinfo::kHelpFileName);
}

void TfmKelmo1Fdb::aAboutExecute(QAction*)
{
    const std::string text =
        strFormat("%s — сервисная утилита\nВерсия %s\n\n"
                  "Обслуживание ККТ «Kelmo 1Ф» через последовательный порт: информация об устройстве, "
                  "редактирование таблиц, обмен таблицами в CSV, дампы памяти, обмен с 1С (ККМ Offline) "
                  "и очистка журнала продаж.",
                  kApplicationTitle, GetVersionText().c_str());
    DialogService::instance().information(this, QStringLiteral("О программе"), qs(text));
}

void TfmKelmo1Fdb::aConfigExecute(QAction*)
{
    SettingsDialog dialog(Password, DumpPassword, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const auto password = dialog.Password();
    const auto dumpPassword = dialog.DumpPassword();
    if (!password || !dumpPassword)
        return; // the dialog accepts valid values only
    // Applied at once; saved with the other settings at exit.
    SetPasswords(*password, *dumpPassword);
}

// ---------------------------------------------------------------------------------------------
// Auto-search

void TfmKelmo1Fdb::aAutoScanExecute(QAction*)
{
    auto found = std::make_shared<std::vector<AutoScan::Found>>();
    const std::vector<std::string> ports = PortNames;
    RunCommand(
        QStringLiteral("Поиск устройства:"), std::string(),
        [ports, found](Job& job) {
            // The search stops between two ports when the operator cancels it.
            *found =
                AutoScan::scan(ports, AutoScan::kProbeTimeoutMs, [&job](const std::string& port) { job.Relay(port); });
        },
        [this, found] {
            DialogService& dialogs = DialogService::instance();
            if (found->empty()) {
                dialogs.information(this, QString::fromUtf8(kDoneCaption), QStringLiteral("Устройства не найдены"));
                return;
            }
            SetPortName(found->front().PortName);
            std::string text = "Найдены устройства:\n";
            for (const AutoScan::Found& f : *found)
                text += strFormat("%s — %s\n", f.PortName.c_str(),
                                  f.DeviceName.empty() ? "(без названия)" : f.DeviceName.c_str());
            text += strFormat("\nВыбран порт %s. Для работы с устройством выберите \"Подключить\".",
                              found->front().PortName.c_str());
            dialogs.information(this, QString::fromUtf8(kDoneCaption), qs(text));
        });
}

// ---------------------------------------------------------------------------------------------
// Goods list

void TfmKelmo1Fdb::aSaveItemsLstTemplateExecute(QAction*)
{
    dgSave.Prepare(kCsvFilter, ".CSV");
    const QString fileName = DialogService::instance().getSaveFileName(this, dgSave);
    if (fileName.isEmpty())
        return;
    WriteGoodsTemplate(fileName.toStdString(), ';');
    sbPanels[0]->setText(QStringLiteral("Шаблон сохранён в файл %1").arg(fileName));
}

void TfmKelmo1Fdb::WriteGoodsTemplate(const std::string& fileName, char separator)
{
    TDBIO4CSV::saveLinesToFile(TDBIO4CSV::goodsTemplateLines(separator), fileName);
}

void TfmKelmo1Fdb::aLoadItemsLstFromFileExecute(QAction*)
{
    dgOpen.Prepare(kCsvFilter, ".CSV");
    const QString fileName = DialogService::instance().getOpenFileName(this, dgOpen);
    if (fileName.isEmpty())
        return;
    OpenTableWithFile(kGoodsTable, fileName.toStdString());
}

// ---------------------------------------------------------------------------------------------
// 1C exchange

void TfmKelmo1Fdb::a1CLoadRefsExecute(QAction*)
{
    dgOpen.Prepare(kXmlFilter, ".XML");
    const QString fileName = DialogService::instance().getOpenFileName(this, dgOpen);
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
    const std::string port = registerPort();
    // Names are cut to what the register's goods table holds; a register that does not list that
    // table gets the names whole (and its import is refused below, as before).
    const bool goodsListed =
        findChild<QAction*>(qs(strFormat("aTableEdits%.4d", int(kGoodsTable))), Qt::FindDirectChildrenOnly) != nullptr;
    RunCommand(
        QStringLiteral("Загрузка каталога товаров 1С..."), port,
        [result, file, port, goodsListed](Job& job) {
            if (goodsListed) {
                TMemDataset structure;
                TVioTable::loadTablesStructure(port, kGoodsTable, job.Relay(), structure);
                result->NameSize = TioWith1C::goodsNameSize(structure);
            }
            job.CheckAbort();
            // Both texts are made before any tab opens: a file that is not a catalogue opens nothing.
            result->Departments = TDBIO4CSV::splitLines(TioWith1C::makeDepartmentsCSV());
            TGoodsCSV goods = TioWith1C::makeGoodsCSV(file, result->NameSize);
            result->Goods = TDBIO4CSV::splitLines(goods.Text);
            result->NamesCut = TioWith1C::namesCutText(goods, result->NameSize);
        },
        [this, result] {
            const bool hasDepartments = result->Departments.size() > 1;
            const bool hasGoods = result->Goods.size() > 1;
            // A register that lists too few tables is reported before the first tab opens, too.
            if (hasDepartments)
                TableAction(kDepartmentsTable);
            if (hasGoods)
                TableAction(kGoodsTable);
            if (hasDepartments)
                OpenTableWithStrings(kDepartmentsTable, result->Departments);
            if (hasGoods) {
                TableViewForImport(kGoodsTable)->ImportStrings(result->Goods, qs(result->NamesCut));
            }
        });
}

void TfmKelmo1Fdb::a1CSaveSaleExecute(QAction*)
{
    const QString name = QStringLiteral("view1Cexport");
    // One export at a time: a second one would drive the same port as the first.
    if (auto* running = qobject_cast<TTview1Cexport*>(FindView(name)); running && running->exportRunning())
        throw EKelmo1Fdb(TTview1Cexport::kAlreadyRunning);
    dgSave.Prepare(kXmlFilter, ".XML");
    const QString fileName = DialogService::instance().getSaveFileName(this, dgSave);
    if (fileName.isEmpty())
        return;
    auto* view = qobject_cast<TTview1Cexport*>(FindOrCreateView(name, ViewClass<TTview1Cexport>(), a1CSaveSale));
    if (!view)
        throw EKelmo1Fdb("Вкладка выгрузки отчёта занята другим содержимым");
    view->startExport(registerPort(), fileName.toStdString());
}

// ---------------------------------------------------------------------------------------------
// Backup and restore of the whole register

void TfmKelmo1Fdb::aBackupTablesExecute(QAction* Sender)
{
    const QString name = QStringLiteral("registerBackup");
    // One backup at a time: its tab is reused once the last one has ended.
    if (auto* running = qobject_cast<RegisterBackupView*>(FindView(name)); running && running->JobRunning())
        throw EKelmo1Fdb(RegisterBackupView::kAlreadyRunning);
    dgSave.Prepare(kXmlFilter, ".XML");
    // The register's serial number and the day name the file unless the operator names it.
    const QString folder = dgSave.FileName.isEmpty() ? QString() : QFileInfo(dgSave.FileName).path() + QLatin1Char('/');
    dgSave.FileName = folder + qs(strFormat("ККТ_%u_%s.xml", unsigned(DeviceID),
                                            QDate::currentDate().toString(Qt::ISODate).toStdString().c_str()));
    const QString fileName = DialogService::instance().getSaveFileName(this, dgSave);
    if (fileName.isEmpty())
        return;
    auto* view = qobject_cast<RegisterBackupView*>(FindOrCreateView(name, ViewClass<RegisterBackupView>(), Sender));
    if (!view)
        throw EKelmo1Fdb("Вкладка резервной копии занята другим содержимым");
    pcMain->setTabText(pcMain->indexOf(view->parentWidget()), QStringLiteral("Резервная копия ККТ"));
    view->StartBackup(registerPort(), fileName.toStdString(), "kelmo1fdb " + GetVersionText());
}

void TfmKelmo1Fdb::aRestoreTablesExecute(QAction* Sender)
{
    const QString name = QStringLiteral("registerRestore");
    if (auto* running = qobject_cast<RegisterRestoreView*>(FindView(name)); running && running->JobRunning())
        throw EKelmo1Fdb(RegisterRestoreView::kAlreadyRunning);
    dgOpen.Prepare(kXmlFilter, ".XML");
    const QString fileName = DialogService::instance().getOpenFileName(this, dgOpen);
    if (fileName.isEmpty())
        return;
    auto* view = qobject_cast<RegisterRestoreView*>(FindOrCreateView(name, ViewClass<RegisterRestoreView>(), Sender));
    if (!view)
        throw EKelmo1Fdb("Вкладка восстановления таблиц занята другим содержимым");
    pcMain->setTabText(pcMain->indexOf(view->parentWidget()), QStringLiteral("Восстановление ККТ"));
    view->StartRestore(registerPort(), fileName.toStdString());
}

} // namespace kelmo
