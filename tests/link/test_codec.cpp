// The command codec and command documents, without a port: requests are encoded into the
// transport's request buffer, responses decoded from bytes put into its response buffer.
#include "errors.h"
#include "violink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

using namespace kelmo;

namespace {

using Bytes = std::vector<uint8_t>;
// Password as the encoder writes it, four bytes with the low byte first. Cases that give no
// numeric Password expect these bytes in front, except 0xFC, whose request carries no bytes.
const Bytes kPw = {30, 0, 0, 0}; // the factory default password 30

// Takes the first part by value and appends to that copy, so kPw stays unchanged and calls can be
// nested to build longer layouts.
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Puts a new document into the caller's doc and returns its request node. The caller owns doc, so
// the document is still there while the node is used. The node name comes from code, which lets a
// test build a node for one command and pass it off as another.
VioParamNode request(VioDocument& doc, uint16_t code, const std::vector<std::pair<std::string, std::string>>& params)
{
    doc = newVioDocument();
    VioParamNode req = ensureChild(docRoot(doc), TVioLink::reqNodeName(code));
    for (auto& [name, value] : params)
        writeValue(req, name, value);
    return req;
}

// A new link for each call means the request buffer holds nothing from an earlier case. The result
// is the parameter bytes alone, without the command code: 0xFC with no parameters gives an empty
// vector.
Bytes encode(uint16_t code, const std::vector<std::pair<std::string, std::string>>& params)
{
    TVioLink link;
    VioDocument doc;
    link.setParams0xXX(code, request(doc, code, params));
    return link.lowIO().requestData.data;
}

// Decodes the value bytes (after code and status) of a response; returns name -> text.
std::map<std::string, std::string> decode(uint16_t code, const Bytes& values)
{
    TVioLink link;
    link.lowIO().responseData.data = values;
    // Decoding reads from pos, so it has to stand on the first value byte; the code and status are
    // not part of these bytes.
    link.lowIO().responseData.pos = 0;
    VioDocument doc = newVioDocument();
    VioParamNode rsp = ensureChild(docRoot(doc), TVioLink::rspNodeName(code));
    link.getParams0xXX(code, rsp);
    std::map<std::string, std::string> out;
    // A value the decoder left out has no key in the map, while an empty value has a key with
    // empty text. Tests tell the two apart with count() or size(), because indexing a missing key
    // adds it as empty.
    for (VioParamNode c = rsp.first_child(); c; c = c.next_sibling())
        out[c.name()] = nodeText(c);
    return out;
}

} // namespace

TEST(CommandDocument, NodeNames)
{
    // The code is written in upper-case hex with at least two digits: 3 becomes 0x03, while a
    // two-byte code such as 0xFF01 takes four.
    EXPECT_EQ(TVioLink::reqNodeName(0xFC), "VioReq0xFC");
    EXPECT_EQ(TVioLink::reqNodeName(0x1E), "VioReq0x1E");
    EXPECT_EQ(TVioLink::reqNodeName(3), "VioReq0x03");
    EXPECT_EQ(TVioLink::rspNodeName(0xFF01), "VioRsp0xFF01");
}

TEST(CommandDocument, CommandFromDocument)
{
    // Both a null document and one without a request node give 0, meaning no command. The Foo node
    // added next shows that nodes with other names are passed over in the search.
    EXPECT_EQ(TVioLink::commandFromDocument(nullptr), 0);
    VioDocument doc = newVioDocument();
    EXPECT_EQ(TVioLink::commandFromDocument(doc), 0);
    docRoot(doc).append_child("Foo");
    docRoot(doc).append_child("VioReq0x2D");
    EXPECT_EQ(TVioLink::commandFromDocument(doc), 0x2D);

    VioDocument lower = newVioDocument();
    // Hex digits are accepted in lower case too, though reqNodeName writes them in upper case.
    docRoot(lower).append_child("VioReq0xff01");
    EXPECT_EQ(TVioLink::commandFromDocument(lower), 0xFF01);

    VioDocument bad = newVioDocument();
    // The prefix marks this as a request node, so digits that do not parse are an error and not
    // the 0 of a document without a command.
    docRoot(bad).append_child("VioReq0xZZ");
    EXPECT_THROW(TVioLink::commandFromDocument(bad), EConvertError);
}

TEST(CommandDocument, WriteValueReplacesAndTextIsKept)
{
    VioDocument doc = newVioDocument();
    VioParamNode req = ensureChild(docRoot(doc), "VioReq0x1F");
    writeValue(req, "TablesID", "1");
    // The second write goes through an integer and must replace the text of the first. The whole
    // document is compared below, so a second TablesID element would show up.
    writeValue(req, "TablesID", int64_t(3));
    EXPECT_EQ(documentText(doc), "<VioCommand><VioReq0x1F><TablesID>3</TablesID></VioReq0x1F></VioCommand>");
    // Two ways to look up a child: readValue turns a missing one into empty text, needChild throws
    // for it.
    EXPECT_EQ(readValue(req, "Missing"), "");
    EXPECT_THROW(needChild(req, "Missing"), EXmlError);

    // White space is kept when reading and nothing is added when writing.
    VioDocument read =
        loadXmlText("<VioCommand>\n  <VioReq0x17><TextLine>  two  </TextLine></VioReq0x17>\n</VioCommand>");
    EXPECT_EQ(readValue(findChild(docRoot(read), "VioReq0x17"), "TextLine"), "  two  ");
    EXPECT_EQ(documentText(read),
              "<VioCommand>\n  <VioReq0x17><TextLine>  two  </TextLine></VioReq0x17>\n</VioCommand>");
}

// Numbers go out low byte first and are cut to their width: 258 is 0x0102 and becomes 02 01, 300
// in one byte becomes 300 - 256 = 44 (0x2C), and -1 in four bytes becomes FF FF FF FF. The 0x1E
// cases give no ids, so four zero bytes stand between the password and the value.
TEST(Codec, RequestEncoding)
{
    // Texts are converted to Windows-1251, one byte per letter, then fitted to their width: the
    // three letters D9 E8 F2 get two zeros for DataSize 5 and lose the last letter for DataSize 2.
    // In the registration case the texts fill 12 and 20 bytes, so with the password and two single
    // bytes the request has 4 + 12 + 20 + 2 = 38 bytes.
    struct Case {
        const char* what;
        uint16_t code;
        std::vector<std::pair<std::string, std::string>> params;
        Bytes expected;
    } cases[] = {
        {"table info of table 3", 0x2D, {{"TablesID", "3"}}, cat(kPw, {0x03})},
        {"read record 258 field 2",
         0x1F,
         {{"TablesID", "3"}, {"RecordID", "258"}, {"FieldsID", "2"}},
         cat(kPw, {0x03, 0x02, 0x01, 0x02})},
        {"TablesID cut to 8 bits", 0x2D, {{"TablesID", "300"}}, cat(kPw, {44})},
        {"bad TablesID is 0", 0x2D, {{"TablesID", "x"}}, cat(kPw, {0})},
        {"explicit password", 0x2D, {{"Password", "258"}, {"TablesID", "1"}}, {0x02, 0x01, 0, 0, 1}},
        {"non-numeric password is the default", 0x27, {{"Password", "abc"}}, kPw},
        {"no parameters", 0xFC, {}, {}},
        {"U16Value 258", 0x1E, {{"DataSize", "2"}, {"U16Value", "258"}}, cat(kPw, {0, 0, 0, 0, 0x02, 0x01})},
        {"U08Value 300", 0x1E, {{"DataSize", "1"}, {"U08Value", "300"}}, cat(kPw, {0, 0, 0, 0, 0x2C})},
        {"U32Value -1", 0x1E, {{"DataSize", "4"}, {"U32Value", "-1"}}, cat(kPw, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"STRValue padded",
         0x1E,
         {{"DataSize", "5"}, {"STRValue", "Щит"}},
         cat(kPw, {0, 0, 0, 0, 0xD9, 0xE8, 0xF2, 0, 0})},
        {"STRValue cut", 0x1E, {{"DataSize", "2"}, {"STRValue", "Щит"}}, cat(kPw, {0, 0, 0, 0, 0xD9, 0xE8})},
        {"STRValue wins over U08Value",
         0x1E,
         {{"DataSize", "1"}, {"U08Value", "7"}, {"STRValue", "A"}},
         cat(kPw, {0, 0, 0, 0, 'A'})},
        {"dump start", 0x01, {{"Password", "5"}, {"DeviceID", "4"}}, {5, 0, 0, 0, 4}},
        {"registration texts",
         0xFF06,
         {{"TaxPayID", "7701"}, {"KKTRegNo", "1"}, {"Taxation", "1"}, {"Workmode", "2"}},
         cat(cat(kPw, {'7', '7', '0', '1', 0, 0, 0, 0, 0, 0, 0, 0}), cat({'1'}, cat(Bytes(19, 0), {1, 2})))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encode(c.code, c.params), c.expected) << c.what;

    Bytes line = encode(0x17, {{"TextLine", "Итого"}});
    // ASSERT stops the test here on a wrong size, because the next lines index into the vector.
    // The size is the password, one byte that is 0 when not given, and the text padded to 40.
    ASSERT_EQ(line.size(), 4u + 1 + 40);
    EXPECT_EQ(line[4], 0);
    EXPECT_EQ(line[5], 0xC8); // И
}

TEST(Codec, RequestErrorsBeforeAnythingIsSent)
{
    TVioLink link;
    VioDocument doc;
    // The message is checked as well as the type, which EXPECT_THROW cannot do. FAIL returns from
    // the test, so a call that throws nothing is reported.
    try {
        // The node is built for 0x1E but sent as 0x1F; the name mismatch has to be caught before
        // parameters of one command are encoded in the layout of another.
        link.setParams0xXX(0x1F, request(doc, 0x1E, {}));
        FAIL();
    } catch (const EVioLinkError& e) {
        EXPECT_STREQ(e.what(), "TVioLink.setParams0xXX: illegal root XML node: VioReq0x1E (expected VioReq0x1F)");
    }
    try {
        // Here the node name matches the code, so the error comes from the codec having no layout
        // for 0x10. Code stays 0 because no register status is involved.
        link.setParams0xXX(0x10, request(doc, 0x10, {}));
        FAIL();
    } catch (const EVioLinkError& e) {
        EXPECT_STREQ(e.what(), "TVioLink.setParams0xXX: no code (VIOCMD: 0x10)");
        EXPECT_EQ(e.Code, 0);
    }
    // Values without a default must parse.
    EXPECT_THROW(encode(0x1E, {{"U08Value", "1"}}), EConvertError);                   // no DataSize
    // Empty text is not read as 0 here, unlike a bad TablesID, which the encoding cases expect to
    // become 0.
    EXPECT_THROW(encode(0x1E, {{"DataSize", "1"}, {"U08Value", ""}}), EConvertError); // empty number
    EXPECT_THROW(encode(0xFF06, {{"Taxation", "x"}, {"Workmode", "1"}}), EConvertError);
    EXPECT_THROW(encode(0xFF05, {{"regsKind", "k"}}), EConvertError);
    EXPECT_THROW(encode(0x1E, {{"DataSize", "1"}}), EVioLinkError);                         // no value at all
    // The text is short, but it is padded to DataSize: 4 password bytes, 4 id bytes and 250 text
    // bytes make 258, more than the 255 a one-byte length can hold.
    EXPECT_THROW(encode(0x1E, {{"DataSize", "250"}, {"STRValue", "long"}}), EVioLinkError); // LEN overflow
}

TEST(Codec, ResponseDecoding)
{
    // The response does not tell the field's type, so the same bytes are given in each width they
    // can fill: 0x34 is 52, 0x1234 is 4660, and two bytes are too few for U32Value. As text, 0x34
    // is the character 4.
    auto v = decode(0x1F, {0x34, 0x12});
    EXPECT_EQ(v["U08Value"], "52");
    EXPECT_EQ(v["U16Value"], "4660");
    EXPECT_EQ(v.count("U32Value"), 0u);
    EXPECT_EQ(v["STRValue"], "4\x12");

    // U32Value is read as signed and U16Value as unsigned, so the same FF bytes give -1 and 65535.
    v = decode(0x1F, {0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(v["U32Value"], "-1");
    EXPECT_EQ(v["U16Value"], "65535");

    v = decode(0x1F, {});
    // The size is checked before v is indexed, since indexing would add a missing STRValue and
    // hide its absence.
    EXPECT_EQ(v.size(), 1u);
    EXPECT_EQ(v["STRValue"], "");

    // After the 40-byte name come the data kind and the size. Kind 1 carries no limits, so
    // dbMinValue must be absent, not 0.
    v = decode(0x2E, cat(Bytes(40, 0), {1, 20}));
    EXPECT_EQ(v["dbDataKind"], "1");
    EXPECT_EQ(v.count("dbMinValue"), 0u);

    Bytes name = {0xD6, 0xE5, 0xED, 0xE0}; // "Цена"
    name.resize(40, 0);
    // With kind 0 the two limits follow, each as wide as the size byte says: E8 03 is 0x03E8 =
    // 1000 and 0F 27 is 0x270F = 9999. The size 4 case below shows that four-byte limits are
    // signed.
    v = decode(0x2E, cat(name, {0, 2, 0xE8, 0x03, 0x0F, 0x27}));
    EXPECT_EQ(v["FieldsName"], "Цена");
    EXPECT_EQ(v["dbMinValue"], "1000");
    EXPECT_EQ(v["dbMaxValue"], "9999");
    v = decode(0x2E, cat(Bytes(40, 0), {0, 4, 0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0x7F}));
    EXPECT_EQ(v["dbMinValue"], "-2147483648");
    EXPECT_EQ(v["dbMaxValue"], "2147483647");

    v = decode(0xFC, {0, 2, 1, 0, 192, 1, 0xCA, 0xC5});
    EXPECT_EQ(v["DeviceModel"], "192");
    EXPECT_EQ(v["DeviceName"], "КЕ");

    // The data starts at the fourth byte and is given as Base64, which keeps binary memory
    // contents valid in XML: the bytes 4D 61 become TWE=.
    v = decode(0x02, {4, 2, 0, 'M', 'a'});
    EXPECT_EQ(v["deviceID"], "4");
    EXPECT_EQ(v["chunksID"], "2");
    EXPECT_EQ(v["partData"], "TWE=");

    try {
        decode(0x10, {});
        FAIL();
    } catch (const EVioLinkError& e) {
        EXPECT_STREQ(e.what(), "TVioLink.getParams0xXX: no code (VIOCMD: 0x10)");
    }
}

TEST(Codec, DeviceDateTimeRollsHoursMinutesAndSecondsOn)
{
    // The register's time bytes go up to 255 each: what passes a day, a month or a year end
    // carries over as on a calendar, leap days included.
    struct Case {
        // The year byte counts from 2000, so 0x1A is 2026.
        std::vector<uint8_t> dateTime; // day, month, year count; hour, minute, second
        const char* text;
    };
    // In the second case 255 h, 255 min and 255 s add up to 10 days 19:19:15, which takes 31
    // December to 10 January. In the last two, day 31 in February counts as the month's last day,
    // 29 or 28, before the time is added; otherwise the result would fall later than 1 March.
    const Case cases[] = {
        {{0x1F, 0x0C, 0x1A, 24, 0, 0}, "2027-01-01T00:00:00"},
        {{0x1F, 0x0C, 0x1A, 255, 255, 255}, "2027-01-10T19:19:15"},
        {{0x1F, 0x02, 24, 24, 0, 0}, "2024-03-01T00:00:00"},
        {{0x1F, 0x02, 23, 23, 60, 0}, "2023-03-01T00:00:00"},
    };
    for (const Case& c : cases) {
        Bytes rsp = {7, '1', '0', 0x39, 0x30, 0x0F, 0x03, 0x11};
        rsp.resize(23, 0xEE);
        rsp.insert(rsp.end(), c.dateTime.begin(), c.dateTime.end());
        EXPECT_EQ(decode(0x11, rsp)["DeviceDateTime"], c.text) << c.text;
    }
}

TEST(Codec, DeviceStatusLayout)
{
    Bytes rsp = {7, '1', '0', 0x39, 0x30, 0x0F, 0x03, 0x11};
    // The filler is not zero, so a wrong offset would show in a value. The device's date and time
    // start at offset 23, and one more filler byte separates them from the DeviceID.
    rsp.resize(23, 0xEE);                                  // skipped bytes
    rsp.insert(rsp.end(), {0x1F, 0x0C, 0x1A, 23, 59, 58}); // 31.12.2026 23:59:58
    rsp.push_back(0xEE);
    rsp.insert(rsp.end(), {0x40, 0xE2, 0x01, 0x80}); // 0x8001E240
    auto v = decode(0x11, rsp);
    EXPECT_EQ(v["UserCode"], "7");
    EXPECT_EQ(v["SWVersion"], "1.0");
    EXPECT_EQ(v["SWRevision"], "12345");
    EXPECT_EQ(v["SWDateTime"], "2017-03-15T00:00:00");
    EXPECT_EQ(v["DeviceDateTime"], "2026-12-31T23:59:58");
    EXPECT_EQ(v["DeviceID"], "2147607104"); // unsigned

    rsp[1] = 'A';
    rsp[2] = '2';
    // A date of zeros is rolled back as on a calendar: month 0 of 2000 is December 1999, and day 0
    // of that month is 30 November.
    rsp[5] = rsp[6] = rsp[7] = 0;
    v = decode(0x11, rsp);
    EXPECT_EQ(v["SWVersion"], "A.2");
    EXPECT_EQ(v["SWDateTime"], "1999-11-30T00:00:00");

    // A response shorter than its layout leaves the missing values unset.
    v = decode(0x11, Bytes(rsp.begin(), rsp.begin() + 10));
    // Ten bytes cover the software date, which ends at offset 7, but not the device's time at
    // offset 23.
    EXPECT_EQ(v.count("SWDateTime"), 1u);
    EXPECT_EQ(v.count("DeviceDateTime"), 0u);
    EXPECT_EQ(v.count("DeviceID"), 0u);
    // The name is taken although its field is cut short, and the 5 after its end is not mistaken
    // for RecordsCount.
    v = decode(0x2D, {'A', 0, 5});
    EXPECT_EQ(v["TablesName"], "A");
    EXPECT_EQ(v.count("RecordsCount"), 0u);
}

TEST(CommandDocument, XmlFilesInUtf8AndWindows1251)
{
    const std::string dir = ::testing::TempDir();
    const std::string utf8 = dir + "/kelmo-utf8.xml", cp = dir + "/kelmo-cp1251.xml";
    {
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete on disk before loadXmlFile opens it. The same holds for the next one.
        std::ofstream(utf8, std::ios::binary) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a n=\"Хлеб\"/>";
        std::ofstream(cp, std::ios::binary)
            << "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a n=\"\xD5\xEB\xE5\xE1\"/>";
    }
    // The bytes D5 EB E5 E1 and the UTF-8 text must give the same value, which shows that the
    // encoding named in the XML declaration is followed.
    for (const std::string& name : {utf8, cp})
        EXPECT_STREQ(docRoot(loadXmlFile(name)).attribute("n").value(), "Хлеб") << name;
    EXPECT_THROW(loadXmlFile(dir + "/kelmo-missing.xml"), EXmlError);
    std::remove(utf8.c_str());
    std::remove(cp.c_str());
}
