// Random keys: 62-character keys drawn symbol by symbol from a secure source, with no symbol
// favoured. Pure: what it has to tell (each symbol placed, a failed source) it returns or
// passes to the caller's callback; the key worker (ui/pages/key_worker.h) shows it.
#pragma once

#include <cstdint>

inline constexpr int KEY_LENGTH = 62;
// The key symbols by value 0..61.
inline constexpr const char* KEY_ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// A raw 32-bit draw; false when the source has failed.
using random_source = bool (*)(std::uint32_t* value);
// A value uniform in 0..bound-1 (bound 1..2^31): raw draws at or above the largest whole
// multiple of bound are drawn again, so no value is favoured. -1 when the source fails (or
// keeps giving rejected draws, which a working source does not).
int uniform_draw(int bound, random_source source);

// The operating system's secure random source as a random_source.
bool secure_random_source(std::uint32_t* value);

// Called after the symbol at position (0..KEY_LENGTH-1) has been placed in the key.
using key_symbol_placed = void (*)(int position);

// Draws a key of KEY_LENGTH symbols of KEY_ALPHABET into key (room for KEY_LENGTH + 1 bytes),
// kept terminated after every symbol, calling placed (when not null) after each one. Gives
// true with the whole key; false when the source failed, with key wiped: without a working
// source no key is made at all, since a weak one would be worse.
bool draw_random_key(char* key, random_source source, key_symbol_placed placed);
