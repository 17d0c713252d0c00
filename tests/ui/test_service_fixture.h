// What the tests of the service commands share: a small register (few goods, short dumps), a
// connected window, views found by name, files in the test's temporary folder.
#pragma once

#include "uitestsupport.h"

#include "models/datasetmodel.h"
#include "views/viewdbtables.h"
#include "violink.h"
#include "viotable.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTabWidget>

#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace kelmo::uitest {

// A PDF's text as poppler's pdftotext reads it (-layout keeps a table's rows on their lines);
// empty when it could not be read. The tests that read a PDF back skip where it is missing.
inline QString pdfText(const QString& file)
{
    QProcess p;
    p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), file, QStringLiteral("-")});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return QString();
    return QString::fromUtf8(p.readAllStandardOutput());
}
#define KELMO_SKIP_WITHOUT_PDFTOTEXT()                                                                                 \
    if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())                                         \
    GTEST_SKIP() << "pdftotext (poppler-utils) is not installed: the PDF's text cannot be read back"

// A pseudo-terminal with nothing behind it: its master is held open and never read. None on
// Windows (an empty path): its tests are skipped there (KELMO_SKIP_WITHOUT_PTY).
class SilentPty {
public:
#ifndef _WIN32
    SilentPty()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0)
            path_ = ::ptsname(master_);
    }
    ~SilentPty()
    {
        if (master_ >= 0)
            ::close(master_);
    }
#else
    SilentPty() = default;
#endif
    SilentPty(const SilentPty&) = delete;
    SilentPty& operator=(const SilentPty&) = delete;
    const std::string& path() const
    {
        return path_;
    }

private:
    int master_ = -1;
    std::string path_;
};

class ServiceTest : public UiTest {
protected:
    // Goods up to code 1100 (the template's records 1001..1003 exist), dumps of a few chunks.
    static sim::RegisterConfig smallRegister()
    {
        sim::RegisterConfig config;
        config.goodsCount = 1100;
        config.dumpChunks4 = 3;
        config.dumpChunks8 = 2;
        config.lastChunkBytes = 10;
        return config;
    }

    // A small register with few goods (30 by default): its goods tab reads them all at once, and
    // a whole backup is short.
    static sim::RegisterConfig tinyRegister(int goods = 30)
    {
        sim::RegisterConfig config = smallRegister();
        config.goodsCount = goods;
        return config;
    }

    // Simulator, window, connect; the simulator's log starts empty after the connect.
    std::unique_ptr<TfmKelmo1Fdb> connectedWindow(const sim::RegisterConfig& config = smallRegister())
    {
        startSim(config);
        auto window = makeWindow();
        window->resize(1000, 700);
        EXPECT_TRUE(connectWindow(*window));
        EXPECT_TRUE(sim_->waitIdle());
        sim_->clearLog();
        return window;
    }

    // The view of that name in the window's tabs (also one closed but not yet freed).
    template <class TView>
    static TView* view(TfmKelmo1Fdb& window, const char* name)
    {
        return window.pcMain()->findChild<TView*>(QLatin1String(name));
    }

    // Tabs whose view has that name.
    static int tabsWithView(TfmKelmo1Fdb& window, const char* name)
    {
        int n = 0;
        for (int i = 0; i < window.pcMain()->count(); ++i)
            if (window.pcMain()->widget(i)->findChild<QWidget*>(QLatin1String(name), Qt::FindDirectChildrenOnly))
                ++n;
        return n;
    }

    // The view of the current tab, or nullptr.
    static QWidget* currentView(TfmKelmo1Fdb& window)
    {
        QWidget* page = window.pcMain()->currentWidget();
        if (!page)
            return nullptr;
        for (QObject* child : page->children())
            if (auto* w = qobject_cast<QWidget*>(child))
                return w;
        return nullptr;
    }

    QString tempPath(const QString& name) const { return home_.path() + QLatin1Char('/') + name; }

    // The table's tab, opened from "Таблицы" and loaded.
    TTViewDBTables* openTable(TfmKelmo1Fdb& w, int table)
    {
        findAction(&w, QString::asprintf("aTableEdits%.4d", table).toLatin1().constData())->trigger();
        auto* v = qobject_cast<TTViewDBTables*>(w.FindView(QString::asprintf("editTables%.2d", table)));
        EXPECT_NE(v, nullptr);
        EXPECT_TRUE(waitIdle(w));
        return v;
    }
    // The grid's column of a field, and a cell of it.
    static int column(TTViewDBTables& v, int table, int field)
    {
        for (int c = 0; c < v.dsMain()->columnCount(); ++c)
            if (v.dsMain()->FieldAt(c)->FieldName() == TVioTable::makeFieldsName(table, field))
                return c;
        ADD_FAILURE() << "no column for field " << field;
        return 0;
    }
    static QModelIndex cellOf(TTViewDBTables& v, int row, int table, int field)
    {
        return v.dsMain()->index(row, column(v, table, field));
    }

    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray();
        return file.readAll();
    }

    static void writeFile(const QString& path, const QByteArray& content)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        ASSERT_EQ(file.write(content), content.size());
    }

    // Every sale line of every stored report (0 after the sale log was cleared).
    size_t saleLines()
    {
        size_t n = 0;
        sim_->withRegister([&n](sim::RegisterModel& model) {
            for (const sim::SimReport& r : model.reports)
                n += r.sales.size();
        });
        return n;
    }
};

} // namespace kelmo::uitest
