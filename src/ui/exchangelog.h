// The exchange log: the bytes on the line during this run, as the command-line tool's trace
// shows them ("> 05", "< 15", a new line at each change of direction), kept in memory for the
// "Журнал обмена" tab.
//
// TExchangeLog collects trace pieces from any thread (the GUI thread and view workers) under
// its own lock into a bounded buffer of the most recent lines. TTViewExchangeLog shows it,
// refreshing on a timer; nothing is done on the GUI thread per byte.
#pragma once

#include "dialogservice.h"

#include <QWidget>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class QAction;
class QPlainTextEdit;
class QTimer;
class QToolBar;
class QToolButton;

namespace kelmo {

class TExchangeLog {
public:
    static constexpr size_t kDefaultMaxLines = 5000;

    explicit TExchangeLog(size_t maxLines = kDefaultMaxLines);

    // One trace piece of a port (dir '>' sent, '<' received; bytes in the trace's hexadecimal
    // form, the password and the check byte of its frame already "**" by the link's trace).
    // Thread-safe.
    void add(const std::string& port, char dir, const std::string& bytes);

    // Makes this log the trace sink of the link (replacing any other) / removes it again when it
    // is still the installed one. The sink keeps the log alive while a piece is being added.
    static void install(const std::shared_ptr<TExchangeLog>& log);
    static void uninstall(const TExchangeLog* log);

    struct TLine {
        std::string Port;
        std::string Text; // "> 05 02 ..." without the port
    };
    // What a display needs to catch up: the lines completed since `since` (a count of completed
    // lines; the oldest kept ones when the display fell behind the bound), then every line still
    // growing (one per port, in the order they started).
    struct TSnapshot {
        uint64_t Completed = 0; // lines completed so far in this run (kept or dropped)
        uint64_t FirstKept = 0; // index of the oldest completed line still kept
        std::vector<TLine> NewLines;
        std::vector<TLine> OpenLines;
        bool ManyPorts = false; // more than one port has been traced
        uint64_t Version = 0;   // changes with every piece
    };
    TSnapshot snapshot(uint64_t since) const;
    uint64_t version() const;

    // Every kept line as the tab shows it (port in front when more than one port is in use),
    // each followed by "\n".
    std::string text() const;
    // The line as shown: "<port>: " in front when manyPorts.
    static std::string lineText(const TLine& line, bool manyPorts);

    size_t maxLines() const { return maxLines_; }

private:
    struct TOpen {
        char Dir = 0;
        uint64_t Started = 0; // order of starting, for the display
        std::string Text;
    };
    void completeLocked(const std::string& port, TOpen& open);

    const size_t maxLines_;
    mutable std::mutex lock_;           // guards everything below
    std::deque<TLine> completed_;       // the most recent completed lines, at most maxLines_
    uint64_t completedCount_ = 0;       // completed lines in all, dropped ones included
    std::map<std::string, TOpen> open_; // the growing line of each port
    uint64_t started_ = 0;
    std::set<std::string> ports_; // every port traced in this run
    uint64_t version_ = 0;
};

// The "Журнал обмена" tab: the log in a read-only text view, refreshed every 500 ms when it
// changed, a save-to-file action and the close button.
class TTViewExchangeLog : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRefreshMs = 500;

    explicit TTViewExchangeLog(QWidget* parent = nullptr);
    ~TTViewExchangeLog() override;

    // The log shown; the view keeps it alive. nullptr shows nothing.
    void SetLog(std::shared_ptr<TExchangeLog> log);

    QToolBar* tbMain = nullptr;
    QToolButton* tbSaveLog = nullptr;
    QToolButton* tbClosesView = nullptr;
    QPlainTextEdit* mmLog = nullptr;
    QTimer* tmLog = nullptr;
    QAction* aSaveLog = nullptr;
    QAction* aClosesView = nullptr;
    TFileDialogOptions dlgSave;

    void aSaveLogExecute(QAction* Sender);
    void aClosesViewExecute(QAction* Sender);
    // Brings the text view up to date with the log (the timer's tick).
    void tmLogTimer();

private:
    void Rebuild(const TExchangeLog::TSnapshot& snap);

    std::shared_ptr<TExchangeLog> Log_;
    uint64_t ShownVersion_ = UINT64_MAX;
    uint64_t ShownCompleted_ = 0; // completed lines already in the text
    int OpenBlocks_ = 0;          // growing lines at the end of the text, rewritten each refresh
    bool ShownManyPorts_ = false;
};

} // namespace kelmo
