// The envelope's MAC: a keyed BLAKE2b over the clear header and the padded clear text (all the
// blocks decrypt to), carried in the
// header's `user_data` field, which readers of the format have always ignored. This file owns
// the key derivation, the bytes covered, and where the field is; zuvi512_crypt writes and checks
// it. The rule is documented for other implementations in docs/envelope-format.md.
#pragma once

#include <cstddef>

// What every writer before the MAC put into `user_data`: a header holding it (or no
// `user_data` field at all) carries no MAC.
inline constexpr char ENVELOPE_NO_MAC_VALUE[] = "userdata";
// A MAC's value: this prefix (naming the rule, version 1) and ENVELOPE_MAC_DIGITS lowercase b16
// digits of the ENVELOPE_MAC_BYTES bytes.
inline constexpr char ENVELOPE_MAC_PREFIX[] = "mac1-";
inline constexpr std::size_t ENVELOPE_MAC_BYTES = 32;
inline constexpr std::size_t ENVELOPE_MAC_DIGITS = 2 * ENVELOPE_MAC_BYTES;
// The message of the key derivation: the MAC key is BLAKE2b-256 keyed with the 64 key
// characters over these bytes (no terminator), so the MAC never uses the cipher's key as it is.
inline constexpr char ENVELOPE_MAC_KEY_CONTEXT[] = "ZuviChat zuvi512 envelope MAC key 1";
inline constexpr std::size_t ENVELOPE_MAC_KEY_BYTES = 32;
inline constexpr std::size_t ENVELOPE_KEY_TEXT_LENGTH = 64;

// What a clear header says about its MAC.
enum class envelope_mac_field {
    absent,     // no `user_data` field, or the value older writers wrote
    malformed,  // a `user_data` value that is neither: a MAC that was changed, or never was one
    present,    // a MAC's form: the prefix and exactly ENVELOPE_MAC_DIGITS characters
};

// Finds the first field of header (unscrambled, terminated, length bytes) whose key is
// `user_data`, that is the first ",user_data=" (fields never hold commas, and the header begins
// with header_length). When it is present, *digits_at (may be null) is set to the offset of its
// first digit. Never reads past length.
envelope_mac_field find_envelope_mac(const char* header, std::size_t length, std::size_t* digits_at);

// The MAC key of a 64-character key (as zuvi512_crypt completes it) into mac_key
// (ENVELOPE_MAC_KEY_BYTES).
void derive_envelope_mac_key(const char* key64, unsigned char* mac_key);

// The MAC as ENVELOPE_MAC_DIGITS lowercase b16 digits (no terminator) into digits: BLAKE2b-256
// keyed with mac_key over the header_length bytes of the clear header, its ENVELOPE_MAC_DIGITS
// digits at digits_at each read as '0', then over what the blocks hold: the clear text and its
// pad, given in two pieces (text and text_length, then tail and tail_length; either may be
// empty) so a writer need not put the pad after its caller's text. digits_at +
// ENVELOPE_MAC_DIGITS must be at most header_length. digits may be the header's own digits: all
// of the header is read first.
void compute_envelope_mac(const unsigned char* mac_key, const char* header, std::size_t header_length,
                          std::size_t digits_at, const unsigned char* text, std::size_t text_length,
                          const unsigned char* tail, std::size_t tail_length, char* digits);
