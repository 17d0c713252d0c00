#include "journal.h"

#include "dbio4csv.h"
#include "fileio.h"
#include "inifile.h"
#include "registerbackup.h"
#include "strutil.h"
#include "violink.h"
#include "viotable.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace kelmo {
namespace {

// The ports of a many-port run open their operations on threads of their own: the user's name is
// looked up with the reentrant call (getpwuid shares one static record between threads).
std::string osUser()
{
#ifdef _WIN32
    if (const char* u = std::getenv("USERNAME"))
        return u;
#else
    if (const char* u = std::getenv("USER"); u && *u)
        return u;
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
#endif
    return std::string();
}

std::string computerName()
{
#ifdef _WIN32
    if (const char* c = std::getenv("COMPUTERNAME"))
        return c;
    return std::string();
#else
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0)
        return name;
    return std::string();
#endif
}

// SHA-256 (FIPS 180-4), for the backups the book lists.
class Sha256 {
public:
    void update(const unsigned char* data, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            block_[used_++] = data[i];
            if (used_ == 64) {
                transform();
                used_ = 0;
            }
        }
        length_ += n;
    }
    std::string hex()
    {
        const uint64_t bits = length_ * 8;
        const unsigned char pad = 0x80;
        update(&pad, 1);
        const unsigned char zero = 0;
        while (used_ != 56)
            update(&zero, 1);
        unsigned char len[8];
        for (int i = 0; i < 8; ++i)
            len[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        update(len, 8);
        std::string out;
        for (uint32_t v : h_)
            out += strFormat("%08x", unsigned(v));
        return out;
    }

private:
    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
    void transform()
    {
        static constexpr uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(block_[4 * i]) << 24 | uint32_t(block_[4 * i + 1]) << 16 |
                   uint32_t(block_[4 * i + 2]) << 8 | uint32_t(block_[4 * i + 3]);
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h_[0] += a;
        h_[1] += b;
        h_[2] += c;
        h_[3] += d;
        h_[4] += e;
        h_[5] += f;
        h_[6] += g;
        h_[7] += h;
    }

    std::array<uint32_t, 8> h_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    unsigned char block_[64] = {};
    size_t used_ = 0;
    uint64_t length_ = 0;
};

} // namespace

std::string fileSha256(const std::string& fileName, int64_t* size)
{
    std::ifstream in(utf8Path(fileName), std::ios::binary);
    if (!in)
        throw EFileError(strFormat("Не удаётся прочитать файл «%s»", fileName.c_str()));
    Sha256 sha;
    char buf[65536];
    int64_t total = 0;
    while (in) {
        in.read(buf, sizeof buf);
        const std::streamsize n = in.gcount();
        sha.update(reinterpret_cast<const unsigned char*>(buf), size_t(n));
        total += n;
    }
    if (size)
        *size = total;
    return sha.hex();
}

std::string journalWarningText(const std::string& why)
{
    return "Операция не записана в журнал изменений: " + why;
}

Journal::Journal(std::string location, std::string unavailable)
    : location_(std::move(location)), unavailable_(std::move(unavailable))
{}

std::unique_ptr<Journal> Journal::chosen(const std::optional<std::string>& given, const std::string& settingsBaseName)
{
    if (given)
        return std::make_unique<Journal>(*given);
    try {
        const std::string location = locationFromSettings(TKelmoSettings::settingsPath(settingsBaseName));
#ifndef _WIN32
        // The data folder is made below the user's home, never the home itself: a home that is
        // not there (a service account, a command run with HOME pointing nowhere) keeps no book.
        if (location == defaultLocation() && environmentVariable("KELMO1FDB_DATA_HOME").value_or("").empty() &&
            environmentVariable("XDG_DATA_HOME").value_or("").empty()) {
            const std::string home = environmentVariable("HOME").value_or(std::string());
            std::error_code ec;
            if (home.empty() || !std::filesystem::is_directory(utf8Path(home), ec))
                return std::make_unique<Journal>(std::string(),
                                                 strFormat("домашняя папка «%s» не существует", home.c_str()));
        }
#endif
        return std::make_unique<Journal>(location);
    } catch (const std::exception& e) {
        return std::make_unique<Journal>(std::string(), errorText(e));
    }
}

std::string Journal::defaultLocation()
{
    return kelmoDataFolder() + "journal.sqlite";
}

std::string Journal::locationFromSettings(const std::string& settingsFile)
{
    const std::string chosen = TIniFile(settingsFile).readString(TKelmoSettings::kSection, kSettingsKey, "");
    return chosen.empty() ? defaultLocation() : chosen;
}

std::string Journal::shownLocation() const
{
    return maskedLocation(location_);
}

RegisterBook* Journal::book(std::string& whyNot)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (off()) {
        whyNot = "журнал выключен";
        return nullptr;
    }
    if (!unavailable_.empty()) {
        whyNot = unavailable_;
        return nullptr;
    }
    if (book_)
        return book_.get();
    try {
        if (!isPostgresLocation(location_)) {
            // The data folder may not exist yet on the first run.
            std::error_code ignored;
            const auto folder = utf8Path(location_).parent_path();
            if (!folder.empty())
                std::filesystem::create_directories(folder, ignored);
        }
        std::string movedAside;
        book_ = RegisterBook::open(location_, &movedAside);
        if (!movedAside.empty())
            notice_ = strFormat("Журнал изменений «%s» повреждён и переименован в «%s»; начат новый журнал",
                                location_.c_str(), movedAside.c_str());
        return book_.get();
    } catch (const std::exception& e) {
        whyNot = errorText(e);
        return nullptr;
    }
}

std::string Journal::takeNotice()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(notice_, std::string());
}

template <class Fn>
void JournalOperation::guarded(Fn&& fn) noexcept
{
    if (!book_)
        return;
    try {
        fn();
    } catch (const std::exception& e) {
        warning_ = journalWarningText(errorText(e));
        book_ = nullptr;
    } catch (...) {
        warning_ = journalWarningText("неизвестная ошибка");
        book_ = nullptr;
    }
}

JournalOperation::JournalOperation(Journal* journal, std::string kind, std::string port, std::string file,
                                   const BookRegister& known)
    : port_(std::move(port)), scope_(this)
{
    if (!journal || journal->off())
        return;
    std::string whyNot;
    book_ = journal->book(whyNot);
    notice_ = journal->takeNotice();
    if (!book_) {
        warning_ = journalWarningText(whyNot);
        return;
    }
    guarded([&] {
        if (!known.serial.empty()) {
            book_->noteRegister(known, port_);
            serial_ = known.serial;
        }
        id_ = book_->beginOperation(
            RegisterBook::OperationStart{std::move(kind), port_, serial_, std::move(file), osUser(), computerName()});
    });
}

JournalOperation::~JournalOperation()
{
    if (!ended_)
        end("failed", "операция не завершена");
}

void JournalOperation::setRegister(const BookRegister& r)
{
    if (r.serial.empty() || r.serial == serial_)
        return;
    serial_ = r.serial;
    guarded([&] {
        book_->noteRegister(r, port_);
        book_->setOperationSerial(id_, serial_);
    });
}

void JournalOperation::noteBackup(const BookBackup& backup)
{
    guarded([&] {
        BookBackup b = backup;
        if (b.serial.empty())
            b.serial = serial_;
        book_->noteBackup(id_, b);
    });
}

void JournalOperation::finish()
{
    end("ok", std::string());
}

void JournalOperation::fail(const std::exception& error)
{
    end(errorKind(error) == ErrorKind::Aborted ? "aborted" : "failed", errorText(error));
}

void JournalOperation::fail(const std::string& message)
{
    end("failed", message);
}

void JournalOperation::end(const std::string& outcome, const std::string& message) noexcept
{
    if (ended_)
        return;
    ended_ = true;
    // A batch told ahead that the save never reached: none of its fields was sent.
    for (int64_t id : takeAhead())
        marks_.emplace_back(id, WriteState::NotSent);
    guarded([&] {
        book_->endOperation(id_, outcome, message, marks_);
        marks_.clear();
    });
}

void JournalOperation::writesPlanned(const std::vector<FieldWrite>& writes) noexcept
{
    if (!book_)
        return;
    // The batch told ahead is this one (the save passes the same fields): recorded already.
    if (ahead_.valid()) {
        planned_ = takeAhead();
        return;
    }
    guarded([&] {
        planned_ = book_->journalWrites(id_, serial_, marks_, writes);
        marks_.clear();
    });
}

void JournalOperation::writesAhead(const std::vector<FieldWrite>& writes) noexcept
{
    if (!book_ || ahead_.valid() || writes.empty())
        return;
    guarded([&] {
        // The previous batch's outcomes are not known yet; the marks kept go with this batch.
        ahead_ =
            std::async(std::launch::async, [book = book_, id = id_, serial = serial_, marks = std::exchange(marks_, {}),
                                            writes] { return book->journalWrites(id, serial, marks, writes); });
    });
}

std::vector<int64_t> JournalOperation::takeAhead() noexcept
{
    std::vector<int64_t> ids;
    if (!ahead_.valid())
        return ids;
    guarded([&] { ids = ahead_.get(); });
    ahead_ = {}; // waits for the recording when the book was given up meanwhile
    return ids;
}

void JournalOperation::writesDone(const std::vector<WriteState>& states) noexcept
{
    if (!book_)
        return;
    // Kept until the next batch's writes or the operation's end, and written with them in one
    // transaction. An answer not yet in the book reads there as «неизвестно», which it is until then.
    for (size_t i = 0; i < planned_.size() && i < states.size(); ++i)
        marks_.emplace_back(planned_[i], states[i]);
    planned_.clear();
}

BookRegister bookRegisterOf(const RegisterIdentity& id)
{
    BookRegister r;
    r.serial = std::to_string(id.serialNumber);
    r.model = strFormat("%d.%d.%d", id.deviceType, id.deviceSubType, id.deviceModel);
    r.name = id.deviceName;
    r.firmware = id.firmware;
    return r;
}

BookBackup bookBackupOf(const RegisterBackup& backup, const std::string& fileName)
{
    BookBackup b;
    b.serial = std::to_string(backup.identity.serialNumber);
    // The file by its full name: "Кассы" opens it from wherever the program runs.
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(utf8Path(fileName), ec);
    b.file = ec ? fileName : pathToUtf8(full);
    b.tables = int(backup.tables.size());
    for (const BackupTable& t : backup.tables)
        b.records += int64_t(t.records.size());
    // A backup sent through a device or a pipe is no file to read back (a pipe would wait for a
    // writer for good): it is listed without its sum.
    if (!std::filesystem::is_regular_file(utf8Path(fileName), ec))
        return b;
    try {
        b.sha256 = fileSha256(fileName, &b.size);
    } catch (const std::exception&) {
        // The backup is written; a file that cannot be read back is listed without its sum.
    }
    return b;
}

namespace {
std::vector<std::string> journalValues(const BookWrite& w)
{
    return {bookLocalTime(w.at),
            w.serialText(),
            bookSourceText(w.source),
            w.user,
            strFormat("%.2d.%.4d.%.2d", w.table, int(w.record), w.field),
            w.fieldName,
            w.beforeText(),
            w.valueText(),
            writeStateText(w.state)};
}
} // namespace

std::string journalLine(const BookWrite& w)
{
    std::string line;
    for (const std::string& v : journalValues(w)) {
        if (!line.empty())
            line += '\t';
        // A value's own tabs and line breaks would break the columns.
        for (char c : v)
            line += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    }
    return line;
}

std::vector<std::string> journalCsvLines(const std::vector<BookWrite>& writes)
{
    std::vector<std::string> lines;
    lines.reserve(writes.size() + 1);
    lines.push_back(TCsvRow{
        ';',
        {"Время", "ККТ", "Источник", "Пользователь", "Поле", "Название поля", "Было", "Стало",
         "Состояние"}}.Text());
    for (const BookWrite& w : writes)
        lines.push_back(TCsvRow{';', journalValues(w)}.Text());
    return lines;
}

RevertPlan revertPlan(const std::vector<BookWrite>& writes, RegisterBook& book)
{
    RevertPlan plan;
    std::string serial;
    for (const BookWrite& w : writes) {
        if (w.serial.empty())
            throw EKelmoError("В выбранных записях журнала нет серийного номера ККТ: прежние значения не возвращаются");
        if (!serial.empty() && w.serial != serial)
            throw EKelmoError("Выбраны записи журнала разных ККТ: выберите записи одной ККТ");
        serial = w.serial;
    }
    if (serial.empty())
        return plan;
    bool known = false;
    for (const BookRegister& r : book.registers()) {
        if (r.serial != serial)
            continue;
        int type = 0, subType = 0, model = 0;
        if (std::sscanf(r.model.c_str(), "%d.%d.%d", &type, &subType, &model) == 3) {
            plan.expected.deviceType = type;
            plan.expected.deviceSubType = subType;
            plan.expected.deviceModel = model;
            plan.expected.deviceName = r.name;
            known = true;
        }
    }
    int64_t number = 0;
    if (!known || !tryStrToInt(serial, number))
        throw EKelmoError("ККТ " + serial + " неизвестна журналу изменений: прежние значения не возвращаются");
    plan.expected.serialNumber = uint32_t(number);
    // Oldest first, so that the first write of each field gives its value before.
    std::vector<const BookWrite*> ordered;
    for (const BookWrite& w : writes)
        ordered.push_back(&w);
    std::sort(ordered.begin(), ordered.end(), [](const BookWrite* a, const BookWrite* b) { return a->id < b->id; });
    for (const BookWrite* w : ordered) {
        const std::string where =
            strFormat("%.2d.%.4d.%.2d %s", w->table, int(w->record), w->field, w->fieldName.c_str());
        if (w->secret) {
            plan.skipped.push_back(where + ": пароль в журнале не хранится");
            continue;
        }
        if (!w->beforeKnown) {
            plan.skipped.push_back(where + ": прежнее значение не было прочитано");
            continue;
        }
        const bool taken = std::any_of(plan.targets.begin(), plan.targets.end(), [&](const RestoreTarget& t) {
            return t.table == w->table && t.record == w->record && t.field == w->field;
        });
        if (!taken)
            plan.targets.push_back(RestoreTarget{w->table, w->record, w->field, w->before});
    }
    return plan;
}

BookRegister bookRegisterOf(const VioDocument& fc, const VioDocument& status)
{
    RegisterIdentity id;
    id.takeModel(fc);
    id.takeStatus(status);
    return bookRegisterOf(id);
}

std::string noteRegisterSeen(Journal* journal, const BookRegister& r, const std::string& port, std::string& notice)
{
    if (!journal || journal->off() || r.serial.empty())
        return std::string();
    std::string whyNot;
    RegisterBook* book = journal->book(whyNot);
    notice = journal->takeNotice();
    if (!book)
        return "ККТ не записана в журнал изменений: " + whyNot;
    try {
        book->noteRegister(r, port);
    } catch (const std::exception& e) {
        return "ККТ не записана в журнал изменений: " + errorText(e);
    }
    return std::string();
}

} // namespace kelmo
