// Argon2id in a kept per-thread work area (see argon2id.h). BLAKE2b is libsodium's; the block
// function, the filling and the indexing follow RFC 9106 for one lane.
#include "server/argon2id.h"

#include <sodium.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t BLOCK_WORDS = 128;
constexpr std::size_t BLOCK_BYTES = BLOCK_WORDS * 8;
constexpr std::uint32_t SYNC_POINTS = 4;
constexpr std::uint32_t VERSION = 0x13;
constexpr std::uint32_t TYPE_ID = 2;
constexpr std::size_t SALT_MIN = 8, SALT_MAX = 64;
constexpr std::size_t TAG_MIN = 16, TAG_MAX = 64;
constexpr std::size_t PASSWORD_BYTES_MAX = 0xFFFFFFFFu;
// A thread keeps an area of at most this much; a check that needs more takes one for itself.
constexpr std::uint32_t AREA_KEEP_KIB = 32 * 1024;

struct alignas(64) block {
    std::uint64_t v[BLOCK_WORDS];
};

// The calling thread's work area.
struct work_area {
    std::unique_ptr<block[]> blocks;
    std::size_t count = 0;
    bool keep = false;
};
thread_local work_area t_area;
std::atomic<unsigned long> g_areas_released{0};

void store32(unsigned char* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint64_t load64(const unsigned char* in) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
    return v;
}

void store64(unsigned char* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

void update32(crypto_generichash_state* state, std::uint32_t v) {
    unsigned char bytes[4];
    store32(bytes, v);
    crypto_generichash_update(state, bytes, sizeof bytes);
}

// H' of RFC 9106: out_length bytes (16 .. 1024) from the bytes of in, prefixed by the length.
void long_hash(unsigned char* out, std::size_t out_length, const unsigned char* in, std::size_t in_length) {
    crypto_generichash_state state;
    if (out_length <= 64) {
        crypto_generichash_init(&state, nullptr, 0, out_length);
        update32(&state, static_cast<std::uint32_t>(out_length));
        crypto_generichash_update(&state, in, in_length);
        crypto_generichash_final(&state, out, out_length);
        return;
    }
    unsigned char v[64];
    crypto_generichash_init(&state, nullptr, 0, 64);
    update32(&state, static_cast<std::uint32_t>(out_length));
    crypto_generichash_update(&state, in, in_length);
    crypto_generichash_final(&state, v, 64);
    std::memcpy(out, v, 32);
    out += 32;
    std::size_t left = out_length - 32;
    while (left > 64) {
        crypto_generichash(v, 64, v, 64, nullptr, 0);
        std::memcpy(out, v, 32);
        out += 32;
        left -= 32;
    }
    crypto_generichash(v, left, v, 64, nullptr, 0);
    std::memcpy(out, v, left);
    sodium_memzero(v, sizeof v);
}

inline std::uint64_t rotr(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline std::uint64_t blamka(std::uint64_t x, std::uint64_t y) {
    const std::uint64_t m = 0xFFFFFFFFu;
    return x + y + 2 * ((x & m) * (y & m));
}

inline void quarter(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d) {
    a = blamka(a, b);
    d = rotr(d ^ a, 32);
    c = blamka(c, d);
    b = rotr(b ^ c, 24);
    a = blamka(a, b);
    d = rotr(d ^ a, 16);
    c = blamka(c, d);
    b = rotr(b ^ c, 63);
}

// The permutation P on the sixteen words at the given positions of w.
inline void permute(std::uint64_t* w, const std::size_t (&at)[16]) {
    std::uint64_t& v0 = w[at[0]];
    std::uint64_t& v1 = w[at[1]];
    std::uint64_t& v2 = w[at[2]];
    std::uint64_t& v3 = w[at[3]];
    std::uint64_t& v4 = w[at[4]];
    std::uint64_t& v5 = w[at[5]];
    std::uint64_t& v6 = w[at[6]];
    std::uint64_t& v7 = w[at[7]];
    std::uint64_t& v8 = w[at[8]];
    std::uint64_t& v9 = w[at[9]];
    std::uint64_t& v10 = w[at[10]];
    std::uint64_t& v11 = w[at[11]];
    std::uint64_t& v12 = w[at[12]];
    std::uint64_t& v13 = w[at[13]];
    std::uint64_t& v14 = w[at[14]];
    std::uint64_t& v15 = w[at[15]];
    quarter(v0, v4, v8, v12);
    quarter(v1, v5, v9, v13);
    quarter(v2, v6, v10, v14);
    quarter(v3, v7, v11, v15);
    quarter(v0, v5, v10, v15);
    quarter(v1, v6, v11, v12);
    quarter(v2, v7, v8, v13);
    quarter(v3, v4, v9, v14);
}

// next = G(prev, ref), or next ^= G(prev, ref) when with_xor (the passes after the first).
void fill_block(const block& prev, const block& ref, block* next, bool with_xor) {
    block r;
    block keep;
    for (std::size_t i = 0; i < BLOCK_WORDS; ++i) r.v[i] = prev.v[i] ^ ref.v[i];
    keep = r;
    if (with_xor) {
        for (std::size_t i = 0; i < BLOCK_WORDS; ++i) keep.v[i] ^= next->v[i];
    }
    for (std::size_t row = 0; row < 8; ++row) {
        const std::size_t b = 16 * row;
        const std::size_t at[16] = {b,     b + 1, b + 2,  b + 3,  b + 4,  b + 5,  b + 6,  b + 7,
                                    b + 8, b + 9, b + 10, b + 11, b + 12, b + 13, b + 14, b + 15};
        permute(r.v, at);
    }
    for (std::size_t column = 0; column < 8; ++column) {
        const std::size_t b = 2 * column;
        const std::size_t at[16] = {b,      b + 1,  b + 16, b + 17, b + 32, b + 33, b + 48,  b + 49,
                                    b + 64, b + 65, b + 80, b + 81, b + 96, b + 97, b + 112, b + 113};
        permute(r.v, at);
    }
    for (std::size_t i = 0; i < BLOCK_WORDS; ++i) next->v[i] = keep.v[i] ^ r.v[i];
}

// The next block of pseudo-random reference positions (data-independent addressing).
void next_addresses(block* addresses, block* input, const block& zero) {
    input->v[6] += 1;
    fill_block(zero, *input, addresses, false);
    fill_block(zero, *addresses, addresses, false);
}

// The position in the lane of the block referenced by block index of the slice in pass.
std::uint64_t reference_index(std::uint32_t pass, std::uint32_t slice, std::uint32_t index, std::uint64_t rand32,
                              std::uint64_t segment_length, std::uint64_t lane_length) {
    std::uint64_t area = 0;
    if (pass == 0) {
        area = slice * segment_length + index - 1;  // every block made so far but the previous one
    } else {
        area = lane_length - segment_length + index - 1;
    }
    std::uint64_t relative = (rand32 * rand32) >> 32;
    relative = area - 1 - ((area * relative) >> 32);
    const std::uint64_t start = pass != 0 && slice != SYNC_POINTS - 1 ? (slice + 1) * segment_length : 0;
    return (start + relative) % lane_length;
}

void fill_memory(block* memory, std::uint64_t lane_length, const argon2_params& params) {
    const std::uint64_t segment_length = lane_length / SYNC_POINTS;
    block zero{};
    block input{};
    block addresses{};
    for (std::uint32_t pass = 0; pass < params.passes; ++pass) {
        for (std::uint32_t slice = 0; slice < SYNC_POINTS; ++slice) {
            const bool independent = pass == 0 && slice < SYNC_POINTS / 2;
            std::uint32_t start = 0;
            if (independent) {
                input = block{};
                input.v[0] = pass;
                input.v[1] = 0;  // the lane
                input.v[2] = slice;
                input.v[3] = lane_length;
                input.v[4] = params.passes;
                input.v[5] = TYPE_ID;
            }
            if (pass == 0 && slice == 0) {
                start = 2;
                if (independent) next_addresses(&addresses, &input, zero);
            }
            for (std::uint32_t i = start; i < segment_length; ++i) {
                const std::uint64_t current = slice * segment_length + i;
                const std::uint64_t previous = current == 0 ? lane_length - 1 : current - 1;
                std::uint64_t pseudo_random = 0;
                if (independent) {
                    if (i % BLOCK_WORDS == 0) next_addresses(&addresses, &input, zero);
                    pseudo_random = addresses.v[i % BLOCK_WORDS];
                } else {
                    pseudo_random = memory[previous].v[0];
                }
                const std::uint64_t ref =
                    reference_index(pass, slice, i, pseudo_random & 0xFFFFFFFFu, segment_length, lane_length);
                fill_block(memory[previous], memory[ref], &memory[current], pass != 0);
            }
        }
    }
    sodium_memzero(&addresses, sizeof addresses);
    sodium_memzero(&input, sizeof input);
}

bool params_in_range(const argon2_params& p) {
    return p.lanes == 1 && p.passes >= 1 && p.passes <= ARGON2_PASSES_MAX && p.memory_kib >= 8 &&
           p.memory_kib <= ARGON2_AREA_MAX_KIB;
}

// Reads a decimal number of at most 10 digits, without a leading zero, up to stop.
bool read_number(const char** at, char stop, std::uint32_t* out) {
    const char* p = *at;
    std::uint64_t v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
        if (++digits > 10 || (digits == 2 && v == 0)) return false;
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        ++p;
    }
    if (digits == 0 || v > 0xFFFFFFFFu || *p != stop) return false;
    *out = static_cast<std::uint32_t>(v);
    *at = p + 1;
    return true;
}

bool starts(const char** at, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    if (std::strncmp(*at, prefix, n) != 0) return false;
    *at += n;
    return true;
}

// The parts of an Argon2id string: parameters, salt and tag.
struct parsed_string {
    argon2_params params;
    unsigned char salt[SALT_MAX];
    std::size_t salt_length = 0;
    unsigned char tag[TAG_MAX];
    std::size_t tag_length = 0;
};

bool decode_part(const char* begin, const char* end, unsigned char* out, std::size_t capacity, std::size_t min,
                 std::size_t* length) {
    const char* last = nullptr;
    if (sodium_base642bin(out, capacity, begin, static_cast<std::size_t>(end - begin), nullptr, length, &last,
                          sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
        return false;
    }
    return last == end && *length >= min;
}

bool parse(const std::string& encoded, parsed_string* out) {
    const char* at = encoded.c_str();
    std::uint32_t version = 0;
    if (encoded.size() > 400 || !starts(&at, "$argon2id$v=") || !read_number(&at, '$', &version) ||
        version != VERSION || !starts(&at, "m=") || !read_number(&at, ',', &out->params.memory_kib) ||
        !starts(&at, "t=") || !read_number(&at, ',', &out->params.passes) || !starts(&at, "p=") ||
        !read_number(&at, '$', &out->params.lanes)) {
        return false;
    }
    const char* dollar = std::strchr(at, '$');
    if (dollar == nullptr) return false;
    const char* end = encoded.c_str() + encoded.size();
    return decode_part(at, dollar, out->salt, SALT_MAX, SALT_MIN, &out->salt_length) &&
           decode_part(dollar + 1, end, out->tag, TAG_MAX, TAG_MIN, &out->tag_length);
}

}  // namespace

bool argon2id_params_of(const std::string& encoded, argon2_params* out) {
    parsed_string parsed;
    if (!parse(encoded, &parsed)) return false;
    *out = parsed.params;
    return true;
}

bool argon2id_tag(const std::string& password, const unsigned char* salt, std::size_t salt_length,
                  const argon2_params& params, unsigned char* tag, std::size_t tag_length) {
    if (!params_in_range(params) || salt_length < SALT_MIN || salt_length > SALT_MAX || tag_length < TAG_MIN ||
        tag_length > TAG_MAX || password.size() > PASSWORD_BYTES_MAX) {
        return false;
    }
    const std::uint64_t lane_length = params.memory_kib / SYNC_POINTS * SYNC_POINTS;
    // The kept area when it is large enough or may grow; otherwise one for this check only.
    std::unique_ptr<block[]> own;
    block* memory = nullptr;
    if (lane_length <= t_area.count) {
        memory = t_area.blocks.get();
    } else if (t_area.keep && params.memory_kib <= AREA_KEEP_KIB) {
        t_area.blocks.reset();
        t_area.blocks.reset(new block[lane_length]);
        t_area.count = lane_length;
        memory = t_area.blocks.get();
    } else {
        own.reset(new block[lane_length]);
        memory = own.get();
    }

    crypto_generichash_state state;
    unsigned char h0[64 + 8];
    crypto_generichash_init(&state, nullptr, 0, 64);
    update32(&state, params.lanes);
    update32(&state, static_cast<std::uint32_t>(tag_length));
    update32(&state, params.memory_kib);
    update32(&state, params.passes);
    update32(&state, VERSION);
    update32(&state, TYPE_ID);
    update32(&state, static_cast<std::uint32_t>(password.size()));
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(password.data()), password.size());
    update32(&state, static_cast<std::uint32_t>(salt_length));
    crypto_generichash_update(&state, salt, salt_length);
    update32(&state, 0);  // no secret
    update32(&state, 0);  // no associated data
    crypto_generichash_final(&state, h0, 64);

    unsigned char bytes[BLOCK_BYTES];
    for (std::uint32_t column = 0; column < 2; ++column) {
        store32(h0 + 64, column);
        store32(h0 + 68, 0);  // the lane
        long_hash(bytes, BLOCK_BYTES, h0, sizeof h0);
        for (std::size_t i = 0; i < BLOCK_WORDS; ++i) memory[column].v[i] = load64(bytes + 8 * i);
    }
    fill_memory(memory, lane_length, params);
    for (std::size_t i = 0; i < BLOCK_WORDS; ++i) store64(bytes + 8 * i, memory[lane_length - 1].v[i]);
    long_hash(tag, tag_length, bytes, BLOCK_BYTES);
    sodium_memzero(bytes, sizeof bytes);
    sodium_memzero(h0, sizeof h0);
    // A kept area holds what was derived from the password until the next check (or its
    // release, which wipes it); the first blocks, which the password's hash fills directly, are
    // wiped now. An area of this check alone is wiped whole before it goes.
    sodium_memzero(memory, (own != nullptr ? lane_length : 2) * sizeof(block));
    return true;
}

bool argon2id_verify(const std::string& encoded, const std::string& password) {
    parsed_string parsed;
    if (!parse(encoded, &parsed) || !params_in_range(parsed.params)) {
        return crypto_pwhash_str_verify(encoded.c_str(), password.data(), password.size()) == 0;
    }
    unsigned char tag[TAG_MAX];
    if (!argon2id_tag(password, parsed.salt, parsed.salt_length, parsed.params, tag, parsed.tag_length)) return false;
    const bool same = sodium_memcmp(tag, parsed.tag, parsed.tag_length) == 0;
    sodium_memzero(tag, sizeof tag);
    return same;
}

std::string argon2id_hash(const std::string& password, const argon2_params& params) {
    unsigned char salt[16];
    unsigned char tag[32];
    randombytes_buf(salt, sizeof salt);
    if (!argon2id_tag(password, salt, sizeof salt, params, tag, sizeof tag)) return "";
    char salt64[sodium_base64_ENCODED_LEN(sizeof salt, sodium_base64_VARIANT_ORIGINAL_NO_PADDING)];
    char tag64[sodium_base64_ENCODED_LEN(sizeof tag, sodium_base64_VARIANT_ORIGINAL_NO_PADDING)];
    sodium_bin2base64(salt64, sizeof salt64, salt, sizeof salt, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    sodium_bin2base64(tag64, sizeof tag64, tag, sizeof tag, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    sodium_memzero(tag, sizeof tag);
    return "$argon2id$v=" + std::to_string(VERSION) + "$m=" + std::to_string(params.memory_kib) +
           ",t=" + std::to_string(params.passes) + ",p=" + std::to_string(params.lanes) + "$" + salt64 + "$" + tag64;
}

void argon2id_keep_area(bool keep) {
    t_area.keep = keep;
    if (!keep) argon2id_release_area();
}

void argon2id_release_area() {
    if (t_area.blocks == nullptr) return;
    sodium_memzero(t_area.blocks.get(), t_area.count * sizeof(block));  // derived from passwords
    t_area.blocks.reset();
    t_area.count = 0;
    g_areas_released.fetch_add(1, std::memory_order_relaxed);
}

std::size_t argon2id_area_bytes() { return t_area.count * sizeof(block); }

unsigned long argon2id_areas_released() { return g_areas_released.load(std::memory_order_relaxed); }
