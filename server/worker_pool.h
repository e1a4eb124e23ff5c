// A fixed set of threads taking jobs from a bounded queue, oldest first: the pools the chat
// server answers requests on, off its I/O threads.
//
// Dozens of threads taking turns at one lock cost more than most jobs they run (a poll answered
// from the page cache takes tens of microseconds). So a job posted while a worker sleeps is
// handed straight to the worker that went to sleep last, which runs it without taking the
// queue's lock again; only jobs that find every worker busy wait in the queue. (Workers that
// kept looking for jobs before sleeping were tried: they saved no time under ApacheBench on 15
// cores and took a server held to 2 cores a good part of one.)
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/wake_flag.h"

class worker_pool {
public:
    // name: the threads' name as the system shows it (at most 15 characters).
    worker_pool(const char* name, int threads, std::size_t max_waiting);
    ~worker_pool();
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    // Queues job unless max_waiting jobs wait already. Gives whether it was queued.
    bool try_post(std::function<void()> job);

    // Queues job whatever the queue holds: the settling of a request already admitted, of
    // which there are never more than connections. After shut_down it runs at once.
    void post(std::function<void()> job);

    // Runs every job queued, then ends the threads.
    void shut_down();

private:
    struct sleeper {
        std::function<void()> job;  // handed over by the one who wakes it; empty: stop
        wake_flag woken;
    };

    void work();
    // Under the lock: hands job to the last sleeper, or queues it when none sleeps. Gives the
    // sleeper to wake, or nullptr.
    sleeper* place_locked(std::function<void()>& job);

    std::size_t max_waiting_;
    std::mutex mutex_;  // guards jobs_, stopping_ and sleeping_
    std::deque<std::function<void()>> jobs_;
    std::vector<sleeper*> sleeping_;  // the last to sleep last
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
