// Account passwords and the verified-password cache (see password_check.h).
#include "server/password_check.h"
#include "server/usable_cores.h"

#include <sodium.h>

#include <atomic>
#include <semaphore>
#include <thread>

namespace {

// Also the limit for password_hash_slots, because a counting_semaphore must not be constructed
// with a count above its template maximum.
constexpr int HASH_SLOTS_MAX = 1024;

std::atomic<std::uint64_t> g_hash_checks{0};
std::atomic<int> g_hash_waiting{0};  // checks waiting for a slot

// Built on first use, when the slot count is worked out. hash_password and argon2_verify draw on
// the same slots, so making new hashes and checking old ones share one limit.
std::counting_semaphore<HASH_SLOTS_MAX>& hash_slots() {
    static std::counting_semaphore<HASH_SLOTS_MAX> slots(password_hash_slots());
    return slots;
}

// Keyed BLAKE2b of a one-letter domain and the given parts, each ended by a zero byte so that
// the parts cannot slide into one another (names, hash strings and passwords hold none).
cache_digest keyed_digest(const password_cache* cache, char domain, const std::string& a,
                          const std::string* b = nullptr) {
    cache_digest out{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, cache->key, sizeof cache->key, out.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&domain), 1);
    // The + 1 takes in the zero that std::string keeps after its text. Name "ab" with password "c"
    // feeds p, a, b, 0, c, while "a" with "bc" feeds p, a, 0, b, c, so the two digests differ.
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(a.data()), a.size() + 1);
    if (b != nullptr) crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(b->data()), b->size());
    crypto_generichash_final(&state, out.data(), out.size());
    sodium_memzero(&state, sizeof state);
    return out;
}

cache_digest password_digest(const password_cache* cache, const std::string& name, const std::string& password) {
    return keyed_digest(cache, 'p', name, &password);
}

cache_digest hash_digest(const password_cache* cache, const std::string& stored_hash) {
    return keyed_digest(cache, 's', stored_hash);
}

bool same(const cache_digest& a, const cache_digest& b) { return sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

bool argon2_verify(const std::string& stored_hash, const std::string& password) {
    g_hash_checks.fetch_add(1, std::memory_order_relaxed);
    g_hash_waiting.fetch_add(1, std::memory_order_relaxed);
    hash_slots().acquire();
    g_hash_waiting.fetch_sub(1, std::memory_order_relaxed);
    bool ok = argon2id_verify(stored_hash, password);
    hash_slots().release();
    return ok;
}

}  // namespace

bool init_password_cache(password_cache* cache) {
    // sodium_init gives 1 when the library is already running, so only a negative result is a
    // failure. It must come before the key is drawn.
    if (sodium_init() < 0) return false;
    randombytes_buf(cache->key, sizeof cache->key);
    return true;
}

int password_hash_slots() {
    static const int slots = [] {
        const int cores = usable_cores();
        return cores > HASH_SLOTS_MAX ? HASH_SLOTS_MAX : cores;
    }();
    return slots;
}

std::string hash_password(const std::string& password, const argon2_params& params) {
    hash_slots().acquire();
    std::string out = argon2id_hash(password, params);
    hash_slots().release();
    return out;
}

bool password_needs_rehash(const password_cache* cache, const std::string& stored_hash) {
    argon2_params stored;
    if (!argon2id_params_of(stored_hash, &stored)) return true;
    return stored.memory_kib != cache->hash_params.memory_kib || stored.passes != cache->hash_params.passes ||
           stored.lanes != cache->hash_params.lanes;
}

void remember_verified(password_cache* cache, const std::string& name, const std::string& stored_hash,
                       const std::string& password) {
    verified_entry entry{password_digest(cache, name, password), hash_digest(cache, stored_hash)};
    std::lock_guard<std::mutex> lock(cache->mutex);
    if (cache->verified.size() >= VERIFIED_CACHE_MAX) cache->verified.clear();  // costs one hash per user, once
    cache->verified[name] = entry;
}

bool password_known_good(password_cache* cache, const std::string& name, const std::string& stored_hash,
                         const std::string& password) {
    // Both digests are made before the lock is taken, so the mutex covers only the lookup and
    // comparison.
    cache_digest p = password_digest(cache, name, password);
    cache_digest h = hash_digest(cache, stored_hash);
    std::lock_guard<std::mutex> lock(cache->mutex);
    auto it = cache->verified.find(name);
    return it != cache->verified.end() && same(it->second.password_digest, p) && same(it->second.hash_digest, h);
}

// After a password change the old password still gives true here until the entry is replaced or
// cleared, so this is a hint about cost and not a login decision.
bool password_seen_good(password_cache* cache, const std::string& name, const std::string& password) {
    cache_digest p = password_digest(cache, name, password);
    std::lock_guard<std::mutex> lock(cache->mutex);
    auto it = cache->verified.find(name);
    return it != cache->verified.end() && same(it->second.password_digest, p);
}

bool verify_password(password_cache* cache, const std::string& name, const std::string& stored_hash,
                     const std::string& password) {
    if (!argon2_verify(stored_hash, password)) return false;
    remember_verified(cache, name, stored_hash, password);
    return true;
}

void spend_dummy_check(const std::string& password) {
    // Made by hash_password like real accounts' hashes, so checking it uses the same cost
    // settings.
    static const std::string dummy = hash_password("zuvichat-server: no such account");
    if (!dummy.empty()) argon2_verify(dummy, password);
}

std::uint64_t password_hash_checks() { return g_hash_checks.load(std::memory_order_relaxed); }

int password_hash_checks_waiting() { return g_hash_waiting.load(std::memory_order_relaxed); }
