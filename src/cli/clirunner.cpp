#include "clirunner.h"

#include "backupfile.h"
#include "clicommands.h"
#include "comport.h"
#include "dbio4csv.h"
#include "exportsaleto1c.h"
#include "fileio.h"
#include "iowith1c.h"
#include "portnames.h"
#include "registerbackup.h"
#include "registerrestore.h"
#include "strutil.h"
#include "textcodec.h"
#include "viodumps.h"

#include <algorithm>
#include <atomic>
#include <istream>
#include <memory>
#include <ostream>

namespace kelmo {
namespace {

constexpr const char* kSaleLogCleared = "Журнал продаж очищен!";
constexpr const char* kProgramVersion = "kelmo1fdb-cli " KELMO_VERSION_TEXT;

// Set by Ctrl+C (a signal handler: a lock-free atomic is all it may touch); every port's command
// looks at it at each of its steps.
std::atomic<bool> gInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The document with the text of every Password element replaced by "***", on one line: line
// breaks inside values are written as character references, and the other control characters,
// which XML 1.0 does not allow even as references, in the escaped form of escapeXmlControls
// ("\x1F"; a backslash as "\\"), so that the output is well-formed XML.
std::string maskedDocumentText(const VioDocument& doc)
{
    auto copy = std::make_shared<pugi::xml_document>();
    copy->reset(*doc);
    auto escape = [](auto item) {
        const std::string escaped = escapeXmlControls(item.value());
        if (escaped != item.value())
            item.set_value(escaped.c_str());
    };
    std::vector<pugi::xml_node> stack{copy->document_element()};
    while (!stack.empty()) {
        pugi::xml_node node = stack.back();
        stack.pop_back();
        if (!node)
            continue;
        for (pugi::xml_attribute attr = node.first_attribute(); attr; attr = attr.next_attribute())
            escape(attr);
        if (std::string_view(node.name()) == "Password") {
            while (node.first_child())
                node.remove_child(node.first_child());
            node.append_child(pugi::node_pcdata).set_value("***");
            continue;
        }
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            if (child.type() == pugi::node_element)
                stack.push_back(child);
            else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
                escape(child);
        }
    }
    std::string text = documentText(copy);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n')
            out += "&#10;";
        else if (c == '\r')
            out += "&#13;";
        else
            out += c;
    }
    return out;
}

// "д", "да", "y", "yes" in any letter case.
bool isYes(std::string answer)
{
    while (!answer.empty() &&
           (answer.back() == '\r' || answer.back() == '\n' || answer.back() == ' ' || answer.back() == '\t'))
        answer.pop_back();
    size_t first = answer.find_first_not_of(" \t");
    answer.erase(0, first == std::string::npos ? answer.size() : first);
    std::string lower;
    for (size_t i = 0; i < answer.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(answer[i]);
        // Upper-case Д (D0 94) and А (D0 90) in UTF-8 become д (D0 B4) and а (D0 B0).
        if (c == 0xD0 && i + 1 < answer.size() &&
            (static_cast<unsigned char>(answer[i + 1]) == 0x94 || static_cast<unsigned char>(answer[i + 1]) == 0x90)) {
            lower += char(0xD0);
            lower += char(static_cast<unsigned char>(answer[i + 1]) + 0x20);
            ++i;
            continue;
        }
        lower += (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c);
    }
    return lower == "д" || lower == "да" || lower == "y" || lower == "yes";
}

} // namespace

// Whether a file can be written under this name: a temporary file is made beside it and removed
// (the target itself is not touched). EFileError as the write itself would say it: the target
// is a folder, its folder does not exist or may not be written.
void checkFileTarget(const std::string& file)
{
    SafeFileWriter probe(file);
}

const char* cliProgramVersion()
{
    return kProgramVersion;
}

const std::atomic<bool>& cliInterrupted()
{
    return gInterrupted;
}

void requestCliInterrupt() noexcept
{
    gInterrupted.store(true);
}

void stopIfInterrupted()
{
    if (gInterrupted.load())
        throw operatorAbort();
}

TPortSession::TPortSession(std::string port) : port_(std::move(port))
{
    TVioPasIO::openPort(port_, TVioPasIO::kBaudRate);
}

TPortSession::~TPortSession()
{
    if (TVioPasIO::isOpen(port_))
        TVioPasIO::closePort(port_);
}

std::string TFileClaims::claim(const std::string& file, const std::string& port)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [claimed, owner] : claimed_)
        if (sameTextAscii(claimed, file))
            return owner == port ? std::string() : owner;
    claimed_.emplace_back(file, port);
    return std::string();
}

// Every step of a long command passes here, shown or not: Ctrl+C takes effect at the next one.
TVioProgressEvent TCliRunner::progress()
{
    const bool shown = console_.terminal() && !o_.trace;
    return [this, shown](const std::string& text) {
        stopIfInterrupted();
        if (shown)
            console_.progress(key_, text);
    };
}

TransferProgressEvent TCliRunner::transferProgress()
{
    const bool shown = console_.terminal() && !o_.trace;
    // Several registers share one progress line: each shows the short form.
    return [this, shown](const TransferProgress& p) {
        stopIfInterrupted();
        if (shown)
            console_.progress(key_, key_.empty() ? p.text() : p.shortText());
    };
}

void TCliRunner::print(const std::string& line)
{
    console_.finish(key_);
    console_.result(io_.out, key_, line);
}

std::string TCliRunner::fileName()
{
    if (file_)
        return *file_;
    if (namesBySerial(o_.fileName) && !serial_)
        (void)identify();
    const std::string serial = serial_ ? std::to_string(*serial_) : std::string();
    std::string file = expandFileName(
        o_.fileName,
        TFileNameParts{port_, serial, o_.fileName.find("{name}") != std::string::npos ? registerName() : std::string(),
                       runDate_});
    if (o_.writesFile()) {
        if (claims_)
            if (const std::string other = claims_->claim(file, port_); !other.empty())
                throw EKelmoError(strFormat("Файл «%s» записывает порт %s этой же команды (у ККТ один серийный "
                                            "номер?): файл не записан",
                                            file.c_str(), other.c_str()));
        checkFileTarget(file);
    }
    file_ = file;
    return file;
}

// The operations of the register book, by command; nullptr: the command is not journaled.
const char* bookSourceOf(TCliCommand command)
{
    switch (command) {
    case TCliCommand::Raw: return BookSource::Raw;
    case TCliCommand::Export: return BookSource::Load;
    case TCliCommand::Import: return BookSource::Import;
    case TCliCommand::Dump: return BookSource::Dump;
    case TCliCommand::GoodsImport: return BookSource::Import1C;
    case TCliCommand::SalesExport: return BookSource::SalesExport;
    case TCliCommand::ClearSaleLog: return BookSource::ClearSaleLog;
    case TCliCommand::Backup: return BookSource::Backup;
    case TCliCommand::Restore: return BookSource::Restore;
    case TCliCommand::Check: return BookSource::Check;
    default: return nullptr;
    }
}

// Whether a command identifies the register (0xFC, 0x11) as it reaches it: all but `raw`, which
// sends only what it is asked for, and `info`, whose own 0xFC and 0x11 tell who the register is.
bool identifiesFirst(TCliCommand command)
{
    return command != TCliCommand::Raw && command != TCliCommand::Info;
}

// The register book never changes the command's outcome: a book that cannot be written is said
// once on stderr (after the command's own error, when it failed), and the exit status is the
// command's.
int TCliRunner::run()
{
    const TCliCommandRow& command = o_.commandRow();
    if (command.port == TCliPort::None)
        return (this->*command.handler)();
    try {
        int status = kCliExitOk;
        if (command.port == TCliPort::Opened) {
            // A file the command writes is checked before the port is opened, unless its name waits
            // for the register's serial number (then right after 0x11, before anything else is read).
            if (command.writesFile && !namesBySerial(o_.fileName))
                (void)fileName();
            TPortSession session(port_);
            // Over the fleet every register is identified first and checked against the inventory.
            if (!expectedSerial_.empty())
                (void)identify();
            status = (this->*command.handler)();
            written_ = status == kCliExitOk;
        } else {
            status = (this->*command.handler)(); // it opens the port once its own checks are done
        }
        if (operation_) {
            if (status == kCliExitOk)
                operation_->finish();
            else
                operation_->fail(status == kCliExitDiffers ? "есть отличия" : "команда не выполнена");
            endOperation();
        }
        console_.finish(key_);
        if (!bookSaid_.empty())
            console_.line(key_, bookSaid_);
        return status;
    } catch (const std::exception& e) {
        // A register identified for a file's name ({serial}) was reached, whatever failed next;
        // over the fleet, the register expected on the port was tried, whatever failed first
        // (the port, its identity): its operation failed.
        if (!reached_ && (identity_ || !expectedSerial_.empty())) {
            try {
                reachRegister();
            } catch (...) {
                // Its own failure is the one said: the first.
            }
        }
        if (operation_) {
            operation_->fail(e);
            endOperation();
        }
        // Said after the command's own error, which the caller prints.
        if (journalNote_)
            *journalNote_ = bookSaid_;
        throw;
    }
}

const RegisterIdentity& TCliRunner::identify()
{
    if (!identity_) {
        identity_ = RegisterIdentity::read(port_);
        serial_ = identity_->serialNumber;
    }
    // Another register on the inventory's port: nothing of the command is done on it.
    if (otherRegisterOnPort())
        throw EKelmoError(strFormat("На порту %s отвечает ККТ %u, а не %s по учёту: команда не выполнена, ничего "
                                    "не записано",
                                    port_.c_str(), unsigned(identity_->serialNumber), expectedSerial_.c_str()),
                          ErrorKind::OtherRegister);
    return *identity_;
}

void TCliRunner::reachRegister()
{
    if (reached_)
        return;
    reached_ = true;
    const char* source = bookSourceOf(o_.command);
    try {
        if (identifiesFirst(o_.command))
            register_ = bookRegisterOf(identify());
    } catch (...) {
        // A register that does not answer is an operation that failed on that port (over the
        // fleet, the register expected there). Another register that answered instead was seen
        // there, by no operation.
        if (source)
            beginOperation(source);
        if (otherRegisterOnPort()) {
            std::string notice;
            const std::string warning = noteRegisterSeen(journal_, bookRegisterOf(*identity_), port_, notice);
            bookSays(notice, warning);
        }
        throw;
    }
    if (source)
        beginOperation(source);
    else if (!register_.serial.empty())
        registerSeen(register_);
}

void TCliRunner::beginOperation(const char* source, std::optional<std::string> file)
{
    if (!file)
        file = o_.fileName.empty() ? std::string()
               : file_             ? *file_
                       : expandFileName(o_.fileName, TFileNameParts{port_, serial_ ? std::to_string(*serial_) : "",
                                                                    name_, runDate_});
    operation_.emplace(journal_, source, port_, *file, register_, expectedSerial_);
}

void TCliRunner::bookSays(const std::string& notice, const std::string& warning)
{
    for (const std::string& line : {notice, warning.empty() ? warning : "Внимание: " + warning})
        if (!line.empty())
            bookSaid_ += (bookSaid_.empty() ? "" : "\n") + line;
}

void TCliRunner::endOperation()
{
    bookSays(operation_->notice(), operation_->warning());
    operation_.reset();
}

void TCliRunner::registerSeen(const BookRegister& r)
{
    register_ = r;
    if (operation_) {
        operation_->setRegister(r);
        return;
    }
    std::string notice;
    const std::string warning = noteRegisterSeen(journal_, r, port_, notice);
    bookSays(notice, warning);
}

// The system's ports and, on POSIX, the extra names of KELMO1FDB_PORTS (pseudo-terminals,
// rfcomm devices), sorted ignoring letter case as the program's Port menu lists them.
int TCliRunner::ports()
{
    // A port the system describes (a Windows COM port's friendly name) has it after a tab.
    const std::vector<std::string> names = choosablePortNames();
    const std::vector<std::string> captions = portCaptions(names);
    for (size_t i = 0; i < names.size(); ++i)
        io_.out << names[i] << (captions[i] != names[i] ? "\t" + captions[i] : std::string()) << '\n';
    io_.out.flush();
    return kCliExitOk;
}

int TCliRunner::raw()
{
    VioDocument doc = newVioDocument();
    VioParamNode root = docRoot(doc);
    VioParamNode request = ensureChild(root, TVioLink::reqNodeName(o_.code));
    bool hasPassword =
        std::any_of(o_.params.begin(), o_.params.end(), [](const auto& p) { return p.first == "Password"; });
    if (!hasPassword)
        writeValue(request, "Password", int64_t(TVioPasIO::defaultPassword()));
    for (const auto& [name, value] : o_.params)
        writeValue(request, name, value);
    reachRegister();
    if (o_.timeoutA)
        setAttrInt(root, "TimeoutA", *o_.timeoutA);
    if (o_.timeoutC)
        setAttrInt(root, "TimeoutC", *o_.timeoutC);

    // A field written as given is journaled as any other write: before it is sent, and how it ended.
    WriteObserver* observer = o_.code == 0x1E ? currentWriteObserver() : nullptr;
    if (observer)
        observer->writesPlanned({rawFieldWrite(port_, o_.params)});
    VioDocument result;
    try {
        result = TVioPasIO::execute(port_, 0, doc);
    } catch (const std::exception& e) {
        if (observer)
            observer->writesDone({failedWriteState(e)});
        throw;
    }
    if (observer)
        observer->writesDone({WriteState::Written});
    // A 0x11 asked for tells the register's serial number: the register seen on the port.
    if (o_.code == 0x11 && findChild(docRoot(result), TVioLink::rspNodeName(0x11))) {
        RegisterIdentity seen;
        seen.takeStatus(result);
        BookRegister r;
        r.serial = std::to_string(seen.serialNumber);
        r.firmware = seen.firmware;
        registerSeen(r);
    }
    print(maskedDocumentText(result));
    return kCliExitOk;
}

int TCliRunner::info()
{
    // Every value of both replies, as the register gave them.
    std::vector<std::string> lines;
    IdentifyOptions how;
    how.reply = [&lines](uint8_t code, const VioDocument& doc) {
        VioParamNode response = findChild(docRoot(doc), TVioLink::rspNodeName(code));
        for (VioParamNode value = response.first_child(); value; value = value.next_sibling())
            if (value.type() == pugi::node_element)
                lines.push_back(std::string(value.name()) + ": " + nodeText(value));
    };
    registerSeen(bookRegisterOf(RegisterIdentity::read(port_, how)));
    for (const std::string& line : lines)
        print(line);
    return kCliExitOk;
}

int TCliRunner::tables()
{
    std::vector<std::string> names;
    reachRegister();
    TVioTable::getTablesList(port_, names);
    std::vector<std::string> lines;
    for (size_t i = 0; i < names.size(); ++i) {
        stopIfInterrupted();
        TVioResponse info = TVioTable::getTablesInfo(port_, uint8_t(i + 1));
        lines.push_back(strFormat("%.2d\t%s\t%s\t%s", int(i + 1), names[i].c_str(), info.value("RecordsCount").c_str(),
                                  info.value("FieldsCount").c_str()));
    }
    for (const std::string& line : lines)
        print(line);
    return kCliExitOk;
}

int TCliRunner::exportTable()
{
    const std::string file = fileName();
    reachRegister();
    TableSession table(port_, o_.table);
    if (o_.range.First != kAllRecords.First || o_.range.Last != kAllRecords.Last) {
        // A range past the table's last record would give a file of the header alone.
        table.load(kNoRecords, progress());
        if (o_.range.First > table.recordsCount())
            throw EKelmoError(strFormat("Записи %d-%d лежат за концом таблицы %.2d: в ней записей %d; файл не записан",
                                        int(o_.range.First), int(o_.range.Last), int(o_.table), table.recordsCount()),
                              ErrorKind::Input);
    }
    table.load(o_.range, progress());
    TDBIO4CSV::saveLinesToFile(table.exportLines(), file);
    console_.finish(key_);
    return kCliExitOk;
}

int TCliRunner::importTable()
{
    TStringLines lines;
    TDBIO4CSV::loadLinesFromFile(lines, fileName());
    reachRegister();
    // Nothing is read: every value of the file is written, the empty ones included.
    TableSession table(port_, o_.table);
    table.load(kNoRecords, progress());
    // The tool writes at once, without the grid's look before saving: a file of another table
    // (a slip of one digit) is refused by its header, unless the columns are asked for by order.
    if (!o_.byPosition)
        if (const std::string mismatch = table.headerMismatch(lines); !mismatch.empty())
            throw EDBIO4CSV(strFormat("Заголовок файла не совпадает с полями таблицы %.2d (%s); ничего не записано. "
                                      "Чтобы загрузить столбцы по порядку, укажите --by-position",
                                      int(o_.table), mismatch.c_str()));
    table.importLines(lines);
    for (const std::string& note : table.importNotes())
        console_.line(key_, note);
    TableSession::Changes changes = table.pendingChanges();
    saveTelling(table);
    print(changes.text(o_.table));
    return kCliExitOk;
}

void TCliRunner::saveTelling(TableSession& table)
{
    try {
        table.save(progress());
    } catch (...) {
        // What was written and what is left, before the error itself.
        if (const auto& stop = table.lastStop()) {
            console_.finish(key_);
            console_.line(key_, strFormat("Таблица %.2d: %s; запустите команду снова, чтобы записать остальное",
                                          int(table.table()), stop->text().c_str()));
        }
        throw;
    }
}

int TCliRunner::writeTemplate()
{
    TDBIO4CSV::saveLinesToFile(TDBIO4CSV::goodsTemplateLines(';'), o_.fileName);
    return kCliExitOk;
}

int TCliRunner::dump()
{
    const std::string file = fileName();
    reachRegister();
    TVioDumps::readDumpToFile(port_, dumpPassword_, progress(), file, o_.dumpKind);
    console_.finish(key_);
    return kCliExitOk;
}

// Both tables are built and filled from the catalogue before anything is written, so a
// catalogue that does not fit the register (a goods code above the goods table's size) leaves
// the register as it was.
int TCliRunner::goodsImport()
{
    // The catalogue may be named for the port; a name for the serial number needs the register.
    std::optional<TPortSession> session;
    if (namesBySerial(o_.fileName))
        session.emplace(port_);
    const std::string file = fileName();
    // A catalogue the conversion refuses is refused before the port is opened.
    (void)TioWith1C::makeGoodsCSV(file, TioWith1C::kNoNameLimit);
    if (!session)
        session.emplace(port_);
    reachRegister();
    for (const std::string& line : importCatalogue(file))
        print(line);
    return kCliExitOk;
}

std::vector<std::string> TCliRunner::importCatalogue(const std::string& file)
{
    TStringLines departments = TDBIO4CSV::splitLines(TioWith1C::makeDepartmentsCSV());
    // Names are cut to the goods table's name field while the catalogue is converted, so the
    // table already holds what will be sent: its structure comes first.
    auto goodsTable = std::make_unique<TableSession>(port_, 4);
    goodsTable->load(kNoRecords, progress());
    const int nameSize = TioWith1C::goodsNameSize(goodsTable->mdData);
    // A code past the goods table is refused here, naming the good, before anything is written.
    const TGoodsCSV catalogue = TioWith1C::makeGoodsCSV(file, nameSize, goodsTable->recordsCount());
    TStringLines goods = TDBIO4CSV::splitLines(catalogue.Text);

    std::vector<std::unique_ptr<TableSession>> tables;
    for (auto [number, lines] : {std::pair<uint8_t, const TStringLines*>{3, &departments}, {4, &goods}}) {
        if (lines->size() <= 1)
            continue;
        auto table = number == 4 ? std::move(goodsTable) : std::make_unique<TableSession>(port_, number);
        if (!table->loaded())
            table->load(kNoRecords, progress());
        table->importLines(*lines);
        tables.push_back(std::move(table));
    }
    if (const std::string cut = TioWith1C::namesCutText(catalogue, nameSize); !cut.empty())
        console_.line(key_, cut);
    for (const std::string& same : catalogue.SameNames)
        console_.line(key_, same);
    std::vector<std::string> done;
    for (auto& table : tables) {
        TableSession::Changes changes = table->pendingChanges();
        saveTelling(*table);
        done.push_back(changes.text(table->table()));
    }
    return done;
}

int TCliRunner::salesExport()
{
    const std::string file = fileName();
    reachRegister();
    TExportSaleTo1C job;
    job.run(port_, file, [this, &job](const std::string& log) {
        if (!job.saved()) // a Ctrl+C once the report is in its file comes too late for it
            stopIfInterrupted();
        console_.showLog(key_, log);
    });
    console_.finish(key_);
    if (o_.clearSaleLog) {
        // Clearing is an operation of its own, as in the program, after the export's, which is done.
        if (operation_) {
            operation_->finish();
            endOperation();
            beginOperation(BookSource::ClearSaleLog, file);
        }
        stopIfInterrupted(); // a Ctrl+C during the export keeps the log
        kelmo::clearSaleLog(port_);
        print(kSaleLogCleared);
    }
    return kCliExitOk;
}

int TCliRunner::clearSaleLogCommand()
{
    if (!o_.yes) {
        if (!io_.inIsTerminal) {
            console_.line("Журнал продаж не очищен: нет терминала для подтверждения (укажите --yes)");
            return kCliExitUsage;
        }
        console_.prompt("Очистить журнал продаж? [д/Н] ");
        std::string answer;
        std::getline(io_.in, answer);
        // Ctrl+C at the question ends the wait for the answer: it is a "no".
        if (gInterrupted.load() || !isYes(answer)) {
            console_.line("Журнал продаж не очищен");
            return kCliExitFailure;
        }
    }
    TPortSession session(port_);
    reachRegister();
    kelmo::clearSaleLog(port_);
    print(kSaleLogCleared);
    return kCliExitOk;
}

// The whole register is read first and the file written at the end: a backup that fails or is
// interrupted leaves no file.
int TCliRunner::backup()
{
    const std::string file = fileName();
    reachRegister();
    RegisterBackup backup = readRegisterBackup(port_, kProgramVersion, transferProgress(), &identify());
    saveBackupFile(backup, file);
    size_t records = 0;
    for (const BackupTable& t : backup.tables)
        records += t.records.size();
    if (operation_)
        operation_->noteBackup(bookBackupOf(backup, file));
    print(strFormat("Сохранено таблиц: %d, записей: %d, файл: %s", int(backup.tables.size()), int(records),
                    file.c_str()));
    if (o_.keep)
        keepNewestBackups(*o_.keep);
    return kCliExitOk;
}

int TCliRunner::restore()
{
    RegisterRestore restore(port_, loadBackupFile(fileName()));
    reachRegister();
    const TransferProgressEvent shown = transferProgress();
    // The restore's own identification, right before it compares, is the one it checks.
    restore.identify(shown);
    registerSeen(bookRegisterOf(restore.registerIdentity()));
    if (restore.otherRegister()) {
        if (!o_.otherRegister)
            throw EKelmoError(restore.otherRegisterText() +
                              ": файл другой ККТ, восстановление только с --other-register; ничего не записано");
        restore.allowOtherRegister();
    }
    restore.compare(o_.tables, shown);
    console_.finish(key_);
    for (const std::string& note : restore.notes())
        console_.line(key_, note);
    // A table left out (its record count is not the file's) is said, the others go on.
    for (const RestoreSkippedTable& table : restore.skipped())
        console_.line(key_, table.text());
    if (o_.dryRun) {
        for (const RestoreDifference& d : restore.differences())
            print(d.text());
        if (restore.differences().empty())
            print("Отличий нет");
        return kCliExitOk;
    }
    // Table by table: each record's lines once it is written, then the table's summary.
    const std::vector<int> compared = restore.comparedTables();
    for (size_t i = 0; i < compared.size(); ++i) {
        std::vector<RestoreTableSummary> done;
        try {
            done = restore.write({compared[i]}, shown, [this](const std::vector<const RestoreDifference*>& record) {
                for (const RestoreDifference* d : record)
                    print(d->text());
            });
        } catch (...) {
            // Where it stopped and what it wrote, before the error itself.
            if (const auto& stop = restore.lastStop()) {
                std::string text = stop->text();
                int later = 0;
                for (const RestoreTableSummary& s : restore.summary())
                    later += s.table > compared[i] && s.fields > 0 ? 1 : 0;
                if (later > 0)
                    text += strFormat("; не записаны и таблицы после неё с отличиями: %d", later);
                console_.finish(key_);
                console_.line(key_, text + "; запустите команду снова, чтобы записать остальное");
            }
            throw;
        }
        for (const RestoreTableSummary& summary : done)
            print(summary.text());
    }
    return kCliExitOk;
}

} // namespace kelmo
