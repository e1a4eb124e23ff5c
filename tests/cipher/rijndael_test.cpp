// Rijndael against published known answers (256/256 tables, FIPS-197 C.1 to C.3), round trips
// for every size pair, and the refusal of sizes outside 128, 192 and 256 bits.
#include "cipher/rijndael.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/cipher/rijndael_known_answers.h"

namespace {

// Byte n of a block or key is row n mod 4, column n div 4.
void load_block(rijndael_state state, const std::vector<unsigned char>& bytes) {
    // Byte 5 lands in row 1, column 1 and byte 31 in row 3, column 7. A 16-byte block fills
    // columns 0 to 3 only; the others keep what the caller put there, so callers clear the state
    // first.
    for (std::size_t n = 0; n < bytes.size(); ++n) state[n % 4][n / 4] = bytes[n];
}
void load_key(rijndael_key_matrix key, const std::vector<unsigned char>& bytes) {
    for (std::size_t n = 0; n < bytes.size(); ++n) key[n % 4][n / 4] = bytes[n];
}
// Reads in the order load_block writes. The caller passes count because the matrix itself does not
// tell how many of its columns the block uses.
std::vector<unsigned char> read_block(const rijndael_state state, std::size_t count) {
    std::vector<unsigned char> bytes(count);
    for (std::size_t n = 0; n < count; ++n) bytes[n] = state[n % 4][n / 4];
    return bytes;
}

// The cipher calls work in place on one state, so each stage is copied out here before the next
// one overwrites it.
struct round_trip {
    std::vector<unsigned char> cipher;
    std::vector<unsigned char> restored;
};

// One block through key setup, encryption and decryption under the sizes of key and clear.
round_trip encrypt_and_decrypt(const std::vector<unsigned char>& key_bytes, const std::vector<unsigned char>& clear) {
    // The vector lengths choose the sizes: 16 bytes give 128 bits, 24 give 192 and 32 give 256.
    const int key_bits = static_cast<int>(key_bytes.size() * 8);
    const int block_bits = static_cast<int>(clear.size() * 8);
    round_trip result;
    rijndael_key_matrix key{};
    load_key(key, key_bytes);
    round_key_schedule schedule{};
    // These checks are EXPECT because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_EQ(rijndael_key_setup(key, key_bits, block_bits, schedule), 0);
    rijndael_state state{};
    load_block(state, clear);
    EXPECT_EQ(rijndael_encrypt_block(state, key_bits, block_bits, schedule), 0);
    // Has to come before the decryption, which turns this same state back into clear text.
    result.cipher = read_block(state, clear.size());
    EXPECT_EQ(rijndael_decrypt_block(state, key_bits, block_bits, schedule), 0);
    result.restored = read_block(state, clear.size());
    return result;
}

// Encrypts clear under key and checks the cipher, then decrypts it back.
void expect_known_answer(const known_answer& c) {
    const auto clear = from_hex(c.clear);
    const round_trip result = encrypt_and_decrypt(from_hex(c.key), clear);
    // A fault shared by both directions cancels out in a round trip; only the comparison with the
    // published cipher shows it.
    EXPECT_EQ(result.cipher, from_hex(c.cipher)) << "key " << c.key << " clear " << c.clear;
    EXPECT_EQ(result.restored, clear) << "key " << c.key;
}

TEST(Rijndael, MatchesThePublished256BitBlockAndKeyTables) {
    const auto cases = load_rijndael256_vectors();
    // With no vectors the loop would check nothing and the test would pass.
    ASSERT_FALSE(cases.empty()) << "ZUVICHAT_TESTDATA names the folder of rijndael256_ecb_vectors.txt";
    for (const auto& c : cases) {
        // 64 hex digits are 32 bytes, or 256 bits. Since the sizes are taken from the lengths, a
        // shorter entry would otherwise run under another size.
        ASSERT_EQ(c.key.size(), 64u);
        ASSERT_EQ(c.clear.size(), 64u);
        expect_known_answer(c);
    }
}

TEST(Rijndael, MatchesFips197ExamplesForTheAesSizes) {
    // The clear block stays at 16 bytes while the key grows from 16 to 24 to 32, so only the key
    // size differs between cases.
    const known_answer cases[] = {
        // C.1, AES-128
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        // C.2, AES-192
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        // C.3, AES-256: 128-bit block, 256-bit key
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& c : cases) expect_known_answer(c);
}

TEST(Rijndael, DecryptionRestoresEveryBlockForEverySizePair) {
    // The fixed seed gives the same keys and blocks on every run, so a failure can be repeated.
    // Nine size pairs with 20 trials each make 180 round trips.
    std::mt19937 random(20240611);
    for (int key_bits : {128, 192, 256}) {
        for (int block_bits : {128, 192, 256}) {
            for (int trial = 0; trial < 20; ++trial) {
                std::vector<unsigned char> key_bytes(static_cast<std::size_t>(key_bits / 8));
                std::vector<unsigned char> clear(static_cast<std::size_t>(block_bits / 8));
                for (auto& b : key_bytes) b = static_cast<unsigned char>(random());
                for (auto& b : clear) b = static_cast<unsigned char>(random());
                const round_trip result = encrypt_and_decrypt(key_bytes, clear);
                // A cipher that did nothing would still pass the round trip; this catches it.
                EXPECT_NE(result.cipher, clear);
                EXPECT_EQ(result.restored, clear) << key_bits << "/" << block_bits;
            }
        }
    }
}

TEST(Rijndael, RefusesOtherSizesAndLeavesStateAndScheduleAsTheyWere) {
    struct size_case {
        int key_bits;
        int block_bits;
        int setup_result;
        int block_result;
    };
    // Key setup reports a bad key size before a bad block size: 0/0 gives -1, not -2. A block call
    // reports the block size first: 256/512 gives -2, although its larger size, 512, would also
    // earn -3. With a valid block, 300/128 gives -3.
    const size_case cases[] = {
        {64, 256, -1, 0},     // a block call takes its rounds from the larger size alone
        {512, 256, -1, -3},   // the larger size is not one of the three
        {256, 64, -2, -2},
        {256, 512, -2, -2},
        {0, 0, -1, -2},
        {300, 128, -1, -3},
    };
    const rijndael_key_matrix key{};
    for (const auto& c : cases) {
        round_key_schedule schedule;
        // A recognisable pattern makes a stray write visible, even one that only stores zeros.
        std::memset(&schedule, 0xa5, sizeof schedule);
        round_key_schedule before = schedule;
        EXPECT_EQ(rijndael_key_setup(key, c.key_bits, c.block_bits, schedule), c.setup_result)
            << c.key_bits << "/" << c.block_bits;
        EXPECT_EQ(std::memcmp(&schedule, &before, sizeof schedule), 0);
        // For 64/256 the block call accepts the sizes and would transform the state, so there is
        // no refusal to check.
        if (c.block_result == 0) continue;
        for (int decrypt = 0; decrypt < 2; ++decrypt) {
            rijndael_state state;
            // Filled afresh for each direction, so a change made by encryption cannot be blamed on
            // decryption.
            std::memset(state, 0x5a, sizeof state);
            const int result = decrypt != 0 ? rijndael_decrypt_block(state, c.key_bits, c.block_bits, schedule)
                                            : rijndael_encrypt_block(state, c.key_bits, c.block_bits, schedule);
            EXPECT_EQ(result, c.block_result) << c.key_bits << "/" << c.block_bits;
            for (const auto& row : state)
                for (unsigned char b : row) ASSERT_EQ(b, 0x5a);
        }
    }
}

}  // namespace
