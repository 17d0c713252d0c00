#include "mainwindow/formkelmo1fdb.h"

#include "mainwindow/servicecommands.h"

#include "base/guiutil.h"
#include "base/programjournal.h"
#include "comport.h"
#include "dialogs/networkportdialog.h"
#include "inifile.h"
#include "kelmoversion.h"
#include "portnames.h"
#include "strutil.h"
#include "views/registerbackupview.h"
#include "views/registerrestoreview.h"
#include "views/view1cexport.h"
#include "views/viewdbtables.h"
#include "views/viewtabs.h"
#include "violink.h"
#include "viotable.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace kelmo {

namespace {

// A whole number of the identification replies: 0 when missing or not a number.
int64_t wholeOrZero(const std::string& text)
{
    int64_t v = 0;
    return tryStrToInt(text, v) ? v : 0;
}

} // namespace

TfmKelmo1Fdb::TfmKelmo1Fdb(MainWindowOptions options, QWidget* parent)
    : QMainWindow(parent), ilMain(ImageList::mainImages()), Options(std::move(options))
{
    setObjectName(QStringLiteral("fmKelmo1Fdb"));
    setWindowTitle(QString::fromUtf8(kApplicationTitle));
    move(256, 123);
    resize(1056, 645);
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(16);
    setFont(font);

    // ---- Actions of alMain ----
    // An ampersand marks the letter of the Alt key; it is not part of the caption.
    aMakeLink_ = NewAction("aMakeLink", "Device", QStringLiteral("&Подключить"), 0);
    aDisconnect_ = NewAction("aDisconnect", "Device", QStringLiteral("&Отключить"), -1);
    aQuit_ = NewAction("aQuit", "Device", QStringLiteral("&Выход"), 1);
    aQuit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    aAutoScan_ = NewAction("aAutoScan", "Device", QStringLiteral("&Автопоиск..."), 8);
    aNetworkPort_ = NewAction("aNetworkPort", "Device", QStringLiteral("&Сетевой порт..."), -1);
    aNetworkPort_->setStatusTip(QStringLiteral("ККТ за сервером последовательных портов: адрес и порт TCP"));
    aConfig_ = NewAction("aConfig", "Device", QStringLiteral("Настройки..."), 5);
    aSerialPort_ = NewAction("aSerialPort", "Device", QStringLiteral("aSerialPort"), -1);
    aDeviceInfo_ = NewAction("aDeviceInfo", "Service", QStringLiteral("Информация об устройстве"), 10);
    aDeviceDump0x04nvram_ =
        NewAction("aDeviceDump0x04nvram", "Service", QStringLiteral("[0x04] Энергонезависимая память..."), -1, 4);
    // The caption says 0x06; the dump kind sent to the register is the Tag, 8.
    aDeviceDump0x08fatfs_ =
        NewAction("aDeviceDump0x08fatfs", "Service", QStringLiteral("[0x06] Файловая система..."), -1, 8);
    aLoadItemsLstFromFile_ =
        NewAction("aLoadItemsLstFromFile", "Data Exchange", QStringLiteral("&Загрузить (CSV)..."), 3);
    aSaveItemsLstTemplate_ =
        NewAction("aSaveItemsLstTemplate", "Data Exchange", QStringLiteral("Сохранить &шаблон (CSV)..."), 9);
    a1CLoadRefs_ = NewAction("a1CLoadRefs", "Data Exchange", QStringLiteral("&Загрузить товары..."), 3);
    a1CSaveSale_ = NewAction("a1CSaveSale", "Data Exchange", QStringLiteral("Сохранить &отчёт..."), 4);
    aClearSaleLog_ = NewAction("aClearSaleLog", "Data Exchange", QStringLiteral("О&чистить журнал продаж"), 11);
    aTablesEdit_ = NewAction("aTablesEdit", "TablesDB", QStringLiteral("aTablesEdit"), -1);
    aHtmlHelp_ = NewAction("aHtmlHelp", "Help", QStringLiteral("Справка"), 6);
    aHtmlHelp_->setShortcut(QKeySequence::HelpContents);
    aAbout_ = NewAction("aAbout", "Help", QStringLiteral("О программе"), 7);
    // Keys of the current tab, in no menu: the tabs' own buttons carry the commands.
    aSaveCurrent_ = NewAction("aSaveCurrent", "TablesDB", QStringLiteral("Сохранить"), -1);
    aSaveCurrent_->setShortcut(QKeySequence::Save);
    aCloseCurrent_ = NewAction("aCloseCurrent", "TablesDB", QStringLiteral("Закрыть вкладку"), -1);
    aCloseCurrent_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    // The tabs in turn, from anywhere in the window (the grid included).
    aNextTab_ = NewAction("aNextTab", "TablesDB", QStringLiteral("Следующая вкладка"), -1);
    aNextTab_->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Tab), QKeySequence(Qt::CTRL | Qt::Key_PageDown)});
    aPrevTab_ = NewAction("aPrevTab", "TablesDB", QStringLiteral("Предыдущая вкладка"), -1);
    aPrevTab_->setShortcuts({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab),
                             QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab),
                             QKeySequence(Qt::CTRL | Qt::Key_PageUp)});
    for (QAction* step : {aNextTab_, aPrevTab_}) {
        const int delta = step == aNextTab_ ? 1 : -1;
        connect(step, &QAction::triggered, this, [this, delta] {
            const int n = pcMain_->count();
            if (n > 1)
                pcMain_->setCurrentIndex((pcMain_->currentIndex() + delta + n) % n);
        });
    }
    for (QAction* key : {aQuit_, aHtmlHelp_, aSaveCurrent_, aCloseCurrent_, aNextTab_, aPrevTab_}) {
        key->setShortcutContext(Qt::WindowShortcut);
        addAction(key);
    }
    aDisconnect_->setEnabled(false);

    BindAction(aMakeLink_, &TfmKelmo1Fdb::aMakeLinkExecute);
    BindAction(aDisconnect_, &TfmKelmo1Fdb::aDisconnectExecute);
    connect(aSaveCurrent_, &QAction::triggered, this, [this] {
        // The current table tab saves as its own button does (when it has something to save).
        if (auto* view = qobject_cast<TTViewDBTables*>(CurrentView())) {
            // The value still being typed in a cell is an edit like the others.
            if (!view->JobRunning() && !view->CommitEdit())
                return;
            view->UpdateActions();
            if (view->aSaveData()->isEnabled())
                view->aSaveData()->trigger();
        }
    });
    connect(aCloseCurrent_, &QAction::triggered, this, [this] {
        if (QWidget* view = CurrentView())
            if (auto* closer = view->findChild<QAction*>(QStringLiteral("aClosesView")))
                closer->trigger();
    });
    BindAction(aQuit_, &TfmKelmo1Fdb::aQuitExecute);
    BindService(aAutoScan_, &ServiceCommands::aAutoScanExecute);
    BindAction(aNetworkPort_, &TfmKelmo1Fdb::aNetworkPortExecute);
    BindService(aConfig_, &ServiceCommands::aConfigExecute);
    BindAction(aSerialPort_, &TfmKelmo1Fdb::aSerialPortExecute);
    BindService(aDeviceInfo_, &ServiceCommands::aDeviceInfoExecute);
    BindService(aDeviceDump0x04nvram_, &ServiceCommands::aDeviceSaveDumpExecute);
    BindService(aDeviceDump0x08fatfs_, &ServiceCommands::aDeviceSaveDumpExecute);
    BindService(aLoadItemsLstFromFile_, &ServiceCommands::aLoadItemsLstFromFileExecute);
    BindService(aSaveItemsLstTemplate_, &ServiceCommands::aSaveItemsLstTemplateExecute);
    BindService(a1CLoadRefs_, &ServiceCommands::a1CLoadRefsExecute);
    BindService(a1CSaveSale_, &ServiceCommands::a1CSaveSaleExecute);
    BindService(aClearSaleLog_, &ServiceCommands::aClearSaleLogExecute);
    BindAction(aTablesEdit_, &TfmKelmo1Fdb::aTablesEditExecute);
    BindService(aHtmlHelp_, &ServiceCommands::aHtmlHelpExecute);
    BindService(aAbout_, &ServiceCommands::aAboutExecute);

    // ---- mmMain ----
    mmMain_ = menuBar();
    mmMain_->setObjectName(QStringLiteral("mmMain"));
    auto newMenu = [this](QWidget* owner, const char* name, const QString& caption) {
        auto* menu = new QMenu(caption, owner);
        menu->setObjectName(QLatin1String(name));
        menu->menuAction()->setObjectName(QLatin1String(name));
        menu->setToolTipsVisible(true);
        return menu;
    };
    mmDevice_ = newMenu(mmMain_, "mmDevice", QStringLiteral("&Устройство"));
    mmMain_->addMenu(mmDevice_);
    mmDevice_->addAction(aMakeLink_);
    mmDevice_->addAction(aDisconnect_);
    mmDevice_->addSeparator();
    miSerialPort_ = newMenu(mmDevice_, "miSerialPort", QStringLiteral("По&рт"));
    mmDevice_->addMenu(miSerialPort_);
    miSerialPort_->addAction(aAutoScan_);
    miSerialPort_->addAction(aNetworkPort_);
    miSerialPortSep_ = miSerialPort_->addSeparator();
    mmDevice_->addSeparator();
    mmDevice_->addAction(aQuit_);

    miTables_ = newMenu(mmMain_, "miTables", QStringLiteral("&Таблицы"));
    mmMain_->addMenu(miTables_);
    miTables_->menuAction()->setEnabled(false);

    miService_ = newMenu(mmMain_, "miService", QStringLiteral("&Сервис"));
    mmMain_->addMenu(miService_);
    miService_->addAction(aDeviceInfo_);
    miService_->addSeparator();
    miDumpMenu_ = newMenu(miService_, "miDumpMenu", QStringLiteral("&Дамп"));
    miService_->addMenu(miDumpMenu_);
    miDumpMenu_->addAction(aDeviceDump0x04nvram_);
    miDumpMenu_->addAction(aDeviceDump0x08fatfs_);

    // "Exhange" is the menu's name from the window's design; kept so the name leads to it.
    miDataExhange_ = newMenu(mmMain_, "miDataExhange", QStringLiteral("&Обмен данными"));
    mmMain_->addMenu(miDataExhange_);
    miGoodsLst_ = newMenu(miDataExhange_, "miGoodsLst", QStringLiteral("&БД Товаров"));
    miDataExhange_->addMenu(miGoodsLst_);
    miGoodsLst_->addAction(aLoadItemsLstFromFile_);
    miGoodsLst_->addAction(aSaveItemsLstTemplate_);
    mi1CKKMOffline_ = newMenu(miDataExhange_, "mi1CKKMOffline", QStringLiteral("&1C ККМ Offline"));
    miDataExhange_->addMenu(mi1CKKMOffline_);
    mi1CKKMOffline_->addAction(a1CLoadRefs_);
    mi1CKKMOffline_->addAction(a1CSaveSale_);
    miDataExhange_->addSeparator();
    miDataExhange_->addAction(aClearSaleLog_);
    miDataExhange_->menuAction()->setEnabled(false);

    // The current tab's commands (a table's CSV, ranges, refresh), for the keyboard too.
    miTab_ = newMenu(mmMain_, "miTab", QStringLiteral("&Вкладка"));
    mmMain_->addMenu(miTab_);
    connect(miTab_, &QMenu::aboutToShow, this, [this] { BuildTabMenu(); });

    miHelp_ = newMenu(mmMain_, "miHelp", QStringLiteral("Спр&авка"));
    mmMain_->addMenu(miHelp_);
    miHelp_->addAction(aHtmlHelp_);
    miHelp_->addAction(aAbout_);

    // The check marks of the port entries are worked out whenever the menu opens.
    connect(miSerialPort_, &QMenu::aboutToShow, this, [this] { UpdateActions(); });
    connect(mmDevice_, &QMenu::aboutToShow, this, [this] { UpdateActions(); });

    // ---- sbMain ----
    sbMain_ = statusBar();
    sbMain_->setObjectName(QStringLiteral("sbMain"));
    const int widths[3] = {300, 75, 50};
    addStatusPanels(sbMain_, sbPanels_, widths);
    tbCancelCommand_ = new QToolButton(sbMain_);
    tbCancelCommand_->setObjectName(QStringLiteral("tbCancelCommand"));
    tbCancelCommand_->setText(QStringLiteral("Отменить"));
    tbCancelCommand_->setToolTip(QStringLiteral("Прервать выполняемую команду (Esc)"));
    tbCancelCommand_->setShortcut(QKeySequence(Qt::Key_Escape));
    tbCancelCommand_->setVisible(false);
    sbMain_->addPermanentWidget(tbCancelCommand_);
    connect(tbCancelCommand_, &QToolButton::clicked, this, [this] {
        if (!Commands_.Running())
            return;
        Commands_.RequestAbort();
        // A command already sent ends with the register's answer or its time-outs.
        sbPanels_[0]->setText(QStringLiteral("Отмена: ожидание ответа ККТ на отправленную команду..."));
    });
    // The running command's progress reaches the status bar four times a second.
    auto* commandTimer = new QTimer(this);
    commandTimer->setObjectName(QStringLiteral("tmCommand"));
    commandTimer->setInterval(250);
    connect(commandTimer, &QTimer::timeout, this, [this] {
        if (!Commands_.Running() || Commands_.Current()->AbortRequested)
            return;
        std::lock_guard<std::mutex> lock(CommandLock_);
        sbPanels_[0]->setText(CommandProgress_.empty() ? qs(CommandStatus_)
                                                       : qs(CommandStatus_ + " " + CommandProgress_));
    });
    commandTimer->start();

    // ---- pcMain ----
    pcMain_ = new QTabWidget(this);
    pcMain_->setObjectName(QStringLiteral("pcMain"));
    pcMain_->setIconSize(QSize(16, 16));
    setCentralWidget(pcMain_);
    pcMain_->setVisible(false);

    // ---- Dialogs and the device information list ----
    mdMain.Name = "mdMain";
    mdMain.AddField("keyName", TFieldType::String, 4 * 40);
    mdMain.AddField("keyData", TFieldType::String, 4 * 40);
    mdMain.AfterOpen = [this](TMemDataset& ds) { mdMainAfterOpen(ds); };

    // ---- Once construction is complete ----
    TableNames.clear();
    LoadSettings();
    UpdateCaption();
    Service_ = std::make_unique<ServiceCommands>(*this);
    EnableServiceCommands(false);
    setPortLostHandler([this](const std::string& port, const std::exception& error) { return PortLost(port, error); });
}

TfmKelmo1Fdb::~TfmKelmo1Fdb()
{
    setPortLostHandler(nullptr);
    Commands_.RequestAbort();
    Commands_.WaitEnd();
    StopViewJobs();
    SaveSettings();
    // The views go with pcMain's pages; none has a job any more.
    delete pcMain_;
    pcMain_ = nullptr;
}

QAction* TfmKelmo1Fdb::NewAction(const char* name, const char* category, const QString& caption, int imageIndex,
                                 int tag)
{
    auto* action = new QAction(caption, this);
    action->setObjectName(QLatin1String(name));
    action->setProperty("category", QLatin1String(category));
    setActionImageIndex(action, imageIndex);
    setActionTag(action, tag);
    if (imageIndex >= 0)
        action->setIcon(ilMain.icon(imageIndex));
    return action;
}

void TfmKelmo1Fdb::BindAction(QAction* action, void (TfmKelmo1Fdb::*handler)(QAction*))
{
    connect(action, &QAction::triggered, this, [this, action, handler] {
        runGuarded(this, [&] { (this->*handler)(action); });
        UpdateActions();
    });
}

void TfmKelmo1Fdb::BindService(QAction* action, void (ServiceCommands::*handler)(QAction*))
{
    // The service commands are made at the end of construction; no action runs before.
    connect(action, &QAction::triggered, this, [this, action, handler] {
        runGuarded(this, [&] { (Service_.get()->*handler)(action); });
        UpdateActions();
    });
}

void TfmKelmo1Fdb::UpdateActions()
{
    const QList<QAction*> actions = miSerialPort_->actions();
    for (QAction* a : actions)
        if (a->objectName().startsWith(QLatin1String("aSerialPort")) && a != aSerialPort_)
            aSerialPortUpdates(a);
}

QString TfmKelmo1Fdb::statusText(int panel) const
{
    return panel >= 0 && panel < 3 ? sbPanels_[panel]->text() : QString();
}

bool TfmKelmo1Fdb::event(QEvent* event)
{
    // Automatic hints go to status panel 0.
    if (event->type() == QEvent::StatusTip) {
        // The panel is narrow: the whole text is in its tool tip too (a long file name).
        const QString tip = static_cast<QStatusTipEvent*>(event)->tip();
        sbPanels_[0]->setText(tip);
        sbPanels_[0]->setToolTip(tip);
        return true;
    }
    return QMainWindow::event(event);
}

// ---------------------------------------------------------------------------------------------
// Start-up and persistence

std::string TfmKelmo1Fdb::GetDataFolder() const
{
    // The same folder as the tool's (one rule for both, in the core).
    try {
        return kelmoDataFolder();
    } catch (const EKelmoError& e) {
        throw EKelmo1Fdb(e.what());
    }
}

std::string TfmKelmo1Fdb::SettingsFileName() const
{
    const QString exe =
        Options.ExecutablePath.isEmpty() ? QCoreApplication::applicationFilePath() : Options.ExecutablePath;
    // The executable's file name with its extension replaced by ".ini".
    const QString iniName = QFileInfo(exe).completeBaseName() + QStringLiteral(".ini");
    return GetDataFolder() + iniName.toStdString();
}

void TfmKelmo1Fdb::LoadSettings()
{
    try {
        const std::string fileName = SettingsFileName();
        if (QFileInfo::exists(qs(fileName))) {
            const TKelmoSettings settings = TKelmoSettings::load(fileName);
            SettingsRead = settings;
            SetPortName(settings.portName);
            Password = settings.password;
            DumpPassword = settings.dumpPassword;
            if (settings.networkPorts)
                NetworkPorts = *settings.networkPorts;
            if (settings.window.known())
                setGeometry(settings.window.left, settings.window.top, settings.window.width, settings.window.height);
        }
    } catch (...) {
        // No data folder or an unreadable file: the window starts with what it has.
    }
    TVioPasIO::setDefaultPassword(Password);
    FitScreen();
}

void TfmKelmo1Fdb::FitScreen()
{
    // The screen the window's centre is on (else the primary one) holds the whole window.
    QScreen* screen = QGuiApplication::screenAt(geometry().center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect room = screen->availableGeometry();
    // Room for the window's frame, which the window system adds around the client area.
    const int frame = 40;
    QRect place = geometry();
    place.setWidth(std::min(place.width(), std::max(room.width() - frame, 320)));
    place.setHeight(std::min(place.height(), std::max(room.height() - frame, 240)));
    if (!room.contains(place)) {
        place.moveLeft(std::clamp(place.left(), room.left(), std::max(room.left(), room.right() - place.width())));
        place.moveTop(std::clamp(place.top(), room.top() + frame / 2,
                                 std::max(room.top() + frame / 2, room.bottom() - place.height())));
    }
    setGeometry(place);
}

void TfmKelmo1Fdb::SaveSettings()
{
    if (SettingsSaved)
        return;
    SettingsSaved = true;
    try {
        const std::string fileName = SettingsFileName();
        TKelmoSettings settings;
        settings.portName = PortName;
        settings.password = Password;
        settings.dumpPassword = DumpPassword;
        // A file without network ports stays without the key.
        if (!NetworkPorts.empty())
            settings.networkPorts = NetworkPorts;
        const QRect place = normalGeometry().isValid() ? normalGeometry() : geometry();
        settings.window = TKelmoSettings::WindowPlace{place.left(), place.top(), place.width(), place.height()};
        settings.saveChanges(fileName, SettingsRead);
    } catch (...) {
        // The program ends normally even when its settings cannot be written.
    }
}

void TfmKelmo1Fdb::SetPasswords(uint32_t password, uint32_t dumpPassword)
{
    Password = password;
    DumpPassword = dumpPassword;
    TVioPasIO::setDefaultPassword(Password);
}

std::string TfmKelmo1Fdb::GetVersionText()
{
    if (VersionText.empty())
        VersionText = KELMO_VERSION_TEXT;
    return VersionText;
}

// ---------------------------------------------------------------------------------------------
// Ports

void TfmKelmo1Fdb::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (!PortMenuBuilt) {
        PortMenuBuilt = true;
        runGuarded(this, [this] { FormShow(); });
    }
}

void TfmKelmo1Fdb::FormShow()
{
    PortNames = choosablePortNames(Options.ListPorts ? Options.ListPorts() : TComPort::listPorts());
    // The network ports entered earlier follow the system's ports, in the order they were entered.
    for (const std::string& name : NetworkPorts)
        if (std::none_of(PortNames.begin(), PortNames.end(),
                         [&](const std::string& known) { return sameTextAscii(known, name); }))
            PortNames.push_back(name);
    RebuildPortMenu();
    UpdateActions();
}

int TfmKelmo1Fdb::BuildPortMenu(std::vector<std::string>& names)
{
    // The names come sorted (choosablePortNames), the network ports after them; each is shown
    // as the system names it (portCaptions: a Windows port's friendly name).
    const std::vector<std::string> captions = portCaptions(names);
    for (size_t i = 0; i < names.size(); ++i) {
        QAction* action = NewAction(strFormat("aSerialPort%.4d", int(i)).c_str(), "Device", qs(captions[i]), -1, int(i));
        action->setCheckable(true);
        BindAction(action, &TfmKelmo1Fdb::aSerialPortExecute);
        miSerialPort_->addAction(action);
    }
    return int(names.size());
}

void TfmKelmo1Fdb::RebuildPortMenu()
{
    const QList<QAction*> entries = miSerialPort_->actions();
    for (QAction* a : entries)
        if (a->objectName().startsWith(QLatin1String("aSerialPort")) && a != aSerialPort_) {
            miSerialPort_->removeAction(a);
            delete a;
        }
    BuildPortMenu(PortNames);
    UpdateActions();
}

void TfmKelmo1Fdb::aNetworkPortExecute(QAction*)
{
    NetworkPortDialog dialog(this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    if (const std::optional<std::string> name = dialog.PortName())
        AddNetworkPort(*name);
}

void TfmKelmo1Fdb::AddNetworkPort(const std::string& name)
{
    auto same = [&](const std::string& known) { return sameTextAscii(known, name); };
    if (std::none_of(NetworkPorts.begin(), NetworkPorts.end(), same))
        NetworkPorts.push_back(name);
    const auto listed = std::find_if(PortNames.begin(), PortNames.end(), same);
    if (listed == PortNames.end()) {
        PortNames.push_back(name);
        RebuildPortMenu();
        SetPortName(name);
    } else {
        SetPortName(*listed);
    }
    sbPanels_[1]->setText(qs(PortName));
}

void TfmKelmo1Fdb::aSerialPortExecute(QAction* Sender)
{
    const int tag = actionTag(Sender);
    if (tag < 0 || size_t(tag) >= PortNames.size())
        return;
    SetPortName(PortNames[size_t(tag)]);
    sbPanels_[1]->setText(qs(PortName));
}

void TfmKelmo1Fdb::aSerialPortUpdates(QAction* Sender)
{
    int index = -1;
    for (size_t i = 0; i < PortNames.size(); ++i)
        if (sameTextAscii(PortNames[i], PortName)) {
            index = int(i);
            break;
        }
    Sender->setChecked(index == actionTag(Sender));
}

void TfmKelmo1Fdb::SetPortName(const std::string& value)
{
    if (value == PortName)
        return;
    PortName = value;
    sbPanels_[1]->setText(qs(PortName));
    UpdateActions();
}

// ---------------------------------------------------------------------------------------------
// Connect and identification

void TfmKelmo1Fdb::RunCommand(const QString& what, const std::string& port, std::function<void(Job&)> work,
                              std::function<void()> onDone, std::function<void()> onFailed)
{
    auto job = std::make_unique<FunctionJob>(std::move(work));
    QString operation = what;
    while (operation.endsWith(QLatin1Char('.')) || operation.endsWith(QLatin1Char(':')))
        operation.chop(1);
    job->Operation = operation.toStdString();
    job->ProgressReceiver = [this](const std::string& text) {
        std::lock_guard<std::mutex> lock(CommandLock_);
        CommandProgress_ = text;
    };
    {
        std::lock_guard<std::mutex> lock(CommandLock_);
        CommandProgress_.clear();
    }
    Commands_.Start(std::move(job), [this, port, onDone = std::move(onDone), onFailed = std::move(onFailed)](Job& job) {
        // The window is itself again before anything is shown.
        CommandStatus_.clear();
        unsetCursor();
        tbCancelCommand_->setVisible(false);
        sbPanels_[0]->clear();
        UpdateCommandActions();
        if (job.Error && onFailed)
            runGuarded(this, onFailed);
        if (reportJobError(this, job, port))
            return;
        if (onDone)
            onDone();
    });
    CommandStatus_ = what.toStdString();
    sbPanels_[0]->setText(what);
    // The busy cursor still lets the operator use the window: only the register is busy.
    setCursor(Qt::BusyCursor);
    tbCancelCommand_->setVisible(true);
    UpdateCommandActions();
}

void TfmKelmo1Fdb::UpdateCommandActions()
{
    const bool idle = !Commands_.Running();
    aMakeLink_->setEnabled(idle);
    aAutoScan_->setEnabled(idle);
    aDisconnect_->setEnabled(idle && !ConnectedPort.empty());
    aDeviceInfo_->setEnabled(idle && ServiceConnected_);
    aClearSaleLog_->setEnabled(idle);
}

void TfmKelmo1Fdb::EnableServiceCommands(bool connected)
{
    ServiceConnected_ = connected;
    // The register book's commands (marked by the service commands) read the book on this
    // computer or the server, never the register.
    for (QAction* a : miService_->actions())
        if (!a->isSeparator() && !a->property(kAnyTimeProperty).toBool())
            a->setEnabled(connected);
    UpdateCommandActions();
}

void TfmKelmo1Fdb::aMakeLinkExecute(QAction*)
{
    if (PortName.empty())
        throw EKelmo1Fdb("Не указан порт: пожалуйста, укажите порт в меню \"Устройство\" - \"Порт\"");
    struct Replies {
        VioDocument Type;
        VioDocument Id;
        std::vector<std::string> Tables;
    };
    auto replies = std::make_shared<Replies>();
    const std::string port = PortName;
    // The window works with one register at a time, but the connected one is let go only once
    // the new one has answered its identification: a wrong port leaves the window connected to
    // the good register. Work running on it is asked about first.
    std::string previous;
    if (!ConnectedPort.empty() && !sameTextAscii(ConnectedPort, port)) {
        previous = ConnectedPort;
        if (WorkOnPort(previous) &&
            !DialogService::instance().question(
                this, QString::fromUtf8(kConfirmCaption),
                qs(strFormat("На подключённой ККТ (порт %s) выполняется операция. Подключение к порту %s прервёт её "
                             "связь с ККТ, как только новая ККТ ответит. Подключиться?",
                             previous.c_str(), port.c_str()))))
            return;
    }
    RunCommand(
        QStringLiteral("Подключение к ККТ..."), port,
        [port, previous, replies](Job& job) {
            TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
            try {
                job.Relay("(тип устройства)");
                replies->Type = TVioPasIO::execute(port, 0xFC);
                job.Relay("(заводской номер)");
                replies->Id = TVioPasIO::execute(port, 0x11);
                job.Relay("(список таблиц)");
                TVioTable::getTablesList(port, replies->Tables);
                job.CheckAbort();
            } catch (...) {
                // The port goes back to closed, so the next connect opens it again; the operator
                // sees the error that stopped the connect, not one of the closing (a lost port may
                // be closed by the link already). The register connected before stays connected.
                try {
                    if (TVioPasIO::isOpen(port))
                        TVioPasIO::closePort(port);
                } catch (...) {
                }
                throw;
            }
            // The new register answered: the one before is let go (closing waits for a command of
            // a view that runs on it to finish first).
            try {
                if (!previous.empty() && TVioPasIO::isOpen(previous))
                    TVioPasIO::closePort(previous);
            } catch (...) {
                // Lost already: nothing left to close.
            }
        },
        [this, port, replies] {
            try {
                ReadDeviceType(replies->Type);
                ReadDeviceID(replies->Id);
                TableNames = replies->Tables;
                BuildTablesMenu(TableNames);
            } catch (...) {
                // A reply without its response element: as for a register error.
                try {
                    TVioPasIO::closePort(port);
                } catch (...) {
                }
                ResetConnection();
                throw;
            }
            ConnectedPort = port;
            setPortRegister(port, bookRegisterOf(replies->Type, replies->Id));
            EnableDeviceMenus();
            UpdateCommandActions();
            // The open tabs follow the register, not the port they were opened on.
            for (TTViewDBTables* view : pcMain_->findChildren<TTViewDBTables*>())
                if (view->objectName().startsWith(QLatin1String("editTables"), Qt::CaseInsensitive))
                    view->RegisterConnected(port, DeviceID);
        },
        [this, replies, previous] {
            // What was read before the failure stays: the name, and the title with it; while
            // another register stays connected, its name stays.
            if (!previous.empty() && !ConnectedPort.empty())
                return;
            if (replies->Type)
                ReadDeviceType(replies->Type);
            if (replies->Id)
                ReadDeviceID(replies->Id);
        });
}

bool TfmKelmo1Fdb::WorkOnPort(const std::string& port) const
{
    for (TTViewDBTables* view : pcMain_->findChildren<TTViewDBTables*>())
        if (view->JobRunning() && sameTextAscii(view->PortName, port))
            return true;
    // The backup, the restore and the sales export run on the connected register.
    if (!sameTextAscii(port, ConnectedPort))
        return false;
    for (RegisterBackupView* view : pcMain_->findChildren<RegisterBackupView*>())
        if (view->JobRunning())
            return true;
    for (RegisterRestoreView* view : pcMain_->findChildren<RegisterRestoreView*>())
        if (view->JobRunning())
            return true;
    for (TTview1Cexport* view : pcMain_->findChildren<TTview1Cexport*>())
        if (view->exportRunning())
            return true;
    return false;
}

void TfmKelmo1Fdb::aDisconnectExecute(QAction*)
{
    if (ConnectedPort.empty())
        return;
    const std::string port = ConnectedPort;
    // Closing waits for a command of a view that runs on the port to finish first.
    RunCommand(
        QStringLiteral("Отключение от ККТ..."), port,
        [port](Job&) {
            if (TVioPasIO::isOpen(port))
                TVioPasIO::closePort(port);
        },
        [this] { ResetConnection(); });
}

void TfmKelmo1Fdb::ResetConnection()
{
    ConnectedPort.clear();
    ModelSupported = false;
    SetDeviceName(std::string());
    SetDeviceID(0);
    miTables_->menuAction()->setEnabled(false);
    EnableServiceCommands(false);
    miDataExhange_->menuAction()->setEnabled(false);
}

QString TfmKelmo1Fdb::PortLost(const std::string& port, const std::exception& error)
{
    const std::string lost = port.empty() ? ConnectedPort : port;
    // The link closes a lost port itself; until it has, the window does.
    try {
        if (!lost.empty() && TVioPasIO::isOpen(lost))
            TVioPasIO::closePort(lost);
    } catch (...) {
        // Gone already: nothing left to close.
    }
    if (!lost.empty() && sameTextAscii(lost, ConnectedPort))
        ResetConnection();
    // The failure in the operator's words (its kind's Russian text, the code kept), never the
    // link's own text.
    const std::string reason = errorText(error);
    return qs(strFormat("Связь с ККТ на порту %s потеряна: %s", lost.c_str(), reason.c_str())) +
           (reason.ends_with('.') ? QString() : QStringLiteral("."));
}

void TfmKelmo1Fdb::ReadDeviceType(const VioDocument& doc)
{
    VioParamNode rsp = needChild(docRoot(doc), TVioLink::rspNodeName(0xFC));
    const int64_t type = wholeOrZero(readValue(rsp, "DeviceType"));
    const int64_t subType = wholeOrZero(readValue(rsp, "DeviceSubType"));
    const int64_t model = wholeOrZero(readValue(rsp, "DeviceModel"));
    SetDeviceName(readValue(rsp, "DeviceName"));
    ModelSupported = type == 0 && subType == 2 && model == 192;
}

void TfmKelmo1Fdb::ReadDeviceID(const VioDocument& doc)
{
    VioParamNode rsp = needChild(docRoot(doc), TVioLink::rspNodeName(0x11));
    int64_t id = wholeOrZero(readValue(rsp, "DeviceID"));
    if (id < 0 || id > int64_t(std::numeric_limits<uint32_t>::max()))
        id = 0; // not a serial number the register can report: like a value that is not a number
    SetDeviceID(uint32_t(id));
}

void TfmKelmo1Fdb::SetDeviceName(const std::string& value)
{
    DeviceName = value;
    UpdateCaption();
}

void TfmKelmo1Fdb::SetDeviceID(uint32_t value)
{
    DeviceID = value;
    UpdateCaption();
}

QString TfmKelmo1Fdb::UpdateCaption()
{
    const std::string version = GetVersionText();
    QString title;
    if (!DeviceName.empty()) {
        title =
            qs(strFormat("KELMO 1Ф [%s, з/н: %u] вер. %s", DeviceName.c_str(), unsigned(DeviceID), version.c_str()));
        sbPanels_[2]->setText(qs(strFormat("%s, з/н: %u", DeviceName.c_str(), unsigned(DeviceID))));
    } else {
        title = qs(strFormat("KELMO 1Ф вер. %s", version.c_str()));
        sbPanels_[2]->setText(QString());
    }
    setWindowTitle(title);
    return title;
}

void TfmKelmo1Fdb::BuildTablesMenu(const std::vector<std::string>& names)
{
    // The menu is the connected register's: built anew from its list on every connect, so that
    // another register's names and its extra tables show, and tables it lacks go.
    const QList<QAction*> entries = miTables_->actions();
    for (QAction* a : entries)
        if (a->objectName().startsWith(QLatin1String("aTableEdits")))
            miTables_->removeAction(a);
    for (int n = int(names.size()) + 1;; ++n) {
        auto* extra = findChild<QAction*>(qs(strFormat("aTableEdits%.4d", n)), Qt::FindDirectChildrenOnly);
        if (!extra)
            break;
        delete extra;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        const int n = int(i) + 1;
        const std::string name = strFormat("aTableEdits%.4d", n);
        auto* action = findChild<QAction*>(qs(name), Qt::FindDirectChildrenOnly);
        if (!action) {
            action = NewAction(name.c_str(), "TablesDB", QString(), 2, n);
            BindAction(action, &TfmKelmo1Fdb::aTablesEditExecute);
        }
        // An ampersand in a table's name is shown, not taken for the mark of an Alt key.
        action->setText(escapeAmpersands(qs(strFormat("%.2d: %s", n, names[i].c_str()))));
        miTables_->addAction(action);
    }
}

void TfmKelmo1Fdb::EnableDeviceMenus()
{
    miTables_->menuAction()->setEnabled(true);
    EnableServiceCommands(true);
    miDataExhange_->menuAction()->setEnabled(ModelSupported);
}

void TfmKelmo1Fdb::aQuitExecute(QAction*)
{
    close();
}

void TfmKelmo1Fdb::mdMainAfterOpen(TMemDataset& DataSet)
{
    DataSet.FieldByName("keyName").DisplayLabel = "Параметр";
    DataSet.FieldByName("keyData").DisplayLabel = "Значение";
}

// ---------------------------------------------------------------------------------------------
// Tables and views

void TfmKelmo1Fdb::aTablesEditExecute(QAction* Sender)
{
    const int tag = actionTag(Sender);
    const QString name = QString::asprintf("editTables%.2d", tag);
    if (FindView(name))
        return;
    auto* view = qobject_cast<TTViewDBTables*>(CreateView(name, ViewClass<TTViewDBTables>(), Sender));
    view->PortName = registerPort();
    view->RegisterSerial = DeviceID;
    view->TableNo = uint8_t(tag & 0xFF);
    view->StartLoad();
}

QAction* TfmKelmo1Fdb::TableAction(uint8_t tableNo)
{
    auto* action = findChild<QAction*>(qs(strFormat("aTableEdits%.4d", int(tableNo))), Qt::FindDirectChildrenOnly);
    if (!action)
        throw EKelmo1Fdb(strFormat("Таблица %d не найдена в устройстве", int(tableNo)));
    return action;
}

TTViewDBTables* TfmKelmo1Fdb::TableViewForImport(uint8_t tableNo)
{
    QAction* action = TableAction(tableNo);
    const int tag = actionTag(action);
    QWidget* found = FindOrCreateView(QString::asprintf("editTables%.2d", tag), ViewClass<TTViewDBTables>(), action);
    auto* view = qobject_cast<TTViewDBTables*>(found);
    if (!view)
        throw EKelmo1Fdb(strFormat("Окно таблицы %d занято другим содержимым", tag));
    // A tab of another register keeps its own: its next load or save asks first.
    if (view->RegisterSerial == 0)
        view->RegisterSerial = DeviceID;
    if (!view->OtherRegister())
        view->PortName = registerPort();
    view->TableNo = uint8_t(tag & 0xFF);
    return view;
}

void TfmKelmo1Fdb::OpenTableWithFile(uint8_t tableNo, const std::string& fileName)
{
    TableViewForImport(tableNo)->ImportFile(fileName);
}

void TfmKelmo1Fdb::OpenTableWithStrings(uint8_t tableNo, const TStringLines& lines, const std::string& fromFile)
{
    TableViewForImport(tableNo)->ImportStrings(lines, fromFile);
}

QWidget* TfmKelmo1Fdb::FindView(const QString& name)
{
    for (int i = 0; i < pcMain_->count(); ++i) {
        QWidget* page = pcMain_->widget(i);
        const QObjectList children = page->children();
        for (QObject* child : children) {
            auto* view = qobject_cast<QWidget*>(child);
            if (view && view->objectName().compare(name, Qt::CaseInsensitive) == 0) {
                pcMain_->setCurrentIndex(i);
                return view;
            }
        }
    }
    return nullptr;
}

QWidget* TfmKelmo1Fdb::CreateView(const QString& name, const ViewFactory& viewClass, QAction* action)
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    const int index = pcMain_->addTab(page, QString());

    QWidget* view = viewClass(page);
    view->setObjectName(name);
    // The tab reads like the menu entry, without the mark of its Alt key.
    QString caption = action ? action->text() : QString();
    caption.replace(QStringLiteral("&&"), QStringLiteral("\x01"))
        .remove(QLatin1Char('&'))
        .replace(QChar(1), QLatin1Char('&'));
    view->setWindowTitle(caption);
    // The tab reads its text for Alt marks too: an ampersand of the caption is doubled.
    pcMain_->setTabText(index, escapeAmpersands(view->windowTitle()));
    pcMain_->setTabIcon(index, ilMain.icon(actionImageIndex(action)));
    pcMain_->setCurrentIndex(index);
    pcMain_->setVisible(true);
    if (auto* closer = view->findChild<QToolButton*>(QStringLiteral("tbClosesView")))
        alignToolButtonRight(closer);
    layout->addWidget(view);
    return view;
}

QWidget* TfmKelmo1Fdb::FindOrCreateView(const QString& name, const ViewFactory& viewClass, QAction* action)
{
    if (QWidget* view = FindView(name))
        return view;
    return CreateView(name, viewClass, action);
}

// ---------------------------------------------------------------------------------------------
// Closing

void TfmKelmo1Fdb::StopViewJobs()
{
    if (!pcMain_)
        return;
    std::vector<ViewJobs*> views;
    for (int i = 0; i < pcMain_->count(); ++i) {
        const QObjectList children = pcMain_->widget(i)->children();
        for (QObject* child : children)
            if (auto* jobs = dynamic_cast<ViewJobs*>(child))
                views.push_back(jobs);
    }
    // Every job is asked first, so they wind down together; then each is waited for.
    for (ViewJobs* v : views)
        v->RequestJobAbort();
    for (ViewJobs* v : views)
        v->WaitJobEnd();
}

void TfmKelmo1Fdb::BuildTabMenu()
{
    miTab_->clear();
    QWidget* current = CurrentView();
    if (auto* table = qobject_cast<TTViewDBTables*>(current)) {
        table->UpdateActions();
        miTab_->addAction(table->aSaveData());
        miTab_->addAction(table->aRefresh());
        miTab_->addSeparator();
        miTab_->addAction(table->aImportCSV());
        miTab_->addAction(table->aExportCSV());
        miTab_->addAction(aSaveItemsLstTemplate_);
        miTab_->addSeparator();
        QAction* ranges = miTab_->addMenu(table->pmRanges());
        ranges->setObjectName(QStringLiteral("miTabRanges"));
        ranges->setEnabled(table->aLoadRanges()->isEnabled());
        miTab_->addSeparator();
    }
    if (current)
        if (auto* closer = current->findChild<QAction*>(QStringLiteral("aClosesView")))
            miTab_->addAction(closer);
    if (miTab_->isEmpty())
        miTab_->addAction(QStringLiteral("Нет открытых вкладок"))->setEnabled(false);
}

QWidget* TfmKelmo1Fdb::CurrentView() const
{
    QWidget* page = pcMain_ ? pcMain_->currentWidget() : nullptr;
    if (!page)
        return nullptr;
    for (QObject* child : page->children())
        if (auto* view = qobject_cast<QWidget*>(child))
            return view;
    return nullptr;
}

bool TfmKelmo1Fdb::ConfirmClose()
{
    std::vector<QPointer<TTViewDBTables>> views;
    for (int i = 0; i < pcMain_->count(); ++i)
        for (QObject* child : pcMain_->widget(i)->children())
            if (auto* view = qobject_cast<TTViewDBTables*>(child))
                views.emplace_back(view);
    for (const QPointer<TTViewDBTables>& view : views) {
        if (!view)
            continue;
        if (view->Saving()) {
            // Its save ends first; the operator closes the window again afterwards.
            pcMain_->setCurrentWidget(view->parentWidget());
            sbPanels_[0]->setText(QStringLiteral("Идёт сохранение таблицы: дождитесь его окончания"));
            return false;
        }
        if (view->JobRunning())
            continue;
        // A value still being typed in a cell counts as an edit; one the field refuses keeps
        // the window open on its editor.
        if (!view->CommitEdit()) {
            pcMain_->setCurrentWidget(view->parentWidget());
            return false;
        }
        if (!view->Modified())
            continue;
        pcMain_->setCurrentWidget(view->parentWidget());
        switch (view->AskSaveChoice()) {
        case DialogService::SaveChoice::Save: {
            // The window closes once the save succeeded; the remaining tabs are asked then.
            QPointer<TfmKelmo1Fdb> self(this);
            view->SaveThen([self] {
                if (self)
                    QMetaObject::invokeMethod(self, &QWidget::close, Qt::QueuedConnection);
            });
            return false;
        }
        case DialogService::SaveChoice::Discard: view->DiscardEdits(); break;
        case DialogService::SaveChoice::Cancel: return false;
        }
    }
    return true;
}

void TfmKelmo1Fdb::closeEvent(QCloseEvent* event)
{
    bool close = false;
    runGuarded(this, [&] { close = ConfirmClose(); });
    if (!close) {
        event->ignore();
        return;
    }
    StopViewJobs();
    QMainWindow::closeEvent(event);
}

} // namespace kelmo
