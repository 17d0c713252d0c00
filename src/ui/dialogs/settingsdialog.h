// "Настройки...": the two passwords the program sends to the register. The link password
// (every command that takes one) is a number 0..99, the memory dump password a digit 0..9;
// both are typed hidden. The main window applies them at once and saves them at exit.
#pragma once

#include <QDialog>

#include <cstdint>
#include <optional>

class QDialogButtonBox;
class QLabel;
class QLineEdit;

namespace kelmo {

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr uint32_t kMaxPassword = 99;
    static constexpr uint32_t kMaxDumpPassword = 9;

    SettingsDialog(uint32_t password, uint32_t dumpPassword, QWidget* parent = nullptr);

    QLineEdit* edPassword() const { return edPassword_; }
    QLineEdit* edDumpPassword() const { return edDumpPassword_; }
    QLabel* lblHint() const { return lblHint_; }
    QDialogButtonBox* bbButtons() const { return bbButtons_; }

    // The values typed, when both are valid.
    std::optional<uint32_t> Password() const;
    std::optional<uint32_t> DumpPassword() const;

    // A text of digits only, at most maxDigits of them, whose value is at most maxValue.
    static std::optional<uint32_t> ParsePassword(const QString& text, int maxDigits, uint32_t maxValue);

private:
    // The components; reached from outside through the accessors of the same name.
    QLineEdit* edPassword_ = nullptr;
    QLineEdit* edDumpPassword_ = nullptr;
    QLabel* lblHint_ = nullptr;
    QDialogButtonBox* bbButtons_ = nullptr;

    void UpdateState();
};

} // namespace kelmo
