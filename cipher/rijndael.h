// Rijndael, the block cipher under zuvi512: the published algorithm for every key and block
// size of 128, 192 or 256 bits (zuvi512 itself uses 256/256, Nb = Nk = 8, Nr = 14).
//
// Byte-oriented: the state and the round keys are matrices of 4 rows by up to 8 columns; a block
// or key byte n is row n mod 4, column n div 4, and loading and reading back that mapping is the
// caller's job. The routines keep no state; the tables are read-only, so calls on different
// threads with different buffers never interfere.
#pragma once

inline constexpr int RIJNDAEL_MAX_BLOCK_COLUMNS = 8;  // Nb for a 256-bit block
inline constexpr int RIJNDAEL_MAX_KEY_COLUMNS = 8;    // Nk for a 256-bit key
inline constexpr int RIJNDAEL_MAX_ROUNDS = 14;

// The state and every round key: always sized for the largest block, whatever Nb is.
using rijndael_state = unsigned char[4][RIJNDAEL_MAX_BLOCK_COLUMNS];
using rijndael_key_matrix = unsigned char[4][RIJNDAEL_MAX_KEY_COLUMNS];

// Nr + 1 round keys laid out like the state (480 bytes). Made once per key by
// rijndael_key_setup, only read afterwards; owned (and wiped) by the caller.
struct round_key_schedule {
    unsigned char round_key[RIJNDAEL_MAX_ROUNDS + 1][4][RIJNDAEL_MAX_BLOCK_COLUMNS];
};

// Expands the key matrix (key_bits / 32 columns) into schedule. Gives 0, or -1 when key_bits is
// not 128, 192 or 256, -2 when block_bits is not, -3 when the larger of the two is not; a refused
// call leaves the schedule untouched.
int rijndael_key_setup(const rijndael_key_matrix key, int key_bits, int block_bits, round_key_schedule& schedule);

// Replaces state by its encryption under schedule. Gives 0, or -2 for a block size other than
// 128, 192 or 256, -3 when the larger of the two sizes is none of them (state untouched).
int rijndael_encrypt_block(rijndael_state state, int key_bits, int block_bits, const round_key_schedule& schedule);

// Replaces state by its decryption under schedule; the same codes as rijndael_encrypt_block.
int rijndael_decrypt_block(rijndael_state state, int key_bits, int block_bits, const round_key_schedule& schedule);
