// "Сетевой порт...": a register behind a serial device server in "TCP server" mode. The operator
// types the server's address (a host name, an IPv4 address or an IPv6 address) and its TCP port;
// the port name the program uses is "tcp://HOST:PORT", an IPv6 address in brackets.
#pragma once

#include <QDialog>
#include <QString>

#include <optional>
#include <string>

class QDialogButtonBox;
class QLabel;
class QLineEdit;

namespace kelmo {

class NetworkPortDialog : public QDialog {
    Q_OBJECT
public:
    explicit NetworkPortDialog(QWidget* parent = nullptr);

    QLineEdit* edHost() const { return edHost_; }
    QLineEdit* edPort() const { return edPort_; }
    QLabel* lblHint() const { return lblHint_; }
    QDialogButtonBox* bbButtons() const { return bbButtons_; }

    // The port name for what is typed, when it is valid.
    std::optional<std::string> PortName() const;

    // "tcp://HOST:PORT" for a host and a port as typed (spaces around them are dropped; an IPv6
    // address may be typed with or without its brackets). When either is not valid: nothing, and
    // problem (when given) says in Russian what is wrong.
    static std::optional<std::string> MakePortName(const QString& host, const QString& port,
                                                   QString* problem = nullptr);

private:
    // The components; reached from outside through the accessors of the same name.
    QLineEdit* edHost_ = nullptr;
    QLineEdit* edPort_ = nullptr;
    QLabel* lblHint_ = nullptr;
    QDialogButtonBox* bbButtons_ = nullptr;

    void UpdateState();
};

} // namespace kelmo
