// The passwords sent to the register never show in clear: not in the byte trace, not in the
// messages of failed commands, not in what the command-line tool prints. The passwords used here
// (73 for the table commands, 9 for the dumps) appear nowhere else, so a match means a leak.
#include "faultsupport.h"

#include "comport.h"
#include "errors.h"
#include "memdataset.h"
#include "strutil.h"
#include "viodumps.h"
#include "viofpcdb.h"
#include "violink.h"
#include "viotable.h"
#include "viotrace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace kelmo::faults {
namespace {

using sim::Fault;
using sim::FaultSpec;

constexpr uint32_t kPassword = 73;    // 49 00 00 00 on the line
constexpr uint32_t kDumpPassword = 9; // 09 00 00 00 on the line

sim::SimOptions registerWithOwnPasswords()
{
    sim::SimOptions options = smallRegister();
    options.reg.password = kPassword;
    options.reg.dumpPassword = kDumpPassword;
    return options;
}

// The link's default password for the duration of a test.
class TDefaultPassword {
public:
    explicit TDefaultPassword(uint32_t password) : saved_(TVioPasIO::defaultPassword())
    {
        TVioPasIO::setDefaultPassword(password);
    }
    ~TDefaultPassword() { TVioPasIO::setDefaultPassword(saved_); }

private:
    uint32_t saved_;
};

// Collects the trace of the bytes on the line, one line per direction change.
class TTraceCapture {
public:
    TTraceCapture()
    {
        TVioTrace::setSink([this](const std::string&, char dir, const std::string& bytes) {
            std::lock_guard<std::mutex> guard(lock_);
            text_ += lines_.add(dir, bytes);
            pieces_.push_back({dir, bytes});
        });
    }
    ~TTraceCapture() { TVioTrace::setSink(nullptr); }

    struct Piece {
        char dir;
        std::string bytes;
    };
    std::vector<Piece> pieces()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return pieces_;
    }
    std::string text()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return text_;
    }

private:
    std::mutex lock_; // guards text_, lines_ and pieces_ (the sink runs on the commands' threads)
    std::string text_;
    TVioTraceLines lines_;
    std::vector<Piece> pieces_;
};

std::vector<std::string> tokens(const std::string& bytes)
{
    std::istringstream in(bytes);
    std::vector<std::string> out;
    for (std::string t; in >> t;)
        out.push_back(t);
    return out;
}

// A number standing alone in a text (not a part of a longer number such as 9997).
bool mentionsNumber(const std::string& text, uint32_t number)
{
    return std::regex_search(text, std::regex("(^|[^0-9])" + std::to_string(number) + "([^0-9]|$)"));
}

// The password in the line's byte order, as the trace writes bytes.
std::string passwordBytes(uint32_t password)
{
    return strFormat("%.2X %.2X %.2X %.2X", password & 0xFF, (password >> 8) & 0xFF, (password >> 16) & 0xFF,
                     password >> 24);
}

// Codes whose request starts with the password.
bool carriesPassword(uint16_t code)
{
    return code != 0xFC && code != 0x13;
}

// Every request frame of the trace that carries a password shows "**" for each of its bytes and
// for its check byte.
void expectMaskedRequests(const std::vector<TTraceCapture::Piece>& pieces, size_t& framesWithPassword)
{
    for (const auto& piece : pieces) {
        if (piece.dir != '>')
            continue;
        std::vector<std::string> t = tokens(piece.bytes);
        if (t.size() < 4 || t[0] != "02")
            continue; // ENQ, ACK
        const uint16_t code = uint16_t(std::stoul(t[2], nullptr, 16));
        const size_t at = code == 0xFF ? 4 : 3;
        if (!carriesPassword(code == 0xFF ? uint16_t(0xFF00 | std::stoul(t[3], nullptr, 16)) : code))
            continue;
        ASSERT_GE(t.size(), at + 5) << piece.bytes;
        for (size_t i = at; i < at + 4; ++i)
            EXPECT_EQ(t[i], "**") << piece.bytes;
        // The check byte is the XOR of the frame: with the other bytes in view it would give the
        // password away (all of it for a password below 256).
        EXPECT_EQ(t.back(), "**") << piece.bytes;
        ++framesWithPassword;
    }
}

TEST(Secrets, TheTraceMasksBothPasswordsInEveryOperation)
{
    TDefaultPassword password(kPassword);
    TSimPort line(registerWithOwnPasswords());
    TScratchDir dir;
    TTraceCapture trace;

    TVioPasIO::execute(line.port, 0xFC);
    TVioPasIO::execute(line.port, 0x11);
    // A request that names its password itself is masked the same way.
    VioDocument explicitPassword = newVioDocument();
    writeValue(ensureChild(docRoot(explicitPassword), "VioReq0x2D"), "Password", int64_t(kPassword));
    writeValue(findChild(docRoot(explicitPassword), "VioReq0x2D"), "TablesID", "3");
    TVioPasIO::execute(line.port, 0x2D, explicitPassword);

    TMemDataset mirror, edited;
    TVioTable::loadTablesStructure(line.port, 3, nullptr, mirror);
    TVioTable::loadTablesData(line.port, 3, nullptr, TRecordRange{1, 2}, mirror);
    TVioFPCdb::copyDataset(mirror, edited);
    edited.First();
    edited.Edit();
    edited.FieldByName(TVioTable::makeFieldsName(3, 1)).SetAsString("Отдел 73");
    edited.Post();
    TVioTable::saveTablesData(line.port, 3, nullptr, edited, mirror);
    TVioDumps::readDumpToFile(line.port, kDumpPassword, nullptr, dir.file("fs.bin"), kDumpFileSystem);

    size_t masked = 0;
    expectMaskedRequests(trace.pieces(), masked);
    // 0x11, 0x2D ×3 (explicit, structure, data), 0x2E ×6, 0x1F ×12, 0x1E, 0x03, 0x01, 0x02 ×3
    EXPECT_EQ(masked, 1u + 3u + 6u + 12u + 1u + 1u + 1u + 3u);
    for (const auto& piece : trace.pieces()) {
        if (piece.dir != '>')
            continue;
        EXPECT_EQ(piece.bytes.find(passwordBytes(kPassword)), std::string::npos) << piece.bytes;
        EXPECT_EQ(piece.bytes.find(passwordBytes(kDumpPassword)), std::string::npos) << piece.bytes;
    }
}

// A cashier's password is a secret too: written (0x1E) or read (0x1F), its bytes and the frame's
// check byte show as "**"; the other fields of the same table stay in view.
TEST(Secrets, TheTraceHidesCashiersPasswordsWrittenAndRead)
{
    TDefaultPassword password(kPassword);
    TSimPort line(registerWithOwnPasswords());
    TTraceCapture trace;
    const std::string newPassword = "87654321"; // B1 7F 39 05 on the line

    TMemDataset mirror, edited;
    TVioTable::loadTablesStructure(line.port, 2, nullptr, mirror);
    TVioTable::loadTablesData(line.port, 2, nullptr, TRecordRange{1, 2}, mirror);
    TVioFPCdb::copyDataset(mirror, edited);
    edited.First();
    edited.Edit();
    edited.FieldByName(TVioTable::makeFieldsName(2, 2)).SetAsString(newPassword);
    edited.Post();
    TVioTable::saveTablesData(line.port, 2, nullptr, edited, mirror);
    TMemDataset again;
    TVioTable::loadTablesStructure(line.port, 2, nullptr, again);
    TVioTable::loadTablesData(line.port, 2, nullptr, TRecordRange{1, 1}, again);
    again.First();
    ASSERT_EQ(again.FieldByName(TVioTable::makeFieldsName(2, 2)).AsString(), newPassword); // it was written

    const std::string text = trace.text();
    EXPECT_EQ(text.find("B1 7F 39 05"), std::string::npos) << text;
    // The first cashier's stored password, 30, as the register's reply would carry it.
    EXPECT_EQ(text.find("1E 00 00 00"), std::string::npos) << text;
    // The name field of the same record is not a secret: "Адм" in Windows-1251.
    EXPECT_NE(text.find("C0 E4 EC"), std::string::npos) << text;
    size_t maskedReplies = 0;
    for (const auto& piece : trace.pieces())
        if (piece.dir == '<' && piece.bytes.find("**") != std::string::npos)
            ++maskedReplies;
    EXPECT_GE(maskedReplies, 3u); // the two records' passwords read, and the one read back
}

TEST(Secrets, MessagesOfFailedCommandsDoNotNameThePassword)
{
    TDefaultPassword password(kPassword);
    TSimPort line(registerWithOwnPasswords());
    line.setTimeouts(150, 200);

    struct Case {
        const char* what;
        FaultSpec fault;
    } cases[] = {
        {"status error", {Fault::Status, 0x4F}},
        {"bad check byte", {Fault::BadCheckByte}},
        {"other response code", {Fault::WrongResponseCode}},
        {"no acknowledgement", {Fault::NoFrameAck}},
        {"NAK instead of ACK", {Fault::NakInsteadOfAck}},
        {"no response", {Fault::NoResponse}},
        {"code alone", {Fault::CodeOnly}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint16_t code : {uint16_t(0x2D), uint16_t(0x01)}) {
            line.sim.clearFaults();
            line.sim.setFault(code, c.fault);
            std::string message;
            try {
                if (code == 0x2D) {
                    TVioTable::getTablesInfo(line.port, 3);
                } else {
                    VioDocument doc = newVioDocument();
                    VioParamNode req = ensureChild(docRoot(doc), "VioReq0x01");
                    writeValue(req, "Password", int64_t(kDumpPassword));
                    writeValue(req, "DeviceID", "4");
                    TVioPasIO::execute(line.port, 0x01, doc);
                }
                ADD_FAILURE() << "no error";
            } catch (const std::exception& e) {
                message = e.what();
            }
            EXPECT_FALSE(message.empty());
            EXPECT_FALSE(mentionsNumber(message, kPassword)) << message;
            EXPECT_FALSE(mentionsNumber(message, kDumpPassword)) << message;
            EXPECT_EQ(message.find("49 00 00 00"), std::string::npos) << message;
            ASSERT_TRUE(line.sim.waitIdle(3000));
        }
    }

    // The register refusing the password (the link's default is not the register's).
    line.sim.clearFaults();
    TDefaultPassword wrong(kPassword + 1);
    try {
        TVioTable::getTablesInfo(line.port, 3);
        ADD_FAILURE() << "no error";
    } catch (const EVioLinkError& e) {
        EXPECT_STREQ(e.what(), "Ошибка выполнения команды 2D: 4F");
    }
}

#ifdef KELMO_CLI_PROGRAM

struct TProcessRun {
    int exitCode = -1;
    std::string out, err;
};

// Runs the program with the arguments (no shell), collects its output and waits at most
// timeoutMs for it to end; a program still running then is killed (exit code -1).
TProcessRun runProgram(const std::vector<std::string>& args, const std::string& home, int timeoutMs = 60000)
{
    TProcessRun result;
    int outPipe[2], errPipe[2];
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0)
        return result;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, 0);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    bool killed = false;
    while (open > 0) {
        int left = int(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (::poll(fds, 2, left) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0)
            ::close(p.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!killed && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

TEST(Secrets, TheCommandLineToolShowsNoPassword)
{
    TSimPort register_(registerWithOwnPasswords());
    // The tool opens the port itself; the test only keeps the register.
    TVioPasIO::closePort(register_.port);
    TScratchDir dir;
    const std::string cli = KELMO_CLI_PROGRAM;
    const std::vector<std::string> common = {cli, "--port", register_.port, "--password", "73", "--dump-password",
                                             "9", "--trace"};
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool succeeds;
    } cases[] = {
        {"raw 2D", {"raw", "2D", "TablesID=1"}, true},
        {"raw 2D with the password named", {"raw", "2D", "TablesID=1", "Password=73"}, true},
        {"raw 1E", {"raw", "1E", "TablesID=3", "RecordID=1", "FieldsID=3", "DataSize=1", "U08Value=2"}, true},
        {"info", {"info"}, true},
        {"dump", {"dump", "fs", dir.file("fs.bin")}, true},
        {"wrong password", {"raw", "2D", "TablesID=1", "Password=72"}, false},
        {"no such table", {"raw", "2D", "TablesID=200"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = common;
        args.insert(args.end(), c.args.begin(), c.args.end());
        TProcessRun run = runProgram(args, dir.file(""));
        EXPECT_EQ(run.exitCode == 0, c.succeeds) << run.exitCode << "\n" << run.err;
        // The trace lines ("> ..." sent, "< ..." received) hold bytes in hexadecimal, where 73
        // and 9 may stand for other values; every other line is text.
        std::string text = run.out, sent;
        std::istringstream errLines(run.err);
        for (std::string l; std::getline(errLines, l);) {
            if (l.rfind("> ", 0) == 0)
                sent += l + "\n";
            else if (l.rfind("< ", 0) != 0)
                text += l + "\n";
        }
        EXPECT_FALSE(mentionsNumber(text, kPassword)) << text;
        EXPECT_FALSE(mentionsNumber(text, kDumpPassword)) << text;
        EXPECT_EQ(sent.find(passwordBytes(kPassword)), std::string::npos) << sent;
        EXPECT_EQ(sent.find(passwordBytes(kDumpPassword)), std::string::npos) << sent;
        // Request frames with a password: its bytes and the check byte (their XOR would give the
        // password away) are masked.
        size_t frames = 0;
        std::istringstream lines(sent);
        for (std::string l; std::getline(lines, l);) {
            if (l.rfind("> 02 ", 0) != 0)
                continue;
            std::vector<std::string> t = tokens(l.substr(2));
            if (t.size() < 8 || !carriesPassword(uint16_t(std::stoul(t[2], nullptr, 16))))
                continue;
            ++frames;
            EXPECT_EQ(t[3], "**") << l;
            EXPECT_EQ(t.back(), "**") << l;
        }
        EXPECT_GT(frames, 0u) << run.err;
        ASSERT_TRUE(register_.sim.waitIdle(3000));
    }
}

#endif

} // namespace
} // namespace kelmo::faults
