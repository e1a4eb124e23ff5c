// The envelope header: the clear-text line of key=value, fields that begins every zuvi512
// envelope, and the header scramble, a cyclic character shift that keeps it from being read at
// a glance. The format is documented byte for byte in docs/envelope-format.md.
#pragma once

#include <cstddef>

// The scramble: position i of a header gets HEADER_SCRAMBLE_CYCLE[i % 4] added to its character
// code (mod 256); the cycle starts afresh at position 0 of every header. Part of the format:
// every build that must read another's envelopes uses these four values. Each is at most 4, so
// the header's own characters (',' to 'z') stay printable and never become 0.
inline constexpr unsigned char HEADER_SCRAMBLE_CYCLE[4] = {3, 1, 4, 2};

// The b16 form of the first two scrambled characters ("he" of header_length), the same in every
// envelope: it marks where an envelope begins inside a longer text.
inline constexpr char ENVELOPE_MARKER[] = "6b66";

// The first characters of every header: "header_length=" and ten digits and a comma.
inline constexpr std::size_t HEADER_LENGTH_FIELD_SIZE = 25;

// Builds the fourteen fields in their fixed order into header (emptied first; room for
// header_capacity + 1), fills in the header length and scrambles the result in place. A piece
// that does not fit header_capacity (or, for the formatted pieces, scratch_capacity) is skipped
// whole and header_length counts only what was appended. scratch receives each formatted piece
// in turn and is left holding the header length in decimal. Nickname and file name must not
// hold commas or bytes from 252 up (those would scramble into a terminator). Gives 0.
int build_envelope_header(char* header, const char* crc, const char* version, int type, int pad_length,
                          const char* nickname, const char* file_name, long clear_length, const char* user_name,
                          const char* org_name, const char* user_data, const char* date, const char* time,
                          const char* zone, std::size_t header_capacity, char* scratch,
                          std::size_t scratch_capacity);

// Shift exactly strlen(text) characters in place, from position 0 of the cycle. Give 0.
int scramble_header(char* text);
int unscramble_header(char* text);

// scramble_header for exactly length characters, without looking for a terminator: for a header
// holding characters whose values no branch may depend on (the MAC's digits, made from the clear
// text). Gives 0.
int scramble_header_bytes(char* text, std::size_t length);

// The header length written in an envelope's first HEADER_LENGTH_FIELD_SIZE bytes (fewer when
// length is smaller): those bytes unscrambled on their own, the first ","-field, its part after
// "=", converted base 10. Gives 0 when that part holds no digits; may give any long for a
// damaged envelope, so callers check it against what they hold. Reads at most
// HEADER_LENGTH_FIELD_SIZE bytes of envelope.
long read_header_length(const unsigned char* envelope, std::size_t length);
