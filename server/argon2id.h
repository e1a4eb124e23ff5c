// Argon2id (RFC 9106, version 0x13, one lane) for the server's password checks, in a work area
// that each hash thread makes once and keeps.
//
// libsodium's checks map their memory afresh for every check and unmap it after: each check
// faults its 16,000-odd pages in, and each unmapping interrupts every core the process runs
// on, so that checks in one process scaled far worse than in separate ones. These compute the
// same function in memory the thread already has, for as long as its checks keep coming (a
// hash thread gives its area back after a quiet while). The strings are libsodium's
// ("$argon2id$v=19$m=KIB,t=PASSES,p=1$SALT$HASH", unpadded base64); anything else this code
// does not take (several lanes, memory beyond ARGON2_AREA_MAX_KIB) is left to libsodium.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The parameters of one Argon2id string.
struct argon2_params {
    std::uint32_t memory_kib = 0;
    std::uint32_t passes = 0;
    std::uint32_t lanes = 0;
};

// The largest memory a thread's work area takes: more is left to libsodium.
inline constexpr std::uint32_t ARGON2_AREA_MAX_KIB = 256 * 1024;
inline constexpr std::uint32_t ARGON2_PASSES_MAX = 64;

// Reads the parameters of an Argon2id string; false when it is not one.
bool argon2id_params_of(const std::string& encoded, argon2_params* out);

// The tag of password under salt with params (one lane), into tag (tag_length from 4 to 64
// bytes), in the calling thread's work area. false when the parameters are out of range.
bool argon2id_tag(const std::string& password, const unsigned char* salt, std::size_t salt_length,
                  const argon2_params& params, unsigned char* tag, std::size_t tag_length);

// Whether password matches the Argon2id string. Strings this code does not take are checked by
// libsodium; a string that is no Argon2id string at all does not match.
bool argon2id_verify(const std::string& encoded, const std::string& password);

// The Argon2id string of password with a fresh random salt of 16 bytes and a tag of 32, or ""
// when the parameters are out of range.
std::string argon2id_hash(const std::string& password, const argon2_params& params);

// Whether the calling thread keeps its work area from one check to the next (the password-hash
// threads do); other threads, which check rarely, take one for each check and give it back.
void argon2id_keep_area(bool keep);

// Gives the calling thread's kept work area back to the system (the hash threads do when they
// have been idle for a while, so that a burst of checks leaves no memory behind).
void argon2id_release_area();

// Bytes the calling thread's kept work area holds now (0 before its first check), and how many
// kept areas any thread has given back so far: for tests.
std::size_t argon2id_area_bytes();
unsigned long argon2id_areas_released();
