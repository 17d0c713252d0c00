// «Кассы» as the fleet's dashboard, on both of the book's databases: each register's name,
// place, groups, last backup and its age, last check, last job, coloured and said where attention
// is needed (by the days of the setting); the filters by group and by «требует внимания»; the
// runs another shop's program adds to the book appear as they land; Enter and a double click
// connect through the register's port; the inventory edited in place, a register added and
// removed, a refused text said.
#include "test_service_fixture.h"

#include "booktestplace.h"
#include "fileio.h"
#include "inventory.h"
#include "views/viewregisters.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <ctime>
#include <fstream>

namespace kelmo::uitest {
namespace {

using test::BookBackend;
using test::bookBackendName;
using test::pgTestDatabase;

// A moment `days` ago as the book keeps times.
std::string daysAgo(int days)
{
    return bookTimeAt(std::time(nullptr) - std::time_t(days) * 86400);
}

class FleetDashboard : public ServiceTest, public ::testing::WithParamInterface<BookBackend> {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        std::string skip;
        location_ = GetParam() == BookBackend::SQLite ? (dataFolder() + QStringLiteral("shops.sqlite")).toStdString()
                                                      : pgTestDatabase(skip);
        if (!skip.empty())
            GTEST_SKIP() << skip;
        // The program's book, as the settings name it.
        QDir().mkpath(dataFolder());
        std::ofstream(utf8Path((dataFolder() + QStringLiteral("kelmo1fdb.ini")).toStdString()), std::ios::binary)
            << "[kelmo1Fdb]\r\nJournal=" << location_ << "\r\n";
        // Another shop's program on the same book.
        shop_ = RegisterBook::open(location_);
    }
    void TearDown() override
    {
        shop_.reset();
        ServiceTest::TearDown();
    }
    // An operation of the other shop's program, ended.
    void run(const char* kind, const std::string& serial, const std::string& job, const char* outcome,
             const std::string& message = {})
    {
        const int64_t op = shop_->beginOperation({kind, "tcp://10.0.0.1:4001", serial, "", "shop", "shop-pc", job});
        shop_->endOperation(op, outcome, message);
    }
    ViewRegisters* open(TfmKelmo1Fdb& w)
    {
        findAction(&w, "aRegisters")->trigger();
        auto* v = view<ViewRegisters>(w, "registersView");
        EXPECT_NE(v, nullptr);
        if (v) {
            EXPECT_TRUE(waitUntil([&] { return !v->Refreshing(); }));
        }
        return v;
    }
    static int rowOf(ViewRegisters& v, const char* serial)
    {
        for (int r = 0; r < v.gdRegisters()->rowCount(); ++r)
            if (v.gdRegisters()->item(r, ViewRegisters::Serial)->text() == QLatin1String(serial))
                return r;
        return -1;
    }
    static std::string cell(ViewRegisters& v, const char* serial, int column)
    {
        const int row = rowOf(v, serial);
        return row < 0 ? std::string("(нет строки)") : v.gdRegisters()->item(row, column)->text().toStdString();
    }
    static bool coloured(ViewRegisters& v, const char* serial)
    {
        const int row = rowOf(v, serial);
        return row >= 0 && v.gdRegisters()->item(row, ViewRegisters::Name)->background().style() != Qt::NoBrush;
    }

    std::string location_;
    std::unique_ptr<RegisterBook> shop_;
};

TEST_P(FleetDashboard, ShowsWhatNeedsAttentionFiltersAndRunsAsTheyLand)
{
    startSim(tinyRegister());
    auto w = makeWindow();
    w->resize(1200, 700);
    w->show(); // the tab reads the book again while it is shown
    // The fleet as the other shop's program left it: the simulated register backed up ten days
    // ago; a store's register whose last check found differences and that was never backed up; a
    // third whose last job failed.
    shop_->setInventory({"123456", "Магазин 3, касса 2", "ул. Ленина, 5", {"Магазин 3"}, port_}, "shop", "shop-pc");
    shop_->setInventory({"777", "Магазин 3, касса 1", "", {"Магазин 3", "Ночные"}, "tcp://127.0.0.1:1"}, "shop",
                        "shop-pc");
    shop_->setInventory({"654321", "Склад", "", {"Склад"}, "tcp://127.0.0.1:2"}, "shop", "shop-pc");
    const int64_t backup = shop_->beginOperation({BookSource::Backup, port_, "123456", "/b/1.xml", "shop", "pc"});
    shop_->noteBackup(backup, BookBackup{0, daysAgo(10), "123456", "/b/1.xml", 14, 96, 4096, std::string(64, 'a')});
    shop_->endOperation(backup, BookOutcome::Ok, "");
    run(BookSource::Check, "777", "", BookOutcome::Differs, "Отличий: 2 (таблицы 04)");
    shop_->noteBackup(0, BookBackup{0, daysAgo(0), "654321", "/b/2.xml", 14, 96, 4096, std::string(64, 'b')});
    run(BookSource::Backup, "654321", "nightly", BookOutcome::Failed, "ККТ не ответила вовремя (код 9997)");

    ViewRegisters* v = open(*w);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(dialogs_->errors().empty());
    ASSERT_EQ(v->gdRegisters()->rowCount(), 3);
    EXPECT_EQ(v->BackupDays(), 7);
    EXPECT_EQ(cell(*v, "123456", ViewRegisters::Place), "ул. Ленина, 5");
    EXPECT_EQ(cell(*v, "123456", ViewRegisters::BackupAge), "10 дн.");
    EXPECT_EQ(cell(*v, "123456", ViewRegisters::Attention), "копия 10 дн. назад");
    EXPECT_EQ(cell(*v, "777", ViewRegisters::Groups), "Магазин 3, Ночные");
    EXPECT_EQ(cell(*v, "777", ViewRegisters::Attention), "нет копии, отличия");
    EXPECT_NE(cell(*v, "777", ViewRegisters::LastCheck).find(": есть отличия"), std::string::npos);
    EXPECT_EQ(cell(*v, "654321", ViewRegisters::Attention), "сбой задания");
    EXPECT_EQ(cell(*v, "654321", ViewRegisters::LastJob).rfind("nightly, ", 0), 0u);
    EXPECT_TRUE(coloured(*v, "123456") && coloured(*v, "777") && coloured(*v, "654321"));

    // Backups up to a month old are fine by the setting: that register needs nothing then.
    v->seBackupDays()->setValue(30);
    EXPECT_EQ(cell(*v, "123456", ViewRegisters::Attention), "");
    EXPECT_FALSE(coloured(*v, "123456"));
    EXPECT_TRUE(readFile(dataFolder() + QStringLiteral("kelmo1fdb.ini")).contains("BackupDays=30\r\n"))
        << "kept in the settings";

    // By group, in any letter case of its name; and those needing attention alone.
    ASSERT_EQ(v->cbGroup()->findText(QStringLiteral("Ночные")), 2); // «Все группы», «Магазин 3», «Ночные», «Склад»
    v->cbGroup()->setCurrentIndex(v->cbGroup()->findText(QStringLiteral("Магазин 3")));
    EXPECT_EQ(v->gdRegisters()->rowCount(), 2);
    v->cbAttention()->setChecked(true);
    ASSERT_EQ(v->gdRegisters()->rowCount(), 1);
    EXPECT_EQ(cell(*v, "777", ViewRegisters::Serial), "777");
    v->cbGroup()->setCurrentIndex(0);
    EXPECT_EQ(v->gdRegisters()->rowCount(), 2); // 777 and 654321
    v->cbAttention()->setChecked(false);

    // The other shop backs up its register now, by a job: the tab shows it at its next reading.
    const int64_t nightly =
        shop_->beginOperation({BookSource::Backup, port_, "123456", "/b/3.xml", "shop", "pc", "nightly"});
    shop_->noteBackup(nightly, BookBackup{0, "", "123456", "/b/3.xml", 14, 96, 4096, std::string(64, 'c')});
    shop_->endOperation(nightly, BookOutcome::Ok, "");
    v->tmRefresh()->setInterval(20);
    EXPECT_TRUE(waitUntil([&] { return cell(*v, "123456", ViewRegisters::BackupAge) == "сегодня"; }));
    EXPECT_EQ(cell(*v, "123456", ViewRegisters::LastJob).rfind("nightly, ", 0), 0u);
    v->tmRefresh()->setInterval(ViewRegisters::kRefreshMs);
    ASSERT_TRUE(waitUntil([&] { return !v->Refreshing(); }));

    // Enter on the register's row connects through its port.
    ASSERT_TRUE(w->connectedPort().empty());
    v->gdRegisters()->selectRow(rowOf(*v, "123456"));
    v->gdRegisters()->setFocus();
    QTest::keyClick(v->gdRegisters(), Qt::Key_Return);
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_TRUE(dialogs_->errors().empty());
    EXPECT_EQ(w->connectedPort(), port_);
    EXPECT_EQ(w->portName(), port_);

    // A double click on a register behind a device server that is not there: the connect fails
    // and says so; the port is the one chosen, the register connected before stays connected.
    dialogs_->expectWarning(QStringLiteral("127.0.0.1:2"));
    v->gdRegisters()->selectRow(rowOf(*v, "654321")); // as the click's press does
    emit v->gdRegisters()->cellDoubleClicked(rowOf(*v, "654321"), 0);
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_EQ(w->portName(), "tcp://127.0.0.1:2");
    EXPECT_EQ(w->connectedPort(), port_);
}

// The chosen register's entry edited in place and written to the book; a text the inventory
// refuses said, nothing written; a register not yet seen added with its port, then removed.
TEST_P(FleetDashboard, InventoryIsEditedInPlace)
{
    auto w = makeWindow();
    shop_->setInventory({"654321", "Склад", "", {"Склад"}, "tcp://127.0.0.1:2"}, "shop", "shop-pc");
    ViewRegisters* v = open(*w);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->gdRegisters()->rowCount(), 1);
    EXPECT_EQ(v->edName()->text(), QStringLiteral("Склад"));

    v->edName()->setText(QStringLiteral(" Склад №2 "));
    v->mmGroups()->setPlainText(QStringLiteral("Склад\nНочные\n\nночные"));
    v->aSaveInventory()->trigger();
    ASSERT_TRUE(waitUntil([&] { return !v->Refreshing(); }));
    ASSERT_TRUE(dialogs_->errors().empty());
    const auto entry = shop_->inventoryEntry("654321");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, "Склад №2");
    EXPECT_EQ(entry->groups, (std::vector<std::string>{"Склад", "Ночные"}));
    EXPECT_EQ(cell(*v, "654321", ViewRegisters::Name), "Склад №2");

    const int64_t head = shop_->head().seq;
    v->edName()->setText(QStringLiteral("Склад\tюг"));
    dialogs_->expectWarning(QStringLiteral("управляющий символ"));
    v->aSaveInventory()->trigger();
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_EQ(shop_->head().seq, head);

    v->aNewRegister()->trigger();
    EXPECT_FALSE(v->edSerial()->isReadOnly());
    v->edSerial()->setText(QStringLiteral("888"));
    v->edName()->setText(QStringLiteral("Касса у входа"));
    dialogs_->expectWarning(QStringLiteral("укажите её порт"));
    v->aSaveInventory()->trigger();
    EXPECT_EQ(dialogs_->pending(), 0);
    v->edPort()->setText(QStringLiteral("tcp://127.0.0.1:3"));
    v->aSaveInventory()->trigger();
    ASSERT_TRUE(waitUntil([&] { return !v->Refreshing(); }));
    ASSERT_EQ(v->gdRegisters()->rowCount(), 2);
    EXPECT_EQ(cell(*v, "888", ViewRegisters::Port), "tcp://127.0.0.1:3");
    EXPECT_EQ(v->edSerial()->text(), QStringLiteral("888")); // the one added stays chosen

    dialogs_->expectQuestion(QStringLiteral("Убрать ККТ 888 из учёта?"), true);
    v->aRemoveRegister()->trigger();
    ASSERT_TRUE(waitUntil([&] { return !v->Refreshing(); }));
    EXPECT_EQ(v->gdRegisters()->rowCount(), 1);
    EXPECT_FALSE(shop_->inventoryEntry("888"));
    EXPECT_TRUE(shop_->verify().whole());
}

INSTANTIATE_TEST_SUITE_P(Backends, FleetDashboard, ::testing::Values(BookBackend::SQLite, BookBackend::PostgreSQL),
                         bookBackendName);

} // namespace
} // namespace kelmo::uitest
