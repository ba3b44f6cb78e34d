/*
 * Runs posted tasks one at a time on a thread of its own. The queue, the flags and both condition
 * variables live in a Shared block, and the thread holds its own shared_ptr to it, so a detached
 * thread can finish after the Dispatcher is gone. post appends under the mutex and wakes the
 * thread. stop sets stopping, takes the queue, and joins or detaches. waitUntilIdle waits on the
 * running flag, which run clears after each task.
 */
#include "dispatcher.hpp"

#include "logger.hpp"

#include <pthread.h>

namespace rtc::impl
{

Dispatcher::Dispatcher (std::string name) : mShared (std::make_shared<Shared>())
{
    // The thread gets mShared by value rather than this, so it never touches the Dispatcher object
    // itself.
    mThread = std::thread (&Dispatcher::run, mShared, std::move (name));
}

Dispatcher::~Dispatcher()
{
    stop();
}

void Dispatcher::post (std::function<void()> task)
{
    {
        std::lock_guard lock (mShared->mutex);
        // Once stop has begun, posted tasks are discarded without notice.
        if (mShared->stopping)
            return;
        mShared->tasks.push_back (std::move (task));
    }
    mShared->wake.notify_one();
}

void Dispatcher::stop()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock (mShared->mutex);
        mShared->stopping = true;
        // Queued tasks are moved out under the lock, so the worker can never pick one up after
        // stopping is set.
        dropped.swap (mShared->tasks);
    }
    mShared->wake.notify_one();
    if (! mThread.joinable())
        return;
    if (mThread.get_id() == std::this_thread::get_id())
        mThread.detach(); // destroyed from one of our own tasks; the thread ends after it
    else
        mThread.join();
    // `dropped` is released here, outside the lock: tasks may hold objects whose destructors post again.
}

void Dispatcher::run (std::shared_ptr<Shared> shared, std::string name)
{
    // Linux thread names hold at most 15 characters plus the terminator, so longer names are cut.
    pthread_setname_np (pthread_self(), name.substr (0, 15).c_str());
    for (;;)
    {
        std::function<void()> task;
        {
            std::unique_lock lock (shared->mutex);
            shared->wake.wait (lock, [&] { return shared->stopping || ! shared->tasks.empty(); });
            // Checked before the queue, so tasks still queued at stop never run.
            if (shared->stopping)
                return;
            task = std::move (shared->tasks.front());
            shared->tasks.pop_front();
            // Set under the same lock that dequeued the task, so waitUntilIdle never sees a gap
            // between dequeue and start.
            shared->running = true;
        }
        try
        {
            task();
        }
        catch (const std::exception& e)
        {
            RTC_LOG (Error) << "Callback threw: " << e.what();
        }
        catch (...)
        {
            RTC_LOG (Error) << "Callback threw an unknown exception";
        }
        {
            std::lock_guard lock (shared->mutex);
            shared->running = false;
        }
        shared->idle.notify_all();
    }
}

void Dispatcher::waitUntilIdle()
{
    // A task that waited for itself to finish would never return.
    if (mThread.get_id() == std::this_thread::get_id())
        return;
    std::unique_lock lock (mShared->mutex);
    mShared->idle.wait (lock, [&] { return ! mShared->running; });
}

} // namespace rtc::impl
