// Rijndael-256 on AES-NI: the 256-bit state in two 128-bit registers (columns 0-3 and 4-7), each
// half through AESENC / AESENCLAST, and AESDEC / AESDECLAST with AESIMC'd round keys when
// decrypting; and the same two blocks at a time in 256-bit registers with VAES and AVX2. Every
// function carries a target attribute instead of the file being built with -maes and friends,
// so nothing compiled here (an inline function from an included header above all) can slip AES,
// SSE4.1 or AVX2 instructions into code that runs before the processor check.
#include "cipher/rijndael256_aesni.h"

#include <cstdint>
#include <cstring>

#include <sodium.h>

#if defined(__x86_64__)

#include <immintrin.h>

#define AESNI_TARGET __attribute__((target("aes,ssse3,sse4.1")))
#define AESNI_INLINE __attribute__((target("aes,ssse3,sse4.1"), always_inline)) inline

namespace {

// ---------------------------------------------------------------------------------------------
// ShiftRows of Rijndael-256 from that of AES.
//
// AESENC shifts row r of its 4 columns left by r; Rijndael-256 shifts row r of 8 columns left by
// C_r = 0, 1, 3, 4. Before each round the two halves are rearranged so that AES's own shift
// leaves every byte where the wide shift would have put it: for each row the 4 source columns of
// a half form a window of 4 consecutive columns (mod 8), which never holds two bytes from the
// same position of both halves. So one blend (which half each position comes from) and one byte
// shuffle (where it goes) per half do it, and the second half takes the complementary blend.

constexpr int SHIFT_OFFSET[4] = {0, 1, 3, 4};

struct half_shuffle {
    alignas(16) unsigned char blend[16];  // 0x80: the first half's byte comes from the second half
    alignas(16) unsigned char order[16];  // source position (4 × column + row) of each byte
};

// decrypt: the inverse shift (right by C_r) before AESDEC's inverse shift (right by r).
constexpr half_shuffle make_half_shuffle(bool decrypt) {
    half_shuffle s{};
    for (int r = 0; r < 4; ++r) {
        for (int j = 0; j < 4; ++j) {
            // Byte (r, j) of the rearranged half ends in column c of the half after AES's shift,
            // where the wide shift wants the byte of column source.
            const int c = decrypt ? (j + r) % 4 : (j - r + 4) % 4;
            const int source = decrypt ? (c - SHIFT_OFFSET[r] + 8) % 8 : (c + SHIFT_OFFSET[r]) % 8;
            const int position = 4 * (source % 4) + r;
            s.order[4 * j + r] = static_cast<unsigned char>(position);
            s.blend[position] = source >= 4 ? 0x80 : 0x00;
        }
    }
    return s;
}

constexpr half_shuffle ENCRYPT_SHUFFLE = make_half_shuffle(false);
constexpr half_shuffle DECRYPT_SHUFFLE = make_half_shuffle(true);

// Round constants x^(i) for the key expansion; a 128-bit key with the 256-bit block needs 29.
constexpr std::uint32_t xtime(std::uint32_t a) { return ((a << 1) ^ ((a & 0x80) != 0 ? 0x1b : 0)) & 0xff; }
struct round_constants {
    std::uint32_t value[30];
};
constexpr round_constants make_round_constants() {
    round_constants table{};
    std::uint32_t v = 1;
    for (auto& entry : table.value) {
        entry = v;
        v = xtime(v);
    }
    return table;
}
constexpr round_constants RCON = make_round_constants();

constexpr int KEY_WORDS = (RIJNDAEL256_ROUNDS + 1) * 8;  // 120 columns of round keys

// ---------------------------------------------------------------------------------------------
// Key expansion.

// The S-box applied to each byte of a column: AESENCLAST of the column repeated four times,
// whose ShiftRows then moves nothing, under a zero round key.
AESNI_INLINE std::uint32_t sub_word(std::uint32_t w) {
    const __m128i x = _mm_aesenclast_si128(_mm_set1_epi32(static_cast<int>(w)), _mm_setzero_si128());
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(x));
}

// ---------------------------------------------------------------------------------------------
// One block in two halves, or a group of them side by side so the AES units are never idle
// waiting for one round's result.

struct round_shuffle {
    __m128i blend;
    __m128i order;
};

AESNI_INLINE round_shuffle load_shuffle(const half_shuffle& s) {
    return {_mm_load_si128(reinterpret_cast<const __m128i*>(s.blend)),
            _mm_load_si128(reinterpret_cast<const __m128i*>(s.order))};
}

AESNI_INLINE __m128i load_key_half(const unsigned char (&round_key)[RIJNDAEL256_BLOCK_BYTES], int half) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(round_key + 16 * half));
}

// The blend and shuffle above, on both halves of one block.
AESNI_INLINE void rearrange(__m128i& a, __m128i& b, const round_shuffle& s) {
    const __m128i first = _mm_blendv_epi8(a, b, s.blend);
    const __m128i second = _mm_blendv_epi8(b, a, s.blend);
    a = _mm_shuffle_epi8(first, s.order);
    b = _mm_shuffle_epi8(second, s.order);
}

// N blocks through one pass (14 rounds) of one direction's round keys.
template <int N, bool DECRYPT>
AESNI_INLINE void one_pass(__m128i (&a)[N], __m128i (&b)[N], const unsigned char (&keys)[RIJNDAEL256_ROUNDS + 1][RIJNDAEL256_BLOCK_BYTES],
                           const round_shuffle& s) {
    __m128i k0 = load_key_half(keys[0], 0);
    __m128i k1 = load_key_half(keys[0], 1);
    for (int i = 0; i < N; ++i) {
        a[i] = _mm_xor_si128(a[i], k0);
        b[i] = _mm_xor_si128(b[i], k1);
    }
    for (int r = 1; r < RIJNDAEL256_ROUNDS; ++r) {
        k0 = load_key_half(keys[r], 0);
        k1 = load_key_half(keys[r], 1);
        for (int i = 0; i < N; ++i) {
            rearrange(a[i], b[i], s);
            if constexpr (DECRYPT) {
                a[i] = _mm_aesdec_si128(a[i], k0);
                b[i] = _mm_aesdec_si128(b[i], k1);
            } else {
                a[i] = _mm_aesenc_si128(a[i], k0);
                b[i] = _mm_aesenc_si128(b[i], k1);
            }
        }
    }
    k0 = load_key_half(keys[RIJNDAEL256_ROUNDS], 0);
    k1 = load_key_half(keys[RIJNDAEL256_ROUNDS], 1);
    for (int i = 0; i < N; ++i) {
        rearrange(a[i], b[i], s);
        if constexpr (DECRYPT) {
            a[i] = _mm_aesdeclast_si128(a[i], k0);
            b[i] = _mm_aesdeclast_si128(b[i], k1);
        } else {
            a[i] = _mm_aesenclast_si128(a[i], k0);
            b[i] = _mm_aesenclast_si128(b[i], k1);
        }
    }
}

// N blocks from in to out through every pass.
template <int N, bool DECRYPT>
AESNI_INLINE void blocks_through_passes(const rijndael256_fast_schedule* const* passes, int pass_count,
                                        const unsigned char* in, unsigned char* out, const round_shuffle& s) {
    __m128i a[N];
    __m128i b[N];
    for (int i = 0; i < N; ++i) {
        a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32 * i));
        b[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32 * i + 16));
    }
    for (int p = 0; p < pass_count; ++p)
        one_pass<N, DECRYPT>(a, b, DECRYPT ? passes[p]->decrypt_keys : passes[p]->encrypt_keys, s);
    for (int i = 0; i < N; ++i) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i), a[i]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i + 16), b[i]);
    }
}

// Four blocks (eight halves) at a time keep the AES units busy: each AESENC waits some cycles
// for its result, and eight independent ones fill that wait.
constexpr int GROUP = 4;

template <bool DECRYPT>
AESNI_TARGET void run_blocks(const rijndael256_fast_schedule* const* passes, int pass_count, const unsigned char* in,
                             unsigned char* out, std::size_t blocks) {
    const round_shuffle s = load_shuffle(DECRYPT ? DECRYPT_SHUFFLE : ENCRYPT_SHUFFLE);
    std::size_t i = 0;
    for (; i + GROUP <= blocks; i += GROUP)
        blocks_through_passes<GROUP, DECRYPT>(passes, pass_count, in + 32 * i, out + 32 * i, s);
    for (; i < blocks; ++i) blocks_through_passes<1, DECRYPT>(passes, pass_count, in + 32 * i, out + 32 * i, s);
}

// ---------------------------------------------------------------------------------------------
// The same with VAES and AVX2, two blocks per pair of 256-bit registers: one register holds the
// first halves of both blocks, the other their second halves, so the rearranging above is the
// same blend and shuffle in each lane with no move across lanes, and each VAESENC does two
// blocks' halves at once. Blocks are sorted into that form on loading and back on storing.

#define VAES_INLINE __attribute__((target("aes,avx2,vaes"), always_inline)) inline
#define VAES_TARGET __attribute__((target("aes,avx2,vaes")))

struct wide_shuffle {
    __m256i blend;
    __m256i order;
};

VAES_INLINE wide_shuffle load_wide_shuffle(const half_shuffle& s) {
    const __m128i blend = _mm_load_si128(reinterpret_cast<const __m128i*>(s.blend));
    const __m128i order = _mm_load_si128(reinterpret_cast<const __m128i*>(s.order));
    return {_mm256_broadcastsi128_si256(blend), _mm256_broadcastsi128_si256(order)};
}

// One half of a round key in both lanes.
VAES_INLINE __m256i load_key_half_twice(const unsigned char (&round_key)[RIJNDAEL256_BLOCK_BYTES], int half) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(round_key + 16 * half)));
}

VAES_INLINE void rearrange_wide(__m256i& a, __m256i& b, const wide_shuffle& s) {
    const __m256i first = _mm256_blendv_epi8(a, b, s.blend);
    const __m256i second = _mm256_blendv_epi8(b, a, s.blend);
    a = _mm256_shuffle_epi8(first, s.order);
    b = _mm256_shuffle_epi8(second, s.order);
}

// N pairs of blocks through one pass: a[i] holds the first halves of pair i, b[i] the second.
template <int N, bool DECRYPT>
VAES_INLINE void one_pass_wide(__m256i (&a)[N], __m256i (&b)[N],
                               const unsigned char (&keys)[RIJNDAEL256_ROUNDS + 1][RIJNDAEL256_BLOCK_BYTES],
                               const wide_shuffle& s) {
    __m256i k0 = load_key_half_twice(keys[0], 0);
    __m256i k1 = load_key_half_twice(keys[0], 1);
    for (int i = 0; i < N; ++i) {
        a[i] = _mm256_xor_si256(a[i], k0);
        b[i] = _mm256_xor_si256(b[i], k1);
    }
    for (int r = 1; r < RIJNDAEL256_ROUNDS; ++r) {
        k0 = load_key_half_twice(keys[r], 0);
        k1 = load_key_half_twice(keys[r], 1);
        for (int i = 0; i < N; ++i) {
            rearrange_wide(a[i], b[i], s);
            if constexpr (DECRYPT) {
                a[i] = _mm256_aesdec_epi128(a[i], k0);
                b[i] = _mm256_aesdec_epi128(b[i], k1);
            } else {
                a[i] = _mm256_aesenc_epi128(a[i], k0);
                b[i] = _mm256_aesenc_epi128(b[i], k1);
            }
        }
    }
    k0 = load_key_half_twice(keys[RIJNDAEL256_ROUNDS], 0);
    k1 = load_key_half_twice(keys[RIJNDAEL256_ROUNDS], 1);
    for (int i = 0; i < N; ++i) {
        rearrange_wide(a[i], b[i], s);
        if constexpr (DECRYPT) {
            a[i] = _mm256_aesdeclast_epi128(a[i], k0);
            b[i] = _mm256_aesdeclast_epi128(b[i], k1);
        } else {
            a[i] = _mm256_aesenclast_epi128(a[i], k0);
            b[i] = _mm256_aesenclast_epi128(b[i], k1);
        }
    }
}

// 2N blocks from in to out through every pass.
template <int N, bool DECRYPT>
VAES_INLINE void wide_blocks_through_passes(const rijndael256_fast_schedule* const* passes, int pass_count,
                                            const unsigned char* in, unsigned char* out, const wide_shuffle& s) {
    __m256i a[N];
    __m256i b[N];
    for (int i = 0; i < N; ++i) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 64 * i));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 64 * i + 32));
        a[i] = _mm256_permute2x128_si256(x, y, 0x20);
        b[i] = _mm256_permute2x128_si256(x, y, 0x31);
    }
    for (int p = 0; p < pass_count; ++p)
        one_pass_wide<N, DECRYPT>(a, b, DECRYPT ? passes[p]->decrypt_keys : passes[p]->encrypt_keys, s);
    for (int i = 0; i < N; ++i) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64 * i), _mm256_permute2x128_si256(a[i], b[i], 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64 * i + 32), _mm256_permute2x128_si256(a[i], b[i], 0x31));
    }
}

constexpr int WIDE_PAIRS = 4;  // eight blocks in eight registers

template <bool DECRYPT>
VAES_TARGET void run_wide_blocks(const rijndael256_fast_schedule* const* passes, int pass_count,
                                 const unsigned char* in, unsigned char* out, std::size_t blocks) {
    const wide_shuffle s = load_wide_shuffle(DECRYPT ? DECRYPT_SHUFFLE : ENCRYPT_SHUFFLE);
    std::size_t i = 0;
    for (; i + 2 * WIDE_PAIRS <= blocks; i += 2 * WIDE_PAIRS)
        wide_blocks_through_passes<WIDE_PAIRS, DECRYPT>(passes, pass_count, in + 32 * i, out + 32 * i, s);
    for (; i + 2 <= blocks; i += 2)
        wide_blocks_through_passes<1, DECRYPT>(passes, pass_count, in + 32 * i, out + 32 * i, s);
    _mm256_zeroupper();
    // An odd last block goes the 128-bit way.
    if (i < blocks) run_blocks<DECRYPT>(passes, pass_count, in + 32 * i, out + 32 * i, blocks - i);
}

}  // namespace

AESNI_TARGET int rijndael256_fast_key_setup(const unsigned char* key, int key_bits, rijndael256_fast_schedule& schedule) {
    if (key_bits != 128 && key_bits != 192 && key_bits != 256) return -1;
    const int nk = key_bits / 32;
    // Column t of the expanded key, byte 0 (row 0) lowest; round key r is columns 8r to 8r+7.
    std::uint32_t w[KEY_WORDS];
    std::memcpy(w, key, static_cast<std::size_t>(4 * nk));
    for (int t = nk; t < KEY_WORDS; ++t) {
        std::uint32_t temp = w[t - 1];
        if (t % nk == 0) {
            // The column rotated up by one byte, substituted, plus the round constant on row 0.
            temp = sub_word((temp >> 8) | (temp << 24)) ^ RCON.value[t / nk - 1];
        } else if (nk == 8 && t % nk == 4) {
            temp = sub_word(temp);
        }
        w[t] = w[t - nk] ^ temp;
    }
    static_assert(sizeof w == sizeof schedule.encrypt_keys);
    std::memcpy(schedule.encrypt_keys, w, sizeof w);
    sodium_memzero(w, sizeof w);

    // The equivalent inverse cipher: round keys in reverse order, the inner ones through
    // inverse MixColumns (column by column, so each half on its own).
    std::memcpy(schedule.decrypt_keys[0], schedule.encrypt_keys[RIJNDAEL256_ROUNDS], RIJNDAEL256_BLOCK_BYTES);
    for (int r = 1; r < RIJNDAEL256_ROUNDS; ++r) {
        for (int half = 0; half < 2; ++half) {
            const __m128i k = load_key_half(schedule.encrypt_keys[RIJNDAEL256_ROUNDS - r], half);
            _mm_store_si128(reinterpret_cast<__m128i*>(schedule.decrypt_keys[r] + 16 * half), _mm_aesimc_si128(k));
        }
    }
    std::memcpy(schedule.decrypt_keys[RIJNDAEL256_ROUNDS], schedule.encrypt_keys[0], RIJNDAEL256_BLOCK_BYTES);
    return 0;
}

AESNI_TARGET void rijndael256_fast_encrypt_blocks(const rijndael256_fast_schedule* const* passes, int pass_count,
                                                  const unsigned char* in, unsigned char* out, std::size_t blocks) {
    run_blocks<false>(passes, pass_count, in, out, blocks);
}

AESNI_TARGET void rijndael256_fast_decrypt_blocks(const rijndael256_fast_schedule* const* passes, int pass_count,
                                                  const unsigned char* in, unsigned char* out, std::size_t blocks) {
    run_blocks<true>(passes, pass_count, in, out, blocks);
}

VAES_TARGET void rijndael256_wide_encrypt_blocks(const rijndael256_fast_schedule* const* passes, int pass_count,
                                                 const unsigned char* in, unsigned char* out, std::size_t blocks) {
    run_wide_blocks<false>(passes, pass_count, in, out, blocks);
}

VAES_TARGET void rijndael256_wide_decrypt_blocks(const rijndael256_fast_schedule* const* passes, int pass_count,
                                                 const unsigned char* in, unsigned char* out, std::size_t blocks) {
    run_wide_blocks<true>(passes, pass_count, in, out, blocks);
}

#else  // not x86-64: the AES paths are never chosen (rijndael_path_supported() says no).

int rijndael256_fast_key_setup(const unsigned char*, int, rijndael256_fast_schedule&) { return -1; }
void rijndael256_fast_encrypt_blocks(const rijndael256_fast_schedule* const*, int, const unsigned char*, unsigned char*,
                                     std::size_t) {}
void rijndael256_fast_decrypt_blocks(const rijndael256_fast_schedule* const*, int, const unsigned char*, unsigned char*,
                                     std::size_t) {}
void rijndael256_wide_encrypt_blocks(const rijndael256_fast_schedule* const*, int, const unsigned char*, unsigned char*,
                                     std::size_t) {}
void rijndael256_wide_decrypt_blocks(const rijndael256_fast_schedule* const*, int, const unsigned char*, unsigned char*,
                                     std::size_t) {}

#endif
