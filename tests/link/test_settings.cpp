// The settings file shared by copies of the program that run at the same time.
#include "inifile.h"
#include "scratchdir.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kelmo {
namespace {

using test::TScratchDir;

// One row of the table: both functions edit only a copy's settings in memory, and `expected` is
// checked against the file's text, so a key left out of it goes unchecked.
struct TwoCopiesCase {
    const char* what;
    const char* fileAtStart;                                   // empty: no file
    std::function<void(TKelmoSettings&)> first, second;        // what each copy changes; `first` saves first
    std::vector<std::pair<const char*, const char*>> expected; // key of [kelmo1Fdb], value after both saves
};

// Both copies read the file before either saves, as two programs started one after the other do.
TEST(SettingsOfTwoCopies, EachCopyWritesBackWhatItChangedAndKeepsTheOthers)
{
    // The port rows call push_back through `networkPorts`, so they rely on the NetworkPorts entry
    // here. Journal and [other] are changed by no row and show what the saves must leave alone.
    const char* kStart = "[kelmo1Fdb]\r\nPortName=COM3\r\nPassword=30\r\nDumpPassword=5\r\nWindowLeft=10\r\n"
                         "WindowTop=20\r\nWindowWidth=800\r\nWindowHeight=600\r\nNetworkPorts=tcp://a:1\r\n"
                         "Journal=off\r\n[other]\r\nKey=1\r\n";
    // Lists merge entry by entry: from a:1, one copy saves b:2 alone and the other, still holding
    // a:1, adds c:3. The result is b:2,c:3, so the stale copy does not bring a:1 back.
    const std::vector<TwoCopiesCase> cases = {
        {"one chooses a port, the other sets a password",
         kStart,
         [](TKelmoSettings& s) { s.portName = "COM12"; },
         [](TKelmoSettings& s) { s.password = 7; },
         {{"PortName", "COM12"}, {"Password", "7"}, {"DumpPassword", "5"}}},
        {"the other way round",
         kStart,
         [](TKelmoSettings& s) { s.password = 7; },
         [](TKelmoSettings& s) { s.portName = "COM12"; },
         {{"PortName", "COM12"}, {"Password", "7"}}},
        {"both choose a port: the one saved last",
         kStart,
         [](TKelmoSettings& s) { s.portName = "COM5"; },
         [](TKelmoSettings& s) { s.portName = "COM12"; },
         {{"PortName", "COM12"}}},
        {"a window moved in one copy only",
         kStart,
         [](TKelmoSettings& s) {
             s.window = {100, 200, 640, 480};
         },
         [](TKelmoSettings&) {},
         {{"WindowLeft", "100"}, {"WindowTop", "200"}, {"WindowWidth", "640"}, {"WindowHeight", "480"}}},
        {"each adds a network port",
         kStart,
         [](TKelmoSettings& s) { s.networkPorts->push_back("tcp://b:2"); },
         [](TKelmoSettings& s) { s.networkPorts->push_back("tcp://c:3"); },
         {{"NetworkPorts", "tcp://a:1,tcp://b:2,tcp://c:3"}}},
        {"one removes a port, the other adds one",
         kStart,
         [](TKelmoSettings& s) { s.networkPorts = std::vector<std::string>{"tcp://b:2"}; },
         [](TKelmoSettings& s) { s.networkPorts->push_back("tcp://c:3"); },
         {{"NetworkPorts", "tcp://b:2,tcp://c:3"}}},
        {"a first run: what the file lacks is written",
         "",
         [](TKelmoSettings& s) { s.portName = "COM5"; },
         [](TKelmoSettings& s) {
             // Replaces the 800 by 600 window filled in below, hence the expected width of 300.
             // Neither function sets the passwords, so 30 and 5 have to come from what load gives
             // without a file.
             s.window = {1, 2, 300, 400};
         },
         {{"PortName", "COM5"}, {"Password", "30"}, {"DumpPassword", "5"}, {"WindowWidth", "300"}}},
        {"a value neither changed is kept as the file holds it",
         "[kelmo1Fdb]\r\nPassword=abc\r\n",
         [](TKelmoSettings& s) { s.portName = "COM5"; },
         [](TKelmoSettings& s) { s.dumpPassword = 9; },
         {{"Password", "abc"}, {"PortName", "COM5"}, {"DumpPassword", "9"}}},
    };
    for (const TwoCopiesCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory per row, so no settings file carries over from the row before.
        TScratchDir dir;
        const std::string file = dir.file("kelmo1fdb.ini");
        if (*c.fileAtStart)
            dir.write("kelmo1fdb.ini", c.fileAtStart);
        // These snapshots stay const: saveChanges takes each as the base that tells a changed
        // value from one merely read.
        const TKelmoSettings readByFirst = TKelmoSettings::load(file);
        const TKelmoSettings readBySecond = TKelmoSettings::load(file);
        // Each copy keeps the window where it was unless the case moves it.
        TKelmoSettings first = readByFirst, second = readBySecond;
        // Only the working copies are filled in, not the snapshots. Testing `first` is enough, as
        // both were loaded from the same file.
        if (!first.window.known())
            first.window = second.window = {10, 20, 800, 600};
        c.first(first);
        c.second(second);
        // The order decides conflicts: COM5 and then COM12 leaves COM12. By the second save its
        // snapshot is older than the file, yet a port it still holds as COM3 must not overwrite
        // the COM12 just saved.
        first.saveChanges(file, readByFirst);
        second.saveChanges(file, readBySecond);

        // Read as raw text rather than through load, so that a value such as "abc" is compared
        // exactly as it stands in the file.
        const TIniFile ini(file);
        for (const auto& [key, value] : c.expected)
            EXPECT_EQ(ini.readString(TKelmoSettings::kSection, key, "(none)"), value) << key;
        // Compares pointers, not text: it holds for the rows that name kStart itself.
        if (c.fileAtStart == kStart) {
            EXPECT_EQ(ini.readString(TKelmoSettings::kSection, "Journal", ""), "off") << "a key of neither stays";
            EXPECT_EQ(ini.readString("other", "Key", ""), "1");
        }
    }
}

} // namespace
} // namespace kelmo
