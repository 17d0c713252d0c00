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

PortMenu::PortMenu(QWidget* window, QMenu* miSerialPort, QLabel* portPanel)
    : window_(window), miSerialPort_(miSerialPort), portPanel_(portPanel)
{}

void PortMenu::SetPortName(const std::string& value)
{
    if (value == portName_)
        return;
    portName_ = value;
    portPanel_->setText(qs(portName_));
    UpdateActions();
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
    if (listed == portNames_.end()) {
        portNames_.push_back(name);
        Rebuild();
        SetPortName(name);
    } else {
        SetPortName(*listed);
    }
    portPanel_->setText(qs(portName_));
}

void PortMenu::aSerialPortExecute(QAction* Sender)
{
    const int tag = actionTag(Sender);
    if (tag < 0 || size_t(tag) >= portNames_.size())
        return;
    SetPortName(portNames_[size_t(tag)]);
    portPanel_->setText(qs(portName_));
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
