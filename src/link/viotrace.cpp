/*
 * Formats traffic on the line as upper-case hex for a replaceable sink and joins such pieces into
 * lines marked by direction. g_enabled mirrors whether g_sink is set, so callers can skip the work
 * without taking the lock.
 */
#include "viotrace.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace kelmo {
namespace {

std::mutex g_sinkLock; // guards g_sink
std::shared_ptr<TVioTrace::Sink> g_sink;
std::atomic<bool> g_enabled{false};

} // namespace

void TVioTrace::setSink(Sink sink)
{
    std::lock_guard<std::mutex> guard(g_sinkLock);
    g_sink = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
    g_enabled = g_sink != nullptr;
}

bool TVioTrace::enabled()
{
    return g_enabled.load(std::memory_order_relaxed);
}

void TVioTrace::bytes(const std::string& port, char dir, const uint8_t* data, size_t size,
                      std::span<const TraceSpan> masked)
{
    if (!enabled() || size == 0)
        return;
    // The copy keeps the sink alive if setSink replaces it meanwhile, and calling it unlocked lets
    // a sink call setSink without deadlock.
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard<std::mutex> guard(g_sinkLock);
        sink = g_sink;
    }
    if (!sink)
        return;
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(size * 3);
    for (size_t i = 0; i < size; ++i) {
        if (i)
            text += ' ';
        // Spans {3, 2} over 7 bytes hide indexes 3 and 4, and the last, 6.
        bool hidden = !masked.empty() && i + 1 == size;
        for (const TraceSpan& span : masked)
            hidden = hidden || (i >= span.from && i < span.from + span.length);
        if (hidden) {
            text += "**";
        } else {
            text += hex[data[i] >> 4];
            text += hex[data[i] & 15];
        }
    }
    (*sink)(port, dir, text);
}

std::string TVioTraceLines::add(char dir, const std::string& bytes)
{
    std::string out;
    // dir_ 0 means no open line: pieces '>' "05", then '<' "15" return "> 05" and "\n< 15".
    if (dir != dir_) {
        if (dir_ != 0)
            out += '\n';
        out += dir;
        out += ' ';
        dir_ = dir;
    } else {
        out += ' ';
    }
    out += bytes;
    return out;
}

std::string TVioTraceLines::finish()
{
    if (dir_ == 0)
        return std::string();
    dir_ = 0;
    return "\n";
}

} // namespace kelmo
