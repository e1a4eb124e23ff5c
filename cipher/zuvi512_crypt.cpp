// zuvi512_crypt: the one routine of the zuvi512 scheme. Encrypting, a clear text becomes the
// envelope (scrambled header, then 32-byte blocks each encrypted twice with Rijndael-256/256
// under two keys cut from one 64-character key text) and its b16 text; decrypting reverses it.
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
#include "cipher/rijndael.h"
#include "store/text_utils.h"

namespace {

constexpr char INFO_ON_ENTRY[] = "No errors upon entry.";
constexpr char ZUVI_VERSION[] = "9";
constexpr int ZUVI_TYPE = 512;
constexpr std::size_t BLOCK_BYTES = 32;
constexpr std::size_t KEY_TEXT_LENGTH = 64;  // two 256-bit keys
constexpr std::size_t PAD_FIELD_CAPACITY = 100;
constexpr int RIJNDAEL_BITS = 256;

struct key_schedules {
    round_key_schedule first;
    round_key_schedule second;
};

// The first 64 characters of the key text, completed with '0' characters when it is shorter.
void build_key64(const char* key_text, char* key64) {
    const std::size_t given = strnlen(key_text, KEY_TEXT_LENGTH);
    std::memcpy(key64, key_text, given);
    std::memset(key64 + given, '0', KEY_TEXT_LENGTH - given);
    key64[KEY_TEXT_LENGTH] = '\0';
}

// Key characters 0..31 make the first key and 32..63 the second; byte n of each is row n mod 4,
// column n div 4 of its key matrix.
void make_schedules(const char* key64, key_schedules& schedules) {
    rijndael_key_matrix key;
    for (int half = 0; half < 2; ++half) {
        for (std::size_t n = 0; n < BLOCK_BYTES; ++n)
            key[n % 4][n / 4] = static_cast<unsigned char>(key64[half * BLOCK_BYTES + n]);
        rijndael_key_setup(key, RIJNDAEL_BITS, RIJNDAEL_BITS, half == 0 ? schedules.first : schedules.second);
    }
    sodium_memzero(key, sizeof key);
}

// One 32-byte block through both keys (first then second encrypting, second then first
// decrypting). in and out may be the same bytes.
void transform_block(const unsigned char* in, unsigned char* out, const key_schedules& schedules, bool encrypt) {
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
    build_envelope_header(header, "777", version, ZUVI_TYPE, pad, nickname, file_name, static_cast<long>(length),
                          "user", "org", "userdata", date, time, "zone", header_capacity, info, info_capacity);
    const std::size_t header_length = std::strlen(header);
    const std::size_t blocks = (length + static_cast<std::size_t>(pad)) / BLOCK_BYTES;
    const std::size_t envelope_length = header_length + BLOCK_BYTES * blocks;
    // Only a header capacity far beyond the work area's could make the envelope too long.
    if (envelope_length > CRYPT_OUT_CAPACITY) return;

    key_schedules schedules;
    make_schedules(key64, schedules);
    std::memcpy(result, header, header_length);
    unsigned char* out = result + header_length;
    const std::size_t whole = length / BLOCK_BYTES;
    for (std::size_t i = 0; i < whole; ++i) transform_block(data + BLOCK_BYTES * i, out + BLOCK_BYTES * i, schedules, true);
    if (pad != 0) {
        // The last r clear bytes (0 to 31) and the pad make one more block.
        unsigned char last[BLOCK_BYTES];
        const std::size_t rest = length - BLOCK_BYTES * whole;
        std::memcpy(last, data + BLOCK_BYTES * whole, rest);
        std::memset(last + rest, '0', BLOCK_BYTES - rest);
        transform_block(last, out + BLOCK_BYTES * whole, schedules, true);
        sodium_memzero(last, sizeof last);
    }
    sodium_memzero(&schedules, sizeof schedules);

    *result_length = static_cast<int>(envelope_length);
    *type = type_for(length, pad);
    b16_encode(result, envelope_length, b16_out);
    *b16_out_length = static_cast<int>(2 * envelope_length);
}

void decrypt(unsigned char* data, unsigned char* result, unsigned* data_length, int* result_length, const char* key64,
             const char* b16_in, char* version, char* nickname, char* file_name, char* header,
             std::size_t header_capacity, std::size_t field_capacity) {
    *result_length = 0;
    // A text without a terminator inside its buffer is not b16 text of any envelope.
    if (strnlen(b16_in, CRYPT_B16_CAPACITY + 1) > CRYPT_B16_CAPACITY) {
        *data_length = 0;
        return;
    }
    const std::size_t decoded = b16_decode(data, b16_in);
    *data_length = static_cast<unsigned>(decoded);

    const long header_length = read_header_length(data, decoded);
    if (header_length <= 0 || static_cast<unsigned long>(header_length) > decoded) return;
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

    // Bytes after the last whole block are ignored; a pad longer than the blocks is damage.
    const std::size_t blocks = (decoded - h) / BLOCK_BYTES;
    if (pad < 0 || static_cast<unsigned long>(pad) > BLOCK_BYTES * blocks) return;

    key_schedules schedules;
    make_schedules(key64, schedules);
    for (std::size_t i = 0; i < blocks; ++i)
        transform_block(data + h + BLOCK_BYTES * i, result + BLOCK_BYTES * i, schedules, false);
    sodium_memzero(&schedules, sizeof schedules);
    *result_length = static_cast<int>(BLOCK_BYTES * blocks - static_cast<std::size_t>(pad));
}

}  // namespace

int zuvi512_crypt(unsigned char* data, unsigned char* result, unsigned* data_length, int* result_length,
                  const char* key_text, char* key64, int* pad_length, char* info, std::size_t info_capacity,
                  int direction, const char* b16_in, char* b16_out, int* b16_out_length, char* version,
                  char* nickname, char* file_name, char* header, std::size_t header_capacity, int* type,
                  std::size_t field_capacity) {
    copy_bounded(info, INFO_ON_ENTRY, info_capacity);
    copy_bounded(version, ZUVI_VERSION, field_capacity);
    build_key64(key_text, key64);
    if (direction == CRYPT_ENCRYPT) {
        encrypt(data, result, *data_length, result_length, key64, pad_length, info, info_capacity, b16_out,
                b16_out_length, version, nickname, file_name, header, header_capacity, type);
    } else {
        decrypt(data, result, data_length, result_length, key64, b16_in, version, nickname, file_name, header,
                header_capacity, field_capacity);
    }
    return 1;
}

int zuvi512_crypt_area(crypt_work_area& area, int direction) {
    area.g_crypt_direction = direction;
    return zuvi512_crypt(area.g_crypt_in, area.g_crypt_out, &area.g_crypt_in_len, &area.g_crypt_out_len,
                         area.g_crypt_key, area.g_crypt_key64, &area.g_crypt_pad_len, area.g_crypt_info,
                         CRYPT_TEXT_CAPACITY, direction, area.g_crypt_b16_in, area.g_crypt_b16_out,
                         &area.g_crypt_b16_out_len, area.g_crypt_version, area.g_crypt_nickname,
                         area.g_crypt_file_name, area.g_crypt_header, CRYPT_TEXT_CAPACITY, &area.g_crypt_type,
                         CRYPT_TEXT_CAPACITY);
}
