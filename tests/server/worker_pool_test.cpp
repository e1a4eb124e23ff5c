// The request pool's awake limit: jobs beyond it wait for an awake worker, and a worker waiting
// on something else than the CPU lets another one take them.
#include "server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using std::chrono::milliseconds;

// A gate jobs wait at until it opens; bounded so that a fault fails the test instead of hanging.
struct gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;

    bool wait() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, milliseconds(5'000), [this] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return condition();
}

TEST(WorkerPool, AJobBeyondTheAwakeLimitWaitsForTheAwakeWorkerAndEveryJobRuns) {
    worker_pool pool("test-pool", 4, 100, 1);
    gate first_may_end;
    std::atomic<int> done{0};
    std::atomic<bool> second_started{false};
    ASSERT_TRUE(pool.try_post([&] {
        first_may_end.wait();
        ++done;
    }));
    ASSERT_TRUE(pool.try_post([&] {
        second_started = true;
        ++done;
    }));
    // Three workers sleep, but only one may be awake: the second job waits for the first's end.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(second_started);
    first_may_end.release();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.try_post([&] { ++done; }));
    EXPECT_TRUE(eventually([&] { return done == 52; })) << done;
}

TEST(WorkerPool, AWorkerWaitingOnItsDiskDoesNotHoldUpTheJobsBehindIt) {
    worker_pool pool("test-pool", 4, 100, 1);
    gate disk;
    std::atomic<bool> poll_answered{false};
    ASSERT_TRUE(pool.try_post([&] {
        worker_pool::waiting_scope waiting;
        disk.wait();
    }));
    // Posted while the first is awake, then taken by another worker once the first waits, or
    // handed to one at once if the first waits already.
    ASSERT_TRUE(pool.try_post([&] { poll_answered = true; }));
    EXPECT_TRUE(eventually([&] { return poll_answered.load(); }));
    disk.release();
}

TEST(WorkerPool, AJobPostedWhileEveryAwakeWorkerWaitsWakesAnother) {
    worker_pool pool("test-pool", 3, 100, 1);
    gate disk;
    std::atomic<int> waiting{0};
    std::atomic<bool> answered{false};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pool.try_post([&] {
            worker_pool::waiting_scope scope;
            ++waiting;
            disk.wait();
        }));
    }
    ASSERT_TRUE(eventually([&] { return waiting == 2; }));
    ASSERT_TRUE(pool.try_post([&] { answered = true; }));
    EXPECT_TRUE(eventually([&] { return answered.load(); }));
    disk.release();
}

}  // namespace
