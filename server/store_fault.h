// Why the chat store failed, said once: a store error's text sorted into a cause (a full disk,
// an I/O error, a lost PostgreSQL connection …) for the metrics, and the log line that names it,
// written at most once per second for each distinct line so that a full disk under load gives
// one line a second rather than one per request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

// A store error as the operator reads it: cause indexes STORE_FAULT_CAUSES (server_metrics.h),
// line is the log line ("store: database or disk is full").
struct store_fault {
    std::size_t cause = 0;
    std::string line;
};

// Sorts the error text a store gave (chat_store_ops::last_error) into its cause. backend_name
// is the store's ("sqlite", "postgresql"). An empty text is "other", named as unknown.
store_fault describe_store_fault(std::string_view error, std::string_view backend_name);

// The lines logged in the last second, so that each distinct one goes out at most once a second.
// Holds at most FAULT_LINES_KEPT lines; a line beyond them waits until one of them is a second
// old. Safe from any thread.
inline constexpr std::size_t FAULT_LINES_KEPT = 32;
struct store_fault_log {
    struct entry {
        std::string line;
        std::chrono::steady_clock::time_point logged{};
        std::uint64_t held_back = 0;  // the same line since, not logged
    };
    std::mutex mutex;
    entry entries[FAULT_LINES_KEPT];
};

// Whether line is due at now: true when it was not logged in the second before now, with *text
// the line to write (telling how many of the same were held back since it was last written);
// false when it was, and it is counted as held back.
bool store_fault_due(store_fault_log* log, const std::string& line, std::chrono::steady_clock::time_point now,
                     std::string* text);
