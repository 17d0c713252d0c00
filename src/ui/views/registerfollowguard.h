// RegisterFollowGuard: a table tab follows its register, not the port it was opened on. When a
// connect identifies a register, a tab of the same one (same serial number) works on it on its
// new port; a tab of another one keeps its port and serial number, says so above its grid and in
// its caption, and reads and writes nothing until the operator agrees to work on the connected
// register (asked before the tab's next load or save).
//
// The guard moves the tab's own port and serial number (TTViewDBTables::PortName and
// RegisterSerial), which it is given at construction. GUI thread only.
#pragma once

#include <QString>

#include <cstdint>
#include <string>

class QWidget;

namespace kelmo {

class RegisterFollowGuard {
public:
    RegisterFollowGuard(std::string& port, uint32_t& serial) : port_(port), serial_(serial) {}
    RegisterFollowGuard(const RegisterFollowGuard&) = delete;
    RegisterFollowGuard& operator=(const RegisterFollowGuard&) = delete;

    // A register was connected on `port`: the tab's own (or the tab knew none), and the tab
    // works on it there; another one, and the tab holds back.
    void Connected(const std::string& port, uint32_t serial);
    // The tab belongs to another register than the connected one.
    bool OtherRegister() const { return !otherPort_.empty(); }
    // Before a job on the register: for a tab of another register, asks whether to work on the
    // connected one (parent shows the question, caption names the tab); false when the operator
    // said No. Yes makes the connected register the tab's own.
    bool Confirm(QWidget* parent, const QString& caption);
    // The line above the grid while the tab holds back; empty otherwise.
    QString Notice() const;

private:
    std::string& port_;
    uint32_t& serial_;
    std::string otherPort_;    // the connected register's port while it is another register
    uint32_t otherSerial_ = 0; // and its serial number
};

} // namespace kelmo
