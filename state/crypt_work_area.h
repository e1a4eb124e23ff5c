// The crypt work area: the buffers that every caller of zuvi512_crypt passes to it. It lives at
// the ground, beside app_state, because the shared state holds one.
// One instance lives in the process-wide app_state (the chat tasks and the self-test share it,
// under g_app.crypt_mutex); the zuvi512 command line has one of its own.
#pragma once

#include <cstddef>

// Largest clear text an envelope is made from. Every other capacity follows from it.
inline constexpr std::size_t CRYPT_IN_CAPACITY = 1'000'000;
inline constexpr std::size_t CRYPT_OUT_CAPACITY = 2'100'000;
inline constexpr std::size_t CRYPT_KEY_CAPACITY = 200;
inline constexpr std::size_t CRYPT_KEY64_CAPACITY = 204;
inline constexpr std::size_t CRYPT_TEXT_CAPACITY = 20'000;  // info, version, nickname, file name, header
// Room for the b16 text of any envelope the output buffer can hold, so no clear text that fits
// the input can overrun the text buffers (two digits per byte and the terminator).
inline constexpr std::size_t CRYPT_B16_CAPACITY = 2 * CRYPT_OUT_CAPACITY;

// The large buffers start on cache lines: b16 text written from an odd address splits many of
// its 16-byte stores across two lines, which makes encoding about half again as slow.
struct crypt_work_area {
    // Encrypting: a clear text of at most CRYPT_IN_CAPACITY bytes. Decrypting: the decoded
    // envelope, at most CRYPT_B16_CAPACITY / 2 = CRYPT_OUT_CAPACITY bytes.
    alignas(64) unsigned char g_crypt_in[CRYPT_OUT_CAPACITY + 1];
    unsigned g_crypt_in_len;
    alignas(64) unsigned char g_crypt_out[CRYPT_OUT_CAPACITY + 1];
    int g_crypt_out_len;
    char g_crypt_key[CRYPT_KEY_CAPACITY + 1];
    char g_crypt_key64[CRYPT_KEY64_CAPACITY + 1];
    int g_crypt_pad_len;
    char g_crypt_info[CRYPT_TEXT_CAPACITY + 1];
    int g_crypt_direction;
    alignas(64) char g_crypt_b16_in[CRYPT_B16_CAPACITY + 1];
    alignas(64) char g_crypt_b16_out[CRYPT_B16_CAPACITY + 1];
    int g_crypt_b16_out_len;
    char g_crypt_version[CRYPT_TEXT_CAPACITY + 1];
    char g_crypt_nickname[CRYPT_TEXT_CAPACITY + 1];
    char g_crypt_file_name[CRYPT_TEXT_CAPACITY + 1];
    char g_crypt_header[CRYPT_TEXT_CAPACITY + 1];
    int g_crypt_type;
    int g_crypt_auth;  // CRYPT_AUTH_GOOD, _ABSENT or _FAILED after a decryption
    alignas(64) char g_crypt_clear[CRYPT_OUT_CAPACITY + 1];
};
