// What the server's counting costs a request, and what a scrape of /metrics costs: the counters
// bumped by one thread and by many at once (the request threads share them), the whole text of
// /metrics, and the check that holds back a store error's repeated log line.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "server/server_metrics.h"
#include "server/store_fault.h"

namespace {

server_metrics& shared_metrics() {
    static auto* m = new server_metrics;
    return *m;
}

// One answered request: the count by action and status and its duration in the histogram.
void BM_count_request(benchmark::State& state) {
    server_metrics& m = shared_metrics();
    const std::chrono::nanoseconds took(300'000 + state.thread_index() * 1'000);
    for (auto _ : state) count_request(&m, "retrievingchattext", 200, took);
}
BENCHMARK(BM_count_request)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// The whole /metrics text, with every series of requests filled in, as a scrape gets it.
void BM_metrics_exposition(benchmark::State& state) {
    auto m = std::make_unique<server_metrics>();
    for (const char* action : METRIC_ACTIONS) {
        for (int status : METRIC_STATUSES) count_request(m.get(), action, status, std::chrono::milliseconds(3));
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = metrics_exposition(*m);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_metrics_exposition)->Unit(benchmark::kMicrosecond);

// A store error whose line was logged less than a second ago: held back, under the log's lock.
void BM_store_fault_held_back(benchmark::State& state) {
    static store_fault_log log;
    std::string text;
    const auto now = std::chrono::steady_clock::now();
    store_fault_due(&log, "store: database or disk is full", now, &text);
    for (auto _ : state) {
        benchmark::DoNotOptimize(store_fault_due(&log, "store: database or disk is full", now, &text));
    }
}
BENCHMARK(BM_store_fault_held_back)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
