// GoodsCommands: the window's commands of «Обмен данными»: the goods list, 1C and the sale log.
//
//   the goods list       aSaveItemsLstTemplateExecute (the CSV template), aLoadItemsLstFromFileExecute
//                        (a CSV file into the goods tab)
//   1C exchange          a1CLoadRefsExecute (a 1C catalogue into the departments and goods tabs),
//                        a1CSaveSaleExecute (the sales report, in "view1Cexport")
//   the sale log         aClearSaleLogExecute
//
// The window binds its actions to the handlers here. Everything runs on the GUI thread; what
// talks to the register runs on the window's command job or on a view's job.
#pragma once

#include <string>

class QAction;

namespace kelmo {

class CommandWindow;

class GoodsCommands {
public:
    explicit GoodsCommands(CommandWindow& window) : Window_(window) {}
    GoodsCommands(const GoodsCommands&) = delete;
    GoodsCommands& operator=(const GoodsCommands&) = delete;

    void aSaveItemsLstTemplateExecute(QAction* Sender);
    void aLoadItemsLstFromFileExecute(QAction* Sender);
    void a1CLoadRefsExecute(QAction* Sender);
    void a1CSaveSaleExecute(QAction* Sender);
    void aClearSaleLogExecute(QAction* Sender);

private:
    void ClearSaleLog();
    void WriteGoodsTemplate(const std::string& fileName, char separator);

    CommandWindow& Window_;
};

} // namespace kelmo
