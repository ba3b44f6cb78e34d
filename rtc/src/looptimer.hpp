#pragma once

#include "iceagent.hpp"

#include <chrono>
#include <functional>

namespace rtc::impl
{

/** A one-shot timer on the ICE thread's loop. Start and stop it on the ICE thread; destroy it there or after
    the thread has ended. */
class LoopTimer
{
public:
    explicit LoopTimer (IceAgent& agent) : mContext (agent.context()) {}
    ~LoopTimer() { stop(); }

    LoopTimer (const LoopTimer&) = delete;
    LoopTimer& operator= (const LoopTimer&) = delete;

    /** (Re)arms the timer; `action` runs once after `delay`. */
    void start (std::chrono::milliseconds delay, std::function<void()> action);
    void stop();
    bool isRunning() const { return mSource != nullptr; }

private:
    static int fire (void* self);

    GMainContext* mContext;
    GSource* mSource = nullptr;
    std::function<void()> mAction;
};

} // namespace rtc::impl
