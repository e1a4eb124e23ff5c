// Slowing down password guessing, and keeping guesses from filling the Argon2id checks.
//
// Failures are counted per account name and client address, and per client address alone.
// After THROTTLE_FREE_FAILURES failures in a row of one pair, that pair is refused without any
// check for a while, doubling from one second up to THROTTLE_MAX_BLOCK; other addresses are
// unaffected, so the owner can still log in from elsewhere, and a success clears the pair.
// After address_free_failures failures from one address, whatever the names (random names cost
// a dummy check each), that address gets no Argon2id check for a while, doubling the same way:
// its requests are refused unless their password is already verified, so users behind the same
// address who are logged in go on polling. Successes do not clear an address: the failures of
// one are only forgotten after THROTTLE_FORGET_AFTER without any.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

inline constexpr int THROTTLE_FREE_FAILURES = 5;
inline constexpr int THROTTLE_ADDRESS_FREE_FAILURES = 20;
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
    std::mutex mutex;  // guards the maps
    std::unordered_map<std::string, throttle_entry> entries;    // per name and address
    std::unordered_map<std::string, throttle_entry> addresses;  // per address
    int address_free_failures = THROTTLE_ADDRESS_FREE_FAILURES;
};

// False while the pair is blocked: the request is refused without checking its password.
bool throttle_allows(failure_throttle* t, const std::string& name, const std::string& address, steady_time now);

// False while the address may not spend an Argon2id check.
bool throttle_allows_hash(failure_throttle* t, const std::string& address, steady_time now);

// Counts one failure against the pair and against the address.
void throttle_record_failure(failure_throttle* t, const std::string& name, const std::string& address,
                             steady_time now);

// How long a key is refused after its failures-th failure in a row, when the first
// free_failures - 1 cost nothing: 0 below that, then 1 s doubling up to THROTTLE_MAX_BLOCK.
std::chrono::seconds throttle_block(int failures, int free_failures);

// The keys under which servers sharing a database count the failures of a pair and of an
// address (see chat_store.h).
std::string throttle_pair_key(const std::string& name, const std::string& address);
std::string throttle_address_key(const std::string& address);

// Clears the pair (the address keeps its count).
void throttle_record_success(failure_throttle* t, const std::string& name, const std::string& address);
