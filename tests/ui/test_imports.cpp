// Imports into a goods tab that already shows records: a CSV file and a 1C catalogue keep what
// was loaded, the grid shows the records loaded and those the file set (no blank placeholders),
// and the next save writes every value the file set, the empty ones included.
#include "test_service_fixture.h"

#include "dbio4csv.h"
#include "models/datasetmodel.h"
#include "views/viewdbtables.h"
#include "viotable.h"

#include <QAction>
#include <QLabel>

#include <variant>

namespace kelmo::uitest {
namespace {

// Drives the main window against the simulated register and compares what the goods grid shows
// with what the register holds before and after a save. A test connects, opens table 4 and loads
// records 1 to 100, then queues the answers for the dialogs, triggers an import action and waits
// until the window is idle. The queueing has to come before the trigger, because the dialogs are
// answered from that script. The helpers number records and fields from 1 and share one window,
// which has to outlive the tab pointers the tests hold.
constexpr int kGoods = 4;

class ImportIntoOpenTab : public ServiceTest {
protected:
    void TearDown() override
    {
        // The window goes first, while the simulated register and the scripted dialogs of the base
        // fixture still exist.
        window_.reset();
        ServiceTest::TearDown();
    }

    // The goods tab with records 1..100 loaded from the register.
    TTViewDBTables* goodsWithFirstRange()
    {
        window_ = connectedWindow();
        findAction(window_.get(), "aTableEdits0004")->trigger();
        EXPECT_TRUE(waitIdle(*window_));
        auto* goods = view<TTViewDBTables>(*window_, "editTables04");
        // A null return lets the caller stop with its own ASSERT: the ASSERT macros return without
        // a value, so they cannot be used in a function that returns a pointer.
        if (!goods)
            return nullptr;
        findAction(goods, "aRangeAction0000")->trigger();
        EXPECT_TRUE(waitIdle(*window_));
        EXPECT_EQ(goods->dsMain()->rowCount(), 100);
        // Commands sent while connecting and loading are forgotten, so later counts cover the
        // import alone.
        sim_->clearLog();
        return goods;
    }

    // The register's value of a goods field (1 name, 2 price, 3 department, 4 barcode).
    sim::SimValue reg(int record, int field)
    {
        sim::SimValue v;
        // The value is copied out inside the callback. Both numbers drop by one for the vectors:
        // record 50, field 4 is records[49][3].
        sim_->withRegister(
            [&](sim::RegisterModel& m) { v = m.table(kGoods).records[size_t(record - 1)][size_t(field - 1)]; });
        return v;
    }
    void setReg(int record, int field, sim::SimValue v)
    {
        sim_->withRegister(
            [&](sim::RegisterModel& m) { m.table(kGoods).records[size_t(record - 1)][size_t(field - 1)] = v; });
    }
    // std::get throws when the field holds the other type, so a number stored as text fails the
    // test instead of being converted.
    std::string regText(int record, int field) { return std::get<std::string>(reg(record, field)); }
    int64_t regNumber(int record, int field) { return std::get<int64_t>(reg(record, field)); }

    // The record numbers the grid shows, in order.
    static std::vector<int> shownRecords(TTViewDBTables& goods)
    {
        std::vector<int> ids;
        for (int row = 0; row < goods.dsMain()->rowCount(); ++row)
            ids.push_back(goods.dsMain()->data(goods.dsMain()->index(row, 0)).toInt());
        return ids;
    }
    // The grid's texts of a record's fields 1..4, or nothing when the grid does not show it.
    static std::vector<std::string> shown(TTViewDBTables& goods, int record)
    {
        TMemDataset& ds = *goods.GridDataset();
        std::vector<std::string> values;
        // Locate also makes the found record current, and the FieldByName calls below read from
        // it. An empty result means "not shown", which differs from four empty texts.
        if (!ds.Locate(ds.Field(0).FieldName(), std::to_string(record)))
            return values;
        for (int f = 1; f <= 4; ++f)
            values.push_back(ds.FieldByName(TVioTable::makeFieldsName(kGoods, f)).AsString());
        return values;
    }

    static std::vector<int> firstHundredAnd(int extra)
    {
        std::vector<int> ids;
        for (int n = 1; n <= 100; ++n)
            ids.push_back(n);
        ids.push_back(extra);
        return ids;
    }

    void save(TTViewDBTables& goods)
    {
        // The enabled state is refreshed by hand, since trigger() on a disabled action would do
        // nothing.
        goods.UpdateActions();
        ASSERT_TRUE(goods.aSaveData()->isEnabled());
        // The count is compared with its earlier value, not with zero: after the CSV import the
        // list already holds the warning about the empty number.
        const size_t shownBefore = dialogs_->errors().size();
        goods.aSaveData()->trigger();
        ASSERT_TRUE(waitIdle(*window_));
        EXPECT_EQ(dialogs_->errors().size(), shownBefore) << "the save shows no error";
        EXPECT_FALSE(goods.Modified());
    }

    std::unique_ptr<TfmKelmo1Fdb> window_;
};

TEST_F(ImportIntoOpenTab, CsvFileKeepsTheLoadedRecordsAndItsEmptyValuesReachTheRegister)
{
    TTViewDBTables* goods = goodsWithFirstRange();
    ASSERT_NE(goods, nullptr);
    // These values change on the register after the grid was loaded, so the grid has not seen
    // them. They can disappear from the register only if the save really writes the empty fields.
    setReg(50, 4, std::string("4600000000050"));
    setReg(500, 2, int64_t(12345));
    setReg(500, 4, std::string("4600000000500"));
    const std::vector<std::string> first = shown(*goods, 1);
    ASSERT_EQ(first.size(), 4u);

    // Record 50 was loaded (its barcode is removed); record 500 was never read (its price and
    // barcode are emptied).
    const QString file = tempPath(QStringLiteral("goods.csv"));
    writeFile(file, QByteArray("Номер записи;Название товара;Цена товара;Номер отдела;Штрих-код\r\n"
                               "50;Кефир 1%;8900;2;\r\n"
                               "500;Ряженка;;3;\r\n"));
    dialogs_->expectOpenFile(file);
    dialogs_->expectWarning(QStringLiteral("Пустое число записывается в ККТ как 0: поле «Цена товара» в строке 3."));
    window_->aLoadItemsLstFromFile()->trigger();
    ASSERT_TRUE(waitIdle(*window_));
    ASSERT_EQ(dialogs_->pending(), 0);
    ASSERT_EQ(dialogs_->errors().size(), 1u) << "the warning of the empty number alone";
    ASSERT_EQ(view<TTViewDBTables>(*window_, "editTables04"), goods) << "the open tab is reused";

    // That makes 101 rows, with 500 directly after 100.
    EXPECT_EQ(shownRecords(*goods), firstHundredAnd(500)) << "the loaded records and the file's, no placeholder";
    EXPECT_EQ(shown(*goods, 1), first) << "a loaded record the file does not name keeps its values";
    EXPECT_EQ(shown(*goods, 50), (std::vector<std::string>{"Кефир 1%", "8900", "2", ""}));
    EXPECT_EQ(shown(*goods, 500), (std::vector<std::string>{"Ряженка", "0", "3", ""}));
    EXPECT_EQ(sim_->commandCount(0x1F), 0u) << "nothing is read again";
    EXPECT_TRUE(goods->Modified());

    save(*goods);
    EXPECT_EQ(regText(50, 1), "Кефир 1%");
    EXPECT_EQ(regNumber(50, 2), 8900);
    EXPECT_EQ(regNumber(50, 3), 2);
    EXPECT_EQ(regText(50, 4), "") << "an emptied text is written empty";
    EXPECT_EQ(regText(500, 1), "Ряженка");
    EXPECT_EQ(regNumber(500, 2), 0) << "an emptied number is written as 0";
    EXPECT_EQ(regNumber(500, 3), 3);
    EXPECT_EQ(regText(500, 4), "");
    EXPECT_EQ(regText(1, 1), first[0]) << "record 1 is left alone";
}

TEST_F(ImportIntoOpenTab, CatalogueKeepsTheLoadedRecordsClearsARemovedBarcodeAndCutsLongNames)
{
    TTViewDBTables* goods = goodsWithFirstRange();
    ASSERT_NE(goods, nullptr);
    // Record 7 is on the register with a barcode that 1C no longer has.
    setReg(7, 4, std::string("4600000000007"));
    // The range is loaded a second time so that the grid holds the barcode; the import then has to
    // clear a value that is on the screen as well as on the register.
    findAction(goods, "aRangeAction0000")->trigger();
    ASSERT_TRUE(waitIdle(*window_));
    ASSERT_EQ(shown(*goods, 7).at(3), "4600000000007");
    const std::vector<std::string> first = shown(*goods, 1);

    const std::string longName = "Сыр полутвёрдый «Российский» фасованный весовой 45%";
    // The cut is made on a QString because a Cyrillic letter takes two bytes in the std::string.
    // The name has 51 characters and the 40th is the space before "весовой", so the expected name
    // ends with a space.
    const std::string cutName = QString::fromStdString(longName).left(40).toStdString();
    const QString file = tempPath(QStringLiteral("catalog.xml"));
    writeFile(file, QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Catalog><Goods>"
                               "<RecordGood Name=\"Молоко\" Code=\"7\" Price=\"89.90\" Tax=\"18\"/>"
                               "<RecordGood Name=\"") +
                        QByteArray::fromStdString(longName) +
                        QByteArray("\" Code=\"300\" Price=\"10\" Tax=\"0\" BarCode=\"2000300\"/>"
                                   "</Goods></Catalog>\n"));
    dialogs_->expectOpenFile(file);
    window_->a1CLoadRefs()->trigger();
    ASSERT_TRUE(waitIdle(*window_));
    ASSERT_TRUE(dialogs_->errors().empty());
    ASSERT_EQ(view<TTViewDBTables>(*window_, "editTables04"), goods);

    EXPECT_EQ(shownRecords(*goods), firstHundredAnd(300));
    EXPECT_EQ(shown(*goods, 1), first);
    // The price 89.90 becomes 8990 and Tax 18 becomes department 6; record 300 below turns 10 into
    // 1000 and Tax 0 into department 1. Without a BarCode attribute the barcode is emptied.
    EXPECT_EQ(shown(*goods, 7), (std::vector<std::string>{"Молоко", "8990", "6", ""}));
    EXPECT_EQ(shown(*goods, 300), (std::vector<std::string>{cutName, "1000", "1", "2000300"}));
    // The cut names are told in one line, in the window's status bar and in the tab's.
    const QString cut = QStringLiteral("Названий товаров укорочено до 40 символов: 1");
    EXPECT_TRUE(window_->statusText(0).contains(cut)) << window_->statusText(0).toStdString();
    EXPECT_TRUE(goods->statusText(1).contains(cut)) << goods->statusText(1).toStdString();

    save(*goods);
    EXPECT_EQ(regText(7, 1), "Молоко");
    EXPECT_EQ(regNumber(7, 2), 8990);
    EXPECT_EQ(regNumber(7, 3), 6);
    EXPECT_EQ(regText(7, 4), "") << "the barcode removed in 1C is removed from the register";
    EXPECT_EQ(regText(300, 1), cutName);
    EXPECT_EQ(regText(300, 4), "2000300");
    EXPECT_EQ(regText(1, 1), first[0]);
}

TEST_F(ImportIntoOpenTab, AFileThatCannotBeTakenWholeLeavesTheTabAsItWas)
{
    TTViewDBTables* goods = goodsWithFirstRange();
    ASSERT_NE(goods, nullptr);
    const std::vector<std::string> before = shown(*goods, 50);
    // Line 3 names a department the register does not have: nothing of the file is taken.
    const QString file = tempPath(QStringLiteral("bad.csv"));
    writeFile(file, QByteArray("Номер записи;Название товара;Цена товара;Номер отдела;Штрих-код\r\n"
                               "50;Кефир 1%;8900;2;\r\n"
                               "51;Ряженка;100;99;\r\n"));
    dialogs_->expectOpenFile(file);
    dialogs_->expectWarning(QStringLiteral("строка 3"));
    window_->aLoadItemsLstFromFile()->trigger();
    ASSERT_TRUE(waitIdle(*window_));
    EXPECT_EQ(dialogs_->pending(), 0);
    EXPECT_EQ(shownRecords(*goods).size(), 100u);
    EXPECT_EQ(shown(*goods, 50), before);
    EXPECT_FALSE(goods->Modified());
}

} // namespace
} // namespace kelmo::uitest
