// The fleet in the register book, on both of its databases: the inventory (names, places, groups,
// ports), the last check and the last unattended job of each register, all on the chain; a book
// of the previous schema migrated forward with its chain kept whole.
#include "booktestplace.h"
#include "inventory.h"
#include "journal.h"
#include "registerbook.h"
#include "scratchdir.h"

#include <gtest/gtest.h>

using namespace kelmo;
using namespace kelmo::test;

namespace {

class BookFleetTest : public ::testing::TestWithParam<BookBackend> {
protected:
    void SetUp() override
    {
        std::string skip;
        location = bookLocation(GetParam(), dir, skip);
        if (!skip.empty())
            GTEST_SKIP() << skip;
    }
    // A book as the previous version of the program left it (schema 3): made now, then the
    // tables of the fleet taken away again.
    void makePreviousSchemaBook()
    {
        std::unique_ptr<RegisterBook> b = RegisterBook::open(location);
        const int64_t op = b->beginOperation({BookSource::Backup, "/dev/a", "123456", "/b/1.xml", "op", "pc"});
        b->noteRegister(BookRegister{"123456", "0.2.192", "КЕЛЬМО-1Ф", "1.2", "", "", "", "", ""}, "/dev/a", op);
        b->noteBackup(op, BookBackup{0, "", "123456", "/b/1.xml", 14, 100, 2048, std::string(64, 'c')});
        b->endOperation(op, BookOutcome::Ok, "");
        b.reset();
        const bool sqlite = GetParam() == BookBackend::SQLite;
        std::unique_ptr<BookDatabase> db =
            sqlite ? openSqliteDatabase(location) : openPostgresDatabase(parseBookLocation(location));
        db->script("DROP TABLE inventory; DROP TABLE operation_jobs; DROP INDEX operations_by_serial; "
                   "UPDATE book_schema SET version = 3");
    }
    const BookRegister* find(const std::vector<BookRegister>& regs, const std::string& serial)
    {
        for (const BookRegister& r : regs)
            if (r.serial == serial)
                return &r;
        return nullptr;
    }

    TScratchDir dir;
    std::string location;
};

// A book of schema 3 opens at schema 4 with its chain whole. Registers are named, placed and
// grouped (one seen, one only added with its port); a job's backup and a check that found
// differences are each register's last; a change, a removal and a refused text, each as the
// listing then shows it; every entry on the chain.
TEST_P(BookFleetTest, InventoryChecksAndJobsJoinTheChain)
{
    makePreviousSchemaBook();
    std::unique_ptr<RegisterBook> b = RegisterBook::open(location);
    EXPECT_EQ(b->schemaVersion(), 4);
    const int64_t before = b->head().seq;

    b->setInventory({"123456", "Магазин 3, касса 2", "ул. Ленина, 5", {"Магазин 3", "Ночные"}, ""}, "anna", "pc");
    b->setInventory({"654321", "Склад", "", {"Ночные"}, "tcp://10.0.0.7:4001"}, "anna", "pc");
    const int64_t job =
        b->beginOperation({BookSource::Backup, "/dev/a", "123456", "/b/2.xml", "svc", "srv", "nightly"});
    b->endOperation(job, BookOutcome::Failed, "ККТ не ответила вовремя (код 9997)");
    const int64_t check = b->beginOperation({BookSource::Check, "/dev/a", "123456", "/t.xml", "anna", "pc"});
    b->endOperation(check, BookOutcome::Differs, "отличий: 2");

    std::vector<BookRegister> regs = b->registers();
    ASSERT_EQ(regs.size(), 2u);
    const BookRegister* seen = find(regs, "123456");
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->inInventory);
    EXPECT_EQ(seen->inventory.name, "Магазин 3, касса 2");
    EXPECT_EQ(seen->inventory.place, "ул. Ленина, 5");
    EXPECT_EQ(seen->inventory.groups, (std::vector<std::string>{"Магазин 3", "Ночные"}));
    EXPECT_EQ(seen->port(), "/dev/a"); // none set: the last seen
    EXPECT_EQ(seen->lastBackupFile, "/b/1.xml");
    EXPECT_EQ(seen->lastCheckOutcome, BookOutcome::Differs);
    EXPECT_EQ(seen->lastCheckMessage, "отличий: 2");
    EXPECT_EQ(seen->lastJob, "nightly");
    EXPECT_EQ(seen->lastJobOutcome, BookOutcome::Failed);
    EXPECT_EQ(attentionReasons(*seen, 0, std::time(nullptr)), (std::vector<std::string>{"отличия", "сбой задания"}));
    const BookRegister* added = find(regs, "654321");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->lastSeen, "");
    EXPECT_EQ(added->port(), "tcp://10.0.0.7:4001");
    EXPECT_EQ(attentionReasons(*added, 7, std::time(nullptr)), (std::vector<std::string>{"нет копии"}));
    EXPECT_TRUE(inAnyGroup(added->inventory, {"ночные"}));
    EXPECT_FALSE(inAnyGroup(added->inventory, {"Магазин 3"}));

    // A change is the whole entry anew; a removed register is listed no more.
    b->setInventory({"123456", "Магазин 3, касса 1", "", {}, "/dev/b"}, "anna", "pc");
    EXPECT_TRUE(b->removeFromInventory("654321", "anna", "pc"));
    EXPECT_FALSE(b->removeFromInventory("999", "anna", "pc"));
    regs = b->registers();
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].inventory.name, "Магазин 3, касса 1");
    EXPECT_EQ(regs[0].port(), "/dev/b");
    EXPECT_TRUE(regs[0].inventory.groups.empty());
    EXPECT_FALSE(b->inventoryEntry("654321"));

    // Refused texts add nothing.
    const int64_t head = b->head().seq;
    for (const BookInventoryEntry& bad :
         {BookInventoryEntry{"123456", "Касса\n2", "", {}, ""},
          BookInventoryEntry{"123456", std::string(101, 'x'), "", {}, ""},
          BookInventoryEntry{"123456", "", "\xC2\x85", {}, ""}, BookInventoryEntry{"123456", "", "", {" "}, ""},
          BookInventoryEntry{"12x", "", "", {}, ""}, BookInventoryEntry{"123456", "\xFF", "", {}, ""}}) {
        try {
            b->setInventory(bad, "anna", "pc");
            ADD_FAILURE() << "taken: " << bad.name << bad.place << bad.serial;
        } catch (const EKelmoError& e) {
            EXPECT_EQ(e.Kind, ErrorKind::Input) << e.what();
        }
    }
    EXPECT_EQ(b->head().seq, head);

    // Nine entries since the migration (two set, an operation with its job and its end, a check
    // and its end, the change, the removal), all proved with those before it.
    const BookVerification v = b->verify();
    EXPECT_TRUE(v.whole()) << v.lines().at(0);
    EXPECT_EQ(v.head.seq, before + 9);
    EXPECT_EQ(v.checked, v.head.seq);
}

INSTANTIATE_TEST_SUITE_P(Backends, BookFleetTest, ::testing::Values(BookBackend::SQLite, BookBackend::PostgreSQL),
                         bookBackendName);

} // namespace
