// Values that the register cannot store as they are never reach it: numbers past the field's byte
// width (when the register gives no limits) and texts past its size or outside Windows-1251 are
// refused where they enter the dataset, and whatever is accepted is saved and read back unchanged.
#include "errors.h"
#include "registersim.h"
#include "viofpcdb.h"
#include "violink.h"
#include "viotable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kelmo;
using sim::SimField;
using sim::SimTable;
using sim::SimValue;

namespace {

// Table 1 of this register: three records of number fields of one, two and four bytes without
// limits and a text field of five characters.
class ValuesFit : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim.withRegister([](sim::RegisterModel& m) {
            SimTable t;
            t.name = "Проверка";
            t.fields = {SimField{"Байт", 0, 1, 0, 0}, SimField{"Слово", 0, 2, 0, 0},
                        SimField{"Двойное слово", 0, 4, 0, 0}, SimField{"Текст", 1, 5, 0, 0}};
            for (int r = 1; r <= 3; ++r)
                t.records.push_back({int64_t(r), int64_t(r * 10), int64_t(r * 100), std::string("з") + char('0' + r)});
            m.tables = {t};
        });
        port = sim.start();
        TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
        load(reference);
        TVioFPCdb::copyDataset(reference, edited);
    }
    void TearDown() override { TVioPasIO::closePort(port); }

    void load(TMemDataset& ds)
    {
        TVioTable::loadTablesStructure(port, 1, nullptr, ds);
        TVioTable::loadTablesData(port, 1, nullptr, kAllRecords, ds);
    }

    sim::TRegisterSim sim;
    std::string port;
    TMemDataset reference, edited;
};

struct FitCase {
    int record;
    int field; // device field number
    std::string value;
    std::string error; // "" when the value is taken
};

TEST_F(ValuesFit, RefusedValuesChangeNothingAndAcceptedOnesReadBackAsSaved)
{
    const std::vector<FitCase> cases = {
        {1, 1, "255", ""},
        {1, 1, "256", "Значение 256 поля «Байт» вне допустимого диапазона 0 - 255"},
        {2, 1, "0", ""},
        {2, 1, "-1", "Значение -1 поля «Байт» вне допустимого диапазона 0 - 255"},
        {1, 2, "65535", ""},
        {1, 2, "65536", "Значение 65536 поля «Слово» вне допустимого диапазона 0 - 65535"},
        {2, 2, "70000", "Значение 70000 поля «Слово» вне допустимого диапазона 0 - 65535"},
        {1, 3, "2147483647", ""},
        {2, 3, "-2147483648", ""},
        {3, 3, "2147483648",
         "Значение 2147483648 поля «Двойное слово» вне допустимого диапазона -2147483648 - "
         "2147483647"},
        {1, 4, "Хлеб!", ""},
        {2, 4, "Хлебец", "Значение «Хлебец» поля «Текст» записи 2 длиннее допустимого: длина 6, не более 5"},
        {3, 4, "Чай ☕",
         "Значение «Чай ☕» поля «Текст» записи 3 содержит символ «☕» (U+2615), который касса не может "
         "сохранить: его нет в кодировке Windows-1251"},
        {3, 4, "№1«А»", ""}, // characters of Windows-1251 beyond ASCII and Cyrillic
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_TRUE(edited.Locate(TVioTable::recordIdFieldName(1), std::to_string(c.record)));
        TField& field = edited.FieldByName(TVioTable::makeFieldsName(1, c.field));
        const std::string before = field.AsString();
        edited.Edit();
        try {
            field.SetAsString(c.value);
            edited.Post();
            EXPECT_EQ(c.error, "") << "taken";
        } catch (const EConvertError& e) {
            edited.Cancel();
            EXPECT_EQ(std::string(e.what()), c.error);
            EXPECT_EQ(field.AsString(), before);
        }
    }

    sim.clearLog();
    TVioTable::saveTablesData(port, 1, nullptr, edited, reference);
    EXPECT_EQ(sim.commandCount(0x1E), 7u) << "one write per value taken";

    // What the register holds now, read back, is what the dataset holds, field by field.
    TMemDataset reread;
    load(reread);
    ASSERT_EQ(reread.RecordCount(), edited.RecordCount());
    ASSERT_EQ(reread.FieldCount(), edited.FieldCount());
    for (int r = 0; r < edited.RecordCount(); ++r)
        for (int f = 0; f < edited.FieldCount(); ++f)
            EXPECT_EQ(reread.CellText(r, f), edited.CellText(r, f))
                << "record " << r + 1 << ", " << edited.Field(f).DisplayName();
}

TEST_F(ValuesFit, ValuesTheRegisterHoldsAreShownAsTheyAreEvenWhereTheyWouldBeRefused)
{
    // A register holding a value past a field's limits (set by another program, or by a register
    // whose limits changed) is shown as it is, and a copy keeps it.
    sim.withRegister([](sim::RegisterModel& m) {
        m.tables[0].fields[0].max = 100;
        m.tables[0].records[0][0] = int64_t(200);
        m.tables[0].records[0][3] = std::string("длинн"); // five characters, at the size
    });
    TMemDataset ds;
    load(ds);
    EXPECT_EQ(ds.CellText(0, 2), "200");
    TMemDataset copy;
    TVioFPCdb::copyDataset(ds, copy);
    EXPECT_EQ(copy.CellText(0, 2), "200");
    EXPECT_EQ(copy.CellText(0, 5), "длинн");
}

} // namespace
