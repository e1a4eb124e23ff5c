// The password-hash pool: a fixed set of threads taking jobs from per-client queues in turn, so
// that no client address can push another's first login to the back of a long queue.
//
// An Argon2id check takes tens of milliseconds of a core, so a queue of checks served first come,
// first served lets a flood from many addresses hold up a real user's login for as long as the
// flood's checks take. Here each address has a queue of its own and the threads serve the
// addresses with waiting jobs in turn (round robin), so a new address waits for at most one job
// of each other address; and one address may hold only a share of the places, so a flood from
// few addresses never fills them. (A check is long beside a lock and a condition variable, so
// this pool needs none of the request pool's hand-over of jobs to sleeping workers.)
//
// Each thread keeps its Argon2id work area (argon2id.h) from one check to the next, and gives
// it back once it has had no job for a quiet while: a burst of checks (a restart) maps its
// memory once per thread, and leaves none of it behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class round_robin_pool {
public:
    // name: the threads' name as the system shows it (at most 15 characters). max_waiting: jobs
    // waiting at most in all; max_waiting_per_key: of one key. quiet: how long a thread waits
    // without a job before it gives its work area back.
    round_robin_pool(const char* name, int threads, std::size_t max_waiting, std::size_t max_waiting_per_key,
                     std::chrono::milliseconds quiet = std::chrono::milliseconds(10'000));
    ~round_robin_pool();
    round_robin_pool(const round_robin_pool&) = delete;
    round_robin_pool& operator=(const round_robin_pool&) = delete;

    // Queues job behind key's own, unless the pool or key's queue is full or the pool stops.
    // Gives whether it was queued.
    bool try_post(const std::string& key, std::function<void()> job);

    // Runs every job queued, then ends the threads.
    void shut_down();

    // Of one key by default: a sixteenth of the places, at least 4.
    static std::size_t share_of(std::size_t max_waiting);

private:
    void work();

    std::size_t max_waiting_;
    std::size_t max_waiting_per_key_;
    std::chrono::milliseconds quiet_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable job_ready_;
    std::unordered_map<std::string, std::deque<std::function<void()>>> queues_;  // only keys with jobs
    std::deque<std::string> turns_;  // the keys with jobs, the next to be served first
    std::size_t waiting_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
