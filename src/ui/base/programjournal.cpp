/*
 * Ties the change journal to the program's window. It keeps one journal per location, the register
 * last reported for each port and the window that shows messages, all under one mutex. An
 * operation takes its journal and register from these maps when it is created and shows its
 * notices on the status bar when it is destroyed, so setPortRegister has to come before the
 * operations that should name that register.
 */
#include "base/programjournal.h"

#include <QMainWindow>
#include <QMetaObject>
#include <QPointer>
#include <QStatusBar>
#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kelmo {
namespace {

constexpr const char* kSettingsBaseName = "kelmo1fdb";
// How long a warning stays on the status bar.
constexpr int kWarningMs = 15000;

std::mutex gLock;                                          // guards the three below
std::map<std::string, std::unique_ptr<Journal>> gJournals; // by location
std::map<std::string, BookRegister> gRegisters;            // by port
QPointer<QWidget> gWindow;

// Takes gLock itself, and the mutex is not recursive, so callers must have released it.
void showOnWindow(const std::string& text)
{
    QPointer<QWidget> window;
    {
        std::lock_guard<std::mutex> lock(gLock);
        window = gWindow;
    }
    if (!window || text.empty())
        return;
    const QString shown = QString::fromStdString(text);
    // Queued, so the status bar is touched only in the window's own thread. The guarded pointer is
    // checked again there, because the window may be gone by the time the call runs.
    QMetaObject::invokeMethod(
        window.data(),
        [window, shown] {
            if (auto* main = qobject_cast<QMainWindow*>(window.data()))
                main->statusBar()->showMessage(shown, kWarningMs);
        },
        Qt::QueuedConnection);
}

// A book is kept by its location (or none).
std::string journalKey(const Journal& journal)
{
    return journal.shownLocation() + "|" + (journal.off() ? "off" : "");
}

} // namespace

// Builds a candidate from the current settings just to learn its key; if that key is already kept,
// the candidate is dropped and the same journal returned. The map owns the result, so callers must
// not delete it.
Journal* programJournal()
{
    std::unique_ptr<Journal> chosen = Journal::chosen(std::nullopt, kSettingsBaseName);
    const std::string key = journalKey(*chosen);
    std::lock_guard<std::mutex> lock(gLock);
    auto& slot = gJournals[key];
    if (!slot)
        slot = std::move(chosen);
    return slot.get();
}

RegisterBook& openedBook(Journal* journal)
{
    // This text stands when there is no journal at all; otherwise book() is given it to fill in
    // the reason.
    std::string whyNot = "не выбран";
    ErrorKind kind = ErrorKind::Other;
    RegisterBook* book = journal ? journal->book(whyNot, &kind) : nullptr;
    if (!book)
        throw EKelmoError("Журнал изменений недоступен: " + whyNot, kind);
    return *book;
}

void setPortRegister(const std::string& port, const BookRegister& r)
{
    {
        // The lock ends before programJournal and showOnWindow, which both take it.
        std::lock_guard<std::mutex> lock(gLock);
        gRegisters[port] = r;
    }
    std::string notice;
    const std::string warning = noteRegisterSeen(programJournal(), r, port, notice);
    showOnWindow(notice + (notice.empty() || warning.empty() ? "" : " ") + warning);
}

BookRegister portRegister(const std::string& port)
{
    std::lock_guard<std::mutex> lock(gLock);
    auto it = gRegisters.find(port);
    // An unknown port gives an empty register, not an error.
    return it == gRegisters.end() ? BookRegister() : it->second;
}

void setJournalWindow(QWidget* window)
{
    {
        std::lock_guard<std::mutex> lock(gLock);
        gWindow = window;
    }
    // The book of the settings is chosen now, before any file is written: no save dialog's
    // name can then replace it.
    if (window) {
        (void)programJournal();
        return;
    }
    const std::string current = journalKey(*Journal::chosen(std::nullopt, kSettingsBaseName));
    // Declared outside the locked block, so the journals are destroyed after the lock is released.
    // Pointers handed out for them earlier are invalid from then on; the journal of the current
    // settings stays.
    std::vector<std::unique_ptr<Journal>> closed; // closed outside the lock
    {
        std::lock_guard<std::mutex> lock(gLock);
        for (auto it = gJournals.begin(); it != gJournals.end();) {
            if (it->first == current) {
                ++it;
                continue;
            }
            closed.push_back(std::move(it->second));
            it = gJournals.erase(it);
        }
    }
}

ProgramOperation::ProgramOperation(const char* kind, const std::string& port, const std::string& file)
    : JournalOperation(programJournal(), kind, port, file, portRegister(port))
{}

ProgramOperation::~ProgramOperation()
{
    // An operation left without an explicit end, for example by an exception, is recorded as
    // failed. This comes before the notice and warning are read.
    if (!ended())
        fail("операция не завершена");
    std::string text = notice();
    if (!warning().empty())
        text += (text.empty() ? "" : " ") + warning();
    showOnWindow(text);
}

} // namespace kelmo
