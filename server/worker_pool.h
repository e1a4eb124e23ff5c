// A fixed set of threads taking jobs from a bounded queue, oldest first: the pools the chat
// server answers requests on, off its I/O threads.
//
// Waking a sleeping thread costs more than most jobs it runs (a poll answered from the page
// cache takes tens of microseconds; the wake-up, on a virtual machine especially, as much
// again on each side), and dozens of threads taking turns at one lock cost more still. So a
// worker that runs out of jobs keeps looking for a short while before it sleeps, and a job
// posted while one looks wakes nobody; otherwise the job is handed straight to the worker that
// went to sleep last, which runs it without taking the queue's lock again. Only one looks at a
// time, so that looking costs at most a core's share while the machine is busy.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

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
        std::binary_semaphore woken{0};
    };

    void work();
    // Under the lock: hands job to a sleeper, or queues it for a worker that is looking.
    // Gives the sleeper to wake, or nullptr.
    sleeper* place_locked(std::function<void()>& job);
    // Looks for a job without the lock for a short while; gives whether one came.
    bool look_for_job();

    std::size_t max_waiting_;
    std::mutex mutex_;  // guards jobs_, stopping_ and sleeping_
    std::deque<std::function<void()>> jobs_;
    std::vector<sleeper*> sleeping_;  // the last to sleep last
    bool stopping_ = false;
    std::atomic<std::size_t> queued_{0};  // jobs_.size(), read without the lock
    std::atomic<int> looking_{0};
    std::vector<std::thread> threads_;
};
