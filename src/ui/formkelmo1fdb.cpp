/*
 * Runs the main window: builds its actions, menus, status panels and tab area, connects to the
 * device on the chosen port and opens the device's tables as tabs. A connect reads the type and
 * the number, fills the table menu from the device's list and enables the device menus last.
 * Actions carry a tag that says which port or table they stand for, and views are looked up by a
 * name made from that tag, so the menu and the imports share one tab per table. At the end the
 * views' jobs are stopped before the settings are saved and the tabs deleted.
 */
#include "formkelmo1fdb.h"

#include "comport.h"
#include "guiutil.h"
#include "inifile.h"
#include "kelmoversion.h"
#include "portnames.h"
#include "strutil.h"
#include "viewdbtables.h"
#include "viewtabs.h"
#include "violink.h"
#include "viotable.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTabWidget>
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

TfmKelmo1Fdb::TfmKelmo1Fdb(TfmKelmo1FdbOptions options, QWidget* parent)
    : QMainWindow(parent), ilMain(TImageList::mainImages()), Options(std::move(options))
{
    setObjectName(QStringLiteral("fmKelmo1Fdb"));
    setWindowTitle(QString::fromUtf8(kApplicationTitle));
    move(256, 123);
    resize(1056, 645);
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(16);
    setFont(font);

    // ---- Actions of alMain ----
    aMakeLink = NewAction("aMakeLink", "Device", QStringLiteral("Подключить"), 0);
    aQuit = NewAction("aQuit", "Device", QStringLiteral("Выход"), 1);
    aAutoScan = NewAction("aAutoScan", "Device", QStringLiteral("Автопоиск..."), 8);
    aConfig = NewAction("aConfig", "Device", QStringLiteral("Настройки..."), 5);
    // Not put into a menu itself. The port entries get names that begin with this one, so
    // UpdateActions has to leave it out by comparing pointers.
    aSerialPort = NewAction("aSerialPort", "Device", QStringLiteral("aSerialPort"), -1);
    aDeviceInfo = NewAction("aDeviceInfo", "Service", QStringLiteral("Информация об устройстве"), 10);
    aDeviceDump0x04nvram =
        NewAction("aDeviceDump0x04nvram", "Service", QStringLiteral("[0x04] Энергонезависимая память..."), -1, 4);
    // The caption says 0x06; the dump kind sent to the register is the Tag, 8.
    aDeviceDump0x08fatfs =
        NewAction("aDeviceDump0x08fatfs", "Service", QStringLiteral("[0x06] Файловая система..."), -1, 8);
    aLoadItemsLstFromFile =
        NewAction("aLoadItemsLstFromFile", "Data Exchange", QStringLiteral("Загрузить (CSV)..."), 3);
    aSaveItemsLstTemplate =
        NewAction("aSaveItemsLstTemplate", "Data Exchange", QStringLiteral("Сохранить шаблон (CSV)..."), 9);
    a1CLoadRefs = NewAction("a1CLoadRefs", "Data Exchange", QStringLiteral("Загрузить товары..."), 3);
    a1CSaveSale = NewAction("a1CSaveSale", "Data Exchange", QStringLiteral("Сохранить отчёт..."), 4);
    aClearSaleLog = NewAction("aClearSaleLog", "Data Exchange", QStringLiteral("Очистить журнал продаж"), 11);
    aTablesEdit = NewAction("aTablesEdit", "TablesDB", QStringLiteral("aTablesEdit"), -1);
    aHtmlHelp = NewAction("aHtmlHelp", "Help", QStringLiteral("Справка"), 6);
    aAbout = NewAction("aAbout", "Help", QStringLiteral("О программе"), 7);

    BindAction(aMakeLink, &TfmKelmo1Fdb::aMakeLinkExecute);
    BindAction(aQuit, &TfmKelmo1Fdb::aQuitExecute);
    BindAction(aAutoScan, &TfmKelmo1Fdb::aAutoScanExecute);
    BindAction(aConfig, &TfmKelmo1Fdb::aConfigExecute);
    BindAction(aSerialPort, &TfmKelmo1Fdb::aSerialPortExecute);
    BindAction(aDeviceInfo, &TfmKelmo1Fdb::aDeviceInfoExecute);
    // Both dump actions share one handler; it is given the action that fired and can tell them
    // apart by the tag.
    BindAction(aDeviceDump0x04nvram, &TfmKelmo1Fdb::aDeviceSaveDumpExecute);
    BindAction(aDeviceDump0x08fatfs, &TfmKelmo1Fdb::aDeviceSaveDumpExecute);
    BindAction(aLoadItemsLstFromFile, &TfmKelmo1Fdb::aLoadItemsLstFromFileExecute);
    BindAction(aSaveItemsLstTemplate, &TfmKelmo1Fdb::aSaveItemsLstTemplateExecute);
    BindAction(a1CLoadRefs, &TfmKelmo1Fdb::a1CLoadRefsExecute);
    BindAction(a1CSaveSale, &TfmKelmo1Fdb::a1CSaveSaleExecute);
    BindAction(aClearSaleLog, &TfmKelmo1Fdb::aClearSaleLogExecute);
    BindAction(aTablesEdit, &TfmKelmo1Fdb::aTablesEditExecute);
    BindAction(aHtmlHelp, &TfmKelmo1Fdb::aHtmlHelpExecute);
    BindAction(aAbout, &TfmKelmo1Fdb::aAboutExecute);

    // ---- mmMain ----
    mmMain = menuBar();
    mmMain->setObjectName(QStringLiteral("mmMain"));
    // The menu and its menuAction get the same name, so a lookup by name must also state the type
    // to tell them apart.
    auto newMenu = [this](QWidget* owner, const char* name, const QString& caption) {
        auto* menu = new QMenu(caption, owner);
        menu->setObjectName(QLatin1String(name));
        menu->menuAction()->setObjectName(QLatin1String(name));
        menu->setToolTipsVisible(true);
        return menu;
    };
    mmDevice = newMenu(mmMain, "mmDevice", QStringLiteral("Устройство"));
    mmMain->addMenu(mmDevice);
    mmDevice->addAction(aMakeLink);
    mmDevice->addSeparator();
    miSerialPort = newMenu(mmDevice, "miSerialPort", QStringLiteral("Порт"));
    mmDevice->addMenu(miSerialPort);
    miSerialPort->addAction(aAutoScan);
    // BuildPortMenu appends the ports at the end of the menu, so they come below this line and the
    // search stays on top.
    miSerialPortSep = miSerialPort->addSeparator();
    mmDevice->addSeparator();
    mmDevice->addAction(aQuit);

    miTables = newMenu(mmMain, "miTables", QStringLiteral("Таблицы"));
    mmMain->addMenu(miTables);
    // Greyed here like the service and data exchange menus below; EnableDeviceMenus turns them on
    // at the end of a connect.
    miTables->menuAction()->setEnabled(false);

    miService = newMenu(mmMain, "miService", QStringLiteral("Сервис"));
    mmMain->addMenu(miService);
    miService->addAction(aDeviceInfo);
    miService->addSeparator();
    miDumpMenu = newMenu(miService, "miDumpMenu", QStringLiteral("Дамп"));
    miService->addMenu(miDumpMenu);
    miDumpMenu->addAction(aDeviceDump0x04nvram);
    miDumpMenu->addAction(aDeviceDump0x08fatfs);
    miService->menuAction()->setEnabled(false);

    miDataExhange = newMenu(mmMain, "miDataExhange", QStringLiteral("Обмен данными"));
    mmMain->addMenu(miDataExhange);
    miGoodsLst = newMenu(miDataExhange, "miGoodsLst", QStringLiteral("БД Товаров"));
    miDataExhange->addMenu(miGoodsLst);
    miGoodsLst->addAction(aLoadItemsLstFromFile);
    miGoodsLst->addAction(aSaveItemsLstTemplate);
    mi1CKKMOffline = newMenu(miDataExhange, "mi1CKKMOffline", QStringLiteral("1C ККМ Offline"));
    miDataExhange->addMenu(mi1CKKMOffline);
    mi1CKKMOffline->addAction(a1CLoadRefs);
    mi1CKKMOffline->addAction(a1CSaveSale);
    miDataExhange->addSeparator();
    miDataExhange->addAction(aClearSaleLog);
    miDataExhange->menuAction()->setEnabled(false);

    miHelp = newMenu(mmMain, "miHelp", QStringLiteral("Справка"));
    mmMain->addMenu(miHelp);
    miHelp->addAction(aHtmlHelp);
    miHelp->addAction(aAbout);

    // The check marks of the port entries are worked out whenever the menu opens.
    connect(miSerialPort, &QMenu::aboutToShow, this, [this] { UpdateActions(); });
    connect(mmDevice, &QMenu::aboutToShow, this, [this] { UpdateActions(); });

    // ---- sbMain ----
    sbMain = statusBar();
    sbMain->setObjectName(QStringLiteral("sbMain"));
    const int widths[3] = {300, 75, 50};
    addStatusPanels(sbMain, sbPanels, widths);
    // Stands in the panel until SetPortName or a choice in the port menu writes a port there.
    sbPanels[1]->setText(QStringLiteral("COMX"));

    // ---- pcMain ----
    pcMain = new QTabWidget(this);
    pcMain->setObjectName(QStringLiteral("pcMain"));
    pcMain->setIconSize(QSize(16, 16));
    setCentralWidget(pcMain);
    // Hidden while there are no tabs; CreateView shows it with the first one.
    pcMain->setVisible(false);

    // ---- Dialogs and the device information list ----
    mdMain.Name = "mdMain";
    mdMain.AddField("keyName", TFieldType::String, 4 * 40);
    mdMain.AddField("keyData", TFieldType::String, 4 * 40);
    mdMain.AfterOpen = [this](TMemDataset& ds) { mdMainAfterOpen(ds); };

    // ---- Once construction is complete ----
    TableNames.clear();
    // Must come after the menus and panels: a saved port goes through SetPortName, which writes to
    // sbPanels[1] and walks the entries of miSerialPort.
    LoadSettings();
    UpdateCaption();
    BuildServiceExtras();
}

TfmKelmo1Fdb::~TfmKelmo1Fdb()
{
    // Repeats the work of closeEvent for a window that is destroyed without having been closed.
    // The tabs are then deleted by hand while the form's own members still exist; left to Qt, they
    // would go only in the base class destructor, after those members.
    StopViewJobs();
    SaveSettings();
    // The views go with pcMain's pages; none has a job any more.
    delete pcMain;
    // StopViewJobs takes null as "no tabs left".
    pcMain = nullptr;
}

// The object name and the parent are part of the contract: BuildTablesMenu and TableAction find
// actions by name among the form's direct children. The image index is stored beside the icon
// because CreateView reads it back for the tab; a negative one means no icon.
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

// Passes the action on as Sender, so one handler can serve many entries. UpdateActions runs even
// after a failure, since runGuarded has caught the exception by then. It is needed for the port
// entries: a checkable action flips its own mark when clicked, so choosing the current port again
// would otherwise leave it unmarked.
void TfmKelmo1Fdb::BindAction(QAction* action, void (TfmKelmo1Fdb::*handler)(QAction*))
{
    connect(action, &QAction::triggered, this, [this, action, handler] {
        runGuarded(this, [&] { (this->*handler)(action); });
        UpdateActions();
    });
}

void TfmKelmo1Fdb::UpdateActions()
{
    // Only the entries whose name begins with "aSerialPort" are marked; the search action in the
    // same menu does not match.
    const QList<QAction*> actions = miSerialPort->actions();
    for (QAction* a : actions)
        if (a->objectName().startsWith(QLatin1String("aSerialPort")) && a != aSerialPort)
            aSerialPortUpdates(a);
}

QString TfmKelmo1Fdb::statusText(int panel) const
{
    return panel >= 0 && panel < 3 ? sbPanels[panel]->text() : QString();
}

bool TfmKelmo1Fdb::event(QEvent* event)
{
    // Automatic hints go to status panel 0.
    if (event->type() == QEvent::StatusTip) {
        // Handled here in full, because QMainWindow would show the tip as a temporary status bar
        // message, which covers the ordinary panels. An empty tip clears the panel.
        sbPanels[0]->setText(static_cast<QStatusTipEvent*>(event)->tip());
        return true;
    }
    return QMainWindow::event(event);
}

// ---------------------------------------------------------------------------------------------
// Start-up and persistence

std::string TfmKelmo1Fdb::GetDataFolder() const
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        throw EKelmo1Fdb(strFormat("Не удаётся получить каталог данных программа (%s)", "GenericDataLocation"));
    // The path keeps its closing separator, since SettingsFileName appends the file name directly.
    QString folder = base + QStringLiteral("/Tolvern Technology/Kelmo1Fdb/");
    return QDir::toNativeSeparators(folder).toStdString();
}

// Only the last extension is replaced: "tool.v2.exe" gives "tool.v2.ini". A path in the options
// goes before the running program's own. Throws when GetDataFolder finds no data location, so both
// callers here call it inside their try blocks.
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
            // Loaded into a local object first, so a load that throws leaves the port and
            // passwords as they were.
            const TKelmoSettings settings = TKelmoSettings::load(fileName);
            SetPortName(settings.portName);
            Password = settings.password;
            DumpPassword = settings.dumpPassword;
        }
    } catch (...) {
        // No data folder or an unreadable file: the window starts with what it has.
    }
    // Done whether or not a file was read, so the link and the table views start with the same
    // passwords as the form.
    TVioPasIO::setDefaultPassword(Password);
    TTViewDBTables::SetDumpPassword(DumpPassword);
}

void TfmKelmo1Fdb::SaveSettings()
{
    // The flag is set before the attempt, so a failed write is not tried again and later calls do
    // nothing. Call this only when the settings are final.
    if (SettingsSaved)
        return;
    SettingsSaved = true;
    try {
        const std::string fileName = SettingsFileName();
        TKelmoSettings settings;
        settings.portName = PortName;
        settings.password = Password;
        settings.dumpPassword = DumpPassword;
        settings.save(fileName);
    } catch (...) {
        // The program ends normally even when its settings cannot be written.
    }
}

// The link and the table views are given the values separately, so both must be told, or commands
// would go on with the old ones. The settings file is not touched here; SaveSettings writes it at
// the end.
void TfmKelmo1Fdb::SetPasswords(uint32_t password, uint32_t dumpPassword)
{
    Password = password;
    DumpPassword = dumpPassword;
    TVioPasIO::setDefaultPassword(Password);
    TTViewDBTables::SetDumpPassword(DumpPassword);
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
    // A show event comes each time the window is shown again; without the flag the ports would be
    // appended to the menu once more. It is set before FormShow, so an error box opened from there
    // cannot start the building a second time.
    if (!PortMenuBuilt) {
        PortMenuBuilt = true;
        runGuarded(this, [this] { FormShow(); });
    }
}

void TfmKelmo1Fdb::FormShow()
{
    // A listing function in the options takes the place of the system's port list.
    PortNames = choosablePortNames(Options.ListPorts ? Options.ListPorts() : TComPort::listPorts());
    BuildPortMenu(PortNames);
    UpdateActions();
}

// Sorts the caller's vector itself, because each entry's tag is an index into the sorted list.
// From "COM3", "COM1" come aSerialPort0000 with tag 0 for COM1 and aSerialPort0001 with tag 1 for
// COM3. aSerialPortExecute looks the name up in PortNames by that tag, so PortNames must not be
// reordered afterwards.
int TfmKelmo1Fdb::BuildPortMenu(std::vector<std::string>& names)
{
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return compareTextAscii(a, b) < 0; });
    for (size_t i = 0; i < names.size(); ++i) {
        QAction* action = NewAction(strFormat("aSerialPort%.4d", int(i)).c_str(), "Device", qs(names[i]), -1, int(i));
        action->setCheckable(true);
        BindAction(action, &TfmKelmo1Fdb::aSerialPortExecute);
        miSerialPort->addAction(action);
    }
    return int(names.size());
}

void TfmKelmo1Fdb::aSerialPortExecute(QAction* Sender)
{
    const int tag = actionTag(Sender);
    // An action whose tag is no index into the list changes nothing.
    if (tag < 0 || size_t(tag) >= PortNames.size())
        return;
    SetPortName(PortNames[size_t(tag)]);
    // SetPortName returns early when the name is unchanged; the panel is written here in either
    // case.
    sbPanels[1]->setText(qs(PortName));
}

void TfmKelmo1Fdb::aSerialPortUpdates(QAction* Sender)
{
    // Stays -1 when the current port is not in the list, for example a saved port that is absent
    // now; then no port entry is marked, as their tags start at 0.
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
    sbPanels[1]->setText(qs(PortName));
    UpdateActions();
}

// ---------------------------------------------------------------------------------------------
// Connect and identification

void TfmKelmo1Fdb::aMakeLinkExecute(QAction*)
{
    if (PortName.empty())
        throw EKelmo1Fdb("Не указан порт: пожалуйста, укажите порт в меню \"Устройство\" - \"Порт\"");
    TWaitCursor wait;
    // Opened outside the try block: when the opening itself fails, there is no open port to close
    // again.
    TVioPasIO::openPort(PortName, TVioPasIO::kBaudRate);
    try {
        // The type is read first because it sets ModelSupported, which EnableDeviceMenus uses. The
        // menus are enabled last, so a first connect that fails halfway leaves them greyed.
        ReadDeviceType();
        ReadDeviceID();
        LoadTableNames(TableNames);
        BuildTablesMenu(TableNames);
        EnableDeviceMenus();
    } catch (...) {
        // The port goes back to closed, so the next connect opens it again; the operator
        // sees the error that stopped the connect, not one of the closing.
        try {
            TVioPasIO::closePort(PortName);
        } catch (...) {
        }
        throw;
    }
}

// Sends command 0xFC and reads the reply node named after the same command. The name goes to the
// caption at once; the numbers only decide ModelSupported.
VioDocument TfmKelmo1Fdb::ReadDeviceType()
{
    VioDocument doc = TVioPasIO::execute(PortName, 0xFC);
    VioParamNode rsp = needChild(docRoot(doc), TVioLink::rspNodeName(0xFC));
    const int64_t type = wholeOrZero(readValue(rsp, "DeviceType"));
    const int64_t subType = wholeOrZero(readValue(rsp, "DeviceSubType"));
    const int64_t model = wholeOrZero(readValue(rsp, "DeviceModel"));
    SetDeviceName(readValue(rsp, "DeviceName"));
    // wholeOrZero turns a missing field into 0. A missing DeviceType therefore still passes as
    // type 0, while a missing subtype or model fails the test.
    ModelSupported = type == 0 && subType == 2 && model == 192;
    return doc;
}

VioDocument TfmKelmo1Fdb::ReadDeviceID()
{
    VioDocument doc = TVioPasIO::execute(PortName, 0x11);
    VioParamNode rsp = needChild(docRoot(doc), TVioLink::rspNodeName(0x11));
    int64_t id = wholeOrZero(readValue(rsp, "DeviceID"));
    // Tested before the cast, because narrowing would yield another number that looks valid:
    // 4294967297 is 2^32 + 1 and would typically come out as 1.
    if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max())
        id = 0; // not a 32-bit number: like a value that is not a number
    SetDeviceID(int32_t(id));
    return doc;
}

void TfmKelmo1Fdb::SetDeviceName(const std::string& value)
{
    DeviceName = value;
    UpdateCaption();
}

void TfmKelmo1Fdb::SetDeviceID(int32_t value)
{
    DeviceID = value;
    UpdateCaption();
}

// The device name decides the form: while it is empty the title has only the version and panel 2
// is cleared. With the name "X" and the number 5 the panel reads "X, з/н: 5". Both setters call
// this, so the title follows each of them.
QString TfmKelmo1Fdb::UpdateCaption()
{
    const std::string version = GetVersionText();
    QString title;
    if (!DeviceName.empty()) {
        title = qs(strFormat("KELMO 1Ф [%s, з/н: %d] вер. %s", DeviceName.c_str(), DeviceID, version.c_str()));
        sbPanels[2]->setText(qs(strFormat("%s, з/н: %d", DeviceName.c_str(), DeviceID)));
    } else {
        title = qs(strFormat("KELMO 1Ф вер. %s", version.c_str()));
        sbPanels[2]->setText(QString());
    }
    setWindowTitle(title);
    return title;
}

int TfmKelmo1Fdb::LoadTableNames(std::vector<std::string>& list)
{
    return TVioTable::getTablesList(PortName, list);
}

// The position in the list is the table number, counted from 1. The seventh name gets the action
// aTableEdits0007 with tag 7 and a text beginning "07: ". TableAction builds the same four-digit
// name, so the two formats must be changed together.
void TfmKelmo1Fdb::BuildTablesMenu(const std::vector<std::string>& names)
{
    for (size_t i = 0; i < names.size(); ++i) {
        const int n = int(i) + 1;
        const std::string name = strFormat("aTableEdits%.4d", n);
        auto* action = findChild<QAction*>(qs(name), Qt::FindDirectChildrenOnly);
        if (!action) {
            action = NewAction(name.c_str(), "TablesDB", QString(), 2, n);
            BindAction(action, &TfmKelmo1Fdb::aTablesEditExecute);
        }
        action->setText(qs(strFormat("%.2d: %s", n, names[i].c_str())));
        // An entry that exists already ends the building: later tables are neither updated nor added.
        if (miTables->actions().contains(action))
            break;
        miTables->addAction(action);
    }
}

void TfmKelmo1Fdb::EnableDeviceMenus()
{
    miTables->menuAction()->setEnabled(true);
    miService->menuAction()->setEnabled(true);
    // Set both ways: connecting to an unsupported model after a supported one greys this menu
    // again.
    miDataExhange->menuAction()->setEnabled(ModelSupported);
}

void TfmKelmo1Fdb::aQuitExecute(QAction*)
{
    // Goes through closeEvent, so the views' jobs are stopped on this way out too.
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
    // Table 7 gives "editTables07". TableViewForImport uses the same form, so a tab opened by the
    // menu is found by an import and the other way round.
    const QString name = QString::asprintf("editTables%.2d", tag);
    // FindView also brings the tab to the front, so choosing a table that is open already shows it
    // without loading it again.
    if (FindView(name))
        return;
    auto* view = qobject_cast<TTViewDBTables*>(CreateView(name, ViewClass<TTViewDBTables>(), Sender));
    // The port and the table number are set before StartLoad, which begins loading for this view.
    view->PortName = PortName;
    view->TableNo = uint8_t(tag & 0xFF);
    view->StartLoad();
}

// The actions are made by BuildTablesMenu, so before a connect has listed the table this throws.
// Callers can use the result without testing for null.
QAction* TfmKelmo1Fdb::TableAction(uint8_t tableNo)
{
    auto* action = findChild<QAction*>(qs(strFormat("aTableEdits%.4d", int(tableNo))), Qt::FindDirectChildrenOnly);
    if (!action)
        throw EKelmo1Fdb(strFormat("Таблица %d не найдена в устройстве", int(tableNo)));
    return action;
}

// Unlike the menu handler this does not start a load, and it takes an open tab as it is. The
// import that follows supplies the contents.
TTViewDBTables* TfmKelmo1Fdb::TableViewForImport(uint8_t tableNo)
{
    QAction* action = TableAction(tableNo);
    const int tag = actionTag(action);
    QWidget* found = FindOrCreateView(QString::asprintf("editTables%.2d", tag), ViewClass<TTViewDBTables>(), action);
    auto* view = qobject_cast<TTViewDBTables*>(found);
    // FindOrCreateView goes by the name alone, so a widget of another class under that name ends
    // up here.
    if (!view)
        throw EKelmo1Fdb(strFormat("Окно таблицы %d занято другим содержимым", tag));
    // Written to a reused view as well, so a tab opened earlier takes over the port chosen now.
    view->PortName = PortName;
    view->TableNo = uint8_t(tag & 0xFF);
    return view;
}

// An unknown table throws before ImportFile is called.
void TfmKelmo1Fdb::OpenTableWithFile(uint8_t tableNo, const std::string& fileName)
{
    TableViewForImport(tableNo)->ImportFile(fileName);
}

void TfmKelmo1Fdb::OpenTableWithStrings(uint8_t tableNo, const TStringLines& lines)
{
    TableViewForImport(tableNo)->ImportStrings(lines);
}

// Each tab is a plain page with the view as its child, so the search goes through the children of
// the pages. Finding a view has a side effect: its tab becomes the current one. Letter case in the
// name is ignored.
QWidget* TfmKelmo1Fdb::FindView(const QString& name)
{
    for (int i = 0; i < pcMain->count(); ++i) {
        QWidget* page = pcMain->widget(i);
        const QObjectList children = page->children();
        for (QObject* child : children) {
            auto* view = qobject_cast<QWidget*>(child);
            if (view && view->objectName().compare(name, Qt::CaseInsensitive) == 0) {
                pcMain->setCurrentIndex(i);
                return view;
            }
        }
    }
    return nullptr;
}

QWidget* TfmKelmo1Fdb::CreateView(const QString& name, const TViewClass& viewClass, QAction* action)
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    // Added without a text; the tab takes it from the view's window title once the view exists.
    const int index = pcMain->addTab(page, QString());

    // The page is the view's parent, so deleting the page, or pcMain as a whole, deletes the view
    // too.
    QWidget* view = viewClass(page);
    view->setObjectName(name);
    view->setWindowTitle(action ? action->text() : QString());
    pcMain->setTabText(index, view->windowTitle());
    pcMain->setTabIcon(index, ilMain.icon(actionImageIndex(action)));
    pcMain->setCurrentIndex(index);
    pcMain->setVisible(true);
    // A view without a button of this name is left as it is.
    if (auto* closer = view->findChild<QToolButton*>(QStringLiteral("tbClosesView")))
        alignToolButtonRight(closer);
    layout->addWidget(view);
    return view;
}

QWidget* TfmKelmo1Fdb::FindOrCreateView(const QString& name, const TViewClass& viewClass, QAction* action)
{
    if (QWidget* view = FindView(name))
        return view;
    return CreateView(name, viewClass, action);
}

// ---------------------------------------------------------------------------------------------
// Closing

void TfmKelmo1Fdb::StopViewJobs()
{
    // The destructor sets pcMain to null once the tabs are gone.
    if (!pcMain)
        return;
    // Views that run jobs are recognised by a dynamic_cast to TViewJobs; other children of a page,
    // such as its layout, are passed over.
    std::vector<TViewJobs*> views;
    for (int i = 0; i < pcMain->count(); ++i) {
        const QObjectList children = pcMain->widget(i)->children();
        for (QObject* child : children)
            if (auto* jobs = dynamic_cast<TViewJobs*>(child))
                views.push_back(jobs);
    }
    // Every job is asked first, so they wind down together; then each is waited for.
    for (TViewJobs* v : views)
        v->RequestJobAbort();
    for (TViewJobs* v : views)
        v->WaitJobEnd();
}

// The jobs have ended before the base class handles the event. The settings are not saved here but
// in the destructor, so a closed window still holds them in memory until it is destroyed.
void TfmKelmo1Fdb::closeEvent(QCloseEvent* event)
{
    StopViewJobs();
    QMainWindow::closeEvent(event);
}

} // namespace kelmo
