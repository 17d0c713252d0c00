#include "jobthread.h"

namespace kelmo {

void TJobThread::WaitBody()
{
    wait();
    // The acquire pairs with the body's release: it is what orders the body's writes before
    // the caller's reads. After wait() the flag is set unless the thread never ran.
    (void)BodyEnded_.load(std::memory_order_acquire);
}

void TJobThread::run()
{
    Body();
    BodyEnded_.store(true, std::memory_order_release);
}

} // namespace kelmo
