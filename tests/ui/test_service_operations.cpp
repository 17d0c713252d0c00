// The program's operations in the register book, as the tool journals them: the sales export
// (with the report selector's writes to table 1) and clearing the sale log, the 1C goods import
// and a tab's own CSV import, each with the register, its file and its outcome; a save named by
// the import it writes, never by one left over; and a save that stops inside a record, said by
// the window as the book says it.
#include "test_service_fixture.h"

#include "base/programjournal.h"
#include "bookrows.h"
#include "cutinsidearecord.h"
#include "views/view1cexport.h"

#include <QAction>
#include <QDir>

#include <algorithm>

namespace kelmo::uitest {
namespace {

using kelmo::test::BookOperationRow;
using kelmo::test::bookOperations;

class ProgramOperations : public ServiceTest {
protected:
    // The operations of the program's book, oldest first, its tabs' loads left out.
    static std::vector<BookOperationRow> operations()
    {
        std::vector<BookOperationRow> ops;
        for (const BookOperationRow& op : bookOperations(Journal::defaultLocation()))
            if (op.kind != BookSource::Load)
                ops.push_back(op);
        return ops;
    }
    static std::vector<BookWrite> writes(const WriteFilter& filter = {})
    {
        std::string whyNot;
        RegisterBook* book = programJournal()->book(whyNot);
        EXPECT_NE(book, nullptr) << whyNot;
        return book ? book->writes(filter, 0, 1000) : std::vector<BookWrite>();
    }
    // Every operation is the connected register's, on its port, and went through.
    void expectOperations(const std::vector<std::pair<std::string, QString>>& kindAndFile)
    {
        const std::vector<BookOperationRow> ops = operations();
        ASSERT_EQ(ops.size(), kindAndFile.size());
        for (size_t i = 0; i < ops.size(); ++i) {
            SCOPED_TRACE(ops[i].kind);
            EXPECT_EQ(ops[i].kind, kindAndFile[i].first);
            // The file as the system spells it, as the dialog gave it.
            EXPECT_EQ(QString::fromStdString(ops[i].file), QDir::toNativeSeparators(kindAndFile[i].second));
            EXPECT_EQ(ops[i].serial, "123456");
            EXPECT_EQ(ops[i].port, port_);
            EXPECT_EQ(ops[i].outcome, "ok");
        }
    }
    // The tab saved, without a word of failure.
    void save(TfmKelmo1Fdb& w, TTViewDBTables& v)
    {
        const size_t said = dialogs_->errors().size();
        v.UpdateActions();
        v.aSaveData()->trigger();
        ASSERT_TRUE(waitIdle(w));
        ASSERT_EQ(dialogs_->errors().size(), said);
    }
};

TEST_F(ProgramOperations, SalesExportAndClearingTheSaleLogAreJournaled)
{
    auto w = connectedWindow();
    int64_t selected = 0;
    sim_->withRegister([&](sim::RegisterModel& m) { selected = std::get<int64_t>(m.table(1).records[0][21]); });
    const QString report = tempPath(QStringLiteral("sales.XML"));
    dialogs_->expectSaveFile(tempPath(QStringLiteral("sales")));
    dialogs_->expectQuestion(QStringLiteral("Очистить журнал продаж в ККТ?"), true);
    dialogs_->expectInformation(QStringLiteral("Журнал продаж очищен!"));
    w->a1CSaveSale()->trigger();
    ASSERT_TRUE(waitUntil([&] {
        auto* v = view<TTview1Cexport>(*w, "view1Cexport");
        return v && !v->exportRunning() && dialogs_->pending() == 0;
    }));
    dialogs_->expectQuestion(QStringLiteral("Очистить журнал продаж?"), true);
    dialogs_->expectInformation(QStringLiteral("Журнал продаж очищен!"));
    w->aClearSaleLog()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_TRUE(dialogs_->errors().empty());

    // The clearing after the export names the report the sales went into; the one from the menu
    // has no file.
    expectOperations(
        {{BookSource::SalesExport, report}, {BookSource::ClearSaleLog, report}, {BookSource::ClearSaleLog, QString()}});
    WriteFilter filter;
    filter.source = BookSource::SalesExport;
    // The export chose each stored report through table 1, which it had read: those writes are
    // the export's, each with the report it replaced.
    std::vector<BookWrite> selector = writes(filter);
    ASSERT_FALSE(selector.empty());
    std::reverse(selector.begin(), selector.end());
    std::string before = std::to_string(selected);
    for (const BookWrite& s : selector) {
        EXPECT_EQ(s.table, 1);
        EXPECT_EQ(s.field, 22);
        EXPECT_EQ(s.serial, "123456");
        EXPECT_EQ(s.state, WriteState::Written);
        EXPECT_EQ(s.beforeText(), before);
        before = s.value;
    }
}

TEST_F(ProgramOperations, GoodsImportAndATabsOwnCsvImportAreJournaledWithTheirFiles)
{
    auto w = connectedWindow();
    const QString catalogue = tempPath(QStringLiteral("catalog.xml"));
    writeFile(catalogue,
              QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Catalog>"
                             "<Goods><RecordGood Name=\"Хлеб\" Code=\"11\" Price=\"45.50\" Tax=\"10\"/></Goods>"
                             "</Catalog>\n")
                  .toUtf8());
    dialogs_->expectOpenFile(catalogue);
    w->a1CLoadRefs()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    auto* departments = view<TTViewDBTables>(*w, "editTables03");
    auto* goods = view<TTViewDBTables>(*w, "editTables04");
    ASSERT_NE(departments, nullptr);
    ASSERT_NE(goods, nullptr);
    save(*w, *departments);
    save(*w, *goods);

    // «Загрузить данные из CSV файла...» of an open tab, then its save.
    TTViewDBTables* cashiers = openTable(*w, 2);
    ASSERT_NE(cashiers, nullptr);
    const QString csv = tempPath(QStringLiteral("cashiers.csv"));
    writeFile(
        csv,
        QStringLiteral("Номер записи;Имя кассира;Пароль;Права доступа;ИНН кассира\r\n3;Новое имя;7;1;\r\n").toUtf8());
    dialogs_->expectOpenFile(csv);
    cashiers->aImportCSV()->trigger();
    save(*w, *cashiers);

    expectOperations({{BookSource::Import1C, catalogue}, {BookSource::Import1C, catalogue}, {BookSource::Import, csv}});
}

// An import the table refuses names no save: the next one, made by hand, is the grid's own.
TEST_F(ProgramOperations, ARefusedImportLeavesNoLabelOnTheNextSave)
{
    auto w = connectedWindow(tinyRegister());
    TTViewDBTables* goods = openTable(*w, 4);
    ASSERT_NE(goods, nullptr);
    const QString refused = tempPath(QStringLiteral("refused.csv"));
    writeFile(refused, QStringLiteral("Номер записи;Название товара;Цена товара;Номер отдела;Штрих-код\r\n"
                                      "99999;Хлеб;100;1;\r\n")
                           .toUtf8());
    dialogs_->expectOpenFile(refused);
    dialogs_->expectWarning(QStringLiteral("строка 2: "));
    w->aLoadItemsLstFromFile()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_EQ(dialogs_->pending(), 0);
    EXPECT_FALSE(goods->Modified());

    ASSERT_TRUE(goods->dsMain()->setData(cellOf(*goods, 0, 4, 2), QStringLiteral("777")));
    save(*w, *goods);
    expectOperations({{BookSource::Save, QString()}});
    const std::vector<BookWrite> saved = writes();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].source, BookSource::Save);
}

// A register that answers a write with the status 0xFF refused it: the window says so as a
// register's error with its advice, never as the operator's abort, and the book has the save as
// failed with the write not written.
TEST_F(ProgramOperations, ARegistersStatusFFIsItsErrorNotAnAbort)
{
    auto w = connectedWindow(tinyRegister());
    TTViewDBTables* goods = openTable(*w, 4);
    ASSERT_NE(goods, nullptr);
    ASSERT_TRUE(goods->dsMain()->setData(cellOf(*goods, 0, 4, 2), QStringLiteral("777")));
    sim_->setFault(0x1E, sim::FaultSpec{sim::Fault::Status, 0xFF});
    dialogs_->expectWarning(QStringLiteral("Ошибка выполнения команды 1E: FF"));
    goods->UpdateActions();
    goods->aSaveData()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_EQ(dialogs_->pending(), 0);
    ASSERT_EQ(dialogs_->shown().size(), 1u);
    EXPECT_EQ(dialogs_->shown().back().kind, ScriptedDialogs::Kind::Warning);
    EXPECT_TRUE(dialogs_->shown().back().text.contains(QStringLiteral("ККТ отказалась выполнить команду")))
        << dialogs_->shown().back().text.toStdString();
    EXPECT_TRUE(goods->Modified()) << "the edit stays to be saved again";

    const std::vector<BookOperationRow> ops = operations();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].kind, BookSource::Save);
    EXPECT_EQ(ops[0].outcome, BookOutcome::Failed);
    const std::vector<BookWrite> refused = writes();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].state, WriteState::Failed);
}

// The line fails on a field inside a record: the window says what the book holds, in the words
// the tool uses for the same save.
class SaveCutInsideARecord : public ProgramOperations,
                             public ::testing::WithParamInterface<kelmo::test::CutInsideARecord> {};

TEST_P(SaveCutInsideARecord, IsSaidByTheWindowAsTheBookHoldsIt)
{
    auto w = connectedWindow(tinyRegister());
    TTViewDBTables* goods = openTable(*w, 4);
    ASSERT_NE(goods, nullptr);
    for (int row = 0; row < 3; ++row) {
        ASSERT_TRUE(goods->dsMain()->setData(cellOf(*goods, row, 4, 1), QStringLiteral("Товар %1").arg(row + 1)));
        ASSERT_TRUE(goods->dsMain()->setData(cellOf(*goods, row, 4, 2), QString::number(7000 + row)));
        ASSERT_TRUE(goods->dsMain()->setData(cellOf(*goods, row, 4, 3), QStringLiteral("2")));
        ASSERT_TRUE(goods->dsMain()->setData(cellOf(*goods, row, 4, 4), QStringLiteral("460000000000%1").arg(row)));
    }
    sim_->setFault(0x1E, GetParam().fault);
    dialogs_->expectWarning(QString::fromUtf8(kelmo::test::kCutInsideARecordText));
    goods->UpdateActions();
    goods->aSaveData()->trigger();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(dialogs_->pending(), 0);

    std::vector<BookWrite> rows = writes();
    std::reverse(rows.begin(), rows.end());
    std::vector<WriteState> states;
    for (const BookWrite& r : rows)
        states.push_back(r.state);
    EXPECT_EQ(states, kelmo::test::cutInsideARecordStates());
}

INSTANTIATE_TEST_SUITE_P(Faults, SaveCutInsideARecord, ::testing::ValuesIn(kelmo::test::kCutsInsideARecord),
                         [](const ::testing::TestParamInfo<kelmo::test::CutInsideARecord>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace kelmo::uitest
