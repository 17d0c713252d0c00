/*
 * Runs fuzzer input through the program's decoders, encoder, importers and backup reader, and
 * checks rules that must hold whatever the bytes are. Each path turns its input into the form the
 * program takes, calls the program inside expectingProgramErrors, and then examines the result; a
 * broken rule ends in broken(), which aborts. A flag or optional set at the end of such a call
 * tells the path whether the program accepted the input, since a refusal is a normal outcome. Some
 * state outlives an input: the link, the scratch file, the goods table and the model register are
 * made on first use and shared by later inputs, so a path must reset what it depends on.
 */
#include "fuzzpaths.h"

#include "backupfile.h"
#include "comport.h"
#include "dbio4csv.h"
#include "errors.h"
#include "goodsdataset.h"
#include "iowith1c.h"
#include "memdataset.h"
#include "portbackend.h"
#include "registerrestore.h"
#include "registersim.h"
#include "textcodec.h"
#include "violink.h"
#include "viotable.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace kelmo::fuzz {
namespace {

// Every code the codec knows.
constexpr uint16_t kCatalogue[] = {0x01, 0x02, 0x03, 0x11,   0x13,   0x17,   0x1E,   0x1F,   0x27,   0x28,
                                   0x2D, 0x2E, 0xFC, 0xFF01, 0xFF02, 0xFF05, 0xFF06, 0xFF34, 0xFF3D, 0xFF3E};
// pickCode takes the first byte modulo this size, so adding, removing or reordering codes changes
// what kept inputs mean. With 20 codes and 240 byte values, each code is picked by 12 of them.
constexpr size_t kCatalogueSize = sizeof kCatalogue / sizeof kCatalogue[0];

// Parameter names the codec reads.
constexpr const char* kParameterNames[] = {"Password", "DeviceID", "TablesID", "RecordID", "FieldsID", "DataSize",
                                           "STRValue", "U08Value", "U16Value", "U32Value", "TextLine", "regsKind",
                                           "TaxPayID", "KKTRegNo", "Taxation", "Workmode", "ReReCode"};
// Selectors are taken modulo this count, so the order of the names is part of the input format:
// selector 0x12 is 18, and 18 % 17 = 1 gives "DeviceID".
constexpr size_t kParameterCount = sizeof kParameterNames / sizeof kParameterNames[0];

// A broken rule of a path: the process stops, the fuzzer keeps the input.
[[noreturn]] void broken(const char* rule)
{
    std::fprintf(stderr, "kelmo fuzz: %s\n", rule);
    // Abort rather than an exception: nothing on the way up can catch it and let the run go on.
    std::abort();
}

// Most first bytes pick a catalogue code; the last sixteen stand for themselves (0xF0..0xFF,
// codes the codec does not know but for 0xFC).
uint16_t pickCode(uint8_t b)
{
    // For example 0x1F is 31, and 31 % 20 = 11 picks 0x2E, while 0xF3 stays 0xF3.
    return b < 240 ? kCatalogue[b % kCatalogueSize] : uint16_t(b);
}

// Runs fn; the program's own errors for bad input end it quietly.
template <typename Fn>
void expectingProgramErrors(Fn&& fn)
{
    // Only these two kinds are swallowed; anything else passes through to the fuzzer. The caller
    // can't tell from the return whether fn finished, so callers that need to know set a flag as
    // fn's last statement.
    try {
        fn();
    } catch (const EKelmoError&) {
    } catch (const EComPortError&) {
    }
}

// A link without a port: the codec works on its transport's buffers alone.
TVioLink& link()
{
    // One instance for the whole process, used by responseDecoder and requestEncoder. Its buffers
    // keep the last input's contents, so a path that reads one must fill it and rewind it first.
    static TVioLink instance;
    return instance;
}

// A line that plays bytes back one a read; once they are used up it is silent, and a wait on it
// ends at once as if its time had passed. What the link sends is kept.
class PlaybackLine final : public PortBackend {
public:
    // The bytes are not copied: data must outlive the line, which holds here because the fuzzer's
    // input lives until the path returns.
    PlaybackLine(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    void open(const std::string&, int) override {}
    void configure(int) override {}
    void close() noexcept override { open_ = false; }
    bool isOpen() const override { return open_; }
    void send(const uint8_t* data, size_t size, int) override { sent_.insert(sent_.end(), data, data + size); }
    size_t readSome(uint8_t* data, size_t size, int) override
    {
        // Zero means silence. The time-out argument is ignored, so an input never makes the fuzzer
        // wait here.
        if (size == 0 || read_ >= size_)
            return 0;
        // One byte a read, however much was asked for, so the reader has to put frames together
        // from the smallest pieces.
        data[0] = data_[read_++];
        return 1;
    }
    size_t read() const { return read_; }
    const uint8_t* bytes() const { return data_; }
    const std::vector<uint8_t>& sent() const { return sent_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t read_ = 0;
    bool open_ = true;
    std::vector<uint8_t> sent_;
};

// Every text value below the node is well-formed UTF-8.
void checkUtf8(VioParamNode node)
{
    for (VioParamNode child = node.first_child(); child; child = child.next_sibling()) {
        // Only text nodes are checked, not element names or attributes; the recursion below
        // reaches text at any depth.
        if (child.type() == pugi::node_pcdata && !isValidUtf8(child.value()))
            broken("a decoded value is not well-formed UTF-8");
        checkUtf8(child);
    }
}

// One scratch file per process for the paths that read files; in memory (/dev/shm) where the
// system has it, since a disk file rewritten for every input costs more than the path itself.
const std::string& scratchFile()
{
    // Runs once, at the first call. mkstemp creates a file of a unique name, so several fuzzing
    // processes side by side don't overwrite each other's input.
    static const std::string name = [] {
        std::string pattern = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
        pattern += "/kelmo-fuzz-XXXXXX";
        // mkstemp replaces the XXXXXX in place, so it needs a writable, zero-terminated copy
        // rather than the string itself.
        std::vector<char> path(pattern.begin(), pattern.end());
        path.push_back('\0');
        int fd = ::mkstemp(path.data());
        if (fd < 0)
            broken("cannot create a scratch file");
        ::close(fd);
        return std::string(path.data());
    }();
    // Declared after name, so it is destroyed before it, and the name is still there when the file
    // is removed at normal exit.
    static const struct Remover {
        ~Remover() { std::remove(name.c_str()); }
    } remover;
    return name;
}

void writeScratch(const uint8_t* data, size_t size)
{
    // "wb" empties the file first, so a short input leaves no tail of a longer one before it. The
    // file is closed on return, which flushes the bytes before the path under test opens it by
    // name.
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(scratchFile().c_str(), "wb"), std::fclose);
    if (!f || (size && std::fwrite(data, 1, size, f.get()) != size))
        broken("cannot write the scratch file");
}

std::vector<std::string> cells(const TMemDataset& ds)
{
    // The prefix keeps a null cell apart from an empty one: "N:" against "V:". Cells go record by
    // record, so two datasets compare equal only if every cell matches in the same place.
    std::vector<std::string> all;
    for (int r = 0; r < ds.RecordCount(); ++r)
        for (int f = 0; f < ds.FieldCount(); ++f)
            all.push_back((ds.CellIsNull(r, f) ? "N:" : "V:") + ds.CellText(r, f));
    return all;
}

} // namespace

void responseDecoder(const uint8_t* data, size_t size)
{
    if (size == 0)
        return;
    const uint16_t code = pickCode(data[0]);
    TVioBuffer& response = link().lowIO().responseData;
    response.data.assign(data + 1, data + size);
    // The link is shared, so without this the decoder would start where the previous input left
    // off.
    response.pos = 0;
    VioDocument doc = newVioDocument();
    VioParamNode node = ensureChild(docRoot(doc), TVioLink::rspNodeName(code));
    expectingProgramErrors([&] { link().getParams0xXX(code, node); });
    // The checks from here on also run when decoding ended in an error, so what was decoded up to
    // that point must keep the rules too. A position equal to the size is fine: everything was
    // used.
    if (response.pos > response.data.size())
        broken("the decoder read past the response");
    checkUtf8(docRoot(doc));
    // The text is thrown away; the call is outside expectingProgramErrors, so even one of the
    // program's own errors while writing the document counts as a finding.
    documentText(doc);
}

void responseReader(const uint8_t* data, size_t size)
{
    if (size < 3)
        return;
    TVioLowIO io;
    // The remainder gives 0 to 3, so the time-out is 0, 50, 100 or 150: a byte of 6 gives 6 % 4 *
    // 50 = 100.
    io.TimeoutA = data[0] % 4 * 50;
    io.TimeoutC = data[1] % 4 * 50;
    const uint16_t code = pickCode(data[2]);
    auto owned = std::make_unique<PlaybackLine>(data + 3, size - 3);
    // Taken before the move below, which empties owned but leaves the object where it is, so the
    // checks can still see what was read and sent.
    const PlaybackLine& line = *owned;
    io.port().attach("fuzz", std::move(owned));
    bool answered = false;
    expectingProgramErrors([&] {
        io.transact(code);
        answered = true;
    });
    if (line.read() > size - 3)
        broken("the reader read past the line");
    if (!answered)
        return;
    const std::vector<uint8_t>& response = io.responseData.data;
    const size_t len = response.size();
    // The last test also protects the pointer arithmetic below: a frame is STX, LEN, len bytes and
    // a check byte, so at least len + 3 bytes must have been read.
    if (len == 0 || len > 255 || line.read() < len + 3)
        broken("the response is not a frame's length");
    // The frame taken must be the last thing read, so it is found by counting back. With 7 bytes
    // read and a response of 2, it starts at offset 2, after any junk or earlier frames.
    const uint8_t* frame = line.bytes() + line.read() - (len + 3);
    if (frame[0] != kSTX || frame[1] != len || !std::equal(response.begin(), response.end(), frame + 2))
        broken("the response is not the last frame the line brought");
    // The check byte is the XOR of LEN and the response, without STX: for LEN 02 and bytes 1F 00
    // it is 1D.
    uint8_t check = frame[1];
    for (uint8_t b : response)
        check ^= b;
    if (check != frame[len + 2])
        broken("a frame with a wrong check byte was taken");
    // A first byte of 0xFF announces a two-byte code, so FF 34 is read as 0xFF34.
    const uint16_t got = response[0] == 0xFF && len > 1 ? uint16_t(0xFF00 | response[1]) : response[0];
    if (got != code || io.responseData.available() == 0)
        broken("a response of another code or without a status byte was taken");
    if (line.sent().empty() || line.sent().back() != kACK)
        broken("the frame taken was not acknowledged");
}

void requestEncoder(const uint8_t* data, size_t size)
{
    if (size < 2)
        return;
    const uint16_t code = pickCode(data[0]);
    const uint8_t naming = data[1];
    size_t pos = 2;
    // Text up to a zero byte (or the end).
    auto takeText = [&] {
        // Returns the text and steps over its zero byte: 41 42 00 gives "AB" and moves pos by 3.
        // At the end of the input it returns an empty text, so truncated entries need no special
        // case.
        size_t start = pos;
        while (pos < size && data[pos] != 0)
            ++pos;
        std::string text(reinterpret_cast<const char*>(data + start), pos - start);
        if (pos < size)
            ++pos;
        return text;
    };

    VioDocument doc = newVioDocument();
    // Mostly the element the code expects; else another name, or one that commandFromDocument reads.
    std::string elementName = TVioLink::reqNodeName(code);
    if (naming >= 0xF0)
        elementName = takeText();
    else if (naming >= 0xE0)
        elementName = "VioReq0x" + takeText();
    VioParamNode request = docRoot(doc).append_child(elementName.c_str());
    // Every pass uses up at least the selector byte, so the loop ends.
    while (pos < size) {
        const uint8_t selector = data[pos++];
        std::string name = selector & 0x80 ? takeText() : std::string(kParameterNames[selector % kParameterCount]);
        std::string value = takeText();
        VioParamNode child = request.append_child(name.c_str());
        // An empty value leaves the element with no text node at all, so the encoder also meets
        // parameters without a value.
        if (!value.empty())
            child.append_child(pugi::node_pcdata).set_value(value.c_str());
    }

    // Run for its handling of odd element names only; its result is not used, and a refusal
    // doesn't stop the encoding below.
    expectingProgramErrors([&] { TVioLink::commandFromDocument(doc); });
    bool encoded = false;
    expectingProgramErrors([&] {
        link().setParams0xXX(code, request);
        encoded = true;
    });
    // LEN is one byte and counts the code as well, so the parameters may take 254 bytes after a
    // one-byte code and 253 after a two-byte one.
    const size_t codeSize = code > 0xFF ? 2 : 1;
    if (encoded && link().lowIO().requestData.size() + codeSize > 255)
        broken("an encoded request does not fit LEN");
}

void csvImport(const uint8_t* data, size_t size)
{
    writeScratch(data, size);
    TMemDataset goods;
    test::fillGoodsPlaceholders(goods, 50);
    // Taken before the import, to prove below that a refused file leaves no partial change behind.
    const auto before = cells(goods);
    bool imported = false;
    expectingProgramErrors([&] {
        TStringLines lines;
        TDBIO4CSV::loadLinesFromFile(lines, scratchFile());
        TDBIO4CSV::importFromLines(lines, goods, TDBIO4CSV::kNoSeparator);
        imported = true;
    });
    if (goods.RecordCount() != 50 || goods.GetState() != TMemDataset::State::Browse)
        broken("the import inserted or deleted records, or left one in edit");
    if (!imported && cells(goods) != before)
        broken("a refused import changed the dataset");

    // What the import stored goes out and comes back unchanged.
    TStringLines exported;
    // From here on nothing is caught: the values are ones the dataset already accepted, so an
    // error while exporting or importing them again is a finding.
    TDBIO4CSV::exportToLines(exported, goods, ';');
    TMemDataset again;
    test::fillGoodsPlaceholders(again, 50);
    TDBIO4CSV::importFromLines(exported, again, ';');
    if (cells(again) != cells(goods))
        broken("exported values do not import back unchanged");
}

void goodsCatalogue(const uint8_t* data, size_t size)
{
    writeScratch(data, size);
    // Filled once per process, so values from earlier inputs stay in it. The checks below look
    // only at the record count and the state, which no import may change, whatever the cells hold.
    static TMemDataset goods;
    static const bool made = (test::fillGoodsPlaceholders(goods, 10000), true);
    (void)made;
    expectingProgramErrors([&] {
        const std::string text =
            TioWith1C::makeGoodsCSV(scratchFile(), goods.FieldByName(TVioTable::makeFieldsName(4, 1)).Size() / 4).Text;
        TDBIO4CSV::importFromLines(TDBIO4CSV::splitLines(text), goods, TDBIO4CSV::kNoSeparator);
    });
    if (goods.RecordCount() != 10000 || goods.GetState() != TMemDataset::State::Browse)
        broken("the goods import inserted or deleted records, or left one in edit");
}

namespace {

bool sameBackup(const RegisterBackup& a, const RegisterBackup& b)
{
    // Equal table counts are checked before the loop, so indexing b.tables is in range. Tables,
    // records and fields must also match in order, not just in content.
    auto sameField = [](const BackupField& x, const BackupField& y) {
        return x.number == y.number && x.name == y.name && x.isString == y.isString && x.size == y.size &&
               x.min == y.min && x.max == y.max;
    };
    if (a.created != b.created || a.programVersion != b.programVersion || !a.identity.sameModel(b.identity) ||
        a.identity.deviceName != b.identity.deviceName || a.identity.serialNumber != b.identity.serialNumber ||
        a.tables.size() != b.tables.size())
        return false;
    for (size_t t = 0; t < a.tables.size(); ++t) {
        const BackupTable& x = a.tables[t];
        const BackupTable& y = b.tables[t];
        if (x.number != y.number || x.name != y.name || x.records != y.records ||
            !std::equal(x.fields.begin(), x.fields.end(), y.fields.begin(), y.fields.end(), sameField))
            return false;
    }
    return true;
}

// The fixed register a restore compares with: a small one (three goods), started once, its port
// open for the process's life.
struct TModelRegister {
    std::unique_ptr<sim::TRegisterSim> sim;
    std::string port;

    TModelRegister()
    {
        sim::SimOptions options;
        // Options are read when the simulator is constructed, so this has to come first; the port
        // can be opened only after start() has returned its name.
        options.reg.goodsCount = 3;
        sim = std::make_unique<sim::TRegisterSim>(options);
        port = sim->start();
        TVioPasIO::openPort(port, TVioPasIO::kBaudRate);
    }
};

TModelRegister& modelRegister()
{
    // Built at the first backup the reader accepts, so refused inputs don't pay for starting a
    // simulator.
    static TModelRegister model;
    return model;
}

} // namespace

void backupFile(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::optional<RegisterBackup> taken;
    expectingProgramErrors([&] { taken = parseBackupFile(text, "fuzz.xml"); });
    if (!taken)
        return;

    // What the reader takes, the writer writes so that the reader takes it back unchanged.
    std::optional<RegisterBackup> again;
    // Not expectingProgramErrors: here the program's own error is a broken rule, because the text
    // came from its own writer. The message is printed first, as abort would lose it.
    try {
        again = parseBackupFile(backupFileText(*taken), "again.xml");
    } catch (const EKelmoError& e) {
        std::fprintf(stderr, "kelmo fuzz: %s\n", e.what());
        broken("a backup as written is refused by the reader");
    }
    if (!sameBackup(*taken, *again))
        broken("a backup does not read back as it was written");

    // Compared with the register: only what the file holds, and only fields that differ.
    TModelRegister& model = modelRegister();
    RegisterRestore restore(model.port, *taken);
    bool compared = false;
    expectingProgramErrors([&] {
        restore.identify();
        restore.allowOtherRegister();
        restore.compare();
        compared = true;
    });
    if (!compared)
        return;
    for (const RestoreDifference& d : restore.differences()) {
        const BackupTable* table = taken->findTable(d.table);
        // Record and field numbers count from 1, so they are tested against 1 before 1 is
        // subtracted: record 1, field 2 is records[0][1]. The inner index is bounded by the field
        // count, which relies on every record having a value for each field.
        if (!table || d.record < 1 || size_t(d.record) > table->records.size() || d.field < 1 ||
            size_t(d.field) > table->fields.size())
            broken("a difference names a field the file does not hold");
        if (d.inFile != table->records[size_t(d.record - 1)][size_t(d.field - 1)] || d.inFile == d.onRegister)
            broken("a difference does not show the file's value, or shows a value the register holds");
    }
    // The simulator is shared and its count is not reset here, so a write made while handling an
    // earlier input shows up too.
    if (model.sim->commandCount(0x1E) != 0)
        broken("a comparison wrote to the register");
}

const std::vector<TFuzzPath>& fuzzPaths()
{
    // Static, so the reference handed out stays valid for the life of the process. The names also
    // name the input folders, so renaming an entry means moving its folders.
    static const std::vector<TFuzzPath> paths = {
        {"response_decoder", responseDecoder}, {"response_reader", responseReader},
        {"request_encoder", requestEncoder},   {"csv_import", csvImport},
        {"goods_catalogue", goodsCatalogue},   {"backup_file", backupFile},
    };
    return paths;
}

} // namespace kelmo::fuzz
