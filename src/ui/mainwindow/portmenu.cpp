#include "mainwindow/portmenu.h"

#include "base/guiutil.h"
#include "dialogs/dialogservice.h"
#include "dialogs/networkportdialog.h"
#include "portnames.h"
#include "strutil.h"
#include "views/viewtabs.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QVariant>

#include <algorithm>

namespace kelmo {

namespace {

// An entry of the menu (not the window's own "aSerialPort" action of the design).
bool isPortEntry(const QAction* action)
{
    return action->objectName().startsWith(QLatin1String("aSerialPort")) &&
           action->objectName() != QLatin1String("aSerialPort");
}

} // namespace

PortMenu::PortMenu(QWidget* window, QMenu* miSerialPort, QMenu* miRemoveNetworkPort, QLabel* portPanel,
                   std::function<void(const QString&)> status)
    : window_(window), miSerialPort_(miSerialPort), miRemoveNetworkPort_(miRemoveNetworkPort), portPanel_(portPanel),
      status_(std::move(status))
{
    miRemoveNetworkPort_->menuAction()->setEnabled(false);
}

void PortMenu::SetPortName(const std::string& value)
{
    if (value == portName_)
        return;
    portName_ = value;
    ShowPort();
    UpdateActions();
}

void PortMenu::SetPortInUse(const std::string& port)
{
    inUse_ = port;
    ShowPort();
}

void PortMenu::ShowPort()
{
    // The commands go to the connected port whatever port is chosen since (that one is for the
    // next connect): the panel names the one they go to.
    const std::string& shown = inUse_.empty() ? portName_ : inUse_;
    portPanel_->setText(qs(shown));
    portPanel_->setToolTip(!inUse_.empty() && !sameTextAscii(inUse_, portName_) && !portName_.empty()
                               ? qs(strFormat("Подключён порт %s; для следующего подключения выбран %s", inUse_.c_str(),
                                              portName_.c_str()))
                               : qs(shown));
}

void PortMenu::List(const std::string& systemPorts)
{
    portNames_ = choosablePortNames(systemPorts);
    // The network ports entered earlier follow the system's ports, in the order they were entered.
    for (const std::string& name : networkPorts_)
        if (std::none_of(portNames_.begin(), portNames_.end(),
                         [&](const std::string& known) { return sameTextAscii(known, name); }))
            portNames_.push_back(name);
    Rebuild();
}

void PortMenu::Rebuild()
{
    const QList<QAction*> entries = miSerialPort_->actions();
    for (QAction* a : entries)
        if (isPortEntry(a)) {
            miSerialPort_->removeAction(a);
            delete a;
        }
    // The names come sorted (choosablePortNames), the network ports after them; each is shown
    // as the system names it (portCaptions: a Windows port's friendly name).
    // The network ports to remove, each once.
    miRemoveNetworkPort_->clear();
    for (const std::string& name : networkPorts_) {
        QAction* remove = miRemoveNetworkPort_->addAction(escapeAmpersands(qs(name)));
        QObject::connect(remove, &QAction::triggered, window_, [this, name] {
            runGuarded(window_, [&] {
                if (DialogService::instance().question(
                        window_, QString::fromUtf8(kConfirmCaption),
                        qs(strFormat("Удалить сетевой порт %s из меню «Порт»?", name.c_str()))))
                    RemoveNetworkPort(name);
                else
                    status_(qs(strFormat("Сетевой порт %s оставлен в меню", name.c_str())));
            });
        });
    }
    miRemoveNetworkPort_->menuAction()->setEnabled(!networkPorts_.empty());
    const std::vector<std::string> captions = portCaptions(portNames_);
    for (size_t i = 0; i < portNames_.size(); ++i) {
        auto* action = new QAction(qs(captions[i]), window_);
        action->setObjectName(qs(strFormat("aSerialPort%.4d", int(i))));
        action->setProperty("category", QLatin1String("Device"));
        setActionImageIndex(action, -1);
        setActionTag(action, int(i));
        action->setCheckable(true);
        QObject::connect(action, &QAction::triggered, window_, [this, action] {
            runGuarded(window_, [&] { aSerialPortExecute(action); });
            UpdateActions();
        });
        miSerialPort_->addAction(action);
    }
    UpdateActions();
}

void PortMenu::aNetworkPortExecute(QAction*)
{
    NetworkPortDialog dialog(window_);
    if (dialog.exec() != QDialog::Accepted)
        return;
    if (const std::optional<std::string> name = dialog.PortName())
        AddNetworkPort(*name);
}

void PortMenu::AddNetworkPort(const std::string& name)
{
    auto same = [&](const std::string& known) { return sameTextAscii(known, name); };
    if (std::none_of(networkPorts_.begin(), networkPorts_.end(), same))
        networkPorts_.push_back(name);
    const auto listed = std::find_if(portNames_.begin(), portNames_.end(), same);
    const std::string chosen = listed == portNames_.end() ? name : *listed;
    if (listed == portNames_.end())
        portNames_.push_back(name);
    Rebuild();
    SetPortName(chosen);
}

void PortMenu::RemoveNetworkPort(const std::string& name)
{
    auto same = [&](const std::string& known) { return sameTextAscii(known, name); };
    networkPorts_.erase(std::remove_if(networkPorts_.begin(), networkPorts_.end(), same), networkPorts_.end());
    portNames_.erase(std::remove_if(portNames_.begin(), portNames_.end(), same), portNames_.end());
    if (same(portName_))
        SetPortName(std::string());
    Rebuild();
    status_(qs(strFormat("Сетевой порт %s удалён из меню «Порт»", name.c_str())));
}

void PortMenu::aSerialPortExecute(QAction* Sender)
{
    const int tag = actionTag(Sender);
    if (tag < 0 || size_t(tag) >= portNames_.size())
        return;
    SetPortName(portNames_[size_t(tag)]);
    ShowPort();
    // While a register is connected the choice waits for the next connect: said, as the panel
    // keeps naming the port the commands go to.
    if (!inUse_.empty() && !sameTextAscii(inUse_, portName_))
        status_(qs(strFormat("Порт %s выбран для следующего подключения; команды идут на подключённый "
                             "порт %s",
                             portName_.c_str(), inUse_.c_str())));
}

void PortMenu::aSerialPortUpdates(QAction* Sender)
{
    int index = -1;
    for (size_t i = 0; i < portNames_.size(); ++i)
        if (sameTextAscii(portNames_[i], portName_)) {
            index = int(i);
            break;
        }
    Sender->setChecked(index == actionTag(Sender));
}

void PortMenu::UpdateActions()
{
    const QList<QAction*> actions = miSerialPort_->actions();
    for (QAction* a : actions)
        if (isPortEntry(a))
            aSerialPortUpdates(a);
}

} // namespace kelmo
