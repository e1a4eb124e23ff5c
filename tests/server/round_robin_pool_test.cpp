// The password-hash pool serves client addresses in turn: a flood queued from one address
// does not go before the first job of another, and one address holds only its share of the
// places; every job queued runs before the pool ends; a thread gives its Argon2id work area
// back when it has been quiet.
#include "server/round_robin_pool.h"

#include "server/argon2id.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

// A gate the first job waits at until it opens; bounded so that a fault fails the test
// instead of hanging it.
struct gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false, reached = false;

    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        reached = true;
        changed.notify_all();
        changed.wait_for(lock, milliseconds(5'000), [this] { return open; });
    }
    bool await_reached() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, milliseconds(5'000), [this] { return reached; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(RoundRobinPool, AddressesAreServedInTurnAndOneHoldsOnlyItsShare) {
    std::mutex mutex;
    std::vector<std::string> order;
    gate first;
    std::vector<std::string> refused;
    {
        round_robin_pool pool("test-hash", 1, 7, 4);
        ASSERT_TRUE(pool.try_post("flood", [&] { first.wait(); }));
        ASSERT_TRUE(first.await_reached());  // the one thread is busy: what follows waits
        auto post = [&](const std::string& key, const std::string& name) {
            if (!pool.try_post(key, [&, name] {
                    std::lock_guard<std::mutex> lock(mutex);
                    order.push_back(name);
                })) {
                refused.push_back(name);
            }
        };
        for (int i = 1; i <= 5; ++i) post("flood", "f" + std::to_string(i));  // the fifth is over its share
        post("alice", "a1");
        post("bob", "b1");
        post("alice", "a2");
        post("carol", "c1");  // past the seven places: the pool is full
        first.release();
    }  // the pool's end runs every job queued
    EXPECT_EQ(order, (std::vector<std::string>{"f1", "a1", "b1", "f2", "a2", "f3", "f4"}));
    EXPECT_EQ(refused, (std::vector<std::string>{"f5", "c1"}));
}

TEST(RoundRobinPool, AThreadGivesItsWorkAreaBackWhenQuiet) {
    const std::string hash = argon2id_hash("pw", argon2_params{64, 1, 1});
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t area = 0;
    bool checked = false;
    const unsigned long released = argon2id_areas_released();
    round_robin_pool pool("test-hash", 1, 4, 4, milliseconds(50));
    ASSERT_TRUE(pool.try_post("alice", [&] {
        const bool ok = argon2id_verify(hash, "pw");
        std::lock_guard<std::mutex> lock(mutex);
        area = ok ? argon2id_area_bytes() : 0;
        checked = true;
        changed.notify_all();
    }));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, milliseconds(5'000), [&] { return checked; }));
    }
    EXPECT_EQ(area, 64u * 1'024);  // kept after the check
    // Then given back after the quiet while (awaited, bounded).
    for (int i = 0; i < 500 && argon2id_areas_released() == released; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(argon2id_areas_released(), released + 1);
}

}  // namespace
