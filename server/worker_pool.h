// A fixed set of threads taking jobs from a bounded queue, oldest first: the pools the chat
// server answers requests on, off its I/O threads.
//
// Dozens of threads taking turns at one lock cost more than most jobs they run (a poll answered
// from the page cache takes tens of microseconds). So a job posted while a worker sleeps is
// handed straight to the worker that went to sleep last, which runs it without taking the
// queue's lock again; only jobs that find every worker busy wait in the queue. (Workers that
// kept looking for jobs before sleeping were tried: they saved no time under ApacheBench on 15
// cores and took a server held to 2 cores a good part of one.)
//
// Waking a sleeping thread is itself the dearest part of a short job. A pool may therefore keep
// at most awake_limit workers awake: beyond that a job waits in the queue for one of them, which
// takes it as soon as its own job is done, without sleeping in between. A worker that waits on
// something other than the CPU (its write's disk sync) says so with a waiting_scope, and does
// not count meanwhile, so that a slow disk never holds up the jobs that need only the CPU.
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
    // name: the threads' name as the system shows it (at most 15 characters). awake_limit: 0 for
    // none (a sleeping worker is woken for every job that finds none awake and idle).
    worker_pool(const char* name, int threads, std::size_t max_waiting, int awake_limit = 0);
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

    // For its lifetime, the worker of a pool that creates it does not count towards the pool's
    // awake_limit (another is woken for a job that waits). Does nothing on other threads.
    class waiting_scope {
    public:
        waiting_scope();
        ~waiting_scope();
        waiting_scope(const waiting_scope&) = delete;
        waiting_scope& operator=(const waiting_scope&) = delete;

    private:
        worker_pool* pool_;
    };

private:
    struct sleeper {
        std::function<void()> job;  // handed over by the one who wakes it; empty: stop
        wake_flag woken;
    };

    void work();
    // Under the lock: whether one more worker may be woken.
    bool may_wake_locked() const;
    // Under the lock: hands job to the last sleeper when one may be woken, or queues it. Gives
    // the sleeper to wake, or nullptr.
    sleeper* place_locked(std::function<void()>& job);

    std::size_t max_waiting_;
    int awake_limit_;
    std::mutex mutex_;  // guards jobs_, stopping_, sleeping_ and awake_
    std::deque<std::function<void()>> jobs_;
    std::vector<sleeper*> sleeping_;  // the last to sleep last
    int awake_ = 0;                   // workers neither asleep nor inside a waiting_scope
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
