// Real serial device servers in front of a simulated register's pseudo-terminal, each started
// and stopped by the test on the loopback address: Debian's ser2net (its telnet(rfc2217)
// accepter, with its line left at 9600 baud, or a raw TCP accepter) and pySerial's RFC 2217
// server (the example python3-serial ships, run through pyserial_rfc2217_pty.py beside this
// file, which makes its modem line calls harmless on a pseudo-terminal).
//
// Where a server's program is not installed, unavailable() says so, and the test skips with
// that reason (scripts/test installs both).
#pragma once

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef KELMO_TEST_SUPPORT_DIR
#error "KELMO_TEST_SUPPORT_DIR names tests/support"
#endif

extern char** environ;

namespace kelmo::test {

enum class DeviceServerKind {
    Ser2netRfc2217,  // ser2net, accepter telnet(rfc2217): the program sets the line
    Ser2netRaw,      // ser2net, raw TCP accepter: the line is the server's (115200 8N1 here)
    PyserialRfc2217, // pySerial's RFC 2217 server
};

inline const char* deviceServerName(DeviceServerKind kind)
{
    switch (kind) {
    case DeviceServerKind::Ser2netRfc2217: return "Ser2netRfc2217";
    case DeviceServerKind::Ser2netRaw: return "Ser2netRaw";
    case DeviceServerKind::PyserialRfc2217: return "PyserialRfc2217";
    }
    return "?";
}

inline void PrintTo(DeviceServerKind kind, std::ostream* os)
{
    *os << deviceServerName(kind);
}

class DeviceServer {
public:
    static constexpr const char* kPython = "/usr/bin/python3";
    static constexpr const char* kPyserialExample = "/usr/share/doc/python3-serial/examples/rfc2217_server.py";

    // Why the server cannot be run here; nothing when it can.
    static std::optional<std::string> unavailable(DeviceServerKind kind)
    {
        if (kind == DeviceServerKind::PyserialRfc2217) {
            if (::access(kPython, X_OK) != 0)
                return std::string("нет /usr/bin/python3 (пакет python3)");
            if (::access(kPyserialExample, R_OK) != 0)
                return std::string("нет сервера RFC 2217 из pySerial (пакет python3-serial не установлен)");
            return std::nullopt;
        }
        if (ser2net().empty())
            return std::string("нет программы ser2net (пакет ser2net не установлен)");
        return std::nullopt;
    }

    DeviceServer() = default;
    ~DeviceServer() { stop(); }
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Starts the server in front of the device (a pseudo-terminal's slave, or a link to it) on a
    // free loopback port and waits (bounded) until it listens. Answers the port name the program
    // opens: "rfc2217://127.0.0.1:PORT" or, for the raw accepter, "tcp://127.0.0.1:PORT"; empty
    // when it could not be started (the reason in error()).
    std::string start(DeviceServerKind kind, const std::string& device)
    {
        stop();
        kind_ = kind;
        device_ = device;
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = freeLoopbackPort();
            if (port_ == 0)
                continue;
            if (spawn() && waitListening(std::chrono::seconds(10)))
                return portName();
            stop();
        }
        return std::string();
    }

    // Starts the same server again on the same port (after stop() or kill()).
    bool restart()
    {
        stop();
        return spawn() && waitListening(std::chrono::seconds(10));
    }

    // Ends the server as an operator would (SIGTERM), or at once and without a word (SIGKILL).
    void stop() { end(SIGTERM); }
    void kill() { end(SIGKILL); }
    bool running() const { return pid_ > 0; }

    std::string portName() const
    {
        const char* scheme = kind_ == DeviceServerKind::Ser2netRaw ? "tcp://" : "rfc2217://";
        return scheme + std::string("127.0.0.1:") + std::to_string(port_);
    }
    int port() const { return port_; }
    // What the server wrote, for a failure's message.
    std::string log() const
    {
        std::ifstream in(logFile_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    const std::string& error() const { return error_; }

private:
    static std::string ser2net()
    {
        for (const char* path : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/sbin/ser2net"})
            if (::access(path, X_OK) == 0)
                return path;
        return std::string();
    }

    static int freeLoopbackPort()
    {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int port = 0;
        if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            socklen_t length = sizeof a;
            ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
            port = ntohs(a.sin_port);
        }
        if (s >= 0)
            ::close(s);
        return port;
    }

    std::vector<std::string> arguments() const
    {
        const std::string port = std::to_string(port_);
        switch (kind_) {
        case DeviceServerKind::Ser2netRfc2217:
        case DeviceServerKind::Ser2netRaw: {
            const bool rfc2217 = kind_ == DeviceServerKind::Ser2netRfc2217;
            // Its line is left at 9600 in RFC 2217 mode: the program must set it. In raw mode the
            // server owns the line, set as the register needs it.
            const std::string accepter = std::string(rfc2217 ? "telnet(rfc2217),tcp" : "tcp") + ",127.0.0.1," + port;
            const std::string connector = "serialdev," + device_ + "," + (rfc2217 ? "9600n81" : "115200n81") + ",local";
            return {ser2net(), "-n", "-d",
                    "-u",      "-Y", "connection: &kkt#  accepter: " + accepter + "#  connector: " + connector};
        }
        case DeviceServerKind::PyserialRfc2217:
            return {kPython, KELMO_TEST_SUPPORT_DIR "/pyserial_rfc2217_pty.py", "-p", port, device_};
        }
        return {};
    }

    bool spawn()
    {
        char name[] = "/tmp/kelmo-deviceserver-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) {
            error_ = "no log file";
            return false;
        }
        ::close(fd);
        logFile_ = name;
        const std::vector<std::string> args = arguments();
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, logFile_.c_str(), O_WRONLY | O_APPEND, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            error_ = "cannot start " + args[0];
            return false;
        }
        pid_ = pid;
        return true;
    }

    // Whether a socket listens on the port (any local address), as /proc/net/tcp{,6} lists them.
    bool listening() const
    {
        char port[8];
        std::snprintf(port, sizeof port, ":%04X", unsigned(port_));
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream in(table);
            std::string line;
            std::getline(in, line); // the heading
            while (std::getline(in, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state;
                fields >> slot >> local >> remote >> state;
                if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, port) == 0)
                    return true;
            }
        }
        return false;
    }

    bool waitListening(std::chrono::seconds bound)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (listening())
                return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                error_ = "the server ended at once: " + log();
                return false;
            }
            // The server's start is a matter of its own: looked at again in 10 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        error_ = "the server did not listen within its bound: " + log();
        return false;
    }

    void end(int signal)
    {
        if (pid_ > 0) {
            ::kill(pid_, signal);
            const int pidfd = int(::syscall(SYS_pidfd_open, pid_, 0));
            if (pidfd >= 0) {
                pollfd p{pidfd, POLLIN, 0};
                if (::poll(&p, 1, 5000) == 0)
                    ::kill(pid_, SIGKILL);
                ::close(pidfd);
            }
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = 0;
        }
        if (!logFile_.empty()) {
            ::unlink(logFile_.c_str());
            logFile_.clear();
        }
    }

    DeviceServerKind kind_ = DeviceServerKind::Ser2netRfc2217;
    std::string device_;
    int port_ = 0;
    pid_t pid_ = 0;
    std::string logFile_;
    std::string error_;
};

} // namespace kelmo::test
