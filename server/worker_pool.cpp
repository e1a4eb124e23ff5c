// The request pools (see worker_pool.h).
#include "server/worker_pool.h"

#include <pthread.h>

#include <chrono>

namespace {

// How long a worker out of jobs keeps looking, and how many look at once. Under ApacheBench at
// concurrency 256 no, one and two looking workers gave the same throughput within the noise;
// the looking worker spares the wake-up of a sleeper when requests come a few at a time.
constexpr auto LOOK_TIME = std::chrono::microseconds(50);
constexpr int LOOKING_MAX = 1;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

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
    // Each looking worker takes one queued job; a sleeper is woken for a job beyond them.
    const auto looking = static_cast<std::size_t>(looking_.load(std::memory_order_seq_cst));
    if (!sleeping_.empty() && jobs_.size() >= looking) {
        sleeper* s = sleeping_.back();
        sleeping_.pop_back();
        s->job = std::move(job);
        return s;
    }
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_seq_cst);
    return nullptr;
}

bool worker_pool::try_post(std::function<void()> job) {
    sleeper* woken = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || jobs_.size() >= max_waiting_) return false;
        woken = place_locked(job);
    }
    if (woken != nullptr) woken->woken.release();
    return true;
}

void worker_pool::post(std::function<void()> job) {
    sleeper* woken = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            woken = nullptr;
        } else {
            woken = place_locked(job);
            if (woken == nullptr) return;
        }
    }
    if (woken != nullptr) {
        woken->woken.release();
        return;
    }
    job();
}

void worker_pool::shut_down() {
    std::vector<sleeper*> woken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        woken.swap(sleeping_);
    }
    for (sleeper* s : woken) s->woken.release();
    for (std::thread& t : threads_) t.join();
}

bool worker_pool::look_for_job() {
    if (looking_.fetch_add(1, std::memory_order_seq_cst) >= LOOKING_MAX) {
        looking_.fetch_sub(1, std::memory_order_seq_cst);
        return false;
    }
    bool found = false;
    const auto until = std::chrono::steady_clock::now() + LOOK_TIME;
    for (int round = 0; !found; ++round) {
        found = queued_.load(std::memory_order_acquire) > 0;
        if (found || ((round & 63) == 63 && std::chrono::steady_clock::now() >= until)) break;
        relax();
    }
    looking_.fetch_sub(1, std::memory_order_seq_cst);
    return found;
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
                queued_.store(jobs_.size(), std::memory_order_relaxed);
            } else if (stopping_) {
                return;
            }
        }
        if (job) {
            job();
            job = nullptr;
            continue;
        }
        if (look_for_job()) continue;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A job queued while this worker looked (for the last time) is taken, not slept on.
            if (!jobs_.empty() || stopping_) continue;
            sleeping_.push_back(&self);
        }
        self.woken.acquire();
        job = std::move(self.job);
        self.job = nullptr;
        if (job) {
            job();
            job = nullptr;
        }
    }
}
