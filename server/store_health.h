// Whether the chat store answers: one trivial read on a thread of its own, waited for at most a
// bound, for /healthz and the service manager's watchdog. A store that hangs (a database machine
// gone without a word) holds that one thread: while its check is still out no second one starts,
// and every caller is told after its bound that the store has not answered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "server/chat_store.h"

struct store_health {
    const chat_store* store = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;      // a check is wanted and not yet begun
    bool running = false;    // the thread is inside a check
    bool stopping = false;
    std::uint64_t done = 0;  // checks finished
    bool last_ok = false;
    std::string last_error;
    std::thread thread;
};

// Starts the checking thread for store, which must stay open until stop_store_health.
void start_store_health(store_health* health, const chat_store* store);

// True when the store answered a trivial read within timeout; otherwise false with the cause in
// error ("store: …"). From any thread; checks asked at once share one read.
bool check_store_health(store_health* health, std::chrono::milliseconds timeout, std::string* error);

// Ends the thread, after the check it is in (if any) has finished.
void stop_store_health(store_health* health);
