#include "mainwindow/formkelmo1fdb.h"

#include "mainwindow/backupcommands.h"
#include "mainwindow/devicecommands.h"
#include "mainwindow/goodscommands.h"
#include "mainwindow/helpcommands.h"
#include "mainwindow/registerbookcommands.h"

#include "base/guiutil.h"
#include "base/programjournal.h"
#include "comport.h"
#include "errors.h"
#include "kelmoversion.h"
#include "portbackend.h"
#include "strutil.h"
#include "views/registerbackupview.h"
#include "views/registerrestoreview.h"
#include "views/view1cexport.h"
#include "views/viewdbtables.h"
#include "views/viewtabs.h"
#include "violink.h"
#include "viotable.h"

#include <QAction>
#include <QCloseEvent>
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

#include <algorithm>

namespace kelmo {

namespace {

// The property of a command of «Сервис» that needs no register (the register book's): enabled
// whether a register is connected or not.
constexpr const char* kAnyTimeProperty = "kelmoAnyTime";

} // namespace

TfmKelmo1Fdb::TfmKelmo1Fdb(MainWindowOptions options, QWidget* parent)
    : QMainWindow(parent), ilMain(ImageList::mainImages()), Options(std::move(options)),
      Settings_(Options.ExecutablePath)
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
    aConfig_ = NewAction("aConfig", "Device", QStringLiteral("&Настройки..."), 5);
    aSerialPort_ = NewAction("aSerialPort", "Device", QStringLiteral("aSerialPort"), -1);
    aDeviceInfo_ = NewAction("aDeviceInfo", "Service", QStringLiteral("&Информация об устройстве"), 10);
    aDeviceDump0x04nvram_ =
        NewAction("aDeviceDump0x04nvram", "Service", QStringLiteral("[0x04] &Энергонезависимая память..."), -1, 4);
    // The caption says 0x06; the dump kind sent to the register is the Tag, 8.
    aDeviceDump0x08fatfs_ =
        NewAction("aDeviceDump0x08fatfs", "Service", QStringLiteral("[0x06] &Файловая система..."), -1, 8);
    aLoadItemsLstFromFile_ =
        NewAction("aLoadItemsLstFromFile", "Data Exchange", QStringLiteral("&Загрузить (CSV)..."), 3);
    aSaveItemsLstTemplate_ =
        NewAction("aSaveItemsLstTemplate", "Data Exchange", QStringLiteral("Сохранить &шаблон (CSV)..."), 9);
    a1CLoadRefs_ = NewAction("a1CLoadRefs", "Data Exchange", QStringLiteral("&Загрузить товары..."), 3);
    a1CSaveSale_ = NewAction("a1CSaveSale", "Data Exchange", QStringLiteral("Сохранить &отчёт..."), 4);
    aClearSaleLog_ = NewAction("aClearSaleLog", "Data Exchange", QStringLiteral("О&чистить журнал продаж"), 11);
    aTablesEdit_ = NewAction("aTablesEdit", "TablesDB", QStringLiteral("aTablesEdit"), -1);
    aHtmlHelp_ = NewAction("aHtmlHelp", "Help", QStringLiteral("&Справка"), 6);
    aHtmlHelp_->setShortcut(QKeySequence::HelpContents);
    aAbout_ = NewAction("aAbout", "Help", QStringLiteral("&О программе"), 7);
    // The whole register into a backup file and back.
    aBackupTables_ = NewAction("aBackupTables", "Service", QStringLiteral("&Сохранить все таблицы..."), 4);
    aBackupTables_->setStatusTip(QStringLiteral("Резервная копия ККТ: все таблицы в один файл"));
    aRestoreTables_ = NewAction("aRestoreTables", "Service", QStringLiteral("&Восстановить таблицы..."), 3);
    aRestoreTables_->setStatusTip(
        QStringLiteral("Записать в ККТ таблицы из резервной копии: только то, что отличается"));
    aExchangeLog_ = NewAction("aExchangeLog", "Service", QStringLiteral("Журнал о&бмена"), -1);
    aExchangeLog_->setStatusTip(QStringLiteral("Байты, переданные и полученные по линии в этом сеансе"));
    // The register book.
    aJournal_ = NewAction("aJournal", "Service", QStringLiteral("Журнал из&менений"), -1);
    aJournal_->setStatusTip(QStringLiteral("Кто, когда и что записал в ККТ; возврат прежних значений"));
    aRegisters_ = NewAction("aRegisters", "Service", QStringLiteral("&Кассы"), -1);
    aRegisters_->setStatusTip(QStringLiteral("ККТ из журнала изменений и их резервные копии"));
    // The book is on this computer or the server, not on the register: both open at any time.
    aJournal_->setProperty(kAnyTimeProperty, true);
    aRegisters_->setProperty(kAnyTimeProperty, true);
    // Keys of the current tab, in no menu: the tabs' own buttons carry the commands.
    aSaveCurrent_ = NewAction("aSaveCurrent", "TablesDB", QStringLiteral("&Сохранить"), -1);
    aSaveCurrent_->setShortcut(QKeySequence::Save);
    aCloseCurrent_ = NewAction("aCloseCurrent", "TablesDB", QStringLiteral("За&крыть вкладку"), -1);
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
        if (auto* view = qobject_cast<TTViewDBTables*>(Tabs_->Current())) {
            // The value still being typed in a cell is an edit like the others.
            if (!view->JobRunning() && !view->CommitEdit())
                return;
            view->UpdateActions();
            if (view->aSaveData()->isEnabled())
                view->aSaveData()->trigger();
        }
    });
    connect(aCloseCurrent_, &QAction::triggered, this, [this] {
        if (QWidget* view = Tabs_->Current())
            if (auto* closer = view->findChild<QAction*>(QStringLiteral("aClosesView")))
                closer->trigger();
    });
    BindAction(aQuit_, &TfmKelmo1Fdb::aQuitExecute);
    BindAction(aTablesEdit_, &TfmKelmo1Fdb::aTablesEditExecute);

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
    miRemoveNetworkPort_ = newMenu(miSerialPort_, "miRemoveNetworkPort", QStringLiteral("&Удалить сетевой порт"));
    miSerialPort_->addMenu(miRemoveNetworkPort_);
    miSerialPortSep_ = miSerialPort_->addSeparator();
    mmDevice_->addSeparator();
    mmDevice_->addAction(aConfig_);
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
    miService_->addSeparator();
    miService_->addAction(aBackupTables_);
    miService_->addAction(aRestoreTables_);
    miService_->addSeparator();
    miService_->addAction(aExchangeLog_);
    miService_->addAction(aJournal_);
    miService_->addAction(aRegisters_);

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
    // Ctrl+S works outside the menu whatever the menu showed (it saves only what there is).
    connect(miTab_, &QMenu::aboutToHide, this, [this] { aSaveCurrent_->setEnabled(true); });

    miHelp_ = newMenu(mmMain_, "miHelp", QStringLiteral("Спр&авка"));
    mmMain_->addMenu(miHelp_);
    miHelp_->addAction(aHtmlHelp_);
    miHelp_->addAction(aAbout_);

    // The system's ports are read again whenever the menu opens (an adapter plugged in since is
    // listed), and the check marks worked out.
    connect(miSerialPort_, &QMenu::aboutToShow, this, [this] {
        runGuarded(this, [this] { RefreshPorts(); });
        UpdateActions();
    });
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
        SetStatusLine(QStringLiteral("Отмена: ожидание ответа ККТ на отправленную команду..."), false);
    });
    // The running command's progress reaches the status bar four times a second.
    auto* commandTimer = new QTimer(this);
    commandTimer->setObjectName(QStringLiteral("tmCommand"));
    commandTimer->setInterval(250);
    connect(commandTimer, &QTimer::timeout, this, [this] {
        if (!Commands_.Running() || Commands_.Current()->AbortRequested)
            return;
        std::lock_guard<std::mutex> lock(CommandLock_);
        SetStatusLine(CommandProgress_.empty() ? qs(CommandStatus_) : qs(CommandStatus_ + " " + CommandProgress_),
                      false);
    });
    commandTimer->start();

    // ---- pcMain ----
    pcMain_ = new QTabWidget(this);
    pcMain_->setObjectName(QStringLiteral("pcMain"));
    pcMain_->setIconSize(QSize(16, 16));
    setCentralWidget(pcMain_);
    pcMain_->setVisible(false);
    Tabs_ = std::make_unique<OpenTabs>(pcMain_, ilMain);
    Ports_ = std::make_unique<PortMenu>(this, miSerialPort_, miRemoveNetworkPort_, sbPanels_[1],
                                        [this](const QString& text) { ShowStatus(text); });
    Device_ = std::make_unique<DeviceCommands>(*this);
    Goods_ = std::make_unique<GoodsCommands>(*this);
    Backups_ = std::make_unique<BackupCommands>(*this, aRestoreTables_);
    Book_ = std::make_unique<RegisterBookCommands>(*this, *Backups_);
    Help_ = std::make_unique<HelpCommands>(*this);

    // ---- Dialogs and the device information list ----
    mdMain.Name = "mdMain";
    mdMain.AddField("keyName", TFieldType::String, 4 * 40);
    mdMain.AddField("keyData", TFieldType::String, 4 * 40);
    mdMain.AfterOpen = [this](TMemDataset& ds) { mdMainAfterOpen(ds); };

    // ---- The commands of the menus ----
    BindAction(aAutoScan_, *Device_, &DeviceCommands::aAutoScanExecute);
    BindAction(aNetworkPort_, *Ports_, &PortMenu::aNetworkPortExecute);
    BindAction(aConfig_, *Device_, &DeviceCommands::aConfigExecute);
    BindAction(aSerialPort_, *Ports_, &PortMenu::aSerialPortExecute);
    BindAction(aDeviceInfo_, *Device_, &DeviceCommands::aDeviceInfoExecute);
    BindAction(aDeviceDump0x04nvram_, *Device_, &DeviceCommands::aDeviceSaveDumpExecute);
    BindAction(aDeviceDump0x08fatfs_, *Device_, &DeviceCommands::aDeviceSaveDumpExecute);
    BindAction(aLoadItemsLstFromFile_, *Goods_, &GoodsCommands::aLoadItemsLstFromFileExecute);
    BindAction(aSaveItemsLstTemplate_, *Goods_, &GoodsCommands::aSaveItemsLstTemplateExecute);
    BindAction(a1CLoadRefs_, *Goods_, &GoodsCommands::a1CLoadRefsExecute);
    BindAction(a1CSaveSale_, *Goods_, &GoodsCommands::a1CSaveSaleExecute);
    BindAction(aClearSaleLog_, *Goods_, &GoodsCommands::aClearSaleLogExecute);
    BindAction(aBackupTables_, *Backups_, &BackupCommands::aBackupTablesExecute);
    BindAction(aRestoreTables_, *Backups_, &BackupCommands::aRestoreTablesExecute);
    BindAction(aExchangeLog_, *Device_, &DeviceCommands::aExchangeLogExecute);
    BindAction(aJournal_, *Book_, &RegisterBookCommands::aJournalExecute);
    BindAction(aRegisters_, *Book_, &RegisterBookCommands::aRegistersExecute);
    BindAction(aHtmlHelp_, *Help_, &HelpCommands::aHtmlHelpExecute);
    BindAction(aAbout_, *Help_, &HelpCommands::aAboutExecute);

    // ---- Once construction is complete ----
    TableNames.clear();
    LoadSettings();
    UpdateCaption();
    EnableServiceCommands(false);
    // Each kind of file dialog starts in the folder last used for it, kept in the settings.
    DialogFolders::setStore(
        [this](const QString& kind) { return Settings_.DialogFolder(kind); },
        [this](const QString& kind, const QString& folder) { Settings_.SetDialogFolder(kind, folder); });
    setPortLostHandler([this](const std::string& port, const std::exception& error) { return PortLost(port, error); });
}

TfmKelmo1Fdb::~TfmKelmo1Fdb()
{
    setPortLostHandler(nullptr);
    DialogFolders::setStore(nullptr, nullptr);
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

void TfmKelmo1Fdb::UpdateActions()
{
    Ports_->UpdateActions();
}

void TfmKelmo1Fdb::ShowStatus(const QString& text)
{
    SetStatusLine(text, true);
}

void TfmKelmo1Fdb::SetStatusLine(const QString& text, bool keepWhenCut)
{
    // A message too long for the panel is cut there, whole in its tool tip and, so it can be
    // read later, in the exchange log.
    if (static_cast<StatusPanel*>(sbPanels_[0])->SetFullText(text) && keepWhenCut && Device_)
        Device_->Note(text.toStdString());
}

QString TfmKelmo1Fdb::statusText(int panel) const
{
    if (panel == 0)
        return static_cast<const StatusPanel*>(sbPanels_[0])->FullText();
    return panel > 0 && panel < 3 ? sbPanels_[panel]->text() : QString();
}

bool TfmKelmo1Fdb::event(QEvent* event)
{
    // Automatic hints go to status panel 0.
    if (event->type() == QEvent::StatusTip) {
        // The panel is narrow: the whole text is in its tool tip too (a long file name).
        SetStatusLine(static_cast<QStatusTipEvent*>(event)->tip(), false);
        return true;
    }
    return QMainWindow::event(event);
}

// ---------------------------------------------------------------------------------------------
// Start-up and persistence

void TfmKelmo1Fdb::LoadSettings()
{
    const TKelmoSettings& settings = Settings_.Load();
    SetPortName(settings.portName);
    if (settings.networkPorts)
        Ports_->SetNetworkPorts(*settings.networkPorts);
    if (settings.window.known())
        setGeometry(settings.window.left, settings.window.top, settings.window.width, settings.window.height);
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
    const QRect place = normalGeometry().isValid() ? normalGeometry() : geometry();
    Settings_.Save(portName(), Ports_->NetworkPorts(), place);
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
    RefreshPorts();
    UpdateActions();
}

void TfmKelmo1Fdb::RefreshPorts()
{
    const std::string systemPorts = Options.ListPorts ? Options.ListPorts() : TComPort::listPorts();
    // The same list again leaves the entries as they are (a menu being opened keeps its items).
    if (ListedPorts_ && *ListedPorts_ == systemPorts)
        return;
    ListedPorts_ = systemPorts;
    Ports_->List(systemPorts);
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
        SetStatusLine(QString(), false);
        UpdateCommandActions();
        if (job.Error && onFailed)
            runGuarded(this, onFailed);
        if (reportJobError(this, job, port))
            return;
        if (onDone)
            onDone();
    });
    CommandStatus_ = what.toStdString();
    SetStatusLine(what, false);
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
    // The register book's commands (marked as such) read the book on this computer or the
    // server, never the register.
    for (QAction* a : miService_->actions())
        if (!a->isSeparator() && !a->property(kAnyTimeProperty).toBool())
            a->setEnabled(connected);
    UpdateCommandActions();
}

void TfmKelmo1Fdb::aMakeLinkExecute(QAction*)
{
    if (portName().empty())
        throw EKelmo1Fdb("Не указан порт: пожалуйста, укажите порт в меню \"Устройство\" - \"Порт\"");
    struct Replies {
        RegisterIdentity Identity; // what the register said, also before a failure
        std::vector<std::string> Tables;
        std::string Missing; // the port is not there: what the operator is told
    };
    auto replies = std::make_shared<Replies>();
    const std::string port = portName();
    // The register last connected through the port, which may be on another port now (an
    // adapter that came back as another device): looked for there when the port is gone.
    const uint32_t lastSerial = Settings_.RegisterOn(port);
    const bool canSearch = lastSerial != 0 && std::any_of(portNames().begin(), portNames().end(),
                                                          [&](const auto& p) { return !sameTextAscii(p, port); });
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
        [port, previous, replies, canSearch](Job& job) {
            try {
                TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
            } catch (const std::exception& e) {
                if (!canSearch || !isMissingPort(e))
                    throw;
                replies->Missing = errorTextOnPort(e, port);
                return;
            }
            try {
                IdentifyOptions how;
                how.step = [&job](const std::string& step) { job.Relay("(" + step + ")"); };
                replies->Identity.identify(port, how);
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
                // Cancelled (Esc) while a command was on the line: the register's silence that
                // ended it is the cancel's, not a fault of the register.
                if (job.AbortRequested)
                    throw operatorAbort();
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
        [this, port, replies, lastSerial] {
            if (!replies->Missing.empty()) {
                Device_->OfferSearchBySerial(port, lastSerial, qs(replies->Missing));
                return;
            }
            ReadDeviceType(replies->Identity);
            ReadDeviceID(replies->Identity);
            TableNames = replies->Tables;
            BuildTablesMenu(TableNames);
            ConnectedPort = port;
            Ports_->SetPortInUse(port);
            Settings_.SetRegisterOn(port, DeviceID);
            setPortRegister(port, bookRegisterOf(replies->Identity));
            EnableDeviceMenus();
            UpdateCommandActions();
            // The open tabs follow the register, not the port they were opened on; after a lost
            // line they may show what it no longer holds.
            const bool afterLostLine = LostSerial_ != 0 && LostSerial_ == DeviceID;
            LostSerial_ = 0;
            for (TTViewDBTables* view : Tabs_->ViewsOf<TTViewDBTables>())
                if (view->objectName().startsWith(QLatin1String("editTables"), Qt::CaseInsensitive)) {
                    view->RegisterConnected(port, DeviceID);
                    if (afterLostLine && view->RegisterSerial == DeviceID)
                        view->LineWasLost();
                }
        },
        [this, replies, previous] {
            // What was read before the failure stays: the name, and the title with it; while
            // another register stays connected, its name stays.
            if (!previous.empty() && !ConnectedPort.empty())
                return;
            if (replies->Identity.modelAnswered)
                ReadDeviceType(replies->Identity);
            if (replies->Identity.serialAnswered)
                ReadDeviceID(replies->Identity);
        });
}

void TfmKelmo1Fdb::ConnectThrough(const std::string& port)
{
    // Already connected there: nothing to do. Another register connected stays so until this one
    // answers (the connect's own rule).
    if (sameTextAscii(ConnectedPort, port))
        return;
    if (isNetworkPortName(port) && std::find(portNames().begin(), portNames().end(), port) == portNames().end())
        AddNetworkPort(port);
    else
        SetPortName(port);
    aMakeLink_->trigger();
}

bool TfmKelmo1Fdb::WorkOnPort(const std::string& port) const
{
    for (TTViewDBTables* view : Tabs_->ViewsOf<TTViewDBTables>())
        if (view->JobRunning() && sameTextAscii(view->PortName, port))
            return true;
    // The backup, the restore and the sales export run on the connected register.
    if (!sameTextAscii(port, ConnectedPort))
        return false;
    for (RegisterBackupView* view : Tabs_->ViewsOf<RegisterBackupView>())
        if (view->JobRunning())
            return true;
    for (RegisterRestoreView* view : Tabs_->ViewsOf<RegisterRestoreView>())
        if (view->JobRunning())
            return true;
    for (TTview1Cexport* view : Tabs_->ViewsOf<TTview1Cexport>())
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
    Ports_->SetPortInUse(std::string());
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
    if (!lost.empty() && sameTextAscii(lost, ConnectedPort)) {
        // Its tabs are marked once it is connected again: meanwhile another program may change it.
        LostSerial_ = DeviceID;
        ResetConnection();
    }
    // What the system said, in the operator's words (the code kept), never the link's own text;
    // that the line is lost is said once, here.
    const std::string reason = errorCause(error);
    return qs(strFormat("Связь с ККТ на порту %s потеряна: %s", lost.c_str(), reason.c_str())) +
           (reason.ends_with('.') ? QString() : QStringLiteral("."));
}

void TfmKelmo1Fdb::ReadDeviceType(const RegisterIdentity& identity)
{
    SetDeviceName(identity.deviceName);
    ModelSupported = identity.supported();
}

void TfmKelmo1Fdb::ReadDeviceID(const RegisterIdentity& identity)
{
    SetDeviceID(identity.serialNumber);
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
        // The number's last digit is the entry's Alt key (tables 1 to 9 each their own; later ones
        // share theirs, and Alt then steps through them); an ampersand in a table's name is shown,
        // not taken for the mark of an Alt key.
        action->setText(qs(strFormat("%d&%d: ", n / 10, n % 10)) + escapeAmpersands(qs(names[i])));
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
    QString name = QString::asprintf("editTables%.2d", tag);
    // The connected register's tab of the table is brought to the front; a tab of the table that
    // another register's values fill is not that tab: the connected one gets a tab of its own,
    // captioned with its serial number.
    bool otherOpen = false;
    for (TTViewDBTables* open : Tabs_->ViewsOf<TTViewDBTables>()) {
        const QString openName = open->objectName();
        if (openName.compare(name, Qt::CaseInsensitive) != 0 &&
            !openName.startsWith(name + QLatin1Char('-'), Qt::CaseInsensitive))
            continue;
        if (!open->OtherRegister() && (open->RegisterSerial == DeviceID || open->RegisterSerial == 0)) {
            Tabs_->Show(open);
            return;
        }
        otherOpen = true;
    }
    if (otherOpen)
        name += QStringLiteral("-%1").arg(DeviceID);
    auto* view = qobject_cast<TTViewDBTables*>(CreateView(name, ViewClass<TTViewDBTables>(), Sender));
    if (otherOpen) {
        const QString caption = escapeAmpersands(view->windowTitle()) + QStringLiteral(" (з/н %1)").arg(DeviceID);
        view->setWindowTitle(view->windowTitle() + QStringLiteral(" (з/н %1)").arg(DeviceID));
        Tabs_->SetCaption(view, caption);
    }
    view->PortName = registerPort();
    view->RegisterSerial = DeviceID;
    view->TableNo = uint8_t(tag & 0xFF);
    view->StartLoad();
}

bool TfmKelmo1Fdb::TableListed(uint8_t tableNo) const
{
    return findChild<QAction*>(qs(strFormat("aTableEdits%.4d", int(tableNo))), Qt::FindDirectChildrenOnly) != nullptr;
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

// ---------------------------------------------------------------------------------------------
// Closing

void TfmKelmo1Fdb::StopViewJobs()
{
    if (!pcMain_)
        return;
    std::vector<ViewJobs*> views;
    for (QWidget* view : Tabs_->Views())
        if (auto* jobs = dynamic_cast<ViewJobs*>(view))
            views.push_back(jobs);
    // Every job is asked first, so they wind down together; then each is waited for.
    for (ViewJobs* v : views)
        v->RequestJobAbort();
    for (ViewJobs* v : views)
        v->WaitJobEnd();
}

void TfmKelmo1Fdb::BuildTabMenu()
{
    miTab_->clear();
    QWidget* current = Tabs_->Current();
    if (auto* table = qobject_cast<TTViewDBTables*>(current)) {
        table->UpdateActions();
        // The window's own Ctrl+S: the menu shows the key it answers to.
        aSaveCurrent_->setEnabled(table->aSaveData()->isEnabled());
        miTab_->addAction(aSaveCurrent_);
        miTab_->addAction(table->aRefresh());
        miTab_->addSeparator();
        miTab_->addAction(table->aUndo());
        miTab_->addAction(table->aRedo());
        miTab_->addAction(table->aFind());
        miTab_->addSeparator();
        miTab_->addAction(table->aImportCSV());
        miTab_->addAction(table->aExportCSV());
        miTab_->addAction(aSaveItemsLstTemplate_);
        miTab_->addAction(table->aSavePdf());
        miTab_->addSeparator();
        QAction* ranges = miTab_->addMenu(table->pmRanges());
        ranges->setObjectName(QStringLiteral("miTabRanges"));
        ranges->setEnabled(table->aLoadRanges()->isEnabled());
        miTab_->addSeparator();
    }
    // Ctrl+W closes the tab as its own close button does; the menu shows the key.
    if (current && current->findChild<QAction*>(QStringLiteral("aClosesView")))
        miTab_->addAction(aCloseCurrent_);
    if (miTab_->isEmpty())
        miTab_->addAction(QStringLiteral("Нет открытых вкладок"))->setEnabled(false);
}

bool TfmKelmo1Fdb::ConfirmClose()
{
    std::vector<QPointer<TTViewDBTables>> views;
    for (TTViewDBTables* view : Tabs_->ViewsOf<TTViewDBTables>())
        views.emplace_back(view);
    for (const QPointer<TTViewDBTables>& view : views) {
        if (!view)
            continue;
        if (view->Saving()) {
            // Its save ends first; the operator closes the window again afterwards.
            Tabs_->Show(view);
            ShowStatus(QStringLiteral("Идёт сохранение таблицы: дождитесь его окончания"));
            return false;
        }
        if (view->JobRunning())
            continue;
        // A value still being typed in a cell counts as an edit; one the field refuses keeps
        // the window open on its editor.
        if (!view->CommitEdit()) {
            Tabs_->Show(view);
            return false;
        }
        if (!view->Modified())
            continue;
        Tabs_->Show(view);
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
