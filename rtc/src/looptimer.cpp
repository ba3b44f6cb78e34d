/*
 * Runs a one-shot action on a GLib context through a timeout source, holding one reference to it;
 * starting again first destroys any pending source.
 */
#include "looptimer.hpp"

#include <glib.h>

#include <algorithm>

namespace rtc::impl
{

void LoopTimer::start (std::chrono::milliseconds delay, std::function<void()> action)
{
    stop();
    mAction = std::move (action);
    // A negative delay is clamped to zero, so the action runs on the next loop pass.
    mSource = g_timeout_source_new (static_cast<guint> (std::max<std::int64_t> (delay.count(), 0)));
    g_source_set_callback (mSource, &LoopTimer::fire, this, nullptr);
    g_source_attach (mSource, mContext);
}

void LoopTimer::stop()
{
    if (! mSource)
        return;
    g_source_destroy (mSource);
    g_source_unref (mSource);
    mSource = nullptr;
}

int LoopTimer::fire (void* data)
{
    auto* self = static_cast<LoopTimer*> (data);
    g_source_unref (self->mSource);
    self->mSource = nullptr;
    // The action is moved out before it runs, so a start() called from inside it can store a new
    // action without destroying the running one.
    auto action = std::move (self->mAction);
    if (action)
        action(); // may start the timer again
    return G_SOURCE_REMOVE;
}

} // namespace rtc::impl
