// zuvi512_crypt: the one routine of the zuvi512 scheme. Encrypting, a clear text becomes the
// envelope (scrambled header, then 32-byte blocks each encrypted twice with Rijndael-256/256
// under two keys cut from one 64-character key text) and its b16 text; decrypting reverses it.
//
// Every envelope made here carries a MAC of its clear header and padded clear text
// (cipher/envelope_mac); decrypting checks it when the header has one, and hands out nothing
// when it does not match.
//
// The buffers are the caller's and sized as in crypt_work_area: data and result hold
// CRYPT_OUT_CAPACITY + 1 bytes, the b16 texts CRYPT_B16_CAPACITY + 1. Those sizes bound every
// write here, whatever the input: a clear text over CRYPT_IN_CAPACITY, an unterminated or
// too-long b16 text, or an envelope whose lengths do not add up gives an empty result.
#include "cipher/zuvi512_crypt.h"

#include <cstdlib>
#include <cstring>

#include <sodium.h>

#include "cipher/b16.h"
#include "cipher/enc_date_time.h"
#include "cipher/envelope_header.h"
#include "cipher/envelope_mac.h"
#include "cipher/rijndael.h"
#include "cipher/rijndael256_aesni.h"
#include "cipher/rijndael_path.h"
#include "state/text_utils.h"

namespace {

constexpr char ZUVI_VERSION[] = "9";
constexpr int ZUVI_TYPE = 512;
constexpr std::size_t BLOCK_BYTES = 32;
constexpr std::size_t KEY_TEXT_LENGTH = 64;  // two 256-bit keys
static_assert(KEY_TEXT_LENGTH == ENVELOPE_KEY_TEXT_LENGTH);
constexpr std::size_t PAD_FIELD_CAPACITY = 100;
constexpr int RIJNDAEL_BITS = 256;

// The first 64 characters of the key text, completed with '0' characters when it is shorter.
void build_key64(const char* key_text, char* key64) {
    const std::size_t given = strnlen(key_text, KEY_TEXT_LENGTH);
    std::memcpy(key64, key_text, given);
    std::memset(key64 + given, '0', KEY_TEXT_LENGTH - given);
    key64[KEY_TEXT_LENGTH] = '\0';
}

// Both keys on the path in use: the reference keeps byte matrices, the AES paths their own
// round keys (both directions). Only the path's half is made and used.
struct key_schedules {
    rijndael_path path;
    round_key_schedule first;
    round_key_schedule second;
    rijndael256_fast_schedule fast_first;
    rijndael256_fast_schedule fast_second;
};

// Key characters 0..31 make the first key and 32..63 the second; byte n of each is row n mod 4,
// column n div 4 of its key matrix (for the AES path, simply byte n of its 32 key bytes).
void make_schedules(const char* key64, key_schedules& schedules) {
    schedules.path = rijndael_path_in_use();
    const auto* key_bytes = reinterpret_cast<const unsigned char*>(key64);
    if (schedules.path != rijndael_path::reference) {
        rijndael256_fast_key_setup(key_bytes, RIJNDAEL_BITS, schedules.fast_first);
        rijndael256_fast_key_setup(key_bytes + BLOCK_BYTES, RIJNDAEL_BITS, schedules.fast_second);
        return;
    }
    rijndael_key_matrix key;
    for (int half = 0; half < 2; ++half) {
        for (std::size_t n = 0; n < BLOCK_BYTES; ++n) key[n % 4][n / 4] = key_bytes[half * BLOCK_BYTES + n];
        rijndael_key_setup(key, RIJNDAEL_BITS, RIJNDAEL_BITS, half == 0 ? schedules.first : schedules.second);
    }
    sodium_memzero(key, sizeof key);
}

// Wipes the half of schedules that make_schedules filled.
void wipe_schedules(key_schedules& schedules) {
    if (schedules.path != rijndael_path::reference) {
        sodium_memzero(&schedules.fast_first, sizeof schedules.fast_first);
        sodium_memzero(&schedules.fast_second, sizeof schedules.fast_second);
    } else {
        sodium_memzero(&schedules.first, sizeof schedules.first);
        sodium_memzero(&schedules.second, sizeof schedules.second);
    }
}

// One 32-byte block through both keys on the reference path (first then second encrypting,
// second then first decrypting). in and out may be the same bytes.
void transform_block_reference(const unsigned char* in, unsigned char* out, const key_schedules& schedules,
                               bool encrypt) {
    rijndael_state state;
    for (std::size_t n = 0; n < BLOCK_BYTES; ++n) state[n % 4][n / 4] = in[n];
    if (encrypt) {
        rijndael_encrypt_block(state, RIJNDAEL_BITS, RIJNDAEL_BITS, schedules.first);
        rijndael_encrypt_block(state, RIJNDAEL_BITS, RIJNDAEL_BITS, schedules.second);
    } else {
        rijndael_decrypt_block(state, RIJNDAEL_BITS, RIJNDAEL_BITS, schedules.second);
        rijndael_decrypt_block(state, RIJNDAEL_BITS, RIJNDAEL_BITS, schedules.first);
    }
    for (std::size_t n = 0; n < BLOCK_BYTES; ++n) out[n] = state[n % 4][n / 4];
    sodium_memzero(state, sizeof state);
}

// count consecutive 32-byte blocks from in to out through both keys. in and out may be the
// same bytes, or apart.
void transform_blocks(const unsigned char* in, unsigned char* out, std::size_t count, const key_schedules& schedules,
                      bool encrypt) {
    if (schedules.path != rijndael_path::reference) {
        const bool wide = schedules.path == rijndael_path::vaes;
        if (encrypt) {
            const rijndael256_fast_schedule* passes[2] = {&schedules.fast_first, &schedules.fast_second};
            (wide ? rijndael256_wide_encrypt_blocks : rijndael256_fast_encrypt_blocks)(passes, 2, in, out, count);
        } else {
            const rijndael256_fast_schedule* passes[2] = {&schedules.fast_second, &schedules.fast_first};
            (wide ? rijndael256_wide_decrypt_blocks : rijndael256_fast_decrypt_blocks)(passes, 2, in, out, count);
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i)
        transform_block_reference(in + BLOCK_BYTES * i, out + BLOCK_BYTES * i, schedules, encrypt);
}

// Pad characters after L clear bytes: up to the next multiple of 32, and a whole block for 0.
int pad_length_for(std::size_t length) {
    if (length < BLOCK_BYTES) return static_cast<int>(BLOCK_BYTES - length);
    const std::size_t rest = length % BLOCK_BYTES;
    return rest == 0 ? 0 : static_cast<int>(BLOCK_BYTES - rest);
}

// 1: shorter than a block, 2: exactly one block, 3: longer and padded, 4: longer, whole blocks.
int type_for(std::size_t length, int pad) {
    if (length < BLOCK_BYTES) return 1;
    if (length == BLOCK_BYTES) return 2;
    return pad != 0 ? 3 : 4;
}

void encrypt(const unsigned char* data, unsigned char* result, unsigned length, int* result_length, const char* key64,
             int* pad_length, char* info, std::size_t info_capacity, char* b16_out, int* b16_out_length,
             const char* version, const char* nickname, const char* file_name, char* header,
             std::size_t header_capacity, int* type) {
    *result_length = 0;
    *b16_out_length = 0;
    b16_out[0] = '\0';
    if (length > CRYPT_IN_CAPACITY) return;

    const int pad = pad_length_for(length);
    *pad_length = pad;
    char date[ENC_STAMP_CAPACITY + 1];
    char time[ENC_STAMP_CAPACITY + 1];
    format_enc_date(date);
    format_enc_time(time);
    // The MAC's place, held by '0' digits: the header's length is final before the MAC is made.
    char user_data[sizeof ENVELOPE_MAC_PREFIX + ENVELOPE_MAC_DIGITS];
    std::memcpy(user_data, ENVELOPE_MAC_PREFIX, sizeof ENVELOPE_MAC_PREFIX - 1);
    std::memset(user_data + sizeof ENVELOPE_MAC_PREFIX - 1, '0', ENVELOPE_MAC_DIGITS);
    user_data[sizeof user_data - 1] = '\0';
    build_envelope_header(header, "777", version, ZUVI_TYPE, pad, nickname, file_name, static_cast<long>(length),
                          "user", "org", user_data, date, time, "zone", header_capacity, info, info_capacity);
    const std::size_t header_length = std::strlen(header);
    const std::size_t blocks = (length + static_cast<std::size_t>(pad)) / BLOCK_BYTES;
    const std::size_t envelope_length = header_length + BLOCK_BYTES * blocks;
    // Only a header capacity far beyond the work area's could make the envelope too long.
    if (envelope_length > CRYPT_OUT_CAPACITY) return;

    // The MAC is made over the clear header and written into it before it is scrambled again.
    unscramble_header(header);
    std::size_t digits_at = 0;
    if (find_envelope_mac(header, header_length, &digits_at) != envelope_mac_field::present) {
        // Only a nickname or file name of thousands of characters pushes the field out.
        scramble_header(header);
        return;
    }
    unsigned char mac_key[ENVELOPE_MAC_KEY_BYTES];
    derive_envelope_mac_key(key64, mac_key);
    unsigned char pad_characters[BLOCK_BYTES];
    std::memset(pad_characters, '0', sizeof pad_characters);
    compute_envelope_mac(mac_key, header, header_length, digits_at, data, length, pad_characters,
                         static_cast<std::size_t>(pad), header + digits_at);
    sodium_memzero(mac_key, sizeof mac_key);
    // Its length is known: no scan for the terminator over the digits the clear text made.
    scramble_header_bytes(header, header_length);

    key_schedules schedules;
    make_schedules(key64, schedules);
    std::memcpy(result, header, header_length);
    unsigned char* out = result + header_length;
    const std::size_t whole = length / BLOCK_BYTES;
    transform_blocks(data, out, whole, schedules, true);
    if (pad != 0) {
        // The last r clear bytes (0 to 31) and the pad make one more block.
        unsigned char last[BLOCK_BYTES];
        const std::size_t rest = length - BLOCK_BYTES * whole;
        std::memcpy(last, data + BLOCK_BYTES * whole, rest);
        std::memset(last + rest, '0', BLOCK_BYTES - rest);
        transform_blocks(last, out + BLOCK_BYTES * whole, 1, schedules, true);
        sodium_memzero(last, sizeof last);
    }
    wipe_schedules(schedules);

    *result_length = static_cast<int>(envelope_length);
    *type = type_for(length, pad);
    b16_encode(result, envelope_length, b16_out);
    *b16_out_length = static_cast<int>(2 * envelope_length);
}

// Damage found while reading an envelope: the info text names it and the result is empty.
void report_damage(char* info, std::size_t info_capacity, const char* what) {
    copy_bounded(info, what, info_capacity);
}

// Whether the clear header (kept of its h bytes) claims a MAC, and where its digits are. A header
// cut to the header capacity cannot be checked whole: a MAC it shows counts as a failed one.
envelope_mac_field mac_field_of(const char* header, std::size_t h, std::size_t kept, std::size_t* digits_at) {
    const envelope_mac_field field = find_envelope_mac(header, kept, digits_at);
    return field == envelope_mac_field::present && kept < h ? envelope_mac_field::malformed : field;
}

// Whether the MAC at digits_at in the clear header (h bytes) is the one of the decrypted blocks
// (clear text and pad, count bytes) under key64; compared in constant time.
bool mac_matches(const char* key64, const char* header, std::size_t h, std::size_t digits_at,
                 const unsigned char* blocks, std::size_t count) {
    unsigned char mac_key[ENVELOPE_MAC_KEY_BYTES];
    derive_envelope_mac_key(key64, mac_key);
    char expected[ENVELOPE_MAC_DIGITS];
    compute_envelope_mac(mac_key, header, h, digits_at, blocks, count, nullptr, 0, expected);
    const bool same = sodium_memcmp(expected, header + digits_at, ENVELOPE_MAC_DIGITS) == 0;
    sodium_memzero(mac_key, sizeof mac_key);
    sodium_memzero(expected, sizeof expected);
    return same;
}

void decrypt(unsigned char* data, unsigned char* result, unsigned* data_length, int* result_length, const char* key64,
             char* info, std::size_t info_capacity, const char* b16_in, char* version, char* nickname,
             char* file_name, char* header, std::size_t header_capacity, std::size_t field_capacity, int* auth) {
    *result_length = 0;
    // Until the header is read there is no MAC to speak of.
    *auth = CRYPT_AUTH_ABSENT;
    // A text without a terminator inside its buffer is not b16 text of any envelope.
    const std::size_t digits = strnlen(b16_in, CRYPT_B16_CAPACITY + 1);
    if (digits > CRYPT_B16_CAPACITY) {
        *data_length = 0;
        report_damage(info, info_capacity, "Damaged envelope: its b16 text is longer than any envelope.");
        return;
    }
    const std::size_t decoded = b16_decode_length(data, b16_in, digits);
    *data_length = static_cast<unsigned>(decoded);

    // Every header holds at least its own length field, and the blocks follow it.
    const long header_length = read_header_length(data, decoded);
    if (header_length < static_cast<long>(HEADER_LENGTH_FIELD_SIZE) ||
        static_cast<unsigned long>(header_length) > decoded) {
        report_damage(info, info_capacity, "Damaged envelope: header length out of range.");
        return;
    }
    const std::size_t h = static_cast<std::size_t>(header_length);
    const std::size_t kept = h < header_capacity ? h : header_capacity;
    std::memcpy(header, data, kept);
    header[kept] = '\0';
    unscramble_header(header);

    char pad_field[PAD_FIELD_CAPACITY + 1] = "0";
    value_after_key(header, "zuvi_ver=", ',', version, field_capacity);
    value_after_key(header, "nickname=", ',', nickname, field_capacity);
    value_after_key(header, "orig_file_name=", ',', file_name, field_capacity);
    value_after_key(header, "pad_length=", ',', pad_field, PAD_FIELD_CAPACITY);
    const long pad = std::strtol(pad_field, nullptr, 10);
    std::size_t digits_at = 0;
    const envelope_mac_field field = mac_field_of(header, h, kept, &digits_at);
    // A header that claims a MAC fails unless the check below passes, damaged envelopes included.
    if (field != envelope_mac_field::absent) *auth = CRYPT_AUTH_FAILED;

    // Bytes after the last whole block are ignored; an envelope has at least one block, and its
    // pad fills at most one.
    const std::size_t blocks = (decoded - h) / BLOCK_BYTES;
    if (blocks == 0) {
        report_damage(info, info_capacity, "Damaged envelope: no cipher block after the header.");
        return;
    }
    if (pad < 0 || pad > static_cast<long>(BLOCK_BYTES)) {
        report_damage(info, info_capacity, "Damaged envelope: pad length out of range.");
        return;
    }

    key_schedules schedules;
    make_schedules(key64, schedules);
    transform_blocks(data + h, result, blocks, schedules, false);
    wipe_schedules(schedules);
    const std::size_t clear_length = BLOCK_BYTES * blocks - static_cast<std::size_t>(pad);
    if (field == envelope_mac_field::absent) {
        copy_bounded(info, CRYPT_INFO_MAC_ABSENT, info_capacity);
        *result_length = static_cast<int>(clear_length);
        return;
    }
    if (field == envelope_mac_field::present &&
        mac_matches(key64, header, h, digits_at, result, BLOCK_BYTES * blocks)) {
        *auth = CRYPT_AUTH_GOOD;
        copy_bounded(info, CRYPT_INFO_MAC_GOOD, info_capacity);
        *result_length = static_cast<int>(clear_length);
        return;
    }
    // Changed on its way or made under another key: what it decrypted to is not handed out.
    sodium_memzero(result, BLOCK_BYTES * blocks);
    copy_bounded(info, CRYPT_INFO_MAC_FAILED, info_capacity);
}

}  // namespace

int zuvi512_crypt(unsigned char* data, unsigned char* result, unsigned* data_length, int* result_length,
                  const char* key_text, char* key64, int* pad_length, char* info, std::size_t info_capacity,
                  int direction, const char* b16_in, char* b16_out, int* b16_out_length, char* version,
                  char* nickname, char* file_name, char* header, std::size_t header_capacity, int* type,
                  std::size_t field_capacity, int* auth) {
    copy_bounded(info, CRYPT_INFO_ON_ENTRY, info_capacity);
    copy_bounded(version, ZUVI_VERSION, field_capacity);
    build_key64(key_text, key64);
    if (direction == CRYPT_ENCRYPT) {
        encrypt(data, result, *data_length, result_length, key64, pad_length, info, info_capacity, b16_out,
                b16_out_length, version, nickname, file_name, header, header_capacity, type);
    } else {
        decrypt(data, result, data_length, result_length, key64, info, info_capacity, b16_in, version, nickname,
                file_name, header, header_capacity, field_capacity, auth);
    }
    return 1;
}

int zuvi512_crypt_area(crypt_work_area& area, int direction) {
    area.g_crypt_direction = direction;
    // What a decryption read from someone else's header never goes into the user's own.
    if (direction == CRYPT_ENCRYPT) {
        area.g_crypt_nickname[0] = '\0';
        area.g_crypt_file_name[0] = '\0';
    }
    return zuvi512_crypt(area.g_crypt_in, area.g_crypt_out, &area.g_crypt_in_len, &area.g_crypt_out_len,
                         area.g_crypt_key, area.g_crypt_key64, &area.g_crypt_pad_len, area.g_crypt_info,
                         CRYPT_TEXT_CAPACITY, direction, area.g_crypt_b16_in, area.g_crypt_b16_out,
                         &area.g_crypt_b16_out_len, area.g_crypt_version, area.g_crypt_nickname,
                         area.g_crypt_file_name, area.g_crypt_header, CRYPT_TEXT_CAPACITY, &area.g_crypt_type,
                         CRYPT_TEXT_CAPACITY, &area.g_crypt_auth);
}
