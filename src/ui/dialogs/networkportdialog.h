// "Сетевой порт...": a register behind a serial device server. The operator types the server's
// address (a host name, an IPv4 address or an IPv6 address) and its TCP port, and chooses the
// server's mode: «TCP» (the server passes bytes, its line set on the server), the port name
// "tcp://HOST:PORT", or «RFC 2217» (the program sets the line through the server),
// "rfc2217://HOST:PORT"; an IPv6 address in brackets.
#pragma once

#include <QDialog>
#include <QString>

#include <optional>
#include <string>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QRadioButton;

namespace kelmo {

class NetworkPortDialog : public QDialog {
    Q_OBJECT
public:
    explicit NetworkPortDialog(QWidget* parent = nullptr);

    QLineEdit* edHost() const { return edHost_; }
    QLineEdit* edPort() const { return edPort_; }
    QLabel* lblHint() const { return lblHint_; }
    QRadioButton* rbTcp() const { return rbTcp_; }
    QRadioButton* rbRfc2217() const { return rbRfc2217_; }
    QDialogButtonBox* bbButtons() const { return bbButtons_; }

    // The port name for what is typed, when it is valid.
    std::optional<std::string> PortName() const;

    // "tcp://HOST:PORT" (or "rfc2217://HOST:PORT") for a host and a port as typed (spaces around
    // them are dropped; an IPv6 address may be typed with or without its brackets; a whole port
    // name pasted as the host brings its scheme and port). When either is not valid: nothing, and
    // problem (when given) says in Russian what is wrong.
    static std::optional<std::string> MakePortName(const QString& host, const QString& port, QString* problem = nullptr,
                                                   bool rfc2217 = false);

private:
    // The components; reached from outside through the accessors of the same name.
    QLineEdit* edHost_ = nullptr;
    QLineEdit* edPort_ = nullptr;
    QLabel* lblHint_ = nullptr;
    QRadioButton* rbTcp_ = nullptr;
    QRadioButton* rbRfc2217_ = nullptr;
    QDialogButtonBox* bbButtons_ = nullptr;

    void UpdateState();
};

} // namespace kelmo
