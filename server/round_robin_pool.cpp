// The password-hash pool, serving client addresses in turn (see round_robin_pool.h).
#include "server/round_robin_pool.h"

#include <pthread.h>

#include "server/argon2id.h"

round_robin_pool::round_robin_pool(const char* name, int threads, std::size_t max_waiting,
                                   std::size_t max_waiting_per_key, std::chrono::milliseconds quiet)
    : max_waiting_(max_waiting),
      max_waiting_per_key_(max_waiting_per_key < 1 ? 1 : max_waiting_per_key),
      quiet_(quiet) {
    for (int i = 0; i < threads; ++i) {
        threads_.emplace_back([this, name] {
            ::pthread_setname_np(::pthread_self(), name);
            argon2id_keep_area(true);
            work();
            argon2id_keep_area(false);
        });
    }
}

round_robin_pool::~round_robin_pool() { shut_down(); }

std::size_t round_robin_pool::share_of(std::size_t max_waiting) {
    const std::size_t share = max_waiting / 16;
    return share < 4 ? 4 : share;
}

bool round_robin_pool::try_post(const std::string& key, std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || waiting_ >= max_waiting_) return false;
        auto found = queues_.find(key);
        if (found != queues_.end() && found->second.size() >= max_waiting_per_key_) return false;
        if (found == queues_.end()) {
            found = queues_.emplace(key, std::deque<std::function<void()>>()).first;
            turns_.push_back(key);
        }
        found->second.push_back(std::move(job));
        ++waiting_;
    }
    job_ready_.notify_one();
    return true;
}

void round_robin_pool::shut_down() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    job_ready_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void round_robin_pool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            const auto ready = [this] { return stopping_ || waiting_ > 0; };
            if (!job_ready_.wait_for(lock, quiet_, ready)) {
                lock.unlock();
                argon2id_release_area();  // quiet: the memory goes back until the next check
                lock.lock();
                job_ready_.wait(lock, ready);
            }
            if (waiting_ == 0) return;  // stopping, and every job has run
            std::string key = std::move(turns_.front());
            turns_.pop_front();
            auto found = queues_.find(key);
            job = std::move(found->second.front());
            found->second.pop_front();
            --waiting_;
            if (found->second.empty()) {
                queues_.erase(found);
            } else {
                turns_.push_back(std::move(key));  // its next job after every other key's
            }
        }
        job();
    }
}
