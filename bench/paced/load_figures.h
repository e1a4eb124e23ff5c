// The figures of a paced load run: how each exchange ended, the server-caused delays, their
// percentiles, and the memory and thread count read from /proc/PID/status.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// How one exchange ended. Everything but outcome::ok is an error of its own kind.
enum class outcome : int {
    ok,
    connect_refused,   // ECONNREFUSED: nothing listens, or the accept queue refused
    connect_timeout,   // no connection within the client's connect limit
    connect_other,     // any other connect failure (no local port left, ...)
    no_socket,         // the generator could not open a socket (file descriptors)
    reset,             // ECONNRESET or EPIPE while sending or reading
    reply_timeout,     // no close from the server within the reply limit
    closed_empty,      // the server closed without a byte
    status_503,        // HTTP 503: the server turned the request away
    status_429,        // HTTP 429: too many connections from this address
    status_other,      // any other status than 200 and 503, or no status line
    refused,           // 200, but the server refused the action ("Fail..." status)
    bad_reply,         // 200 without the status markup the client reads
    unfinished,        // still under way when the run's drain time ended
    count_
};

inline constexpr int OUTCOME_COUNT = static_cast<int>(outcome::count_);

// The short name of a kind, as the report prints it ("503", "reset", ...).
const char* outcome_name(outcome kind);

// What a complete reply (everything up to the server's close) says: ok, status_503,
// status_429, status_other, refused, bad_reply or closed_empty. delivered is set when it carries a
// message ("YES"). Never fails.
outcome classify_reply(const std::string& reply, bool* delivered);

// Counts and samples of one part of a run; parts are merged at the end.
struct load_tally {
    std::array<long long, OUTCOME_COUNT> outcomes{};
    std::vector<std::uint32_t> delay_us;    // sent to the server's close, successful exchanges
    std::vector<std::uint32_t> connect_us;  // connect start to connected, successful exchanges
    long long delivered = 0;                // retrieves that carried a message
    long long sends_acknowledged = 0;
    std::vector<long long> ok_by_server;    // successful exchanges, by the server's place in the list

    void merge(const load_tally& other);
    long long errors() const;
};

// The nearest-rank percentile (fraction in (0, 1]) of values, in the values' unit; 0 when
// there are none. Sorts values.
std::uint32_t percentile(std::vector<std::uint32_t>& values, double fraction);

// The largest value, or 0 when there are none.
std::uint32_t largest(const std::vector<std::uint32_t>& values);

// VmRSS (kB) and Threads of the text of a /proc/PID/status file. Gives false, leaving both
// untouched, when either line is missing.
bool parse_proc_status(const std::string& text, long long* rss_kb, long long* threads);

// parse_proc_status of /proc/PID/status for each pid, summed (a server of several processes
// counts as one). Gives false when a pid's file cannot be read or parsed.
bool sample_processes(const std::vector<int>& pids, long long* rss_kb, long long* threads);
