#include "benchline.h"

#include "violink.h"

#include <algorithm>
#include <cstdio>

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

void TProgressRelay::noteSteps(const std::string& figure, const std::string& prefix, size_t count,
                               double wirePerStep) const
{
    std::vector<double> took;
    {
        std::lock_guard guard(lock_);
        for (size_t i = 0; i + 1 < steps_.size() && took.size() < count; ++i) {
            const std::string& text = steps_[i].text;
            if (text.compare(0, prefix.size(), prefix) != 0 || text.find(" 0 / ") != std::string::npos)
                continue;
            took.push_back(std::chrono::duration<double>(steps_[i + 1].at - steps_[i].at).count());
        }
    }
    if (took.empty())
        return;
    std::sort(took.begin(), took.end());
    auto at = [&](double q) { return took[size_t(q * double(took.size() - 1))] * 1e3; };
    std::fprintf(stderr,
                 "%s: %zu steps of about %.3f ms on the wire each; measured fastest %.3f, 10%% %.3f, median %.3f, "
                 "90%% %.3f, slowest %.3f ms\n",
                 figure.c_str(), took.size(), wirePerStep * 1e3, at(0), at(0.1), at(0.5), at(0.9), at(1));
}

size_t TSimSession::lineBytes() const
{
    return sim_.bytesReceived().size() + sim_.bytesSent().size();
}

} // namespace kelmo::bench
