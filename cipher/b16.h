// b16: the text form of byte data on the wire, two lowercase hexadecimal digits per byte.
#pragma once

#include <cstddef>

// Writes 2 * count digits and a terminator into text (room for 2 * count + 1). With count 0
// nothing is written. Gives 1.
int b16_encode(const unsigned char* bytes, std::size_t count, char* text);

// Decodes text into bytes (room for (strlen(text) + 1) / 2, at least 1); never fails:
// characters that are not lowercase digits keep the previous half-byte value. Gives the number
// of bytes written.
std::size_t b16_decode(unsigned char* bytes, const char* text);

// b16_decode for a caller that knows the length already: n must be strlen(text).
std::size_t b16_decode_length(unsigned char* bytes, const char* text, std::size_t n);

