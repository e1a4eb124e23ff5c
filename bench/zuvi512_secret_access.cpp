// A check, run under Valgrind's memcheck, that a Rijndael path makes no memory access and takes
// no branch that depends on a key or clear-text byte: the secret bytes are marked "undefined",
// so memcheck reports every address computed from them and every jump decided by them (as it
// would for uninitialised memory), while plain arithmetic on them passes unremarked.
//
//   valgrind --error-exitcode=1 build/bin/zuvi512_secret_access aesni
//
// exits 0 only when nothing was reported. "reference" makes memcheck report the S-box and
// log-table look-ups of the byte-oriented path, which shows that the check sees them. The
// second part runs zuvi512_crypt's encryption on a secret clear text, so the b16 encoding of
// the cipher bytes (which memcheck still counts as derived from the secret) is checked too.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "cipher/rijndael.h"
#include "cipher/rijndael256_aesni.h"
#include "cipher/rijndael_path.h"
#include "cipher/zuvi512_crypt.h"
#include "state/crypt_work_area.h"

namespace {

constexpr std::size_t BLOCKS = 19;  // whole groups of blocks and single ones after them

void mark_secret(const void* bytes, std::size_t count) { VALGRIND_MAKE_MEM_UNDEFINED(bytes, count); }
void mark_public(const void* bytes, std::size_t count) { VALGRIND_MAKE_MEM_DEFINED(bytes, count); }

// Key setup, encryption and decryption of BLOCKS blocks under two secret keys.
bool check_blocks(rijndael_path path) {
    std::mt19937 random(7);
    unsigned char keys[2][32];
    unsigned char clear[32 * BLOCKS], cipher[32 * BLOCKS], back[32 * BLOCKS];
    for (auto& key : keys)
        for (auto& b : key) b = static_cast<unsigned char>(random());
    for (auto& b : clear) b = static_cast<unsigned char>(random());
    mark_secret(keys, sizeof keys);
    mark_secret(clear, sizeof clear);

    if (path == rijndael_path::reference) {
        round_key_schedule schedules[2];
        for (int k = 0; k < 2; ++k) {
            rijndael_key_matrix key;
            for (int n = 0; n < 32; ++n) key[n % 4][n / 4] = keys[k][n];
            rijndael_key_setup(key, 256, 256, schedules[k]);
        }
        for (std::size_t b = 0; b < BLOCKS; ++b) {
            rijndael_state state;
            for (int n = 0; n < 32; ++n) state[n % 4][n / 4] = clear[32 * b + n];
            rijndael_encrypt_block(state, 256, 256, schedules[0]);
            rijndael_encrypt_block(state, 256, 256, schedules[1]);
            for (int n = 0; n < 32; ++n) cipher[32 * b + n] = state[n % 4][n / 4];
            rijndael_decrypt_block(state, 256, 256, schedules[1]);
            rijndael_decrypt_block(state, 256, 256, schedules[0]);
            for (int n = 0; n < 32; ++n) back[32 * b + n] = state[n % 4][n / 4];
        }
    } else {
        rijndael256_fast_schedule schedules[2];
        rijndael256_fast_key_setup(keys[0], 256, schedules[0]);
        rijndael256_fast_key_setup(keys[1], 256, schedules[1]);
        const rijndael256_fast_schedule* forward[2] = {&schedules[0], &schedules[1]};
        const rijndael256_fast_schedule* backward[2] = {&schedules[1], &schedules[0]};
        const bool wide = path == rijndael_path::vaes;
        (wide ? rijndael256_wide_encrypt_blocks : rijndael256_fast_encrypt_blocks)(forward, 2, clear, cipher, BLOCKS);
        (wide ? rijndael256_wide_decrypt_blocks : rijndael256_fast_decrypt_blocks)(backward, 2, cipher, back, BLOCKS);
    }
    // Only the comparison of the result may look at the bytes.
    mark_public(clear, sizeof clear);
    mark_public(back, sizeof back);
    return std::memcmp(clear, back, sizeof clear) == 0;
}

// zuvi512_crypt's encryption of a secret clear text (the key text's length is not secret:
// completing it with '0' characters looks at it).
bool check_envelope(crypt_work_area& area) {
    const std::size_t length = 1000;
    for (std::size_t i = 0; i < length; ++i) area.g_crypt_in[i] = static_cast<unsigned char>(i * 31);
    area.g_crypt_in_len = static_cast<unsigned>(length);
    std::strcpy(area.g_crypt_key, "a key text of sixty-two characters like the generated ones are");
    mark_secret(area.g_crypt_in, length);
    zuvi512_crypt_area(area, CRYPT_ENCRYPT);
    mark_public(area.g_crypt_b16_out, static_cast<std::size_t>(area.g_crypt_b16_out_len) + 1);
    // The header goes out with the envelope, its MAC (made from the clear text) included.
    mark_public(area.g_crypt_header, sizeof area.g_crypt_header);
    return area.g_crypt_b16_out_len == 2 * (static_cast<int>(std::strlen(area.g_crypt_header)) + 1024);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string name = argc > 1 ? argv[1] : "";
    rijndael_path path = rijndael_path::reference;
    if (name == "aesni") path = rijndael_path::aesni;
    else if (name == "vaes") path = rijndael_path::vaes;
    else if (name != "reference") {
        std::fprintf(stderr, "usage: zuvi512_secret_access reference|aesni|vaes (under valgrind)\n");
        return 2;
    }
    if (!rijndael_use_path(path)) {
        std::fprintf(stderr, "zuvi512_secret_access: this processor cannot run the %s path\n", name.c_str());
        return 2;
    }
    auto area = std::make_unique<crypt_work_area>();
    const bool blocks_ok = check_blocks(path);
    const bool envelope_ok = check_envelope(*area);
    std::printf("%s: blocks %s, envelope %s; memcheck's error count above tells the secret accesses\n", name.c_str(),
                blocks_ok ? "restored" : "NOT RESTORED", envelope_ok ? "made" : "NOT MADE");
    return blocks_ok && envelope_ok ? 0 : 1;
}
