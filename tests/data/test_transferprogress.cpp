// What a backup's or a restore's progress says.
#include "transferprogress.h"

#include <gtest/gtest.h>

using namespace kelmo;

namespace {

TEST(RegisterBackupProgress, TextsNameTheTableTheCountAndTheTimeLeft)
{
    TransferProgress p;
    p.stage = TransferProgress::Stage::Records;
    p.table = 4;
    p.tableName = "Товары";
    p.done = 1234;
    p.total = 10000;
    p.secondsLeft = 83.4;
    EXPECT_EQ(p.text(), "Таблица 04 «Товары»: записей 1234 из 10000, осталось 1:23");
    EXPECT_EQ(p.shortText(), "04: 1234/10000 1:23");
    p.stage = TransferProgress::Stage::Writing;
    p.secondsLeft = -1;
    EXPECT_EQ(p.text(), "Таблица 04 «Товары»: записано полей 1234 из 10000");
}

} // namespace
