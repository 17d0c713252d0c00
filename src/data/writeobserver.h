// The fields a save writes to the register, as whoever keeps a journal of them is told.
//
// TVioTable::saveTablesData, the one place that writes a table's fields (the grid's save, a CSV
// import, a 1C import, a restore all reach it through the table session), tells the calling
// thread's observer, when one is set, about every field of a batch of records before the batch's
// first 0x1E is sent, and how each ended once the batch is done or has failed; it also tells the
// batch after the current one ahead, so that the observer may record it while the current one is
// on the line. The observer belongs to
// whoever set it (the register book, below the program and the tool); this layer only calls it.
//
// Threads: the observer is per thread (WriteObserverScope); a worker that saves sets its own.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace kelmo {

// One field about to be written.
struct FieldWrite {
    std::string port;
    int table = 0;
    std::string tableName; // empty when the writer does not know it
    int32_t record = 0;
    int field = 0; // from 1
    std::string fieldName;
    bool beforeKnown = false; // the value as last read from the register is known
    std::string before;       // that value (empty when not known)
    std::string value;        // the value written
    bool secret = false;      // a password field: neither value may be kept
};

// How a field's write ended.
enum class WriteState {
    Pending,   // planned, no answer yet (what a journal holds until the answer comes)
    Written,   // the register acknowledged the command
    Failed,    // the register refused it, or the command did not leave the program
    Uncertain, // the line failed while the command was on it: it may or may not have been written
    NotSent,   // an earlier field of the record failed, or the save was stopped before this one
    Planned,   // (a journal's own) recorded ahead, before the save reached its batch: not sent yet
};

// The state of a field whose command ended with this error: Failed when the register answered
// with a status or the port was not there to send on; Uncertain for a failure of the line
// (time-out, lost port, a broken frame), after which nobody knows whether the register executed it.
WriteState failedWriteState(const std::exception& error);

class WriteObserver {
public:
    virtual ~WriteObserver() = default;
    // Before the first command of a batch: every field the save means to write in it, in order;
    // when this returns, the fields are recorded. Must not throw: a journal that cannot be written
    // never stops a save.
    virtual void writesPlanned(const std::vector<FieldWrite>& writes) noexcept = 0;
    // The batch is done or failed: one state for each field of the last writesPlanned.
    virtual void writesDone(const std::vector<WriteState>& states) noexcept = 0;
    // Right after writesPlanned: the fields of the next batch, which the save will pass to
    // writesPlanned when it gets there (the same fields), or never, when it stops before. An
    // observer may start recording them now; none of them is sent before that writesPlanned.
    virtual void writesAhead(const std::vector<FieldWrite>& writes) noexcept { (void)writes; }
};

// The calling thread's observer; nullptr when none is set.
WriteObserver* currentWriteObserver();

// Sets the calling thread's observer for the scope's life, and puts the previous one back.
class WriteObserverScope {
public:
    explicit WriteObserverScope(WriteObserver* observer);
    ~WriteObserverScope();
    WriteObserverScope(const WriteObserverScope&) = delete;
    WriteObserverScope& operator=(const WriteObserverScope&) = delete;

private:
    WriteObserver* previous_;
};

} // namespace kelmo
