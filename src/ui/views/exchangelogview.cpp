/*
 * Polls a log on a timer and keeps a plain-text copy of it in step. SetLog clears the view and
 * runs the first tick. Each later tick compares versions, takes a snapshot starting at the
 * completed lines already shown, and either rewrites the whole text through Rebuild or edits only
 * its tail and top. The Shown fields and OpenBlocks_ describe exactly what the text holds, so any
 * code that changes the text must update them too. Saving takes its text from the log, not from
 * the view.
 */
#include "views/exchangelogview.h"

#include "base/guiutil.h"
#include "base/imagelist.h"
#include "errors.h"
#include "fileio.h"
#include "strutil.h"
#include "views/viewtabs.h"

#include <QAction>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace kelmo {

// ---------------------------------------------------------------------------------------------
// The tab

ExchangeLogView::ExchangeLogView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("TViewExchangeLog"));

    const ImageList& images = ImageList::viewImages();
    aSaveLog_ = new QAction(QStringLiteral("Сохранить в файл..."), this);
    aSaveLog_->setObjectName(QStringLiteral("aSaveLog"));
    aSaveLog_->setIcon(images.icon(2));
    aSaveLog_->setToolTip(QStringLiteral("Сохранить журнал обмена в файл"));
    aClosesView_ = new QAction(QStringLiteral("За&крыть"), this);
    aClosesView_->setObjectName(QStringLiteral("aClosesView"));
    aClosesView_->setIcon(images.icon(5));
    aClosesView_->setToolTip(QStringLiteral("Закрыть"));
    connect(aSaveLog_, &QAction::triggered, this, [this] { runGuarded(this, [this] { aSaveLogExecute(aSaveLog_); }); });
    connect(aClosesView_, &QAction::triggered, this,
            [this] { runGuarded(this, [this] { aClosesViewExecute(aClosesView_); }); });

    tbMain_ = new QToolBar(this);
    tbMain_->setObjectName(QStringLiteral("tbMain"));
    tbMain_->setIconSize(QSize(16, 16));
    tbMain_->addAction(aSaveLog_);
    // The toolbar creates the button inside addAction, so it can be looked up only after that
    // call.
    tbSaveLog_ = qobject_cast<QToolButton*>(tbMain_->widgetForAction(aSaveLog_));
    tbSaveLog_->setObjectName(QStringLiteral("tbSaveLog"));
    tbMain_->addAction(aClosesView_);
    tbClosesView_ = qobject_cast<QToolButton*>(tbMain_->widgetForAction(aClosesView_));
    tbClosesView_->setObjectName(QStringLiteral("tbClosesView"));

    mmLog_ = new QPlainTextEdit(this);
    mmLog_->setObjectName(QStringLiteral("mmLog"));
    mmLog_->setReadOnly(true);
    mmLog_->setLineWrapMode(QPlainTextEdit::NoWrap);
    mmLog_->setFont(QFont(QStringLiteral("Monospace")));
    // The view rewrites its own tail at each refresh; with undo on, those edits would pile up in
    // the document's history.
    mmLog_->setUndoRedoEnabled(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(tbMain_);
    layout->addWidget(mmLog_, 1);

    dgSave.Prepare("Текстовые файлы (*.txt)|*.TXT", ".TXT");

    tmLog_ = new QTimer(this);
    tmLog_->setObjectName(QStringLiteral("tmLog"));
    tmLog_->setInterval(kRefreshMs);
    connect(tmLog_, &QTimer::timeout, this, [this] { runGuarded(this, [this] { tmLogTimer(); }); });
    tmLog_->start();
}

ExchangeLogView::~ExchangeLogView()
{
    tmLog_->stop();
}

void ExchangeLogView::SetLog(std::shared_ptr<ExchangeLog> log)
{
    Log_ = std::move(log);
    // UINT64_MAX means that nothing is shown yet: it makes the next tick see a difference and take
    // the full rewrite. With a null log that tick returns at once and the view stays empty.
    ShownVersion_ = UINT64_MAX;
    ShownCompleted_ = 0;
    OpenBlocks_ = 0;
    mmLog_->clear();
    tmLogTimer();
    // The tab opens at the newest line, once it has its size.
    QTimer::singleShot(0, this,
                       [this] { mmLog_->verticalScrollBar()->setValue(mmLog_->verticalScrollBar()->maximum()); });
}

void ExchangeLogView::Rebuild(const ExchangeLog::Snapshot& snap)
{
    QStringList lines;
    for (const auto& line : snap.NewLines)
        lines << qs(ExchangeLog::lineText(line, snap.ManyPorts));
    // Open lines go last, since the tick later cuts OpenBlocks_ blocks off the end. The count is
    // right only while each lineText gives a single line without a line break.
    for (const auto& line : snap.OpenLines)
        lines << qs(ExchangeLog::lineText(line, snap.ManyPorts));
    mmLog_->setPlainText(lines.join(QLatin1Char('\n')));
    ShownCompleted_ = snap.Completed;
    OpenBlocks_ = int(snap.OpenLines.size());
    ShownManyPorts_ = snap.ManyPorts;
}

void ExchangeLogView::tmLogTimer()
{
    // The version check comes first so that an unchanged log costs no snapshot and no edit.
    if (!Log_ || Log_->version() == ShownVersion_)
        return;
    QScrollBar* bar = mmLog_->verticalScrollBar();
    // Read before the text changes: new lines raise the maximum, and a view that stood at the
    // bottom would then look scrolled up.
    const bool atEnd = bar->value() >= bar->maximum();

    ExchangeLog::Snapshot snap = Log_->snapshot(ShownCompleted_);
    if (snap.ManyPorts != ShownManyPorts_ || ShownCompleted_ < snap.FirstKept || ShownVersion_ == UINT64_MAX) {
        // Port names now go in front of every line, or the text fell behind the kept lines:
        // the whole text is written again.
        Rebuild(snap.ManyPorts != ShownManyPorts_ || ShownCompleted_ < snap.FirstKept ? Log_->snapshot(0) : snap);
    } else {
        // The growing lines at the end are rewritten; completed lines are only appended.
        QTextDocument* doc = mmLog_->document();
        QTextCursor cursor(doc);
        cursor.beginEditBlock();
        const int blocks = doc->blockCount();
        const bool empty = doc->isEmpty();
        if (OpenBlocks_ > 0 && !empty) {
            // With no completed line in the text there is no block before the open ones to cut
            // after, so everything is selected.
            if (OpenBlocks_ >= blocks) {
                cursor.select(QTextCursor::Document);
            } else {
                // Selects from the end of the last completed line, so the line break after it goes
                // too. With 5 blocks and 2 open ones the cursor stands at the end of block 2, and
                // blocks 3 and 4 are removed.
                cursor.setPosition(doc->findBlockByNumber(blocks - OpenBlocks_ - 1).position() +
                                   doc->findBlockByNumber(blocks - OpenBlocks_ - 1).length() - 1);
                cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
            }
            cursor.removeSelectedText();
        }
        cursor.movePosition(QTextCursor::End);
        // The break is written before a line, not after it, so the text never ends in an extra
        // empty block that would upset the block counts. The very first line of an empty document
        // gets none.
        bool first = doc->isEmpty();
        auto put = [&](const ExchangeLog::Line& line) {
            if (!first)
                cursor.insertText(QStringLiteral("\n"));
            first = false;
            cursor.insertText(qs(ExchangeLog::lineText(line, snap.ManyPorts)));
        };
        for (const auto& line : snap.NewLines)
            put(line);
        for (const auto& line : snap.OpenLines)
            put(line);
        // Lines the log no longer keeps leave the top of the text too.
        const int kept = int(snap.Completed - snap.FirstKept) + int(snap.OpenLines.size());
        // Example: Completed 1200, FirstKept 200 and one open line make 1001 kept lines; a
        // document of 1004 blocks then loses its top 3.
        const int excess = doc->blockCount() - kept;
        // An empty document still counts as one block, hence the second test.
        if (excess > 0 && !doc->isEmpty()) {
            cursor.setPosition(0);
            cursor.setPosition(doc->findBlockByNumber(excess).position(), QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
        }
        cursor.endEditBlock();
        ShownCompleted_ = snap.Completed;
        OpenBlocks_ = int(snap.OpenLines.size());
    }
    // After a rewrite from a second snapshot this is still the first one's version. If the log
    // grew between the two, the next tick sees a difference and refreshes once more.
    ShownVersion_ = snap.Version;
    if (atEnd) {
        mmLog_->moveCursor(QTextCursor::End);
        bar->setValue(bar->maximum());
    }
}

void ExchangeLogView::aSaveLogExecute(QAction*)
{
    if (!Log_)
        return;
    dgSave.Prepare("Текстовые файлы (*.txt)|*.TXT", ".TXT", "log", proposedFileName("exchange-log", 0, "txt"));
    const QString fileName = DialogService::instance().getSaveFileName(this, dgSave);
    if (fileName.isEmpty())
        return;
    // Through the one safe writer, as every file the program writes: the old file stays when
    // anything fails.
    SafeFileWriter file(fileName.toStdString());
    // The text is fetched after the dialog has closed, so lines logged while it was open are saved
    // as well.
    file.write(Log_->text());
    file.commit();
}

void ExchangeLogView::aClosesViewExecute(QAction*)
{
    closeViewTab(this);
}

} // namespace kelmo
