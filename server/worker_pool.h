// A fixed set of threads taking jobs from a bounded queue, oldest first: the pools the chat
// server answers requests on, off its I/O threads.
//
// Waking a sleeping thread costs more than most jobs it runs (a poll answered from the page
// cache takes tens of microseconds; the wake-up, on a virtual machine especially, as much
// again on each side). So a worker that runs out of jobs keeps looking for a short while before
// it sleeps, and a job posted while one looks wakes nobody. Only a few look at once, so that an
// idle server's cores stay idle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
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
    void work();
    // Queues job under the lock and wakes a sleeper unless a worker is looking.
    void queue_locked(std::function<void()> job);
    // Looks for a job without the lock for a short while; gives whether one came.
    bool look_for_job();

    std::size_t max_waiting_;
    std::mutex mutex_;  // guards jobs_, stopping_ and sleeping_
    std::condition_variable cond_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    int sleeping_ = 0;
    std::atomic<std::size_t> queued_{0};  // jobs_.size(), read without the lock
    std::atomic<int> looking_{0};
    std::vector<std::thread> threads_;
};
