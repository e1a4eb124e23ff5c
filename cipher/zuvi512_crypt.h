// zuvi512_crypt: a clear text and a key text into an envelope and its b16 text, and back.
#pragma once

#include <cstddef>

#include "state/crypt_work_area.h"

inline constexpr int CRYPT_ENCRYPT = 1;
inline constexpr int CRYPT_DECRYPT = 0;

// The info text on entry to every call; an encryption leaves the header length in it instead.
// Decrypting, an envelope whose numbers do not add up (header length, blocks, pad) decrypts to
// an empty result and leaves a sentence beginning "Damaged envelope:" that says what is wrong;
// a sound one leaves one of the three CRYPT_INFO_MAC_ texts below.
inline constexpr char CRYPT_INFO_ON_ENTRY[] = "No errors upon entry.";
inline constexpr char CRYPT_INFO_MAC_GOOD[] = "No errors upon entry. Checked: the MAC is right.";
inline constexpr char CRYPT_INFO_MAC_ABSENT[] = "No errors upon entry. Not checked: the envelope carries no MAC.";
inline constexpr char CRYPT_INFO_MAC_FAILED[] =
    "Failed check: the MAC does not match; the envelope was changed, or made with another key.";

// What a decryption found of the envelope's MAC (g_crypt_auth; encrypting does not write it).
// GOOD: the header carries a MAC and it is the one of this header and clear text under this
// key. ABSENT: the header carries none (older writers), so nothing could be checked; the clear
// text is handed out as before. FAILED: the header claims a MAC (its `user_data` is not what
// older writers put there) and it does not match, is malformed, or the envelope is damaged;
// the result is then empty and its bytes wiped.
inline constexpr int CRYPT_AUTH_GOOD = 1;
inline constexpr int CRYPT_AUTH_ABSENT = 0;
inline constexpr int CRYPT_AUTH_FAILED = -1;

// The routine with every buffer passed by its caller, in the order of the work area's fields,
// and auth (decrypting only) last. Always gives 1; a damaged envelope, or one whose MAC fails,
// decrypts to an empty result, never outside a buffer. The Rijndael path is the one
// rijndael_path_in_use() names; both give the same bytes.
int zuvi512_crypt(unsigned char* data, unsigned char* result, unsigned* data_length, int* result_length,
                  const char* key_text, char* key64, int* pad_length, char* info, std::size_t info_capacity,
                  int direction, const char* b16_in, char* b16_out, int* b16_out_length, char* version,
                  char* nickname, char* file_name, char* header, std::size_t header_capacity, int* type,
                  std::size_t field_capacity, int* auth);

// The same on a whole work area: encrypts area.g_crypt_in (g_crypt_in_len bytes) with
// area.g_crypt_key, or decrypts area.g_crypt_b16_in, as direction says. Encrypting, it empties
// g_crypt_nickname and g_crypt_file_name first, so that what an earlier decryption read from an
// incoming header never reaches the next envelope's header. Gives 1.
int zuvi512_crypt_area(crypt_work_area& area, int direction);
