// The AES-instruction paths of Rijndael-256 (128-bit and 256-bit registers) against the
// published 256/256 known answers, the FIPS-197 key expansions, and the byte-oriented reference
// on random keys and blocks in both directions; and the rule that picks a path. A path the
// processor lacks is skipped, saying so.
#include "cipher/rijndael256_aesni.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cipher/rijndael.h"
#include "cipher/rijndael_path.h"
#include "tests/cipher/rijndael_known_answers.h"

namespace {

using bytes = std::vector<unsigned char>;

constexpr rijndael_path AES_PATHS[] = {rijndael_path::aesni, rijndael_path::vaes};

// The AES paths this processor can run.
std::vector<rijndael_path> runnable_aes_paths() {
    std::vector<rijndael_path> paths;
    for (rijndael_path path : AES_PATHS)
        if (rijndael_path_supported(path)) paths.push_back(path);
    return paths;
}

rijndael256_fast_schedule fast_schedule(const bytes& key) {
    rijndael256_fast_schedule schedule;
    EXPECT_EQ(rijndael256_fast_key_setup(key.data(), static_cast<int>(8 * key.size()), schedule), 0);
    return schedule;
}

// blocks 32-byte blocks of in through the passes on path (an AES one).
bytes fast_transform(rijndael_path path, bool encrypt, const std::vector<const rijndael256_fast_schedule*>& passes,
                     const bytes& in) {
    bytes out(in.size());
    const std::size_t blocks = in.size() / 32;
    const int count = static_cast<int>(passes.size());
    if (path == rijndael_path::vaes) {
        (encrypt ? rijndael256_wide_encrypt_blocks : rijndael256_wide_decrypt_blocks)(passes.data(), count, in.data(),
                                                                                       out.data(), blocks);
    } else {
        (encrypt ? rijndael256_fast_encrypt_blocks : rijndael256_fast_decrypt_blocks)(passes.data(), count, in.data(),
                                                                                       out.data(), blocks);
    }
    return out;
}

// The same on the reference: each block through each key in turn, byte n of a block or key
// being row n mod 4, column n div 4.
bytes reference_transform(bool encrypt, const std::vector<bytes>& keys, const bytes& in) {
    std::vector<round_key_schedule> schedules(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
        rijndael_key_matrix key{};
        for (std::size_t n = 0; n < keys[k].size(); ++n) key[n % 4][n / 4] = keys[k][n];
        EXPECT_EQ(rijndael_key_setup(key, static_cast<int>(8 * keys[k].size()), 256, schedules[k]), 0);
    }
    bytes out(in.size());
    for (std::size_t b = 0; b + 32 <= in.size(); b += 32) {
        rijndael_state state{};
        for (std::size_t n = 0; n < 32; ++n) state[n % 4][n / 4] = in[b + n];
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const int key_bits = static_cast<int>(8 * keys[k].size());
            if (encrypt) rijndael_encrypt_block(state, key_bits, 256, schedules[k]);
            else rijndael_decrypt_block(state, key_bits, 256, schedules[k]);
        }
        for (std::size_t n = 0; n < 32; ++n) out[b + n] = state[n % 4][n / 4];
    }
    return out;
}

bytes repeated(const bytes& block, std::size_t times) {
    bytes out;
    for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), block.begin(), block.end());
    return out;
}

TEST(RijndaelAesPaths, MatchThePublished256BitBlockAndKeyTables) {
    const auto cases = load_rijndael256_vectors();
    ASSERT_FALSE(cases.empty()) << "ZUVICHAT_TESTDATA names the folder of rijndael256_ecb_vectors.txt";
    const auto paths = runnable_aes_paths();
    if (paths.empty()) GTEST_SKIP() << "this processor has no AES-NI";
    for (rijndael_path path : paths) {
        for (const auto& c : cases) {
            const rijndael256_fast_schedule schedule = fast_schedule(from_hex(c.key));
            // Nine copies: whole groups of blocks side by side and the single ones after them.
            const bytes clear = repeated(from_hex(c.clear), 9);
            const bytes cipher = repeated(from_hex(c.cipher), 9);
            EXPECT_EQ(fast_transform(path, true, {&schedule}, clear), cipher) << rijndael_path_name(path) << " key " << c.key;
            EXPECT_EQ(fast_transform(path, false, {&schedule}, cipher), clear) << rijndael_path_name(path) << " key " << c.key;
        }
    }
}

// The key expansion does not depend on the block size, so the first 4 (Nr + 1) columns of
// AES's expansion are those of the 256-bit block's: checked against FIPS-197 appendix A, the
// first columns made from the key and the last ones AES uses.
TEST(RijndaelAesPaths, ExpandKeysAsFips197AppendixA) {
    if (!rijndael_path_supported(rijndael_path::aesni)) GTEST_SKIP() << "this processor has no AES-NI";
    struct expansion_case {
        const char* key;
        int first_column;
        const char* first_columns;  // four columns from first_column on
        int last_column;
        const char* last_columns;  // four columns from last_column on
    };
    const expansion_case cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", 4, "a0fafe1788542cb123a339392a6c7605", 40,
         "d014f9a8c9ee2589e13f0cc8b6630ca6"},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 6, "fe0c91f72402f5a5ec12068e6c827f6b", 48,
         "e98ba06f448c773c8ecc720401002202"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 8, "9ba354118e6925afa51a8b5f2067fcde",
         56, "fe4890d1e6188d0b046df344706c631e"},
    };
    for (const auto& c : cases) {
        const rijndael256_fast_schedule schedule = fast_schedule(from_hex(c.key));
        const unsigned char* columns = &schedule.encrypt_keys[0][0];
        EXPECT_EQ(bytes(columns + 4 * c.first_column, columns + 4 * c.first_column + 16), from_hex(c.first_columns))
            << c.key;
        EXPECT_EQ(bytes(columns + 4 * c.last_column, columns + 4 * c.last_column + 16), from_hex(c.last_columns))
            << c.key;
    }
}

// Random keys of every size, one or two passes, runs of 1 to 19 blocks (so every group width
// and the blocks after the last group): each AES path gives the reference's bytes, encrypting
// and decrypting alike (decryption of random blocks too, not only of its own output).
TEST(RijndaelAesPaths, AgreeWithTheReferenceOnRandomKeysAndBlocks) {
    const auto paths = runnable_aes_paths();
    if (paths.empty()) GTEST_SKIP() << "this processor has no AES-NI";
    std::mt19937 random(20261223);
    auto random_bytes = [&](std::size_t count) {
        bytes data(count);
        for (auto& b : data) b = static_cast<unsigned char>(random());
        return data;
    };
    const int key_sizes[] = {16, 24, 32};
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t key_size = static_cast<std::size_t>(key_sizes[trial % 3]);
        const int pass_count = 1 + trial % 2;
        std::vector<bytes> keys;
        std::vector<rijndael256_fast_schedule> schedules;
        for (int p = 0; p < pass_count; ++p) {
            keys.push_back(random_bytes(key_size));
            schedules.push_back(fast_schedule(keys.back()));
        }
        std::vector<const rijndael256_fast_schedule*> passes;
        for (const auto& s : schedules) passes.push_back(&s);
        std::vector<bytes> reverse_keys(keys.rbegin(), keys.rend());
        std::vector<const rijndael256_fast_schedule*> reverse_passes(passes.rbegin(), passes.rend());

        const bytes clear = random_bytes(32 * (1 + random() % 19));
        const bytes other = random_bytes(clear.size());
        const bytes cipher = reference_transform(true, keys, clear);
        const bytes other_decrypted = reference_transform(false, reverse_keys, other);
        for (rijndael_path path : paths) {
            SCOPED_TRACE(std::string(rijndael_path_name(path)) + " trial " + std::to_string(trial));
            EXPECT_EQ(fast_transform(path, true, passes, clear), cipher);
            EXPECT_EQ(fast_transform(path, false, reverse_passes, cipher), clear);
            EXPECT_EQ(fast_transform(path, false, reverse_passes, other), other_decrypted);
        }
    }
}

TEST(RijndaelAesPaths, EncryptAndDecryptInPlace) {
    const auto paths = runnable_aes_paths();
    if (paths.empty()) GTEST_SKIP() << "this processor has no AES-NI";
    const bytes key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const rijndael256_fast_schedule schedule = fast_schedule(key);
    const rijndael256_fast_schedule* passes[1] = {&schedule};
    bytes clear(32 * 11);
    for (std::size_t i = 0; i < clear.size(); ++i) clear[i] = static_cast<unsigned char>(i * 7);
    const bytes cipher = reference_transform(true, {key}, clear);
    for (rijndael_path path : paths) {
        bytes data = clear;
        const bool wide = path == rijndael_path::vaes;
        (wide ? rijndael256_wide_encrypt_blocks : rijndael256_fast_encrypt_blocks)(passes, 1, data.data(), data.data(), 11);
        EXPECT_EQ(data, cipher) << rijndael_path_name(path);
        (wide ? rijndael256_wide_decrypt_blocks : rijndael256_fast_decrypt_blocks)(passes, 1, data.data(), data.data(), 11);
        EXPECT_EQ(data, clear) << rijndael_path_name(path);
    }
}

TEST(RijndaelAesPaths, RefuseOtherKeySizesAndLeaveTheScheduleAsItWas) {
    for (int key_bits : {0, 64, 160, 512}) {
        rijndael256_fast_schedule schedule;
        std::memset(&schedule, 0xa5, sizeof schedule);
        const unsigned char key[64] = {};
        EXPECT_EQ(rijndael256_fast_key_setup(key, key_bits, schedule), -1) << key_bits;
        for (const auto& round_key : schedule.encrypt_keys)
            for (unsigned char b : round_key) ASSERT_EQ(b, 0xa5);
    }
}

TEST(RijndaelPath, ChoiceFollowsTheSettingAndTheProcessor) {
    using p = rijndael_path;
    struct choice_case {
        const char* setting;
        bool aesni;
        bool vaes;
        rijndael_path chosen;
    };
    const choice_case cases[] = {
        {nullptr, true, true, p::vaes},         {nullptr, true, false, p::aesni},
        {nullptr, false, false, p::reference},  {"reference", true, true, p::reference},
        {"aesni", true, true, p::aesni},        {"aesni", false, false, p::reference},
        {"vaes", true, false, p::aesni},        {"", true, true, p::vaes},
        {"Reference", true, true, p::vaes},     {"fast", false, false, p::reference},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_rijndael_path(c.setting, c.aesni, c.vaes), c.chosen)
            << (c.setting != nullptr ? c.setting : "(unset)") << " aesni " << c.aesni << " vaes " << c.vaes;
    }
}

TEST(RijndaelPath, SwitchingToAPathThisProcessorLacksChangesNothing) {
    const rijndael_path before = rijndael_path_in_use();
    EXPECT_TRUE(rijndael_use_path(rijndael_path::reference));
    EXPECT_EQ(rijndael_path_in_use(), rijndael_path::reference);
    for (rijndael_path path : AES_PATHS) {
        EXPECT_EQ(rijndael_use_path(path), rijndael_path_supported(path));
        EXPECT_EQ(rijndael_path_in_use(), rijndael_path_supported(path) ? path : rijndael_path::reference);
        rijndael_use_path(rijndael_path::reference);
    }
    rijndael_use_path(before);
}

}  // namespace
