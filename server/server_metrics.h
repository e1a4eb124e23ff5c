// What the chat server counts for its operators, as plain atomic counters that any thread bumps
// without a lock, and their text for the metrics address (see metrics_text.h for the format).
//
// Every label comes from a fixed set written here (the actions, the HTTP statuses, the reasons
// a connection is refused, the causes of store errors): nothing a client sends, and never a
// user name or an address, becomes a label, so the number of series stays fixed.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// The actions a request is counted under; "-" for a body that names no known action.
inline constexpr std::array<const char*, 10> METRIC_ACTIONS = {
    "-",         "serverlistplain",    "register",           "unregister", "isuseronline", "sendingchattext",
    "retrievingchattext", "getzuvichatbinlist2", "dlfile", "deliveredchattext"};

// The HTTP statuses counted one by one; any other is counted as "other".
inline constexpr std::array<int, 10> METRIC_STATUSES = {200, 400, 404, 405, 408, 413, 429, 431, 500, 503};

// Upper bounds of the request duration histogram, in seconds.
inline constexpr std::array<double, 12> DURATION_BOUNDS = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                            0.05,   0.1,   0.25,   0.5,   1.0,  2.5};

// Why the listener refused a connection or its request without an action's answer (the words
// of its log lines).
inline constexpr std::array<const char*, 17> REFUSAL_REASONS = {
    "too-many-connections", "too-many-from-address", "busy",         "request-timeout",
    "head-too-large",       "too-many-header-lines", "body-too-large", "bad-framing",
    "bad-request",          "no-length",             "method-not-allowed", "not-found",
    "plain-http-on-tls-port", "server-error",        "busy-memory",  "cut-slowest",
    "cut-when-full"};

// What a store error came from (see store_fault.h).
inline constexpr std::array<const char*, 6> STORE_FAULT_CAUSES = {"disk_full",       "io_error",
                                                                 "database_busy",   "connection_lost",
                                                                 "sessions_in_use", "other"};

// The counts of answered requests, bumped by every request thread. Each thread adds into one of
// REQUEST_SHARDS copies (a thread keeps to its own), so that threads answering at once do not
// take the same cache lines from each other; a scrape adds the copies up.
inline constexpr std::size_t REQUEST_SHARDS = 16;
struct alignas(64) request_counts {
    std::atomic<std::uint64_t> requests[METRIC_ACTIONS.size()][METRIC_STATUSES.size() + 1] = {};
    std::atomic<std::uint64_t> duration_buckets[METRIC_ACTIONS.size()][DURATION_BOUNDS.size() + 1] = {};
    std::atomic<std::uint64_t> duration_sum_ns[METRIC_ACTIONS.size()] = {};
};

struct server_metrics {
    request_counts shards[REQUEST_SHARDS];
    std::atomic<std::int64_t> connections_open{0};
    std::atomic<std::uint64_t> connections_refused[REFUSAL_REASONS.size() + 1] = {};
    std::atomic<std::uint64_t> store_errors[STORE_FAULT_CAUSES.size()] = {};
    std::atomic<std::uint64_t> messages_queued{0};
    std::atomic<std::uint64_t> messages_delivered{0};  // confirmed read by their recipient
    std::atomic<std::uint64_t> messages_released{0};   // handed out but not confirmed: queued again
};

// One request answered: its action (an unknown one is counted as "-"), its HTTP status and the
// time from its whole body to its reply.
void count_request(server_metrics* m, std::string_view action, int http_status, std::chrono::nanoseconds took);

// One connection refused for reason (one of REFUSAL_REASONS; another is counted as "other").
void count_refused_connection(server_metrics* m, std::string_view reason);

// The whole text of GET /metrics: the server's counters, the password checks of this process
// and the process's own figures (resident memory, open files, CPU seconds).
std::string metrics_exposition(const server_metrics& m);

// The process's figures, each -1 when the system would not tell.
struct process_figures {
    double resident_bytes = -1;
    double open_fds = -1;
    double cpu_seconds = -1;
};
process_figures read_process_figures();
