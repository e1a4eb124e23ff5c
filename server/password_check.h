// Account passwords: stored only as Argon2id strings (libsodium), and checked without paying
// for a hash on every poll.
//
// A client polls every few seconds, so after one successful Argon2id check the server keeps,
// in memory only, a keyed hash (BLAKE2b under a key drawn at random for this process) of the
// stored hash string and the password, per user name. Later requests compare with it in
// constant time. Nothing of it survives the process, and a changed password (a new stored
// hash) no longer matches. At most PASSWORD_HASH_SLOTS Argon2id checks run at once, which
// bounds their memory.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

inline constexpr std::size_t PASSWORD_MAX = 1'000;
inline constexpr std::size_t VERIFIED_CACHE_MAX = 100'000;
inline constexpr int PASSWORD_HASH_SLOTS = 4;

struct password_cache {
    std::mutex mutex;  // guards verified
    std::unordered_map<std::string, std::array<unsigned char, 32>> verified;
    unsigned char key[32] = {};
};

// Prepares libsodium and draws the cache key. Gives false when libsodium cannot start.
bool init_password_cache(password_cache* cache);

// The Argon2id string for a password, or an empty text when hashing failed (out of memory).
std::string hash_password(const std::string& password);

// True when this password was already verified against this stored hash in this process.
bool password_known_good(password_cache* cache, const std::string& name, const std::string& stored_hash,
                         const std::string& password);

// The full Argon2id check; a success is remembered for password_known_good.
bool verify_password(password_cache* cache, const std::string& name, const std::string& stored_hash,
                     const std::string& password);

// Spends the time of one Argon2id check for a user name that does not exist, so that the
// answer time does not tell which names are accounts.
void spend_dummy_check(const std::string& password);
