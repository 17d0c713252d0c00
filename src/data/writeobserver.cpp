#include "writeobserver.h"

#include "errors.h"

namespace kelmo {
namespace {
thread_local WriteObserver* tCurrent = nullptr;
} // namespace

WriteState failedWriteState(const std::exception& error)
{
    switch (errorKind(error)) {
    case ErrorKind::RegisterStatus: // the register answered: not executed
    case ErrorKind::PortNotOpen:    // nothing was sent
    case ErrorKind::PortUnavailable:
    case ErrorKind::PortTaken:
    case ErrorKind::Aborted:
    case ErrorKind::Input:
    case ErrorKind::OtherRegister:
    case ErrorKind::Other: return WriteState::Failed;
    default: // the line failed with the command on it
        return WriteState::Uncertain;
    }
}

WriteObserver* currentWriteObserver()
{
    return tCurrent;
}

WriteObserverScope::WriteObserverScope(WriteObserver* observer) : previous_(tCurrent)
{
    tCurrent = observer;
}

WriteObserverScope::~WriteObserverScope()
{
    tCurrent = previous_;
}

} // namespace kelmo
