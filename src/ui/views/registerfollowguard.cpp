/*
 * Ties a tab to one register by serial number and holds it back while a different one is
 * connected. Connected notes a mismatch, Notice words it, and Confirm asks whether to switch. An
 * empty otherPort_ means no mismatch.
 */
#include "views/registerfollowguard.h"

#include "base/guiutil.h"
#include "dialogs/dialogservice.h"
#include "strutil.h"

namespace kelmo {

void RegisterFollowGuard::Connected(const std::string& port, uint32_t serial)
{
    // Serial 0 means none adopted yet. With 100 adopted, 200 is noted as the other one; when 100
    // returns, the mismatch clears without a question.
    if (serial_ == 0 || serial == serial_) {
        // The same register, wherever it is connected now.
        serial_ = serial;
        port_ = port;
        otherPort_.clear();
        otherSerial_ = 0;
    } else {
        otherPort_ = port;
        otherSerial_ = serial;
    }
}

bool RegisterFollowGuard::Confirm(QWidget* parent, const QString& caption)
{
    if (otherPort_.empty())
        return true;
    const QString text =
        qs(strFormat("Вкладка «%s» открыта для ККТ з/н %u, а подключена ККТ з/н %u.\n"
                     "Работать с этой вкладкой на подключённой ККТ (её загрузки и записи пойдут в ККТ з/н %u)?",
                     caption.toStdString().c_str(), unsigned(serial_), unsigned(otherSerial_), unsigned(otherSerial_)));
    // Refusing changes nothing, so the next call asks again.
    if (!DialogService::instance().question(parent, QString::fromUtf8(kConfirmCaption), text))
        return false;
    // The accepted register becomes the tab's own.
    serial_ = otherSerial_;
    port_ = otherPort_;
    otherPort_.clear();
    otherSerial_ = 0;
    return true;
}

QString RegisterFollowGuard::Notice() const
{
    if (otherPort_.empty())
        return QString();
    return qs(strFormat("Вкладка открыта для ККТ з/н %u, а подключена ККТ з/н %u (порт %s): вкладка ничего не "
                        "прочитает и не запишет, пока вы не подтвердите работу с подключённой ККТ.",
                        unsigned(serial_), unsigned(otherSerial_), otherPort_.c_str()));
}

} // namespace kelmo
