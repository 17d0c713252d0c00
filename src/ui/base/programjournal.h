// The program's register book: the book the settings choose (key Journal of the program's
// settings file; by default journal.sqlite in the data folder), the register known on each port
// since its connect, and the operations of the program's jobs, whose warning (a book that cannot
// be written) is shown once per operation on the window's status bar.
//
// Threads: programJournal and portRegister may be called from any thread (a job's worker); the
// operations' warnings reach the window through a queued call on the GUI thread.
#pragma once

#include "journal.h"

#include <string>

class QWidget;

namespace kelmo {

// The book of the program's settings as they are now (a changed settings file chooses anew).
Journal* programJournal();

// The register connected on a port (from the connect's 0xFC and 0x11): noted in the book as seen,
// and given to the operations on that port.
void setPortRegister(const std::string& port, const BookRegister& r);
BookRegister portRegister(const std::string& port);

// The book of `journal`, opened on first use; when it cannot be, the error says why with the
// failure's kind (a server, a busy or damaged file, the rights), whose line of advice the
// window's message gives.
RegisterBook& openedBook(Journal* journal);

// The window whose status bar shows the operations' warnings (nullptr: none). When the window
// goes (its jobs ended), the books of other locations than the settings' one now are closed: a
// book chosen before the settings moved it is not kept open, its file and locks held, for the run.
void setJournalWindow(QWidget* window);

// One operation of the program on a register, journaled with the register known on its port.
// Its warning, when the book could not be written, is shown when it ends.
class ProgramOperation : public JournalOperation {
public:
    ProgramOperation(const char* kind, const std::string& port, const std::string& file = {});
    ~ProgramOperation() override;
};

// Runs fn as one operation of the program; its error ends the operation as failed and goes on.
template <class Fn>
void runJournaled(const char* kind, const std::string& port, const std::string& file, Fn&& fn)
{
    ProgramOperation operation(kind, port, file);
    try {
        fn(operation);
    } catch (const std::exception& e) {
        operation.fail(e);
        throw;
    }
    operation.finish();
}

} // namespace kelmo
