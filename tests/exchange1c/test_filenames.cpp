// Files named outside ASCII: every kind of file the core reads or writes, in a folder and under a
// name as an operator gives them ("Обмен данными", "Товары №1.csv"). On Windows these go through
// the wide names of the file helper; a narrow name there would be in the ANSI code page, which
// holds neither "№" on every system nor Cyrillic on most.
#include "dbio4csv.h"
#include "fileio.h"
#include "goodsdataset.h"
#include "inifile.h"
#include "iowith1c.h"
#include "scratchdir.h"
#include "viodoc.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kelmo {
namespace {

namespace fs = std::filesystem;
using test::readWholeFile;
using test::TScratchDir;

class UnicodeFileNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = dir.file("Обмен данными");
        fs::create_directory(utf8Path(folder));
    }

    // The folder's files, by their UTF-8 names.
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(utf8Path(folder)))
            names.push_back(pathToUtf8(entry.path().filename()));
        std::sort(names.begin(), names.end());
        return names;
    }

    TScratchDir dir;
    std::string folder;
};

TEST_F(UnicodeFileNames, CsvTableIsWrittenAndReadBack)
{
    TMemDataset goods;
    test::defineGoodsDataset(goods);
    test::appendPlaceholders(goods, 2);
    goods.Edit();
    goods.Field(2).SetAsString("Чай «Байховый» №1");
    goods.Field(3).SetAsInteger(12050);
    goods.Post();

    const std::string file = folder + "/Товары №1.csv";
    TStringLines lines;
    TDBIO4CSV::exportToLines(lines, goods, ';');
    TDBIO4CSV::saveLinesToFile(lines, file);
    EXPECT_EQ(files(), std::vector<std::string>{"Товары №1.csv"}) << "no temporary file is left";

    // Written over: the safe writer's rename replaces the file of that name.
    TDBIO4CSV::saveLinesToFile(lines, file);
    TStringLines back;
    TDBIO4CSV::loadLinesFromFile(back, file);
    EXPECT_EQ(back, lines);

    TMemDataset again;
    test::defineGoodsDataset(again);
    test::appendPlaceholders(again, 2);
    TDBIO4CSV::importFromLines(back, again, TDBIO4CSV::kNoSeparator);
    again.First();
    EXPECT_EQ(again.Field(2).AsString(), "Чай «Байховый» №1");
    EXPECT_EQ(again.Field(3).AsString(), "12050");
}

TEST_F(UnicodeFileNames, GoodsCatalogueAndXmlDocumentAreRead)
{
    const std::string catalogue = folder + "/Каталог товаров №1.xml";
    test::writeWholeFile(catalogue, R"(<?xml version="1.0" encoding="UTF-8"?>
<Catalogue><Goods><RecordGood Name="Хлеб" Code="5" Price="31.4" Tax="0"/></Goods></Catalogue>)");
    const TGoodsCSV csv = TioWith1C::makeGoodsCSV(catalogue, TioWith1C::kNoNameLimit);
    EXPECT_NE(csv.Text.find("5;Хлеб;3140;1;"), std::string::npos) << csv.Text;

    const VioDocument doc = loadXmlFile(catalogue);
    EXPECT_STREQ(doc->child("Catalogue").child("Goods").child("RecordGood").attribute("Name").value(), "Хлеб");
}

TEST_F(UnicodeFileNames, SettingsAreSavedAndLoaded)
{
    // A settings folder that does not exist yet, as on a first run under a Cyrillic user name.
    const std::string file = folder + "/Пользователь/kelmo1fdb.ini";
    TKelmoSettings settings;
    settings.portName = "COM5";
    settings.password = 52;
    settings.save(file);
    const TKelmoSettings back = TKelmoSettings::load(file);
    EXPECT_EQ(back.portName, "COM5");
    EXPECT_EQ(back.password, 52u);
    EXPECT_NE(readWholeFile(file).find("PortName=COM5\r\n"), std::string::npos);
}

TEST_F(UnicodeFileNames, PartialFileIsRenamedWhenComplete)
{
    // A dump's way: "NAME.part" while it is received, NAME once it is whole.
    const std::string file = folder + "/Дамп №1.bin";
    {
        SafeFileWriter dump(file, SafeFileWriter::Options{0666, true});
        dump.write("\x01\x02", 2);
        dump.flush();
        EXPECT_EQ(files(), std::vector<std::string>{"Дамп №1.bin.part"});
        dump.write("\x03", 1);
        dump.commit();
    }
    EXPECT_EQ(files(), std::vector<std::string>{"Дамп №1.bin"});
    EXPECT_EQ(readFileBytes(file), "\x01\x02\x03");
}

} // namespace
} // namespace kelmo
