#include "mainwindow/devicecommands.h"

#include "autoscan.h"
#include "base/ekelmo1fdb.h"
#include "base/guiutil.h"
#include "dialogs/dialogservice.h"
#include "dialogs/settingsdialog.h"
#include "exchangelog.h"
#include "mainwindow/commandwindow.h"
#include "mainwindow/opentabs.h"
#include "registeridentity.h"
#include "strutil.h"
#include "views/exchangelogview.h"
#include "views/viewdbtables.h"
#include "views/viewtabs.h"
#include "violink.h"

#include <QAction>
#include <QDateTime>
#include <QPointer>

namespace kelmo {

DeviceCommands::DeviceCommands(CommandWindow& window) : Window_(window)
{
    Log_ = std::make_shared<ExchangeLog>();
    ExchangeLog::install(Log_);
}

DeviceCommands::~DeviceCommands()
{
    ExchangeLog::uninstall(Log_.get());
}

void DeviceCommands::aExchangeLogExecute(QAction* Sender)
{
    auto* view = qobject_cast<ExchangeLogView*>(
        Window_.Tabs().FindOrCreate(QStringLiteral("exchangeLog"), OpenTabs::ViewClass<ExchangeLogView>(), Sender));
    if (!view)
        throw EKelmo1Fdb("Вкладка журнала обмена занята другим содержимым");
    view->SetLog(Log_);
}

void DeviceCommands::Note(const std::string& text)
{
    Log_->note(text);
}

// ---------------------------------------------------------------------------------------------
// Device information

void DeviceCommands::aDeviceInfoExecute(QAction* Sender)
{
    const QString name = QStringLiteral("deviceInfo");
    // An open information tab is only brought to the front, not refreshed.
    if (Window_.Tabs().Find(name))
        return;
    auto* view =
        qobject_cast<TTViewDBTables*>(Window_.Tabs().Create(name, OpenTabs::ViewClass<TTViewDBTables>(), Sender));
    view->PortName = Window_.registerPort();
    // The register is asked on the view's job, as the tool's `info` asks it: who it is (0xFC:
    // type, model, protocol, name), then its status (0x11). A failure closes the new tab.
    const std::string port = Window_.registerPort();
    auto replies = std::make_shared<DeviceReplies>();
    QPointer<TTViewDBTables> shown(view);
    view->StartCommand(
        [port, replies](Job& job) {
            IdentifyOptions how;
            how.reply = [&replies](uint8_t code, const VioDocument& reply) { replies->push_back({code, reply}); };
            RegisterIdentity::read(port, how);
            job.CheckAbort(); // an abort asked while the register answered closes the tab all the same
        },
        [this, shown, replies] {
            TMemDataset& info = LoadDeviceInfo(*replies);
            if (shown)
                shown->ShowDataset(info);
        });
}

TMemDataset& DeviceCommands::LoadDeviceInfo(const DeviceReplies& replies)
{
    TMemDataset& mdMain = Window_.DeviceInfoList();
    if (!mdMain.Active())
        mdMain.Open();
    mdMain.EmptyDataset();
    TField& keyName = mdMain.FieldByName("keyName");
    TField& keyData = mdMain.FieldByName("keyData");
    for (const auto& [code, doc] : replies) {
        if (code == 0x11) {
            RegisterIdentity status;
            status.takeStatus(doc);
            Window_.ReadDeviceID(status); // the serial number in the title is refreshed too
        }
        VioParamNode rsp = needChild(docRoot(doc), TVioLink::rspNodeName(code));
        for (VioParamNode param = rsp.first_child(); param; param = param.next_sibling()) {
            if (param.type() != pugi::node_element)
                continue;
            // What the register reported is shown as it is, even a text longer than the column.
            DatasetEdit edit(mdMain, DatasetEdit::Start::Append);
            keyName.SetAsStoredString(GetParamCaption(param));
            keyData.SetAsStoredString(OperatorDate(param.name(), nodeText(param)));
            edit.post();
        }
    }
    return mdMain;
}

std::string DeviceCommands::OperatorDate(const std::string& name, const std::string& value)
{
    // The link gives dates as 2024-03-15T10:20:30; the operator reads дд.мм.гггг (and the time).
    const QDateTime when = QDateTime::fromString(qs(value), Qt::ISODate);
    if (!when.isValid())
        return value;
    if (name == "SWDateTime")
        return when.date().toString(QStringLiteral("dd.MM.yyyy")).toStdString();
    if (name == "DeviceDateTime")
        return operatorDateTime(value);
    return value;
}

void DeviceCommands::FillParamCaptions(std::map<std::string, std::string>& captions)
{
    // 0xFC
    captions["DeviceType"] = "Тип устройства";
    captions["DeviceSubType"] = "Подтип устройства";
    captions["ProtocolVersion"] = "Версия протокола";
    captions["ProtocolSubVersion"] = "Подверсия протокола";
    captions["DeviceModel"] = "Модель";
    captions["DeviceLanguage"] = "Язык";
    captions["DeviceName"] = "Название";
    // 0x11
    captions["UserCode"] = "Код оператора";
    captions["SWVersion"] = "Версия ПО";
    captions["SWRevision"] = "Сборка ПО";
    captions["SWDateTime"] = "Дата ПО";
    captions["DeviceDateTime"] = "Дата / время";
    captions["DeviceID"] = "Заводской номер";
}

std::string DeviceCommands::GetParamCaption(VioParamNode param)
{
    const std::string name = param.name();
    std::map<std::string, std::string> captions;
    FillParamCaptions(captions);
    auto it = captions.find(name);
    return it != captions.end() && !it->second.empty() ? it->second : name;
}

// ---------------------------------------------------------------------------------------------
// Memory dumps

void DeviceCommands::aDeviceSaveDumpExecute(QAction* Sender)
{
    const int tag = actionTag(Sender);
    const QString name = QString::asprintf("deviceDump%.2d", tag);
    // A dump of this kind already has its tab: it is brought to the front, nothing else.
    if (Window_.Tabs().Find(name))
        return;
    Window_.SaveDialog().Prepare(kBinFilter, ".BIN", "dump",
                                 proposedFileName(tag == 4 ? "nvram" : "fatfs", Window_.deviceID(), "bin"));
    const QString fileName = DialogService::instance().getSaveFileName(Window_.Window(), Window_.SaveDialog());
    if (fileName.isEmpty())
        return;
    auto* view =
        qobject_cast<TTViewDBTables*>(Window_.Tabs().Create(name, OpenTabs::ViewClass<TTViewDBTables>(), Sender));
    view->PortName = Window_.registerPort();
    view->TableNo = uint8_t(tag & 0xFF);
    view->StartDump(fileName.toStdString(), Window_.dumpPassword());
}

// ---------------------------------------------------------------------------------------------
// Settings

void DeviceCommands::aConfigExecute(QAction*)
{
    SettingsDialog dialog(Window_.password(), Window_.dumpPassword(), Window_.Window());
    if (dialog.exec() != QDialog::Accepted)
        return;
    const auto password = dialog.Password();
    const auto dumpPassword = dialog.DumpPassword();
    if (!password || !dumpPassword)
        return; // the dialog accepts valid values only
    // Applied at once; saved with the other settings at exit.
    Window_.SetPasswords(*password, *dumpPassword);
}

// ---------------------------------------------------------------------------------------------
// Auto-search

void DeviceCommands::OfferSearchBySerial(const std::string& port, uint32_t serialNumber, const QString& missing)
{
    DialogService& dialogs = DialogService::instance();
    QWidget* parent = Window_.Window();
    const QString question =
        missing + QStringLiteral(".\n") +
        qs(strFormat("ККТ з/н %u, подключённая к нему в прошлый раз, может быть на другом порту (переходник мог "
                     "получить другое имя). Найти её по заводскому номеру на других портах?",
                     unsigned(serialNumber)));
    if (!dialogs.question(parent, QString::fromUtf8(kConfirmCaption), question)) {
        Window_.ShowStatus(missing + QStringLiteral(": поиск ККТ на других портах не выполнялся"));
        return;
    }
    Window_.RefreshPorts();
    std::vector<std::string> others;
    for (const std::string& p : Window_.portNames())
        if (!sameTextAscii(p, port))
            others.push_back(p);
    auto found = std::make_shared<std::optional<std::string>>();
    Window_.RunCommand(
        qs(strFormat("Поиск ККТ з/н %u:", unsigned(serialNumber))), std::string(),
        [others, serialNumber, found](Job& job) {
            *found = AutoScan::findBySerial(others, serialNumber, AutoScan::kProbeTimeoutMs,
                                            [&job](const std::string& p) { job.Relay(p); });
        },
        [this, serialNumber, found] {
            DialogService& dialogs = DialogService::instance();
            QWidget* parent = Window_.Window();
            if (!*found) {
                dialogs.information(
                    parent, QString::fromUtf8(kDoneCaption),
                    qs(strFormat("ККТ з/н %u не найдена ни на одном из портов.\nПроверьте, что она включена и "
                                 "подключена, и выберите порт в меню \"Порт\"",
                                 unsigned(serialNumber))));
                return;
            }
            const std::string where = **found;
            Window_.SetPortName(where);
            if (dialogs.question(parent, QString::fromUtf8(kConfirmCaption),
                                 qs(strFormat("ККТ з/н %u найдена на порту %s. Подключить?", unsigned(serialNumber),
                                              where.c_str()))))
                Window_.ConnectThrough(where);
            else
                Window_.ShowStatus(qs(strFormat("ККТ з/н %u найдена на порту %s; порт выбран для подключения",
                                                unsigned(serialNumber), where.c_str())));
        });
}

void DeviceCommands::aAutoScanExecute(QAction*)
{
    auto found = std::make_shared<std::vector<AutoScan::Found>>();
    // The system's ports as they are now: an adapter plugged in since start is searched too.
    Window_.RefreshPorts();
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
            QWidget* parent = Window_.Window();
            if (found->empty()) {
                dialogs.information(parent, QString::fromUtf8(kDoneCaption), QStringLiteral("Устройства не найдены"));
                return;
            }
            const std::string port = found->front().PortName;
            Window_.SetPortName(port);
            std::string text = "Найдены устройства:\n";
            for (const AutoScan::Found& f : *found)
                text += strFormat("%s — %s\n", f.PortName.c_str(),
                                  f.DeviceName.empty() ? "(без названия)" : f.DeviceName.c_str());
            // The register found on the connected port is the one connected: nothing to offer.
            if (sameTextAscii(port, Window_.connectedPort())) {
                text += strFormat("\nККТ на порту %s уже подключена.", port.c_str());
                dialogs.information(parent, QString::fromUtf8(kDoneCaption), qs(text));
                return;
            }
            text += strFormat("\nПодключить ККТ на порту %s?", port.c_str());
            if (dialogs.question(parent, QString::fromUtf8(kConfirmCaption), qs(text)))
                Window_.ConnectThrough(port);
            else
                Window_.ShowStatus(
                    qs(strFormat("Выбран порт %s: для работы с ККТ выберите \"Подключить\"", port.c_str())));
        });
}

} // namespace kelmo
