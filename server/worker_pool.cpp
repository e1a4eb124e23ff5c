// The request pools (see worker_pool.h).
#include "server/worker_pool.h"

#include <pthread.h>

#include <chrono>

namespace {

// How long a worker out of jobs keeps looking, and how many look at once.
constexpr auto LOOK_TIME = std::chrono::microseconds(100);
constexpr int LOOKING_MAX = 2;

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

void worker_pool::queue_locked(std::function<void()> job) {
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_seq_cst);
    // Each looking worker takes a job (it takes the lock again before it sleeps, and sees the
    // job then); a sleeper is woken for every job beyond them.
    const auto looking = static_cast<std::size_t>(looking_.load(std::memory_order_seq_cst));
    if (sleeping_ > 0 && jobs_.size() > looking) cond_.notify_one();
}

bool worker_pool::try_post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || jobs_.size() >= max_waiting_) return false;
    queue_locked(std::move(job));
    return true;
}

void worker_pool::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            queue_locked(std::move(job));
            return;
        }
    }
    job();
}

void worker_pool::shut_down() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    cond_.notify_all();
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
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (jobs_.empty()) {
            if (stopping_) return;
            lock.unlock();
            bool found = look_for_job();
            lock.lock();
            if (!found && jobs_.empty() && !stopping_) {
                ++sleeping_;
                cond_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                --sleeping_;
            }
            continue;
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        queued_.store(jobs_.size(), std::memory_order_relaxed);
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}
