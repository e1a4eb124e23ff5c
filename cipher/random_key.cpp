// Random keys: the unbiased draw of one symbol and the draw of a whole key.
#include "cipher/random_key.h"

#include <sodium.h>

#include "platform/secure_random.h"

namespace {

// A working source rejects a draw for 62 with probability 4 / 2^32; this many in a row means
// it is broken.
constexpr int MAX_REJECTED_DRAWS = 64;

}  // namespace

int uniform_draw(int bound, random_source source) {
    if (bound < 1) return -1;
    const auto span = static_cast<std::uint64_t>(bound);
    // The largest whole multiple of bound that 32 bits can hold.
    const std::uint64_t limit = (std::uint64_t{1} << 32) / span * span;
    for (int attempt = 0; attempt < MAX_REJECTED_DRAWS; ++attempt) {
        std::uint32_t raw = 0;
        if (!source(&raw)) return -1;
        if (raw < limit) return static_cast<int>(raw % span);
    }
    return -1;
}

bool secure_random_source(std::uint32_t* value) { return secure_random_fill(value, sizeof *value); }

bool draw_random_key(char* key, random_source source, key_symbol_placed placed) {
    key[0] = '\0';
    for (int p = 0; p < KEY_LENGTH; ++p) {
        const int value = uniform_draw(KEY_LENGTH, source);
        if (value < 0) {
            sodium_memzero(key, KEY_LENGTH + 1);
            return false;
        }
        key[p] = KEY_ALPHABET[value];
        key[p + 1] = '\0';
        if (placed != nullptr) placed(p);
    }
    return true;
}
