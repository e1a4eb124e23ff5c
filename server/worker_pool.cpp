// The request pools (see worker_pool.h).
#include "server/worker_pool.h"

#include <pthread.h>

namespace {

// The pool whose worker this thread is, for waiting_scope.
thread_local worker_pool* t_current_pool = nullptr;

}  // namespace

worker_pool::worker_pool(const char* name, int threads, std::size_t max_waiting, int awake_limit)
    : max_waiting_(max_waiting), awake_limit_(awake_limit) {
    // A worker may run before the constructor ends. threads_ is the last member declared, so the
    // mutex, queue and counters it uses exist by then.
    for (int i = 0; i < threads; ++i) {
        threads_.emplace_back([this, name] {
            ::pthread_setname_np(::pthread_self(), name);
            t_current_pool = this;
            work();
        });
    }
}

worker_pool::~worker_pool() { shut_down(); }

bool worker_pool::may_wake_locked() const {
    return !sleeping_.empty() && (awake_limit_ <= 0 || awake_ < awake_limit_);
}

worker_pool::sleeper* worker_pool::place_locked(std::function<void()>& job) {
    if (may_wake_locked()) {
        sleeper* s = sleeping_.back();
        sleeping_.pop_back();
        s->job = std::move(job);
        // The waker counts the worker, not the worker itself, so the next post sees it before the
        // thread runs. With a limit of 2 and awake_ at 1, a first post wakes a sleeper and a
        // second one queues.
        ++awake_;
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
    // The wake comes after the lock is released, which keeps the system call out of the time
    // others wait for the mutex.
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
        // Here stopping_ was set, so place_locked never took the job and it is still whole. It
        // runs on the caller's thread, outside the lock.
        job();  // after shut_down
    }
}

void worker_pool::shut_down() {
    std::vector<sleeper*> woken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second call, such as the destructor's after an explicit one, returns at once. No
        // worker may call this, since it would join itself.
        if (stopping_) return;
        stopping_ = true;
        woken.swap(sleeping_);
        // The sleepers are counted as place_locked would count them, but their job stays empty,
        // which sends them back to the queue and stopping_.
        awake_ += static_cast<int>(woken.size());
    }
    for (sleeper* s : woken) s->woken.wake();
    for (std::thread& t : threads_) t.join();
}

void worker_pool::work() {
    // sleeping_ points at this object on the worker's stack; a worker returns only while it is not
    // listed there.
    sleeper self;
    std::function<void()> job;
    bool awake = false;  // counted in awake_
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A worker that just finished a job takes the next at once; one that slept takes a
            // waiting job only where the limit leaves room (while stopping, the queue is emptied
            // whatever the limit).
            if (!jobs_.empty() && (awake || stopping_ || awake_limit_ <= 0 || awake_ < awake_limit_)) {
                if (!awake) ++awake_;
                awake = true;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            } else {
                if (awake) --awake_;
                awake = false;
                if (stopping_) return;
                // Listed under the same lock that found no job to take, so no post falls in
                // between. A wake that comes before wait() stays raised in the flag.
                sleeping_.push_back(&self);
            }
        }
        if (!job) {
            self.woken.wait();  // whoever wakes it counted it awake
            awake = true;
            job = std::move(self.job);
            // A moved-from std::function need not be empty, and a stale job here would hide the
            // empty one that means stop.
            self.job = nullptr;
        }
        if (job) {
            job();
            job = nullptr;
        }
    }
}

worker_pool::waiting_scope::waiting_scope() : pool_(t_current_pool) {
    if (pool_ == nullptr) return;
    sleeper* woken = nullptr;
    {
        std::lock_guard<std::mutex> lock(pool_->mutex_);
        --pool_->awake_;
        // The place just given up may let a queued job run: with a limit of 2, awake_ falls from 2
        // to 1, a sleeper gets the oldest job and awake_ is 2 again.
        if (!pool_->jobs_.empty() && pool_->may_wake_locked()) {
            std::function<void()> job = std::move(pool_->jobs_.front());
            pool_->jobs_.pop_front();
            woken = pool_->place_locked(job);
        }
    }
    if (woken != nullptr) woken->woken.wake();
}

worker_pool::waiting_scope::~waiting_scope() {
    if (pool_ == nullptr) return;
    std::lock_guard<std::mutex> lock(pool_->mutex_);
    // This may lift awake_ above the limit. Nobody is put to sleep for it; further wakes hold off
    // until the count is below the limit again.
    ++pool_->awake_;
}
