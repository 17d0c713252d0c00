#include "jobs/tablejobs.h"

#include "base/programjournal.h"

#include "strutil.h"
#include "viodumps.h"

#include <algorithm>
#include <utility>

namespace kelmo {

TAsyncBaseThread::TAsyncBaseThread(std::string portName, uint8_t tableNo)
    : PortName(std::move(portName)), TableNo(tableNo)
{}

TAsyncLoadThread::TAsyncLoadThread(std::string portName, uint8_t tableNo, TableSession& session)
    : TAsyncBaseThread(std::move(portName), tableNo), Session(session)
{}

// For range 101 to 200 of a 1000-record table, step.done 135 becomes 35 of 100. A range that
// starts past the table's end gives 0 / 0.
TVioProgress TAsyncLoadThread::RangeProgress(const TVioProgress& step) const
{
    if ((Range.First == kAllRecords.First && Range.Last == kAllRecords.Last) ||
        step.operation != TVioProgress::Operation::Load || step.total <= 0)
        return step;
    // Records count from 1, so a lower First must not inflate the range's total.
    const long long first = std::max<long long>(Range.First, 1);
    const long long last = std::min<long long>(Range.Last, step.total);
    TVioProgress inRange = step;
    inRange.total = std::max<long long>(last - first + 1, 0);
    // The clamp keeps steps before the range at 0 and steps after it at the total.
    inRange.done = std::clamp<long long>(step.done - first + 1, 0, inRange.total);
    inRange.text = strFormat("Загрузка данных таблицы %lld / %lld", inRange.done, inRange.total);
    return inRange;
}

void TAsyncLoadThread::Execute()
{
    const TVioProgressEvent progress = [this](const TVioProgress& step) { Relay(RangeProgress(step)); };
    runJournaled(BookSource::Load, PortName, std::string(), [&](JournalOperation&) {
        if (!Ranges.empty()) {
            for (const TRecordRange& range : Ranges) {
                // RangeProgress reads Range, so it must name the current range before load reports
                // its first step.
                Range = range;
                Session.load(range, progress);
            }
            return;
        }
        if (Range.First == kAllRecords.First && Range.Last == kAllRecords.Last) {
            Session.open(progress);
            TableInfo = Session.tableInfo();
        } else {
            Session.load(Range, progress);
        }
    });
}

TAsyncImportLoadThread::TAsyncImportLoadThread(std::string portName, uint8_t tableNo, TableSession& session)
    : TAsyncBaseThread(std::move(portName), tableNo), Session(session)
{}

void TAsyncImportLoadThread::Execute()
{
    // An import into a view that shows nothing starts from the structure alone.
    Session.load(kNoRecords, Relay());
}

TAsyncSaveThread::TAsyncSaveThread(std::string portName, uint8_t tableNo, TableSession& session)
    : TAsyncBaseThread(std::move(portName), tableNo), Session(session)
{}

void TAsyncSaveThread::Execute()
{
    runJournaled(Source.c_str(), PortName, SourceFile, [&](JournalOperation&) {
        if (OnlyRow >= 0)
            Session.saveField(OnlyRow, OnlyField, Relay());
        else
            Session.save(Relay());
    });
}

TAsyncDumpThread::TAsyncDumpThread(std::string portName, uint8_t kind, std::string fileName, uint32_t password)
    : TAsyncBaseThread(std::move(portName), kind), DumpFileName(std::move(fileName)), DumpPassword(password)
{}

void TAsyncDumpThread::Execute()
{
    runJournaled(BookSource::Dump, PortName, DumpFileName, [&](JournalOperation&) {
        TVioDumps::readDumpToFile(PortName, DumpPassword, Relay(), DumpFileName, TableNo);
    });
}

} // namespace kelmo
