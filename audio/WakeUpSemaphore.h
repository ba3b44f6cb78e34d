#pragma once

#include <chrono>

#if defined(_WIN32)
#elif defined(__APPLE__)
#include <dispatch/dispatch.h>
#else
#include <semaphore.h>
#endif

/** Lets one thread sleep until another has work for it.

    post() is wait-free: it never locks, allocates or blocks, so the host's audio thread may call it (the way
    hosts wake their disk threads). Posts are counted, so none is lost when it comes before the wait. */
class WakeUpSemaphore
{
public:
    WakeUpSemaphore();
    ~WakeUpSemaphore();

    /** Wakes the waiting thread, or the next wait if none waits yet. Safe on the audio thread. */
    void post() noexcept;

    /** Sleeps until a post arrives or the time-out passes; returns whether a post was taken. */
    bool waitFor (std::chrono::milliseconds timeout) noexcept;

    WakeUpSemaphore (const WakeUpSemaphore&) = delete;
    WakeUpSemaphore& operator= (const WakeUpSemaphore&) = delete;

private:
#if defined(_WIN32)
    void* handle = nullptr;
#elif defined(__APPLE__)
    dispatch_semaphore_t semaphore;
#else
    sem_t semaphore;
#endif
};
