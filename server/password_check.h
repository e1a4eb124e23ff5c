// Account passwords: stored only as Argon2id strings, and checked without paying for a hash on
// every poll.
//
// New hashes take 19 MiB and 2 passes, one lane (m=19456, t=2, p=1): the smallest the OWASP
// password storage guidance recommends for Argon2id today. Against libsodium's interactive
// choice of 64 MiB this is under a third of the memory per check and under a quarter of the
// time on one core (14 ms against 61 here), so a restart without the verified-credential file can check 10,000 users within a
// minute on a few cores, while a guess still costs an attacker's GPU 19 MiB of its memory.
// Stored hashes of other parameters (older accounts, made with 64 MiB) still verify, and are
// replaced by one of these at their next good login. The checks run in each hash thread's kept
// work area (argon2id.h).
//
// A client polls every few seconds, so after one successful Argon2id check the server keeps,
// per user name, two keyed hashes (BLAKE2b under the cache's key): one of the name and the
// password, one of the stored hash string. Later requests compare with them in constant time.
// A changed password (a new stored hash) no longer matches. The key is drawn at random for the
// process, or taken over with the entries from the file a graceful stop left behind (see
// verified_cache_file.h). At most password_hash_slots() Argon2id checks run at once, which
// bounds their memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/argon2id.h"

inline constexpr argon2_params PASSWORD_HASH_PARAMS{19 * 1024, 2, 1};
inline constexpr std::size_t PASSWORD_MAX = 1'000;
inline constexpr std::size_t VERIFIED_CACHE_MAX = 100'000;
inline constexpr std::size_t CACHE_KEY_BYTES = 32;
inline constexpr std::size_t CACHE_DIGEST_BYTES = 32;

using cache_digest = std::array<unsigned char, CACHE_DIGEST_BYTES>;

// What is kept of one verified user.
struct verified_entry {
    cache_digest password_digest{};  // of the name and the password
    cache_digest hash_digest{};      // of the stored Argon2id string
};

struct password_cache {
    std::mutex mutex;  // guards verified
    std::unordered_map<std::string, verified_entry> verified;
    unsigned char key[CACHE_KEY_BYTES] = {};
    // What new hashes are made with, and what a stored hash is brought to at a good login
    // (tests choose cheaper ones).
    argon2_params hash_params = PASSWORD_HASH_PARAMS;
};

// Prepares libsodium and draws the cache key. Gives false when libsodium cannot start.
bool init_password_cache(password_cache* cache);

// How many Argon2id checks run at once: one per core the machine has.
int password_hash_slots();

// The Argon2id string for a password, or an empty text when hashing failed.
std::string hash_password(const std::string& password, const argon2_params& params = PASSWORD_HASH_PARAMS);

// Whether a stored hash is of other parameters than the cache makes new ones with.
bool password_needs_rehash(const password_cache* cache, const std::string& stored_hash);

// Remembers the password as verified against stored_hash, as a successful verify_password
// does: for a hash that replaced the one it was verified with (see password_needs_rehash).
void remember_verified(password_cache* cache, const std::string& name, const std::string& stored_hash,
                       const std::string& password);

// True when this password was already verified against this stored hash in this process.
bool password_known_good(password_cache* cache, const std::string& name, const std::string& stored_hash,
                         const std::string& password);

// True when this password was verified for this name, whatever the stored hash is now: the
// request will most likely need no Argon2id check. Needs no database.
bool password_seen_good(password_cache* cache, const std::string& name, const std::string& password);

// The full Argon2id check; a success is remembered for password_known_good.
bool verify_password(password_cache* cache, const std::string& name, const std::string& stored_hash,
                     const std::string& password);

// Spends the time of one Argon2id check for a user name that does not exist, so that the
// answer time does not tell which names are accounts.
void spend_dummy_check(const std::string& password);

// Argon2id checks begun by this process so far (real and dummy), for tests and the stop log.
std::uint64_t password_hash_checks();

// Argon2id checks waiting now for one of the password_hash_slots(), for the metrics.
int password_hash_checks_waiting();
