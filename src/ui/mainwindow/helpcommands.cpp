#include "mainwindow/helpcommands.h"

#include "base/ekelmo1fdb.h"
#include "base/guiutil.h"
#include "dialogs/dialogservice.h"
#include "mainwindow/commandwindow.h"
#include "mainwindow/opentabs.h"
#include "strutil.h"
#include "views/viewhtmlinfo.h"

#include <QAction>

namespace kelmo {

void HelpCommands::aHtmlHelpExecute(QAction* Sender)
{
    auto* view = qobject_cast<TTViewHTMLinfo*>(
        Window_.Tabs().FindOrCreate(QStringLiteral("htmlHelp"), OpenTabs::ViewClass<TTViewHTMLinfo>(), Sender));
    if (!view)
        throw EKelmo1Fdb("Вкладка справки занята другим содержимым");
    // Read again each time, also into a tab that is already open.
    view->LoadFile(TTViewHTMLinfo::kHelpFileName);
}

void HelpCommands::aAboutExecute(QAction*)
{
    const std::string text =
        strFormat("%s — сервисная утилита\nВерсия %s\n\n"
                  "Обслуживание ККТ «Kelmo 1Ф» через последовательный порт: информация об устройстве, "
                  "редактирование таблиц, обмен таблицами в CSV, дампы памяти, обмен с 1С (ККМ Offline) "
                  "и очистка журнала продаж.",
                  kApplicationTitle, Window_.GetVersionText().c_str());
    DialogService::instance().information(Window_.Window(), QStringLiteral("О программе"), qs(text));
}

} // namespace kelmo
