// Where a backup or a restore stands, for a progress display: the stage, the table, the counts and
// the time left, which a stage's clock estimates from the stage's own pace so far.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kelmo {

// Where a backup or a restore stands, for a progress display.
struct TransferProgress {
    enum class Stage {
        Identify,  // 0xFC, 0x11
        Structure, // a table's structure
        Records,   // a table's records are read
        Writing,   // a table's differing fields are written
    };
    Stage stage = Stage::Identify;
    int table = 0; // 0 before the tables
    std::string tableName;
    int done = 0;  // records read, or fields written, in this table
    int total = 0; // records of the table, or fields to write
    // Estimated seconds to the end of this table's stage; -1 while unknown.
    double secondsLeft = -1;

    // "Таблица 04 «Товары»: записей 1234 из 10000, осталось 1:23"
    std::string text() const;
    // "04: 1234/10000 1:23", for a line that shows several registers at once
    std::string shortText() const;
};
// Called before every step (each record, each field of a single-record table); may throw to abort
// (EVioLinkError kAbortCode "Операция прервана пользователем"), and the error reaches the caller.
using TransferProgressEvent = std::function<void(const TransferProgress&)>;

// Reports one table's stage with the time left estimated from its own pace so far.
class StageClock {
public:
    using Clock = std::chrono::steady_clock;

    StageClock(const TransferProgressEvent& event, TransferProgress::Stage stage, int table, std::string name)
        : event_(event)
    {
        state_.stage = stage;
        state_.table = table;
        state_.tableName = std::move(name);
    }

    void report(int done, int total)
    {
        if (!event_)
            return;
        const auto now = Clock::now();
        if (!started_ || done == 0) {
            started_ = true;
            start_ = now;
            startDone_ = done;
        }
        state_.done = done;
        state_.total = total;
        const int progressed = done - startDone_;
        state_.secondsLeft = progressed > 0 && total >= done
                                 ? std::chrono::duration<double>(now - start_).count() / progressed * (total - done)
                                 : -1;
        event_(state_);
    }

private:
    const TransferProgressEvent& event_;
    TransferProgress state_;
    bool started_ = false;
    Clock::time_point start_;
    int startDone_ = 0;
};

// Reports a stage without counts (the identification, a table's structure).
void reportStage(const TransferProgressEvent& event, TransferProgress::Stage stage, int table = 0,
                 const std::string& name = std::string());

} // namespace kelmo
