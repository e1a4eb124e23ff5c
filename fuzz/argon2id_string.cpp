// Fuzz target: the server's reading of a stored Argon2id string (a row of the database), and its
// check of a password against it. Whatever the bytes, reading gives parameters or nothing and
// reserves nothing; a string of small parameters is checked in full, and its verdict must be
// libsodium's.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/argon2id.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = sodium_init() >= 0;
    if (!ready) __builtin_trap();
    const std::string encoded(reinterpret_cast<const char*>(data), size);
    argon2_params params;
    if (!argon2id_params_of(encoded, &params)) return 0;
    // Checks of more memory or passes take too long for a fuzzer; their reading is what ran.
    if (params.memory_kib > 256 || params.passes > 4 || params.lanes != 1 || encoded.find('\0') != std::string::npos) {
        return 0;
    }
    const bool ours = argon2id_verify(encoded, "fuzz-pw");
    const bool theirs = crypto_pwhash_str_verify(encoded.c_str(), "fuzz-pw", 7) == 0;
    if (ours && !theirs) __builtin_trap();  // a string libsodium refuses may never let a password in
    if (theirs && !ours) __builtin_trap();
    return 0;
}
