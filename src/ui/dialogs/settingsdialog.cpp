#include "dialogs/settingsdialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace kelmo {

SettingsDialog::SettingsDialog(uint32_t password, uint32_t dumpPassword, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("dlgSettings"));
    setWindowTitle(QStringLiteral("Настройки"));

    edPassword = new QLineEdit(this);
    edPassword->setObjectName(QStringLiteral("edPassword"));
    edPassword->setEchoMode(QLineEdit::Password);
    edPassword->setMaxLength(2);
    edPassword->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,2}")), edPassword));
    // A value out of range (a hand-edited settings file) is not shown cut short: it is typed anew.
    edPassword->setText(password <= kMaxPassword ? QString::number(password) : QString());

    edDumpPassword = new QLineEdit(this);
    edDumpPassword->setObjectName(QStringLiteral("edDumpPassword"));
    edDumpPassword->setEchoMode(QLineEdit::Password);
    edDumpPassword->setMaxLength(1);
    edDumpPassword->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]?")), edDumpPassword));
    edDumpPassword->setText(dumpPassword <= kMaxDumpPassword ? QString::number(dumpPassword) : QString());

    lblHint = new QLabel(this);
    lblHint->setObjectName(QStringLiteral("lblHint"));
    lblHint->setWordWrap(true);

    bbButtons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    bbButtons->setObjectName(QStringLiteral("bbButtons"));
    connect(bbButtons, &QDialogButtonBox::accepted, this, [this] {
        if (Password() && DumpPassword())
            accept();
    });
    connect(bbButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Пароль оператора (0..99):"), edPassword);
    form->addRow(QStringLiteral("Пароль чтения дампа (0..9):"), edDumpPassword);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(lblHint);
    layout->addWidget(bbButtons);

    connect(edPassword, &QLineEdit::textChanged, this, [this] { UpdateState(); });
    connect(edDumpPassword, &QLineEdit::textChanged, this, [this] { UpdateState(); });
    UpdateState();
}

std::optional<uint32_t> SettingsDialog::ParsePassword(const QString& text, int maxDigits, uint32_t maxValue)
{
    if (text.isEmpty() || text.size() > maxDigits)
        return std::nullopt;
    uint32_t value = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        value = value * 10 + uint32_t(c.unicode() - '0');
    }
    if (value > maxValue)
        return std::nullopt;
    return value;
}

std::optional<uint32_t> SettingsDialog::Password() const
{
    return ParsePassword(edPassword->text(), 2, kMaxPassword);
}

std::optional<uint32_t> SettingsDialog::DumpPassword() const
{
    return ParsePassword(edDumpPassword->text(), 1, kMaxDumpPassword);
}

void SettingsDialog::UpdateState()
{
    const bool passwordOk = Password().has_value();
    const bool dumpOk = DumpPassword().has_value();
    bbButtons->button(QDialogButtonBox::Ok)->setEnabled(passwordOk && dumpOk);
    if (!passwordOk)
        lblHint->setText(QStringLiteral("Пароль оператора: число от 0 до 99."));
    else if (!dumpOk)
        lblHint->setText(QStringLiteral("Пароль чтения дампа: цифра от 0 до 9."));
    else
        lblHint->setText(QStringLiteral("Пароли применяются сразу и сохраняются при выходе из программы."));
}

} // namespace kelmo
