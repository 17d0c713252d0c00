// TJobThread: a QThread running one job body, whose results the owner reads on the GUI thread
// once the body has ended.
//
// The body's end is published through an atomic flag of the object itself (stored with release
// as the body's very last step, read with acquire by WaitBody), so everything the body wrote
// happens before whatever the owner does after WaitBody: its end handler reading the results,
// freeing the datasets it filled, destroying the object. The ordering is stated in this code
// rather than left to Qt's internal wait, so ThreadSanitizer checks it like the rest of the
// program's threads.
//
// Job threads declare no signals or slots of their own and have no Q_OBJECT: QThread itself
// reads the object's meta-object on the worker thread when it emits finished() after the body,
// synchronised with the owner only by Qt's internal lock. Without a generated meta-object of
// our own, that last read stays inside Qt.
#pragma once

#include <QThread>

#include <atomic>

namespace kelmo {

class TJobThread : public QThread {
public:
    using QThread::QThread;
    // A job class whose body uses its own members calls WaitBody in its destructor, before they
    // go (owners wait before freeing a job; that call is the last line of defence).

    // Blocks until the body has returned (at once when it never started); afterwards the
    // body's writes are visible to the caller. GUI thread.
    void WaitBody();

protected:
    void run() final;
    // The job itself; runs on the worker thread and must not throw.
    virtual void Body() noexcept = 0;

private:
    std::atomic<bool> BodyEnded_{false};
};

} // namespace kelmo
