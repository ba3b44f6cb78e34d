#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace rtc::impl
{

/** A thread that runs posted tasks one at a time, in posting order. User callbacks run here, so that a slow
    or re-entrant callback never stalls the ICE thread or deadlocks on the library's locks. May be destroyed
    from one of its own tasks: the thread then finishes that task and ends by itself. */
class Dispatcher
{
public:
    explicit Dispatcher (std::string name);
    ~Dispatcher();

    Dispatcher (const Dispatcher&) = delete;
    Dispatcher& operator= (const Dispatcher&) = delete;

    void post (std::function<void()> task);

    /** Ends the thread; tasks not yet started are dropped. */
    void stop();

    /** Waits for the task in progress, if any, to return; at once when called from a task. */
    void waitUntilIdle();

private:
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable idle;
        bool running = false;
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
    };

    static void run (std::shared_ptr<Shared> shared, std::string name);

    std::shared_ptr<Shared> mShared;
    std::thread mThread;
};

} // namespace rtc::impl
