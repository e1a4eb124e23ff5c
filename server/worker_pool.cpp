// The request pools (see worker_pool.h).
#include "server/worker_pool.h"

#include <pthread.h>

worker_pool::worker_pool(const char* name, int threads, std::size_t max_waiting) : max_waiting_(max_waiting) {
    for (int i = 0; i < threads; ++i) {
        threads_.emplace_back([this, name] {
            ::pthread_setname_np(::pthread_self(), name);
            work();
        });
    }
}

worker_pool::~worker_pool() { shut_down(); }

worker_pool::sleeper* worker_pool::place_locked(std::function<void()>& job) {
    if (!sleeping_.empty()) {
        sleeper* s = sleeping_.back();
        sleeping_.pop_back();
        s->job = std::move(job);
        return s;
    }
    jobs_.push_back(std::move(job));
    return nullptr;
}

bool worker_pool::try_post(std::function<void()> job) {
    sleeper* woken = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || jobs_.size() >= max_waiting_) return false;
        woken = place_locked(job);
    }
    if (woken != nullptr) woken->woken.wake();
    return true;
}

void worker_pool::post(std::function<void()> job) {
    sleeper* woken = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            woken = place_locked(job);
            if (woken == nullptr) return;  // queued
        }
    }
    if (woken != nullptr) {
        woken->woken.wake();
    } else {
        job();  // after shut_down
    }
}

void worker_pool::shut_down() {
    std::vector<sleeper*> woken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        woken.swap(sleeping_);
    }
    for (sleeper* s : woken) s->woken.wake();
    for (std::thread& t : threads_) t.join();
}

void worker_pool::work() {
    sleeper self;
    std::function<void()> job;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
            } else if (stopping_) {
                return;
            } else {
                sleeping_.push_back(&self);
            }
        }
        if (!job) {
            self.woken.wait();
            job = std::move(self.job);
            self.job = nullptr;
        }
        if (job) {
            job();
            job = nullptr;
        }
    }
}
