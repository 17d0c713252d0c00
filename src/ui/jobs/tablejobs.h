// The jobs of a table view (views/viewdbtables.h): a load, the load an import starts from, a
// save and a memory dump. Each runs on its own worker thread (jobthread.h) and touches only what
// it was given: the view's table session, which the view's grid is unbound from while the job
// runs, and its own fields. The view reads them in the job's end handler, on the GUI thread,
// after the runner waited for the body.
#pragma once

#include "jobs/jobthread.h"
#include "tablesession.h"
#include "viotable.h"

#include <QPointer>

#include <cstdint>
#include <string>
#include <vector>

class QAction;

namespace kelmo {

// What every job of a table view knows: the port and the table number (or dump kind).
class TAsyncBaseThread : public Job {
public:
    TAsyncBaseThread(std::string portName, uint8_t tableNo);

    const std::string PortName;
    const uint8_t TableNo;
};

// Loads the table through the session: on a first load its structure and every record (none
// for a large table), else one range.
class TAsyncLoadThread : public TAsyncBaseThread {
public:
    TAsyncLoadThread(std::string portName, uint8_t tableNo, TableSession& session);

    TableSession& Session;
    TRecordRange Range = kAllRecords; // kAllRecords: a first load (TableSession::open)
    std::vector<TRecordRange> Ranges; // when not empty: these ranges, one after another (Range unused)
    QPointer<QAction> RangeAction;    // the range action that started the load, or none
    TVioResponse TableInfo;           // kept by a first load

    // A step of the load with its records counted within the range being loaded ("35 / 100"
    // for the 35th record of a range of 100), not within the whole table; other steps as they
    // are.
    TVioProgress RangeProgress(const TVioProgress& step) const;

protected:
    void Execute() override;
};

// Loads the table's structure and placeholder records (no value is read) into the session,
// from which an import starts; only for a view that shows nothing yet.
class TAsyncImportLoadThread : public TAsyncBaseThread {
public:
    TAsyncImportLoadThread(std::string portName, uint8_t tableNo, TableSession& session);

    TableSession& Session;

protected:
    void Execute() override;
};

// Writes what the session holds pending; the mirror follows record by record.
class TAsyncSaveThread : public TAsyncBaseThread {
public:
    TAsyncSaveThread(std::string portName, uint8_t tableNo, TableSession& session);

    TableSession& Session;
    // What the register book calls the save (a BookSource: the grid's save, a CSV or 1C import)
    // and the file it came from.
    std::string Source = "save";
    std::string SourceFile;
    // «Записать поле»: only this field of mdUser's row (-1: every pending field).
    int OnlyRow = -1;
    int OnlyField = -1;

protected:
    void Execute() override;
};

// Reads a memory dump of kind TableNo into a file.
class TAsyncDumpThread : public TAsyncBaseThread {
public:
    TAsyncDumpThread(std::string portName, uint8_t kind, std::string fileName, uint32_t password);

    const std::string DumpFileName;
    const uint32_t DumpPassword;

protected:
    void Execute() override;
};

} // namespace kelmo
