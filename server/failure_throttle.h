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
//
// Guesses spread over many addresses are capped per account name, whatever the address: after
// THROTTLE_ACCOUNT_FREE_FAILURES failures of one name, its password gets no Argon2id check for
// a while, doubling the same way, and meanwhile at most one check of it runs at a time, so that
// checks already under way cannot overshoot the count. A password already verified (the
// cache of password_check.h) needs no check and still works, so the owner who is logged in is
// not locked out. Names that are no account are counted the same way, so that the refusals do
// not tell which names are accounts. Successes do not clear a name either.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

inline constexpr int THROTTLE_FREE_FAILURES = 5;
inline constexpr int THROTTLE_ADDRESS_FREE_FAILURES = 20;
inline constexpr int THROTTLE_ACCOUNT_FREE_FAILURES = 10;
inline constexpr std::chrono::seconds THROTTLE_MAX_BLOCK{300};
inline constexpr std::chrono::hours THROTTLE_FORGET_AFTER{1};
inline constexpr std::size_t THROTTLE_MAX_ENTRIES = 100'000;

using steady_time = std::chrono::steady_clock::time_point;

struct throttle_entry {
    int failures = 0;
    steady_time blocked_until{};
    steady_time last_failure{};
    int in_flight = 0;  // checks under way (accounts only)
};

struct failure_throttle {
    std::mutex mutex;  // guards the maps
    std::unordered_map<std::string, throttle_entry> entries;    // per name and address
    std::unordered_map<std::string, throttle_entry> addresses;  // per address
    std::unordered_map<std::string, throttle_entry> accounts;   // per account name
    int address_free_failures = THROTTLE_ADDRESS_FREE_FAILURES;
    int account_free_failures = THROTTLE_ACCOUNT_FREE_FAILURES;
};

// False while the pair is blocked: the request is refused without checking its password.
bool throttle_allows(failure_throttle* t, const std::string& name, const std::string& address, steady_time now);

// False while the address may not spend an Argon2id check.
bool throttle_allows_hash(failure_throttle* t, const std::string& address, steady_time now);

// Counts one failure against the pair and against the address.
void throttle_record_failure(failure_throttle* t, const std::string& name, const std::string& address,
                             steady_time now);

// Whether the name's password may get an Argon2id check now (nothing is reserved).
bool throttle_allows_account(failure_throttle* t, const std::string& name, steady_time now);

// Reserves one check of the name's password: false when it may get none now. Each true is
// followed by one throttle_end_account_check.
bool throttle_begin_account_check(failure_throttle* t, const std::string& name, steady_time now);

// Ends a reserved check; a failed one counts against the name.
void throttle_end_account_check(failure_throttle* t, const std::string& name, bool failed, steady_time now);

// How long a key is refused after its failures-th failure in a row, when the first
// free_failures - 1 cost nothing: 0 below that, then 1 s doubling up to THROTTLE_MAX_BLOCK.
std::chrono::seconds throttle_block(int failures, int free_failures);

// The keys under which servers sharing a database count the failures of a pair and of an
// address (see chat_store.h).
std::string throttle_pair_key(const std::string& name, const std::string& address);
std::string throttle_address_key(const std::string& address);
std::string throttle_account_key(const std::string& name);

// Clears the pair (the address keeps its count).
void throttle_record_success(failure_throttle* t, const std::string& name, const std::string& address);
