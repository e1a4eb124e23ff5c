// The envelope's MAC: deriving its key, finding its field and computing it.
#include "cipher/envelope_mac.h"

#include <cstring>

#include <sodium.h>

#include "cipher/b16.h"

namespace {

// Locates the MAC's digits inside a clear header, derives a separate MAC key from the key text,
// and computes the keyed hash over header and clear text. The offset that the search reports is
// the one the computation needs, since it hashes '0' characters in place of the digits there. The
// result therefore does not depend on what the digit positions hold, and a writer and a reader get
// the same value from the same header.
constexpr char FIELD_START[] = ",user_data=";
constexpr std::size_t FIELD_START_LENGTH = sizeof FIELD_START - 1;
constexpr std::size_t PREFIX_LENGTH = sizeof ENVELOPE_MAC_PREFIX - 1;

// libsodium refuses output and key lengths outside its limits, so the fixed lengths used here are
// checked at compile time.
static_assert(ENVELOPE_MAC_BYTES >= crypto_generichash_BYTES_MIN && ENVELOPE_MAC_BYTES <= crypto_generichash_BYTES_MAX);
static_assert(ENVELOPE_KEY_TEXT_LENGTH <= crypto_generichash_KEYBYTES_MAX);

}  // namespace

envelope_mac_field find_envelope_mac(const char* header, std::size_t length, std::size_t* digits_at) {
    const char* end = header + length;
    const char* field = nullptr;
    // The leading comma is part of the match, so a longer key that merely ends in user_data is
    // passed over. The bound keeps each comparison inside the header.
    for (const char* at = header; at + FIELD_START_LENGTH <= end; ++at) {
        if (std::memcmp(at, FIELD_START, FIELD_START_LENGTH) == 0) {
            field = at;
            break;
        }
    }
    if (field == nullptr) return envelope_mac_field::absent;
    const char* value = field + FIELD_START_LENGTH;
    const char* comma = static_cast<const char*>(std::memchr(value, ',', static_cast<std::size_t>(end - value)));
    // A field runs to its comma; without one the header was cut inside it.
    if (comma == nullptr) return envelope_mac_field::malformed;
    const std::size_t value_length = static_cast<std::size_t>(comma - value);
    // Comparing lengths first means that only the exact word counts as no MAC; a longer value
    // starting with it ends up malformed.
    if (value_length == sizeof ENVELOPE_NO_MAC_VALUE - 1 &&
        std::memcmp(value, ENVELOPE_NO_MAC_VALUE, value_length) == 0) {
        return envelope_mac_field::absent;
    }
    // The value must be 5 + 64 = 69 characters long. Only the length and prefix are tested here,
    // not whether the rest are b16 digits.
    if (value_length != PREFIX_LENGTH + ENVELOPE_MAC_DIGITS ||
        std::memcmp(value, ENVELOPE_MAC_PREFIX, PREFIX_LENGTH) != 0) {
        return envelope_mac_field::malformed;
    }
    // With ",user_data=" at offset 200, the value starts at 211 and the digits at 216.
    if (digits_at != nullptr) *digits_at = static_cast<std::size_t>(value + PREFIX_LENGTH - header);
    return envelope_mac_field::present;
}

void derive_envelope_mac_key(const char* key64, unsigned char* mac_key) {
    // Exactly 64 characters of key64 are read as the hash key, with no search for a terminator.
    crypto_generichash(mac_key, ENVELOPE_MAC_KEY_BYTES,
                       reinterpret_cast<const unsigned char*>(ENVELOPE_MAC_KEY_CONTEXT),
                       sizeof ENVELOPE_MAC_KEY_CONTEXT - 1, reinterpret_cast<const unsigned char*>(key64),
                       ENVELOPE_KEY_TEXT_LENGTH);
}

void compute_envelope_mac(const unsigned char* mac_key, const char* header, std::size_t header_length,
                          std::size_t digits_at, const unsigned char* text, std::size_t text_length,
                          const unsigned char* tail, std::size_t tail_length, char* digits) {
    unsigned char zero_digits[ENVELOPE_MAC_DIGITS];
    std::memset(zero_digits, '0', sizeof zero_digits);
    const auto* bytes = reinterpret_cast<const unsigned char*>(header);
    crypto_generichash_state state;
    crypto_generichash_init(&state, mac_key, ENVELOPE_MAC_KEY_BYTES, ENVELOPE_MAC_BYTES);
    crypto_generichash_update(&state, bytes, digits_at);
    crypto_generichash_update(&state, zero_digits, ENVELOPE_MAC_DIGITS);
    // The subtraction is unsigned and would wrap if the digits ran past the header; an offset from
    // find_envelope_mac rules that out, as a comma follows the digits.
    crypto_generichash_update(&state, bytes + digits_at + ENVELOPE_MAC_DIGITS,
                              header_length - digits_at - ENVELOPE_MAC_DIGITS);
    // Hashing in pieces equals hashing them joined, so where text ends and tail begins does not
    // change the MAC.
    if (text_length > 0) crypto_generichash_update(&state, text, text_length);
    if (tail_length > 0) crypto_generichash_update(&state, tail, tail_length);
    unsigned char mac[ENVELOPE_MAC_BYTES];
    crypto_generichash_final(&state, mac, ENVELOPE_MAC_BYTES);
    sodium_memzero(&state, sizeof state);
    // Into a text of its own: the terminator must not land on the comma after the header's digits.
    char encoded[ENVELOPE_MAC_DIGITS + 1];
    b16_encode(mac, ENVELOPE_MAC_BYTES, encoded);
    std::memcpy(digits, encoded, ENVELOPE_MAC_DIGITS);
    sodium_memzero(mac, sizeof mac);
}
