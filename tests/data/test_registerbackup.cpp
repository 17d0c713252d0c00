// A whole register read into one backup, against the register simulator: what a backup reads and
// holds, and its file giving it back whole.
#include "backupfile.h"
#include "registerbackup.h"
#include "registerbackuptest.h"
#include "scratchdir.h"

#include <gtest/gtest.h>

using namespace kelmo;
using kelmo::test::RegisterBackupTest;

namespace {

TEST_F(RegisterBackupTest, BackupReadsEveryTableOnceAndTheFileGivesItBackWhole)
{
    // Texts a file must carry unchanged: a line end of each kind, a control character, markup,
    // quotation marks and blanks at the ends.
    setCell(7, 1, 1, std::string("ООО \"Ромашка\" <&>"));
    setCell(7, 2, 1, std::string("  два\r\nконца\t "));
    setCell(7, 3, 1, std::string("звонок\x07 \\ конец"));
    setCell(7, 4, 1, std::string(" "));
    sim->clearLog();

    std::vector<TransferProgress> seen;
    RegisterBackup backup = readRegisterBackup(port, "9.9.9", [&](const TransferProgress& p) { seen.push_back(p); });

    EXPECT_EQ(backup.identity.deviceType, 0);
    EXPECT_EQ(backup.identity.deviceSubType, 2);
    EXPECT_EQ(backup.identity.deviceModel, 192);
    EXPECT_EQ(backup.identity.deviceName, "КЕЛЬМО-1Ф");
    EXPECT_EQ(backup.identity.serialNumber, 123456u);
    EXPECT_EQ(backup.programVersion, "9.9.9");
    ASSERT_EQ(backup.tables.size(), 14u);
    const BackupTable& goods = backup.tables[3];
    EXPECT_EQ(goods.number, 4);
    EXPECT_EQ(goods.name, "Товары");
    ASSERT_EQ(goods.fields.size(), 4u);
    EXPECT_EQ(goods.fields[1].name, "Цена товара");
    EXPECT_FALSE(goods.fields[1].isString);
    EXPECT_EQ(goods.fields[1].size, 4);
    EXPECT_EQ(goods.fields[1].max, 99999999);
    EXPECT_TRUE(goods.fields[0].isString);
    EXPECT_EQ(goods.fields[0].size, 40);
    ASSERT_EQ(goods.records.size(), 30u);
    EXPECT_EQ(backup.tables[0].records.at(0).at(12), "0");
    EXPECT_EQ(backup.tables[6].records[1][0], "  два\r\nконца\t ");

    // Each field once; each table's description twice (structure, records) and one 0x2D past
    // the last table; nothing else but the identity.
    size_t fields = 0, values = 0;
    for (const BackupTable& t : backup.tables) {
        fields += t.fields.size();
        values += t.fields.size() * t.records.size();
    }
    EXPECT_EQ(sim->commandCount(0x1F), values);
    EXPECT_EQ(sim->commandCount(0x2E), fields);
    EXPECT_EQ(sim->commandCount(0x2D), 2 * 14u + 1);
    EXPECT_EQ(sim->commandCount(0xFC) + sim->commandCount(0x11), 2u);
    EXPECT_EQ(sim->requests().size(), values + fields + 2 * 14 + 1 + 2);

    // Progress names the table and counts its records up to the end.
    auto last = std::find_if(seen.rbegin(), seen.rend(), [](const TransferProgress& p) {
        return p.table == 4 && p.stage == TransferProgress::Stage::Records;
    });
    ASSERT_NE(last, seen.rend());
    EXPECT_EQ(last->done, 30);
    EXPECT_EQ(last->total, 30);
    EXPECT_EQ(last->text().rfind("Таблица 04 «Товары»: записей 30 из 30", 0), 0u) << last->text();

    test::TScratchDir dir;
    const std::string file = dir.file("kkt.xml");
    saveBackupFile(backup, file);
    const std::string text = test::readWholeFile(file);
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KelmoBackup format=\"1\"", 0), 0u);
    EXPECT_NE(text.find("\n      <Record number=\"2\">\n"), std::string::npos) << "indented for a person";
    EXPECT_NE(text.find("<Value field=\"1\" escaped=\"1\">звонок\\x07 \\\\ конец</Value>"), std::string::npos);

    RegisterBackup back = loadBackupFile(file);
    EXPECT_EQ(back.created, backup.created);
    EXPECT_EQ(back.identity.serialNumber, backup.identity.serialNumber);
    EXPECT_EQ(back.identity.deviceName, backup.identity.deviceName);
    ASSERT_EQ(back.tables.size(), backup.tables.size());
    for (size_t i = 0; i < back.tables.size(); ++i) {
        const BackupTable& a = back.tables[i];
        const BackupTable& b = backup.tables[i];
        EXPECT_EQ(a.number, b.number);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.records, b.records) << "table " << a.number;
        ASSERT_EQ(a.fields.size(), b.fields.size());
        for (size_t f = 0; f < a.fields.size(); ++f) {
            EXPECT_EQ(a.fields[f].name, b.fields[f].name);
            EXPECT_EQ(a.fields[f].isString, b.fields[f].isString);
            EXPECT_EQ(a.fields[f].size, b.fields[f].size);
            EXPECT_EQ(a.fields[f].min, b.fields[f].min);
            EXPECT_EQ(a.fields[f].max, b.fields[f].max);
        }
    }
}

} // namespace
