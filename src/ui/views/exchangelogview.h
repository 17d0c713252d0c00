// The "Журнал обмена" tab: shows the exchange log (exchangelog.h) of this run, refreshing on a
// timer; nothing is done on the GUI thread per byte. It opens at the newest line and follows
// the end while the operator keeps it scrolled there.
#pragma once

#include "dialogs/dialogservice.h"
#include "exchangelog.h"

#include <QWidget>

#include <cstdint>
#include <memory>

class QAction;
class QPlainTextEdit;
class QTimer;
class QToolBar;
class QToolButton;

namespace kelmo {

// The log in a read-only text view, refreshed every 500 ms when it changed, a save-to-file
// action and the close button.
class ExchangeLogView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRefreshMs = 500;

    explicit ExchangeLogView(QWidget* parent = nullptr);
    ~ExchangeLogView() override;

    // The log shown; the view keeps it alive. nullptr shows nothing.
    void SetLog(std::shared_ptr<ExchangeLog> log);

    QToolBar* tbMain() const { return tbMain_; }
    QToolButton* tbSaveLog() const { return tbSaveLog_; }
    QToolButton* tbClosesView() const { return tbClosesView_; }
    QPlainTextEdit* mmLog() const { return mmLog_; }
    QTimer* tmLog() const { return tmLog_; }
    QAction* aSaveLog() const { return aSaveLog_; }
    QAction* aClosesView() const { return aClosesView_; }
    FileDialogOptions dgSave;

    void aSaveLogExecute(QAction* Sender);
    void aClosesViewExecute(QAction* Sender);
    // Brings the text view up to date with the log (the timer's tick).
    void tmLogTimer();

private:
    // The components; reached from outside through the accessors of the same name.
    QToolBar* tbMain_ = nullptr;
    QToolButton* tbSaveLog_ = nullptr;
    QToolButton* tbClosesView_ = nullptr;
    QPlainTextEdit* mmLog_ = nullptr;
    QTimer* tmLog_ = nullptr;
    QAction* aSaveLog_ = nullptr;
    QAction* aClosesView_ = nullptr;

    void Rebuild(const ExchangeLog::Snapshot& snap);

    std::shared_ptr<ExchangeLog> Log_;
    uint64_t ShownVersion_ = UINT64_MAX;
    uint64_t ShownCompleted_ = 0; // completed lines already in the text
    int OpenBlocks_ = 0;          // growing lines at the end of the text, rewritten each refresh
    bool ShownManyPorts_ = false;
};

} // namespace kelmo
