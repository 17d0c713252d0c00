#include "dialogs/networkportdialog.h"

#include "base/guiutil.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <string_view>
#include <vector>

namespace kelmo {

namespace {

// Compares with the ASCII range because std::isdigit is undefined for negative values, and the
// UTF-8 bytes of a Cyrillic letter are negative where char is signed.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Keeps empty pieces: "a..b" gives "a", "" and "b", and an empty text gives one empty piece, so
// the callers can refuse doubled, leading and trailing delimiters. The pieces are views into the
// caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char delimiter)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(delimiter, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// Four decimal numbers 0..255 joined by dots, without leading zeros (which some systems read as
// octal).
bool isIPv4(std::string_view text)
{
    const std::vector<std::string_view> parts = split(text, '.');
    if (parts.size() != 4)
        return false;
    for (std::string_view p : parts) {
        // Three digits at most keep value within 999, so the sum below cannot overflow. A single
        // "0" passes, while "00" and "07" do not.
        if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0'))
            return false;
        int value = 0;
        for (char c : p) {
            if (!isDigit(c))
                return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255)
            return false;
    }
    return true;
}

// Groups of 1..4 hexadecimal digits; the last may be an IPv4 address (two groups' worth).
// Returns the number of groups, -1 when a piece is not valid. An empty text has none.
int ipv6Groups(std::string_view text, bool last)
{
    // Must come before the split, which would give one empty group and so -1. The empty sides of
    // "::1" and "::" are valid and count as no groups.
    if (text.empty())
        return 0;
    const std::vector<std::string_view> groups = split(text, ':');
    int count = 0;
    for (size_t i = 0; i < groups.size(); ++i) {
        const std::string_view g = groups[i];
        if (last && i + 1 == groups.size() && g.find('.') != std::string_view::npos) {
            if (!isIPv4(g))
                return -1;
            count += 2;
            continue;
        }
        if (g.empty() || g.size() > 4)
            return -1;
        for (char c : g)
            if (!isHexDigit(c))
                return -1;
        ++count;
    }
    return count;
}

// An IPv6 address in its text form, with "::" for a run of zero groups and an optional zone
// ("%eth0") for a link-local address.
bool isIPv6(std::string_view text)
{
    // The zone is cut off first, so that its characters are not taken for part of the last group.
    // Its allowed characters leave out ":" and "]", which would make the bracketed name ambiguous.
    if (const size_t zone = text.find('%'); zone != std::string_view::npos) {
        const std::string_view name = text.substr(zone + 1);
        if (name.empty())
            return false;
        for (char c : name)
            if (!(isHexDigit(c) || (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z') || isDigit(c) || c == '_' ||
                  c == '.' || c == '-'))
                return false;
        text = text.substr(0, zone);
    }
    const size_t gap = text.find("::");
    // Without "::" all eight groups must be written out; an IPv4 tail counts as two, so six groups
    // stand before it.
    if (gap == std::string_view::npos)
        return ipv6Groups(text, true) == 8;
    // The search starts one character after the gap, not two, so that ":::" is refused as well.
    if (text.find("::", gap + 1) != std::string_view::npos)
        return false;
    const int left = ipv6Groups(text.substr(0, gap), false);
    const int right = ipv6Groups(text.substr(gap + 2), true);
    // The sum stops at 7 because "::" has to stand for at least one group: "fe80::1" gives 1 + 1,
    // while eight written groups plus "::" are refused.
    return left >= 0 && right >= 0 && left + right <= 7;
}

// A host name: labels of 1..63 Latin letters, digits and hyphens (not at a label's ends) joined
// by dots, at most 253 characters in all.
bool isHostName(std::string_view text)
{
    if (text.empty() || text.size() > 253)
        return false;
    for (std::string_view label : split(text, '.')) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!(isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
                return false;
    }
    return true;
}

// Lets a failed check be a single return statement. problem may be null, as PortName passes it.
std::optional<std::string> refuse(QString* problem, const QString& text)
{
    if (problem)
        *problem = text;
    return std::nullopt;
}

} // namespace

// The address is judged before the port, so with both fields empty the operator is asked for the
// address first. A scheme in the pasted text wins over the rfc2217 argument, that is, over the
// chosen radio button.
std::optional<std::string> NetworkPortDialog::MakePortName(const QString& hostText, const QString& portText,
                                                           QString* problem, bool rfc2217)
{
    QString hostTyped = hostText.trimmed();
    QString portTyped = portText.trimmed();
    // A whole port name pasted into the address, as the simulator and the tool's users write it
    // ("tcp://10.0.0.7:4001", "rfc2217://10.0.0.7:4001", "10.0.0.7:4001", "[fe80::1]:4001"): its
    // scheme and its port go with it. An IPv6 address alone has two colons at least, so one colon
    // is always a port.
    if (hostTyped.startsWith(QLatin1String("tcp://"), Qt::CaseInsensitive)) {
        hostTyped = hostTyped.mid(6).trimmed();
        rfc2217 = false;
    } else if (hostTyped.startsWith(QLatin1String("rfc2217://"), Qt::CaseInsensitive)) {
        hostTyped = hostTyped.mid(10).trimmed();
        rfc2217 = true;
    }
    bool hasPortInHost = false;
    QString portInHost;
    if (hostTyped.startsWith(QLatin1Char('['))) {
        const qsizetype close = hostTyped.indexOf(QLatin1Char(']'));
        // For "[fe80::1]:4001" close is 8, the port is "4001" and the host keeps its brackets,
        // which send it to the IPv6 check below. A missing "]" or other text after it leaves the
        // host whole, and that check refuses it.
        if (close > 0 && close + 1 < hostTyped.size() && hostTyped[close + 1] == QLatin1Char(':')) {
            hasPortInHost = true;
            portInHost = hostTyped.mid(close + 2).trimmed();
            hostTyped = hostTyped.left(close + 1);
        }
    } else if (hostTyped.count(QLatin1Char(':')) == 1) {
        const qsizetype colon = hostTyped.indexOf(QLatin1Char(':'));
        hasPortInHost = true;
        portInHost = hostTyped.mid(colon + 1).trimmed();
        hostTyped = hostTyped.left(colon).trimmed();
    }
    if (hasPortInHost) {
        // The same port in both places is accepted. They are compared as text, so "4001" and
        // "04001" count as different.
        if (portTyped.isEmpty())
            portTyped = portInHost;
        else if (portTyped != portInHost)
            return refuse(problem,
                          QStringLiteral("Порт TCP указан дважды: %1 в адресе и %2 в поле порта; оставьте один.")
                              .arg(portInHost, portTyped));
    }
    if (hostTyped.isEmpty())
        return refuse(problem, QStringLiteral("Укажите адрес сервера: имя узла, адрес IPv4 или IPv6."));
    const std::string host = hostTyped.toStdString();
    std::string address;
    if (host.front() == '[' || host.find(':') != std::string::npos) {
        std::string_view inner = host;
        if (inner.front() == '[') {
            if (inner.size() < 2 || inner.back() != ']')
                return refuse(problem, QStringLiteral("Неверный адрес IPv6: %1.").arg(hostTyped));
            inner = inner.substr(1, inner.size() - 2);
        }
        if (!isIPv6(inner))
            return refuse(problem, QStringLiteral("Неверный адрес IPv6: %1.").arg(hostTyped));
        // Brackets are put on whether or not they were typed; without them the port could not be
        // told from the last group.
        address = "[" + std::string(inner) + "]";
    } else if (host.find_first_not_of("0123456789.") == std::string::npos) {
        if (!isIPv4(host))
            return refuse(
                problem,
                QStringLiteral("Неверный адрес IPv4: %1 (четыре числа от 0 до 255 через точку).").arg(hostTyped));
        address = host;
    } else {
        if (!isHostName(host))
            return refuse(
                problem,
                QStringLiteral("Неверное имя узла: %1 (латинские буквы, цифры, дефисы и точки).").arg(hostTyped));
        address = host;
    }

    if (portTyped.isEmpty())
        return refuse(problem, QStringLiteral("Укажите порт TCP: число от 1 до 65535."));
    const std::string port = portTyped.toStdString();
    long value = 0;
    // Five characters at most keep value within 99999, which fits a long. The first character that
    // is not a digit clears the flag for good and stops the sum; the range is checked after the
    // loop.
    bool digits = port.size() <= 5;
    for (char c : port) {
        digits = digits && isDigit(c);
        if (digits)
            value = value * 10 + (c - '0');
    }
    if (!digits || value < 1 || value > 65535)
        return refuse(problem, QStringLiteral("Неверный порт TCP: %1 (число от 1 до 65535).").arg(portTyped));
    // The port is written from its number, so "04001" becomes "4001" in the name.
    return (rfc2217 ? "rfc2217://" : "tcp://") + address + ":" + std::to_string(value);
}

NetworkPortDialog::NetworkPortDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("dlgNetworkPort"));
    setWindowTitle(QStringLiteral("Сетевой порт"));

    edHost_ = new QLineEdit(this);
    edHost_->setObjectName(QStringLiteral("edHost"));
    edHost_->setPlaceholderText(QStringLiteral("192.168.0.7, kkt-3.shop или fe80::1"));
    edPort_ = new QLineEdit(this);
    edPort_->setObjectName(QStringLiteral("edPort"));
    edPort_->setMaxLength(5);
    edPort_->setPlaceholderText(QStringLiteral("4001"));
    fitPlaceholder(edHost_);
    fitPlaceholder(edPort_);

    rbTcp_ = new QRadioButton(QStringLiteral("TCP (линия настроена на сервере)"), this);
    rbTcp_->setObjectName(QStringLiteral("rbTcp"));
    rbTcp_->setToolTip(QStringLiteral("Сервер в режиме «TCP-сервер» передаёт байты как есть; скорость 115200 бод, "
                                      "8N1 задаются в настройках сервера"));
    rbTcp_->setChecked(true);
    rbRfc2217_ = new QRadioButton(QStringLiteral("RFC 2217 (линию задаёт программа)"), this);
    rbRfc2217_->setObjectName(QStringLiteral("rbRfc2217"));
    rbRfc2217_->setToolTip(QStringLiteral("Сервер в режиме RFC 2217 (Telnet, управление портом): программа сама "
                                          "задаёт скорость 115200 бод, 8N1"));
    auto* modes = new QVBoxLayout;
    modes->addWidget(rbTcp_);
    modes->addWidget(rbRfc2217_);

    lblHint_ = new QLabel(this);
    lblHint_->setObjectName(QStringLiteral("lblHint"));
    lblHint_->setWordWrap(true);

    bbButtons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    bbButtons_->setObjectName(QStringLiteral("bbButtons"));
    // The fields are checked again on OK, and the dialog stays open unless they give a name.
    connect(bbButtons_, &QDialogButtonBox::accepted, this, [this] {
        if (PortName())
            accept();
    });
    connect(bbButtons_, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Адрес сервера (имя, IPv4 или IPv6):"), edHost_);
    form->addRow(QStringLiteral("Порт TCP (1..65535):"), edPort_);
    form->addRow(QStringLiteral("Режим сервера:"), modes);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("ККТ за сервером последовательных портов."), this));
    layout->addLayout(form);
    layout->addWidget(lblHint_);
    layout->addWidget(bbButtons_);

    // Connected only after every widget exists, because UpdateState reads the fields and writes
    // the button and the hint. The two radio buttons share a parent and exclude each other, so
    // listening to one covers both. The direct call at the end sets the first state: OK disabled
    // and the hint asking for the address.
    connect(edHost_, &QLineEdit::textChanged, this, [this] { UpdateState(); });
    connect(edPort_, &QLineEdit::textChanged, this, [this] { UpdateState(); });
    connect(rbRfc2217_, &QRadioButton::toggled, this, [this] { UpdateState(); });
    UpdateState();
}

// Worked out anew from the fields at each call, so it can also be asked after the dialog has
// closed, while the object lives. Empty when the fields give no valid name.
std::optional<std::string> NetworkPortDialog::PortName() const
{
    return MakePortName(edHost_->text(), edPort_->text(), nullptr, rbRfc2217_->isChecked());
}

// Shows the finished name, with any pasted scheme and port already applied, or the first problem
// found.
void NetworkPortDialog::UpdateState()
{
    QString problem;
    const std::optional<std::string> name =
        MakePortName(edHost_->text(), edPort_->text(), &problem, rbRfc2217_->isChecked());
    bbButtons_->button(QDialogButtonBox::Ok)->setEnabled(name.has_value());
    lblHint_->setText(name ? QStringLiteral("Имя порта: %1").arg(QString::fromStdString(*name)) : problem);
}

} // namespace kelmo
