// Account passwords: stored only as Argon2id strings (libsodium), and checked without paying
// for a hash on every poll.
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
};

// Prepares libsodium and draws the cache key. Gives false when libsodium cannot start.
bool init_password_cache(password_cache* cache);

// How many Argon2id checks run at once: one per core the machine has.
int password_hash_slots();

// The Argon2id string for a password, or an empty text when hashing failed (out of memory).
std::string hash_password(const std::string& password);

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
