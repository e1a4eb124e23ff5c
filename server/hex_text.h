// Hexadecimal text for the chat server: the b16 form of messages and program files (two
// lowercase digits per byte, high half first) and the hex of the signing key files.
#pragma once

#include <string>
#include <string_view>

// True for a non-empty text of even length made only of the digits 0-9 and a-f: the form of
// a b16-encoded envelope. Upper-case digits are not b16.
bool is_b16_text(std::string_view text);

// The b16 text of the bytes.
std::string b16_text(std::string_view bytes);
// The same text put in *out in place of what it held, keeping its room (a writer of many
// pieces in turn then allocates once).
void b16_text_into(std::string_view bytes, std::string* out);

// Decodes hex digits of either case into bytes. Gives false (out unspecified) for an odd
// length or any other character.
bool decode_hex(std::string_view text, std::string* out);
