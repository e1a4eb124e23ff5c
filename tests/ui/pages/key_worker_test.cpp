// The key worker: the keys it makes (length, alphabet, progress texts, delivery and the cleared
// request), the pass counter, and the thread starting and stopping. The draw itself is tested
// in tests/cipher/random_key_test.cpp.
#include "ui/pages/key_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "state/app_state.h"
#include "state/control_ids.h"
#include "ui/recorded_dialog.h"

namespace {

const std::vector<std::string> PROGRESS_TEXTS = {
    "Key Create: 1% =",         "Key Create: 10% ==",         "Key Create: 20% ===",
    "Key Create: 30% ====",     "Key Create: 40% =====",      "Key Create: 50% ======",
    "Key Create: 60% =======",  "Key Create: 70% ========",   "Key Create: 80% =========",
    "Key Create: 90% ==========", "Key Create: 100% ============",
};

struct KeyWorkerTest : ::testing::Test {
    void SetUp() override {
        reset_app_state();
        recorded_dialog_install();
    }
    void TearDown() override {
        recorded_dialog_uninstall();
        reset_app_state();
    }
};

TEST_F(KeyWorkerTest, RequestedKeyHas62AlphabetCharactersAndProgressInOrder) {
    g_app.g_key_request.store(1);
    key_worker_pass();
    const std::string key = recorded_text(ID_ADDR_KEY);
    ASSERT_EQ(key.size(), 62u);
    for (char c : key) EXPECT_NE(std::strchr(KEY_ALPHABET, c), nullptr) << c;
    EXPECT_EQ(std::strlen(KEY_ALPHABET), 62u);
    std::vector<std::string> progress;
    for (const recorded_call& call : recorded_calls_of("set_text")) {
        if (call.id == ID_STATUS_LINE) progress.push_back(call.text);
    }
    EXPECT_EQ(progress, PROGRESS_TEXTS);
    EXPECT_EQ(recorded_text(ID_STATUS_LINE), "Key Create: 100% ============");
    EXPECT_EQ(g_app.g_key_request.load(), 0);

    // No further key until the next request.
    recorded_clear_calls();
    key_worker_pass();
    for (const recorded_call& call : recorded_calls_of("set_text")) EXPECT_EQ(call.id, ID_KEY_WORKER_TICK);
}

TEST_F(KeyWorkerTest, TwoKeysInARowDiffer) {
    g_app.g_key_request.store(1);
    key_worker_pass();
    const std::string first = recorded_text(ID_ADDR_KEY);
    g_app.g_key_request.store(1);
    key_worker_pass();
    EXPECT_NE(recorded_text(ID_ADDR_KEY), first);
}

TEST_F(KeyWorkerTest, CounterRunsOneToNineAndAgain) {
    std::vector<int> ticks;
    for (int i = 0; i < 20; ++i) {
        key_worker_pass();
        ticks.push_back(std::stoi(recorded_text(ID_KEY_WORKER_TICK)));
    }
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_GE(ticks[i], 1);
        EXPECT_LE(ticks[i], 9);
        if (i > 0) {
            EXPECT_EQ(ticks[i], ticks[i - 1] % 9 + 1);
        }
    }
}

TEST_F(KeyWorkerTest, ThreadDeliversAKeyAndStopsWhenAsked) {
    g_app.g_key_request.store(1);
    std::thread worker(key_worker);
    // Bounded wait: the first pass runs at once.
    for (int i = 0; i < 500 && g_app.g_key_request.load() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop_key_worker();
    worker.join();
    EXPECT_EQ(g_app.g_key_request.load(), 0);
    EXPECT_EQ(recorded_text(ID_ADDR_KEY).size(), 62u);

    // A stop asked before the thread runs is kept for it.
    stop_key_worker();
    std::thread stopped(key_worker);
    stopped.join();
}

}  // namespace
