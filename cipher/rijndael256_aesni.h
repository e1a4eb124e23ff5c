// Rijndael with a 256-bit block on the processor's AES instructions: AES-NI with SSSE3 and
// SSE4.1 in 128-bit registers, or VAES with AVX2 in 256-bit ones. The fast paths beside the
// byte-oriented reference in rijndael.cpp, for every key size of 128, 192 or 256 bits with the
// 256-bit block (Nb = 8, Nr = 14); other block sizes stay on the reference.
//
// Constant time: nothing here reads or writes memory at an address, or takes a branch, that
// depends on a key or block byte. The S-box lives inside the AES instructions; the only tables
// are shuffle constants and round constants, read at fixed places.
//
// Only call these after rijndael_path_supported() (rijndael_path.h) has said yes: they are
// compiled for those instructions and end the program with an illegal instruction elsewhere.
#pragma once

#include <cstddef>

inline constexpr int RIJNDAEL256_ROUNDS = 14;
inline constexpr std::size_t RIJNDAEL256_BLOCK_BYTES = 32;

// Both directions of one key: the round keys as the encryption uses them (round key r is bytes
// 32r to 32r+31, byte n of a round key being row n mod 4, column n div 4, as in a block), and
// in the order the decryption uses them, the inner ones through inverse MixColumns. Made once
// per key, only read afterwards; owned (and wiped) by the caller.
struct rijndael256_fast_schedule {
    alignas(32) unsigned char encrypt_keys[RIJNDAEL256_ROUNDS + 1][RIJNDAEL256_BLOCK_BYTES];
    alignas(32) unsigned char decrypt_keys[RIJNDAEL256_ROUNDS + 1][RIJNDAEL256_BLOCK_BYTES];
};

// Expands key (key_bits / 8 bytes, byte n being row n mod 4, column n div 4) into schedule.
// Gives 0, or -1 when key_bits is not 128, 192 or 256 (schedule untouched).
int rijndael256_fast_key_setup(const unsigned char* key, int key_bits, rijndael256_fast_schedule& schedule);

// Encrypts blocks 32-byte blocks from in to out (which may be the same bytes, or apart; no
// alignment needed), each block under passes[0], then passes[1], ... passes[pass_count - 1].
// pass_count is 1 or more. This function can't fail.
void rijndael256_fast_encrypt_blocks(const rijndael256_fast_schedule* const* passes, int pass_count,
                                     const unsigned char* in, unsigned char* out, std::size_t blocks);

// Decrypts blocks 32-byte blocks from in to out, each block under passes[0], then passes[1], ...
// (so undoing a double encryption lists the second key first). This function can't fail.
void rijndael256_fast_decrypt_blocks(const rijndael256_fast_schedule* const* passes, int pass_count,
                                     const unsigned char* in, unsigned char* out, std::size_t blocks);

// The same two on VAES and AVX2 (a whole block per 256-bit register), for processors that have
// them besides AES-NI (rijndael_path_supported(rijndael_path::vaes)). Same schedule, same bytes.
void rijndael256_wide_encrypt_blocks(const rijndael256_fast_schedule* const* passes, int pass_count,
                                     const unsigned char* in, unsigned char* out, std::size_t blocks);
void rijndael256_wide_decrypt_blocks(const rijndael256_fast_schedule* const* passes, int pass_count,
                                     const unsigned char* in, unsigned char* out, std::size_t blocks);
