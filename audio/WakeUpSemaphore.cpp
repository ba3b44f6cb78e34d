/*
 * Implements the counting semaphore per platform: a Win32 semaphore, a dispatch semaphore, or a
 * POSIX sem_t. Each starts at 0, so a wait sleeps until a post, and posts made before a wait are
 * kept for it.
 */
#include "audio/WakeUpSemaphore.h"

#if defined(_WIN32)
#include <climits>
#include <windows.h>
#else
#include <cerrno>
#include <ctime>
#endif

#if defined(_WIN32)
// Posts accumulate up to LONG_MAX.
WakeUpSemaphore::WakeUpSemaphore() : handle (CreateSemaphoreW (nullptr, 0, LONG_MAX, nullptr)) {}

WakeUpSemaphore::~WakeUpSemaphore()
{
    CloseHandle (static_cast<HANDLE> (handle));
}

void WakeUpSemaphore::post() noexcept
{
    ReleaseSemaphore (static_cast<HANDLE> (handle), 1, nullptr);
}

bool WakeUpSemaphore::waitFor (std::chrono::milliseconds timeout) noexcept
{
    // Any other result, a timeout included, reports false.
    return WaitForSingleObject (static_cast<HANDLE> (handle), static_cast<DWORD> (timeout.count())) ==
           WAIT_OBJECT_0;
}

#elif defined(__APPLE__)
WakeUpSemaphore::WakeUpSemaphore() : semaphore (dispatch_semaphore_create (0)) {}

WakeUpSemaphore::~WakeUpSemaphore()
{
    dispatch_release (semaphore);
}

void WakeUpSemaphore::post() noexcept
{
    dispatch_semaphore_signal (semaphore);
}

bool WakeUpSemaphore::waitFor (std::chrono::milliseconds timeout) noexcept
{
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds> (timeout).count();
    // The deadline is relative to now; dispatch_semaphore_wait returns 0 only when a signal was
    // taken.
    return dispatch_semaphore_wait (semaphore, dispatch_time (DISPATCH_TIME_NOW, nanos)) == 0;
}

#else
WakeUpSemaphore::WakeUpSemaphore()
{
    sem_init (&semaphore, 0, 0);
}

WakeUpSemaphore::~WakeUpSemaphore()
{
    sem_destroy (&semaphore);
}

void WakeUpSemaphore::post() noexcept
{
    // Async-signal-safe and lock-free: an atomic increment, plus a futex wake only when someone sleeps.
    sem_post (&semaphore);
}

bool WakeUpSemaphore::waitFor (std::chrono::milliseconds timeout) noexcept
{
    // An absolute deadline on the monotonic clock, so that a signal's restart or a wall-clock step neither
    // stretches nor cuts the wait.
    timespec deadline{};
    clock_gettime (CLOCK_MONOTONIC, &deadline);
    // Carries whole seconds out of the nanoseconds, e.g. tv_nsec 900000000 plus 250 ms gives
    // 1150000000: one more second and 150000000 ns.
    const auto total =
        deadline.tv_nsec + std::chrono::duration_cast<std::chrono::nanoseconds> (timeout).count();
    deadline.tv_sec += static_cast<time_t> (total / 1'000'000'000);
    deadline.tv_nsec = static_cast<long> (total % 1'000'000'000);

    for (;;)
    {
        if (sem_clockwait (&semaphore, CLOCK_MONOTONIC, &deadline) == 0)
            return true;
        // An interrupted wait retries against the same deadline; a timeout or any other error
        // returns false.
        if (errno != EINTR)
            return false;
    }
}
#endif
