// Slowing down password guessing: failures are counted per account name and client address.
// After THROTTLE_FREE_FAILURES failures in a row, that pair is refused without any check for
// a while, doubling from one second up to THROTTLE_MAX_BLOCK. Other addresses are unaffected,
// so the owner can still log in from elsewhere; a success clears the pair.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

inline constexpr int THROTTLE_FREE_FAILURES = 5;
inline constexpr std::chrono::seconds THROTTLE_MAX_BLOCK{300};
inline constexpr std::chrono::hours THROTTLE_FORGET_AFTER{1};
inline constexpr std::size_t THROTTLE_MAX_ENTRIES = 100'000;

using steady_time = std::chrono::steady_clock::time_point;

struct throttle_entry {
    int failures = 0;
    steady_time blocked_until{};
    steady_time last_failure{};
};

struct failure_throttle {
    std::mutex mutex;  // guards entries
    std::unordered_map<std::string, throttle_entry> entries;
};

// False while the pair is blocked: the request is refused without checking its password.
bool throttle_allows(failure_throttle* t, const std::string& name, const std::string& address, steady_time now);

void throttle_record_failure(failure_throttle* t, const std::string& name, const std::string& address,
                             steady_time now);

void throttle_record_success(failure_throttle* t, const std::string& name, const std::string& address);
