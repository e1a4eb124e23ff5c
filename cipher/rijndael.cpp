// Rijndael for the general sizes, byte by byte: the round operations walk the 4-by-Nb matrix and
// every GF(2^8) product goes through the log and antilog tables (no combined round tables).
#include "cipher/rijndael.h"

#include <array>

#include <sodium.h>

namespace {

using byte_table = std::array<unsigned char, 256>;

// ---------------------------------------------------------------------------------------------
// Constant tables. They are computed at compile time from their definitions rather than typed
// in; the static_asserts below pin them to the published values.

// Multiplication by x (02) modulo x^8 + x^4 + x^3 + x + 1.
constexpr unsigned char xtime(unsigned char a) {
    return static_cast<unsigned char>((a << 1) ^ ((a & 0x80) != 0 ? 0x1b : 0x00));
}

// Entry i is 03^i; 03 generates the whole multiplicative group, so entry 255 is 01 again.
constexpr byte_table make_antilog_table() {
    byte_table table{};
    unsigned char power = 1;
    for (int i = 0; i < 256; ++i) {
        table[i] = power;
        power = static_cast<unsigned char>(power ^ xtime(power));
    }
    return table;
}

// Entry x is the i with 03^i = x for x = 1..255; entry 0 is never used and stays 0.
constexpr byte_table make_log_table(const byte_table& antilog) {
    byte_table table{};
    for (int i = 0; i < 255; ++i) table[antilog[i]] = static_cast<unsigned char>(i);
    return table;
}

constexpr byte_table ANTILOG_TABLE = make_antilog_table();
constexpr byte_table LOG_TABLE = make_log_table(ANTILOG_TABLE);

constexpr unsigned char rotate_left(unsigned char b, int n) {
    return static_cast<unsigned char>((b << n) | (b >> (8 - n)));
}

// The S-box: the multiplicative inverse (0 for 0) followed by the affine map of the cipher.
constexpr byte_table make_sbox() {
    byte_table table{};
    for (int x = 0; x < 256; ++x) {
        const unsigned char inverse = x == 0 ? 0 : ANTILOG_TABLE[(255 - LOG_TABLE[x]) % 255];
        table[x] = static_cast<unsigned char>(inverse ^ rotate_left(inverse, 1) ^ rotate_left(inverse, 2) ^
                                              rotate_left(inverse, 3) ^ rotate_left(inverse, 4) ^ 0x63);
    }
    return table;
}

constexpr byte_table make_inverse_sbox(const byte_table& sbox) {
    byte_table table{};
    for (int x = 0; x < 256; ++x) table[sbox[x]] = static_cast<unsigned char>(x);
    return table;
}

constexpr byte_table SBOX = make_sbox();
constexpr byte_table INV_SBOX = make_inverse_sbox(SBOX);

// Round constants: entry i is x^i. 256/256 uses the first 14; 30 cover every size pair.
constexpr std::array<unsigned char, 30> make_round_constants() {
    std::array<unsigned char, 30> table{};
    unsigned char value = 1;
    for (auto& entry : table) {
        entry = value;
        value = xtime(value);
    }
    return table;
}

constexpr std::array<unsigned char, 30> RCON = make_round_constants();

static_assert(ANTILOG_TABLE[1] == 0x03 && ANTILOG_TABLE[2] == 0x05 && ANTILOG_TABLE[255] == 0x01);
static_assert(LOG_TABLE[0x03] == 1 && LOG_TABLE[0x01] == 0);
static_assert(SBOX[0x00] == 0x63 && SBOX[0x01] == 0x7c && SBOX[0x53] == 0xed && SBOX[0xff] == 0x16);
static_assert(INV_SBOX[0x00] == 0x52 && INV_SBOX[0x63] == 0x00 && INV_SBOX[0xff] == 0x7d);
static_assert(RCON[0] == 0x01 && RCON[8] == 0x1b && RCON[9] == 0x36 && RCON[13] == 0x4d);

// ShiftRows left rotations by block size (Nb 4, 6, 8) and row (1..3 at [1..3]):
// [..][row][0] when encrypting, [..][row][1] when decrypting. Row 0 never moves.
constexpr unsigned char SHIFT_OFFSETS[3][4][2] = {
    {{0, 0}, {1, 3}, {2, 2}, {3, 1}},
    {{0, 0}, {1, 5}, {2, 4}, {3, 3}},
    {{0, 0}, {1, 7}, {3, 5}, {4, 4}},
};

// ---------------------------------------------------------------------------------------------
// Sizes.

// Columns for a size of 128, 192 or 256 bits, 0 for any other.
int columns_for(int bits) {
    switch (bits) {
    case 128: return 4;
    case 192: return 6;
    case 256: return 8;
    default: return 0;
    }
}

// Nr for the larger of the two sizes, 0 when it is not one of the three.
int rounds_for(int key_bits, int block_bits) {
    switch (key_bits >= block_bits ? key_bits : block_bits) {
    case 128: return 10;
    case 192: return 12;
    case 256: return 14;
    default: return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Round operations, in place on the 4-by-bc state.

// Products with the fixed MixColumns coefficients c go through the tables as
// antilog[(log a + log c) mod 255], with log c known in advance and log a looked up once per
// state byte for every coefficient it meets; 0 times anything is 0.
constexpr unsigned LOG_02 = LOG_TABLE[0x02];
constexpr unsigned LOG_03 = LOG_TABLE[0x03];
constexpr unsigned LOG_09 = LOG_TABLE[0x09];
constexpr unsigned LOG_0B = LOG_TABLE[0x0b];
constexpr unsigned LOG_0D = LOG_TABLE[0x0d];
constexpr unsigned LOG_0E = LOG_TABLE[0x0e];

// antilog[(log_a + log_c) mod 255]; both logs are below 255, so one subtraction reduces the sum.
unsigned char antilog_of_sum(unsigned log_a, unsigned log_c) {
    unsigned sum = log_a + log_c;
    if (sum >= 255) sum -= 255;
    return ANTILOG_TABLE[sum];
}

void add_round_key(rijndael_state state, const unsigned char (&round_key)[4][RIJNDAEL_MAX_BLOCK_COLUMNS], int bc) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < bc; ++j) state[i][j] ^= round_key[i][j];
}

void substitute(rijndael_state state, const byte_table& box, int bc) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < bc; ++j) state[i][j] = box[state[i][j]];
}

// direction 0 encrypts, 1 decrypts.
void shift_rows(rijndael_state state, int bc, int direction) {
    const auto& offsets = SHIFT_OFFSETS[(bc - 4) / 2];
    // The row written out twice, so a rotation is a plain window into it.
    unsigned char twice[2 * RIJNDAEL_MAX_BLOCK_COLUMNS];
    for (int i = 1; i < 4; ++i) {
        const int offset = offsets[i][direction];
        for (int j = 0; j < bc; ++j) twice[j] = twice[j + bc] = state[i][j];
        for (int j = 0; j < bc; ++j) state[i][j] = twice[j + offset];
    }
}

// b_i = 02·a_i ⊕ 03·a_(i+1) ⊕ a_(i+2) ⊕ a_(i+3), indices mod 4.
void mix_columns(rijndael_state state, int bc) {
    for (int j = 0; j < bc; ++j) {
        unsigned char a[4];
        unsigned char times2[4] = {0, 0, 0, 0};
        unsigned char times3[4] = {0, 0, 0, 0};
        for (int i = 0; i < 4; ++i) {
            a[i] = state[i][j];
            if (a[i] == 0) continue;
            const unsigned log_a = LOG_TABLE[a[i]];
            times2[i] = antilog_of_sum(log_a, LOG_02);
            times3[i] = antilog_of_sum(log_a, LOG_03);
        }
        for (int i = 0; i < 4; ++i)
            state[i][j] = static_cast<unsigned char>(times2[i] ^ times3[(i + 1) % 4] ^ a[(i + 2) % 4] ^ a[(i + 3) % 4]);
    }
}

// b_i = 0E·a_i ⊕ 0B·a_(i+1) ⊕ 0D·a_(i+2) ⊕ 09·a_(i+3), indices mod 4.
void inverse_mix_columns(rijndael_state state, int bc) {
    for (int j = 0; j < bc; ++j) {
        unsigned char times_0e[4] = {0, 0, 0, 0};
        unsigned char times_0b[4] = {0, 0, 0, 0};
        unsigned char times_0d[4] = {0, 0, 0, 0};
        unsigned char times_09[4] = {0, 0, 0, 0};
        for (int i = 0; i < 4; ++i) {
            const unsigned char a = state[i][j];
            if (a == 0) continue;
            const unsigned log_a = LOG_TABLE[a];
            times_0e[i] = antilog_of_sum(log_a, LOG_0E);
            times_0b[i] = antilog_of_sum(log_a, LOG_0B);
            times_0d[i] = antilog_of_sum(log_a, LOG_0D);
            times_09[i] = antilog_of_sum(log_a, LOG_09);
        }
        for (int i = 0; i < 4; ++i) {
            state[i][j] = static_cast<unsigned char>(times_0e[i] ^ times_0b[(i + 1) % 4] ^ times_0d[(i + 2) % 4] ^
                                                     times_09[(i + 3) % 4]);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Key expansion, Nk columns at a time.

int rijndael_key_setup(const rijndael_key_matrix key, int key_bits, int block_bits, round_key_schedule& schedule) {
    const int kc = columns_for(key_bits);
    if (kc == 0) return -1;
    const int bc = columns_for(block_bits);
    if (bc == 0) return -2;
    const int rounds = rounds_for(key_bits, block_bits);
    if (rounds == 0) return -3;

    const int total_columns = (rounds + 1) * bc;  // 120 for 256/256
    int placed = 0;
    unsigned char work[4][RIJNDAEL_MAX_KEY_COLUMNS];
    for (int j = 0; j < kc; ++j)
        for (int i = 0; i < 4; ++i) work[i][j] = key[i][j];

    // Column t of the expanded key is column t mod Nb of round key t div Nb.
    auto place = [&] {
        for (int j = 0; j < kc && placed < total_columns; ++j, ++placed)
            for (int i = 0; i < 4; ++i) schedule.round_key[placed / bc][i][placed % bc] = work[i][j];
    };

    place();
    int next_constant = 0;
    while (placed < total_columns) {
        // The last column rotated up by one and substituted, plus the round constant.
        for (int i = 0; i < 4; ++i) work[i][0] ^= SBOX[work[(i + 1) % 4][kc - 1]];
        work[0][0] ^= RCON[next_constant++];
        if (kc != 8) {
            for (int j = 1; j < kc; ++j)
                for (int i = 0; i < 4; ++i) work[i][j] ^= work[i][j - 1];
        } else {
            // A 256-bit key substitutes once more in the middle of each group of eight columns.
            for (int j = 1; j < 4; ++j)
                for (int i = 0; i < 4; ++i) work[i][j] ^= work[i][j - 1];
            for (int i = 0; i < 4; ++i) work[i][4] ^= SBOX[work[i][3]];
            for (int j = 5; j < 8; ++j)
                for (int i = 0; i < 4; ++i) work[i][j] ^= work[i][j - 1];
        }
        place();
    }
    sodium_memzero(work, sizeof work);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// One block each way.

int rijndael_encrypt_block(rijndael_state state, int key_bits, int block_bits, const round_key_schedule& schedule) {
    const int bc = columns_for(block_bits);
    if (bc == 0) return -2;
    const int rounds = rounds_for(key_bits, block_bits);
    if (rounds == 0) return -3;

    add_round_key(state, schedule.round_key[0], bc);
    for (int r = 1; r < rounds; ++r) {
        substitute(state, SBOX, bc);
        shift_rows(state, bc, 0);
        mix_columns(state, bc);
        add_round_key(state, schedule.round_key[r], bc);
    }
    substitute(state, SBOX, bc);
    shift_rows(state, bc, 0);
    add_round_key(state, schedule.round_key[rounds], bc);
    return 0;
}

// The inverse operations in reverse order (not the equivalent inverse cipher).
int rijndael_decrypt_block(rijndael_state state, int key_bits, int block_bits, const round_key_schedule& schedule) {
    const int bc = columns_for(block_bits);
    if (bc == 0) return -2;
    const int rounds = rounds_for(key_bits, block_bits);
    if (rounds == 0) return -3;

    add_round_key(state, schedule.round_key[rounds], bc);
    substitute(state, INV_SBOX, bc);
    shift_rows(state, bc, 1);
    for (int r = rounds - 1; r > 0; --r) {
        add_round_key(state, schedule.round_key[r], bc);
        inverse_mix_columns(state, bc);
        substitute(state, INV_SBOX, bc);
        shift_rows(state, bc, 1);
    }
    add_round_key(state, schedule.round_key[0], bc);
    return 0;
}
