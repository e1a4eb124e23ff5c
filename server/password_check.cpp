// Account passwords and the verified-password cache (see password_check.h).
#include "server/password_check.h"

#include <sodium.h>

#include <semaphore>

namespace {

std::counting_semaphore<PASSWORD_HASH_SLOTS> g_hash_slots(PASSWORD_HASH_SLOTS);

std::array<unsigned char, 32> keyed_digest(const password_cache* cache, const std::string& stored_hash,
                                           const std::string& password) {
    std::array<unsigned char, 32> out{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, cache->key, sizeof cache->key, out.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(stored_hash.data()),
                              stored_hash.size() + 1);  // with its terminator: the two parts cannot slide
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(password.data()), password.size());
    crypto_generichash_final(&state, out.data(), out.size());
    sodium_memzero(&state, sizeof state);
    return out;
}

bool argon2_verify(const std::string& stored_hash, const std::string& password) {
    g_hash_slots.acquire();
    bool ok = crypto_pwhash_str_verify(stored_hash.c_str(), password.data(), password.size()) == 0;
    g_hash_slots.release();
    return ok;
}

}  // namespace

bool init_password_cache(password_cache* cache) {
    if (sodium_init() < 0) return false;
    randombytes_buf(cache->key, sizeof cache->key);
    return true;
}

std::string hash_password(const std::string& password) {
    char out[crypto_pwhash_STRBYTES];
    g_hash_slots.acquire();
    int rc = crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                               crypto_pwhash_MEMLIMIT_INTERACTIVE);
    g_hash_slots.release();
    return rc == 0 ? std::string(out) : std::string();
}

bool password_known_good(password_cache* cache, const std::string& name, const std::string& stored_hash,
                         const std::string& password) {
    std::array<unsigned char, 32> digest = keyed_digest(cache, stored_hash, password);
    std::lock_guard<std::mutex> lock(cache->mutex);
    auto it = cache->verified.find(name);
    return it != cache->verified.end() && sodium_memcmp(it->second.data(), digest.data(), digest.size()) == 0;
}

bool verify_password(password_cache* cache, const std::string& name, const std::string& stored_hash,
                     const std::string& password) {
    if (!argon2_verify(stored_hash, password)) return false;
    std::array<unsigned char, 32> digest = keyed_digest(cache, stored_hash, password);
    std::lock_guard<std::mutex> lock(cache->mutex);
    if (cache->verified.size() >= VERIFIED_CACHE_MAX) cache->verified.clear();  // costs one hash per user, once
    cache->verified[name] = digest;
    return true;
}

void spend_dummy_check(const std::string& password) {
    static const std::string dummy = hash_password("zuvichat-server: no such account");
    if (!dummy.empty()) argon2_verify(dummy, password);
}
