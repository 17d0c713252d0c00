/*
 * Shows two hidden number fields and lets OK through only while both hold a value in range. The
 * same parsing serves the hint, the OK button and the getters, so they agree on what counts as
 * valid. The dialog keeps no result of its own: the caller passes the current values in and reads
 * the typed ones back from the fields.
 */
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

    edPassword_ = new QLineEdit(this);
    edPassword_->setObjectName(QStringLiteral("edPassword"));
    edPassword_->setEchoMode(QLineEdit::Password);
    edPassword_->setMaxLength(2);
    // The validator stops other characters while typing but lets the field be empty, since {0,2}
    // also matches no digits; ParsePassword refuses the empty text. The edit owns the validator.
    edPassword_->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,2}")), edPassword_));
    // A value out of range (a hand-edited settings file) is not shown cut short: it is typed anew.
    edPassword_->setText(password <= kMaxPassword ? QString::number(password) : QString());

    edDumpPassword_ = new QLineEdit(this);
    edDumpPassword_->setObjectName(QStringLiteral("edDumpPassword"));
    edDumpPassword_->setEchoMode(QLineEdit::Password);
    edDumpPassword_->setMaxLength(1);
    edDumpPassword_->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]?")), edDumpPassword_));
    edDumpPassword_->setText(dumpPassword <= kMaxDumpPassword ? QString::number(dumpPassword) : QString());

    lblHint_ = new QLabel(this);
    lblHint_->setObjectName(QStringLiteral("lblHint"));
    lblHint_->setWordWrap(true);

    bbButtons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    bbButtons_->setObjectName(QStringLiteral("bbButtons"));
    // The values are tested once more here, so accepting does not depend on the button's enabled
    // state alone.
    connect(bbButtons_, &QDialogButtonBox::accepted, this, [this] {
        if (Password() && DumpPassword())
            accept();
    });
    connect(bbButtons_, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Пароль оператора (0..99):"), edPassword_);
    form->addRow(QStringLiteral("Пароль чтения дампа (0..9):"), edDumpPassword_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(lblHint_);
    layout->addWidget(bbButtons_);

    // Connected after the initial texts are set and after the label and buttons exist, because
    // UpdateState uses them; the direct call below sets the first state.
    connect(edPassword_, &QLineEdit::textChanged, this, [this] { UpdateState(); });
    connect(edDumpPassword_, &QLineEdit::textChanged, this, [this] { UpdateState(); });
    UpdateState();
}

// Only '0'..'9' pass, so signs, spaces and other scripts' digits are refused. "07" gives 0, then 0
// * 10 + 7 = 7: a leading zero is accepted. The 32-bit value cannot wrap while maxDigits is at
// most 9; the callers here pass 2 and 1.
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
    return ParsePassword(edPassword_->text(), 2, kMaxPassword);
}

std::optional<uint32_t> SettingsDialog::DumpPassword() const
{
    return ParsePassword(edDumpPassword_->text(), 1, kMaxDumpPassword);
}

// The operator password is judged first: when both fields are bad the hint names that one, and
// moves to the dump password once it is right.
void SettingsDialog::UpdateState()
{
    const bool passwordOk = Password().has_value();
    const bool dumpOk = DumpPassword().has_value();
    bbButtons_->button(QDialogButtonBox::Ok)->setEnabled(passwordOk && dumpOk);
    if (!passwordOk)
        lblHint_->setText(QStringLiteral("Пароль оператора: число от 0 до 99."));
    else if (!dumpOk)
        lblHint_->setText(QStringLiteral("Пароль чтения дампа: цифра от 0 до 9."));
    else
        lblHint_->setText(QStringLiteral("Пароли применяются сразу и сохраняются при выходе из программы."));
}

} // namespace kelmo
