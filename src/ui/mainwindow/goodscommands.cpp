#include "mainwindow/goodscommands.h"

#include "base/ekelmo1fdb.h"
#include "base/guiutil.h"
#include "base/programjournal.h"
#include "dialogs/dialogservice.h"
#include "exportsaleto1c.h"
#include "iowith1c.h"
#include "mainwindow/commandwindow.h"
#include "mainwindow/opentabs.h"
#include "strutil.h"
#include "tablesession.h"
#include "views/view1cexport.h"
#include "views/viewdbtables.h"

#include <QAction>

namespace kelmo {

namespace {

constexpr uint8_t kDepartmentsTable = 3;
constexpr uint8_t kGoodsTable = 4;

} // namespace

// ---------------------------------------------------------------------------------------------
// Goods list

void GoodsCommands::aSaveItemsLstTemplateExecute(QAction*)
{
    Window_.SaveDialog().Prepare(kCsvFilter, ".CSV", "csv", QStringLiteral("goods-template.csv"));
    const QString fileName = DialogService::instance().getSaveFileName(Window_.Window(), Window_.SaveDialog());
    if (fileName.isEmpty())
        return;
    WriteGoodsTemplate(fileName.toStdString(), ';');
    Window_.ShowStatus(QStringLiteral("Шаблон сохранён в файл %1").arg(fileName));
}

void GoodsCommands::WriteGoodsTemplate(const std::string& fileName, char separator)
{
    TDBIO4CSV::saveLinesToFile(TDBIO4CSV::goodsTemplateLines(separator), fileName);
}

void GoodsCommands::aLoadItemsLstFromFileExecute(QAction*)
{
    Window_.OpenDialog().Prepare(kCsvFilter, ".CSV", "csv");
    const QString fileName = DialogService::instance().getOpenFileName(Window_.Window(), Window_.OpenDialog());
    if (fileName.isEmpty())
        return;
    Window_.OpenTableWithFile(kGoodsTable, fileName.toStdString());
}

// ---------------------------------------------------------------------------------------------
// 1C exchange

void GoodsCommands::a1CLoadRefsExecute(QAction*)
{
    Window_.OpenDialog().Prepare(kXmlFilter, ".XML", "catalogue");
    const QString fileName = DialogService::instance().getOpenFileName(Window_.Window(), Window_.OpenDialog());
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
    const bool departmentsListed = Window_.TableListed(kDepartmentsTable);
    const bool goodsListed = Window_.TableListed(kGoodsTable);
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

void GoodsCommands::a1CSaveSaleExecute(QAction* Sender)
{
    const QString name = QStringLiteral("view1Cexport");
    // One export at a time: a second one would drive the same port as the first.
    if (auto* running = qobject_cast<TTview1Cexport*>(Window_.Tabs().Find(name)); running && running->exportRunning())
        throw EKelmo1Fdb(TTview1Cexport::kAlreadyRunning);
    Window_.SaveDialog().Prepare(kXmlFilter, ".XML", "sales", proposedFileName("sales", Window_.deviceID(), "xml"));
    const QString fileName = DialogService::instance().getSaveFileName(Window_.Window(), Window_.SaveDialog());
    if (fileName.isEmpty())
        return;
    auto* view =
        qobject_cast<TTview1Cexport*>(Window_.Tabs().FindOrCreate(name, OpenTabs::ViewClass<TTview1Cexport>(), Sender));
    if (!view)
        throw EKelmo1Fdb("Вкладка выгрузки отчёта занята другим содержимым");
    view->startExport(Window_.registerPort(), fileName.toStdString());
}

// ---------------------------------------------------------------------------------------------
// Clearing the sale log

void GoodsCommands::aClearSaleLogExecute(QAction*)
{
    ClearSaleLog();
}

void GoodsCommands::ClearSaleLog()
{
    DialogService& dialogs = DialogService::instance();
    if (!dialogs.question(Window_.Window(), QString::fromUtf8(kConfirmCaption),
                          QStringLiteral("Очистить журнал продаж?")))
        return;
    const std::string port = Window_.registerPort();
    Window_.RunCommand(
        QStringLiteral("Очистка журнала продаж..."), port,
        [port](Job& job) {
            job.CheckAbort();
            runJournaled(BookSource::ClearSaleLog, port, std::string(), [&](JournalOperation&) { clearSaleLog(port); });
        },
        [this] {
            DialogService::instance().information(Window_.Window(), QString::fromUtf8(kDoneCaption),
                                                  QStringLiteral("Журнал продаж очищен!"));
        });
}

} // namespace kelmo
