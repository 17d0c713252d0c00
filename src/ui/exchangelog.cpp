/*
 * Gathers the traced bytes of the link into lines and shows them in a tab. A piece extends its
 * port's growing line until the direction turns or the line is full; the line then moves to a
 * bounded queue of completed ones. The log does not call the tab: the tab's timer compares version
 * numbers and asks for a snapshot of what came since its last look. Completed lines are numbered
 * from the start of the run, and these numbers tie the queue, the snapshots and the shown text
 * together.
 */
#include "exchangelog.h"

#include "errors.h"
#include "guiutil.h"
#include "imagelist.h"
#include "strutil.h"
#include "viewtabs.h"
#include "viotrace.h"

#include <QAction>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace kelmo {

namespace {

// A line that keeps one direction for long (a register that never answers: ENQ after ENQ)
// is continued on a new line once it holds this much; a whole frame always fits.
constexpr size_t kMaxLineChars = 1024;

std::mutex g_installLock;                  // guards g_installed
// Used only for comparing, not for access; the shared pointer inside the sink is what keeps the
// log alive.
const TExchangeLog* g_installed = nullptr; // the log that is the link's trace sink now

} // namespace

// A limit of 0 is raised to 1, so the line just completed is kept in any case.
TExchangeLog::TExchangeLog(size_t maxLines) : maxLines_(std::max<size_t>(maxLines, 1))
{}

void TExchangeLog::add(const std::string& port, char dir, const std::string& bytes)
{
    std::lock_guard<std::mutex> guard(lock_);
    ports_.insert(port);
    auto it = open_.find(port);
    // The 1 is the space before the piece: a line of 1000 characters still takes 23 more (1000 + 1
    // + 23 = 1024) but not 24. The first piece of a line is not measured, so a long one stays
    // whole.
    if (it != open_.end() && (it->second.Dir != dir || it->second.Text.size() + 1 + bytes.size() > kMaxLineChars)) {
        // completeLocked moves the text out of the entry, so the entry is erased at once and a new
        // line started below.
        completeLocked(port, it->second);
        open_.erase(it);
        it = open_.end();
    }
    if (it == open_.end()) {
        TOpen line;
        line.Dir = dir;
        // The snapshot sorts growing lines by this number. A continued line gets a new one and so
        // goes behind the other ports' lines.
        line.Started = started_++;
        line.Text.reserve(bytes.size() + 2);
        line.Text += dir;
        line.Text += ' ';
        line.Text += bytes;
        open_.emplace(port, std::move(line));
    } else {
        it->second.Text += ' ';
        it->second.Text += bytes;
    }
    // Counts pieces, not lines, so the tab also notices a line that only grew longer.
    ++version_;
}

// The caller holds lock_. The count keeps rising while old lines leave the front of the queue;
// snapshot works out the oldest kept number from the two.
void TExchangeLog::completeLocked(const std::string& port, TOpen& open)
{
    completed_.push_back(TLine{port, std::move(open.Text)});
    ++completedCount_;
    while (completed_.size() > maxLines_)
        completed_.pop_front();
}

void TExchangeLog::install(const std::shared_ptr<TExchangeLog>& log)
{
    // One lock covers both the sink and g_installed, so they stay in step when logs are installed
    // and removed from different threads.
    std::lock_guard<std::mutex> guard(g_installLock);
    if (!log) {
        TVioTrace::setSink(nullptr);
        g_installed = nullptr;
        return;
    }
    TVioTrace::setSink(
        [log](const std::string& port, char dir, const std::string& bytes) { log->add(port, dir, bytes); });
    g_installed = log.get();
}

void TExchangeLog::uninstall(const TExchangeLog* log)
{
    std::lock_guard<std::mutex> guard(g_installLock);
    if (!log || g_installed != log)
        return;
    TVioTrace::setSink(nullptr);
    g_installed = nullptr;
}

TExchangeLog::TSnapshot TExchangeLog::snapshot(uint64_t since) const
{
    TSnapshot snap;
    std::lock_guard<std::mutex> guard(lock_);
    snap.Completed = completedCount_;
    snap.FirstKept = completedCount_ - completed_.size();
    snap.ManyPorts = ports_.size() > 1;
    snap.Version = version_;
    const uint64_t from = std::max(since, snap.FirstKept);
    for (uint64_t i = from; i < completedCount_; ++i)
        snap.NewLines.push_back(completed_[size_t(i - snap.FirstKept)]);
    // Pointers into the map are sorted instead of copies of the texts; they stay valid because the
    // lock is held until the return.
    std::vector<std::pair<uint64_t, const std::pair<const std::string, TOpen>*>> open;
    for (const auto& entry : open_)
        open.emplace_back(entry.second.Started, &entry);
    std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& o : open)
        snap.OpenLines.push_back(TLine{o.second->first, o.second->second.Text});
    return snap;
}

uint64_t TExchangeLog::version() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return version_;
}

std::string TExchangeLog::lineText(const TLine& line, bool manyPorts)
{
    return manyPorts ? line.Port + ": " + line.Text : line.Text;
}

std::string TExchangeLog::text() const
{
    // One snapshot gives a state that belongs together, and the text is put together after the
    // lock is released, so tracing is not held up by it.
    const TSnapshot snap = snapshot(0);
    std::string out;
    for (const TLine& line : snap.NewLines)
        out += lineText(line, snap.ManyPorts) + "\n";
    for (const TLine& line : snap.OpenLines)
        out += lineText(line, snap.ManyPorts) + "\n";
    return out;
}

// ---------------------------------------------------------------------------------------------
// The tab

TTViewExchangeLog::TTViewExchangeLog(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("TViewExchangeLog"));

    const TImageList& images = TImageList::viewImages();
    aSaveLog = new QAction(QStringLiteral("Сохранить в файл..."), this);
    aSaveLog->setObjectName(QStringLiteral("aSaveLog"));
    aSaveLog->setIcon(images.icon(2));
    aSaveLog->setToolTip(QStringLiteral("Сохранить журнал обмена в файл"));
    aClosesView = new QAction(QStringLiteral("aClosesView"), this);
    aClosesView->setObjectName(QStringLiteral("aClosesView"));
    aClosesView->setIcon(images.icon(5));
    aClosesView->setToolTip(QStringLiteral("Закрыть"));
    connect(aSaveLog, &QAction::triggered, this, [this] { runGuarded(this, [this] { aSaveLogExecute(aSaveLog); }); });
    connect(aClosesView, &QAction::triggered, this,
            [this] { runGuarded(this, [this] { aClosesViewExecute(aClosesView); }); });

    tbMain = new QToolBar(this);
    tbMain->setObjectName(QStringLiteral("tbMain"));
    tbMain->setIconSize(QSize(16, 16));
    tbMain->addAction(aSaveLog);
    tbSaveLog = qobject_cast<QToolButton*>(tbMain->widgetForAction(aSaveLog));
    tbSaveLog->setObjectName(QStringLiteral("tbSaveLog"));
    tbMain->addAction(aClosesView);
    tbClosesView = qobject_cast<QToolButton*>(tbMain->widgetForAction(aClosesView));
    tbClosesView->setObjectName(QStringLiteral("tbClosesView"));

    mmLog = new QPlainTextEdit(this);
    mmLog->setObjectName(QStringLiteral("mmLog"));
    mmLog->setReadOnly(true);
    mmLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    mmLog->setFont(QFont(QStringLiteral("Monospace")));
    // The last lines are rewritten at each refresh; without this the view would collect an undo
    // history of them.
    mmLog->setUndoRedoEnabled(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(tbMain);
    layout->addWidget(mmLog, 1);

    dlgSave.Prepare("Текстовые файлы (*.txt)|*.TXT", ".TXT");

    tmLog = new QTimer(this);
    tmLog->setObjectName(QStringLiteral("tmLog"));
    tmLog->setInterval(kRefreshMs);
    connect(tmLog, &QTimer::timeout, this, [this] { runGuarded(this, [this] { tmLogTimer(); }); });
    tmLog->start();
}

TTViewExchangeLog::~TTViewExchangeLog()
{
    tmLog->stop();
}

// UINT64_MAX stands for "nothing shown yet" and makes the tick below write the whole text. The
// counters belong to the former log, so they are reset before that tick.
void TTViewExchangeLog::SetLog(std::shared_ptr<TExchangeLog> log)
{
    Log_ = std::move(log);
    ShownVersion_ = UINT64_MAX;
    ShownCompleted_ = 0;
    OpenBlocks_ = 0;
    mmLog->clear();
    tmLogTimer();
}

// Replaces the whole text, so the snapshot must start from the oldest kept line, or earlier lines
// would be missing.
void TTViewExchangeLog::Rebuild(const TExchangeLog::TSnapshot& snap)
{
    QStringList lines;
    for (const auto& line : snap.NewLines)
        lines << qs(TExchangeLog::lineText(line, snap.ManyPorts));
    for (const auto& line : snap.OpenLines)
        lines << qs(TExchangeLog::lineText(line, snap.ManyPorts));
    mmLog->setPlainText(lines.join(QLatin1Char('\n')));
    ShownCompleted_ = snap.Completed;
    OpenBlocks_ = int(snap.OpenLines.size());
    ShownManyPorts_ = snap.ManyPorts;
}

void TTViewExchangeLog::tmLogTimer()
{
    if (!Log_ || Log_->version() == ShownVersion_)
        return;
    QScrollBar* bar = mmLog->verticalScrollBar();
    // Read before the text changes: only a view that stood at its end is scrolled along
    // afterwards.
    const bool atEnd = bar->value() >= bar->maximum();

    // After SetLog ShownCompleted_ is 0, so this snapshot already holds all kept lines and the
    // first Rebuild can use it. In the other two cases it may hold only the newer lines, and a
    // full one is fetched.
    TExchangeLog::TSnapshot snap = Log_->snapshot(ShownCompleted_);
    if (snap.ManyPorts != ShownManyPorts_ || ShownCompleted_ < snap.FirstKept || ShownVersion_ == UINT64_MAX) {
        // Port names now go in front of every line, or the text fell behind the kept lines:
        // the whole text is written again.
        Rebuild(snap.ManyPorts != ShownManyPorts_ || ShownCompleted_ < snap.FirstKept ? Log_->snapshot(0) : snap);
    } else {
        // The growing lines at the end are rewritten; completed lines are only appended.
        QTextDocument* doc = mmLog->document();
        QTextCursor cursor(doc);
        cursor.beginEditBlock();
        const int blocks = doc->blockCount();
        const bool empty = doc->isEmpty();
        if (OpenBlocks_ > 0 && !empty) {
            // When the growing lines are the whole text, there is no completed block before them
            // to measure from.
            if (OpenBlocks_ >= blocks) {
                cursor.select(QTextCursor::Document);
            } else {
                // With 10 blocks, 2 of them growing, block 7 is the last completed one. Its
                // position + length - 1 is the end of its text, just before the line break; the
                // cut takes that break too, and put() sets it again.
                cursor.setPosition(doc->findBlockByNumber(blocks - OpenBlocks_ - 1).position() +
                                   doc->findBlockByNumber(blocks - OpenBlocks_ - 1).length() - 1);
                cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
            }
            cursor.removeSelectedText();
        }
        cursor.movePosition(QTextCursor::End);
        bool first = doc->isEmpty();
        auto put = [&](const TExchangeLog::TLine& line) {
            if (!first)
                cursor.insertText(QStringLiteral("\n"));
            first = false;
            cursor.insertText(qs(TExchangeLog::lineText(line, snap.ManyPorts)));
        };
        for (const auto& line : snap.NewLines)
            put(line);
        for (const auto& line : snap.OpenLines)
            put(line);
        // Lines the log no longer keeps leave the top of the text too.
        const int kept = int(snap.Completed - snap.FirstKept) + int(snap.OpenLines.size());
        // Each line is one block. If 5001 lines are to stay and the text has 5004 blocks, the
        // excess is 3 and the text is cut up to the start of block 3. An empty document still
        // counts one block, hence the extra test.
        const int excess = doc->blockCount() - kept;
        if (excess > 0 && !doc->isEmpty()) {
            cursor.setPosition(0);
            cursor.setPosition(doc->findBlockByNumber(excess).position(), QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
        }
        cursor.endEditBlock();
        ShownCompleted_ = snap.Completed;
        OpenBlocks_ = int(snap.OpenLines.size());
    }
    // This is the first snapshot's version even if a second was taken; pieces that came in between
    // merely cause one more refresh.
    ShownVersion_ = snap.Version;
    if (atEnd)
        bar->setValue(bar->maximum());
}

void TTViewExchangeLog::aSaveLogExecute(QAction*)
{
    if (!Log_)
        return;
    const QString fileName = TDialogService::instance().getSaveFileName(this, dlgSave);
    if (fileName.isEmpty())
        return;
    // Taken after the dialog, so the file also holds what was traced while it was open. QSaveFile
    // replaces the target only at commit, so a failed write leaves an existing file as it was.
    const std::string text = Log_->text();
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), qint64(text.size())) != qint64(text.size()) ||
        !file.commit())
        throw EFileError(strFormat("Не удаётся записать файл «%s»: %s", fileName.toStdString().c_str(),
                                   file.errorString().toStdString().c_str()));
}

void TTViewExchangeLog::aClosesViewExecute(QAction*)
{
    closeViewTab(this);
}

} // namespace kelmo
