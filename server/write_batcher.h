// Group commit for the chat server: the write work of many requests at once shares one write
// transaction, and so one disk sync.
//
// A request hands its work to the batcher and waits. One thread of the batcher takes every piece
// of work waiting (up to max_batch), runs each inside a savepoint of its own in one write
// transaction, and commits once; only then does each request learn its result. So a send is
// acknowledged only once its transaction is on disk, and while one sync is under way the next
// batch gathers behind it: concurrent writers share syncs instead of queueing for one each.
//
// A store that lets several writers in at once (concurrent_writers in chat_store_ops) gets as
// many batch threads, and their batches overlap. Each piece of work names a key (the user whose
// rows it writes) and always goes to the thread of that key, so that two batches of one server
// never wait for each other's rows: batches that locked the same accounts in other orders would
// deadlock, each time.
//
// The threads start with the first piece of work and end when the batcher is destroyed. They
// hold a store session only while a batch runs, so the store may be closed whenever no request
// is under way.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/chat_store.h"

inline constexpr std::size_t WRITE_BATCH_MAX = 256;

struct write_batcher {
    write_batcher() = default;
    ~write_batcher();
    write_batcher(const write_batcher&) = delete;
    write_batcher& operator=(const write_batcher&) = delete;

    // Work per transaction; 1 gives every request a transaction and a sync of its own.
    std::size_t max_batch = WRITE_BATCH_MAX;

    struct item;
    std::mutex mutex;  // guards everything below
    std::condition_variable work_ready;  // wakes the thread
    std::condition_variable batch_done;  // wakes the requests of a batch that has ended
    std::deque<item*> waiting;
    bool stopping = false;
    std::vector<std::thread> threads;
    std::uint64_t batches = 0;  // transactions run, for the benchmark's report
};

// Runs work inside the next write transaction of the store, in a savepoint of its own, and
// gives work's result once that transaction has ended. Like run_in_transaction: work is kept
// unless it gives STORE_ERROR, which undoes only this work; a transaction that cannot begin or
// commit gives STORE_ERROR to every work inside it, with nothing of it kept. The reason of a
// STORE_ERROR goes to error. Called from any thread, never from inside a piece of work (it would
// wait for its own batch); every call must name the same store. Work runs on the batcher's
// thread while its caller waits, so it must not wait for anything slow (no password hashing).
// Work that fails on a conflict with another server's writes (see failed_on_conflict) undoes its
// whole batch, which then runs again (a few times at most), so every work must give the same
// effects, and set everything it reports, when run again.
// key: the user whose rows the work writes (see above); work of one key is never run by two
// transactions of this batcher at once.
int run_grouped_write(write_batcher* batcher, const chat_store& store, const std::function<int(store_session*)>& work,
                      std::string* error, const std::string& key = std::string());
