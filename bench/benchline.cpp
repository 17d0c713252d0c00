#include "benchline.h"

#include "violink.h"

namespace kelmo::bench {

TSimSession::TSimSession(sim::SimOptions options) : sim_(std::move(options))
{
    port_ = sim_.start();
    TVioPasIO::openPort(port_, kLineBaud);
}

TSimSession::~TSimSession()
{
    if (TVioPasIO::isOpen(port_))
        TVioPasIO::closePort(port_);
    sim_.stop();
}

size_t TSimSession::lineBytes() const
{
    return sim_.bytesReceived().size() + sim_.bytesSent().size();
}

} // namespace kelmo::bench
