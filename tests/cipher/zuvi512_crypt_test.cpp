// zuvi512_crypt: envelope layout across the padding boundaries, the block transform and key
// rules, round trips, and damaged envelopes that must decrypt to nothing without overrunning.
#include "cipher/zuvi512_crypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cipher/b16.h"
#include "cipher/envelope_header.h"
#include "cipher/rijndael.h"
#include "cipher/rijndael_path.h"
#include "tests/cipher/zuvi512_crypt_fixture.h"

using namespace zuvi512_testing;

namespace {

TEST_F(Zuvi512Crypt, LaysOutPadTypeAndBlocksAcrossThePaddingBoundaries) {
    struct layout_case {
        std::size_t length;
        int pad;
        int type;
        std::size_t blocks;
    };
    const layout_case cases[] = {
        {0, 32, 1, 1},  {1, 31, 1, 1},  {31, 1, 1, 1},  {32, 0, 2, 1},  {33, 31, 3, 2},
        {44, 20, 3, 2}, {63, 1, 3, 2},  {64, 0, 4, 2},  {65, 31, 3, 3}, {20'000, 0, 4, 625},
    };
    const std::string key = "Zm9vYmFyIGtleSBmb3IgdGhlIGxheW91dCB0ZXN0cw";
    for (const auto& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        const bytes clear = random_bytes(c.length, static_cast<unsigned>(c.length) + 1);
        const bytes envelope = encrypt(clear, key);
        const std::size_t h = std::strlen(area->g_crypt_header);
        EXPECT_EQ(area->g_crypt_pad_len, c.pad);
        EXPECT_EQ(area->g_crypt_type, c.type);
        EXPECT_EQ(envelope.size(), h + 32 * c.blocks);
        EXPECT_EQ(std::string(area->g_crypt_info), std::to_string(h));
        EXPECT_EQ(area->g_crypt_b16_out_len, static_cast<int>(2 * envelope.size()));
        EXPECT_EQ(std::string(area->g_crypt_b16_out), to_b16(envelope));
        EXPECT_EQ(std::memcmp(envelope.data(), area->g_crypt_header, h), 0);
        const std::string header = clear_header();
        EXPECT_EQ(header.substr(0, 25), "header_length=" + std::string(10 - std::to_string(h).size(), '0') +
                                            std::to_string(h) + ",");
        EXPECT_NE(header.find(",pad_length=" + std::to_string(c.pad) + ","), std::string::npos);
        EXPECT_NE(header.find(",orig_file_length=" + std::to_string(c.length) + ","), std::string::npos);

        EXPECT_EQ(decrypt(to_b16(envelope), key), clear);
        EXPECT_EQ(area->g_crypt_in_len, envelope.size());
        EXPECT_EQ(bytes(area->g_crypt_in, area->g_crypt_in + area->g_crypt_in_len), envelope);
        // The result bytes hold whole blocks: the pad characters are still there after the clear text.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(area->g_crypt_out) + c.length, static_cast<std::size_t>(c.pad)),
                  std::string(static_cast<std::size_t>(c.pad), '0'));
    }
}

TEST_F(Zuvi512Crypt, FortyFourByteTextMakesA342ByteEnvelope) {
    const bytes clear = text_bytes("Here is 44 chars texts ending with a period.");
    ASSERT_EQ(clear.size(), 44u);
    const bytes envelope = encrypt(clear, "4321");
    EXPECT_EQ(envelope.size(), 342u);
    EXPECT_EQ(area->g_crypt_b16_out_len, 684);
    EXPECT_STREQ(area->g_crypt_info, "278");
    EXPECT_STREQ(area->g_crypt_version, "9");
    // All but the MAC, the date and the time is fixed:
    // "user_data=mac1-" and 64 digits, then "enc_date=dddd-dd-dd,enc_time=dd:dd:dd,".
    const std::string header = clear_header();
    const std::string before_mac =
        "header_length=0000000278,crc=777,zuvi_ver=9,zuvi_type=512,pad_length=20,nickname=,orig_file_name=,"
        "orig_file_length=44,user_name=user,org_name=org,user_data=mac1-";
    ASSERT_EQ(header.size(), 278u);
    EXPECT_EQ(header.substr(0, before_mac.size()), before_mac);
    const std::string mac = header.substr(before_mac.size(), 64);
    EXPECT_EQ(mac.find_first_not_of("0123456789abcdef"), std::string::npos) << mac;
    std::string stamps = header.substr(before_mac.size() + 64);
    for (char& c : stamps) c = c >= '0' && c <= '9' ? 'd' : c;
    EXPECT_EQ(stamps, ",enc_date=dddd-dd-dd,enc_time=dd:dd:dd,enc_zone=zone,") << header;
    EXPECT_EQ(std::string(area->g_crypt_b16_out).substr(0, 4), ENVELOPE_MARKER);

    std::strcpy(area->g_crypt_version, "stale");
    EXPECT_EQ(decrypt(area->g_crypt_b16_out, "4321"), clear);
    EXPECT_STREQ(area->g_crypt_version, "9");
    EXPECT_STREQ(area->g_crypt_nickname, "");
    EXPECT_STREQ(area->g_crypt_file_name, "");
    EXPECT_STREQ(area->g_crypt_info, CRYPT_INFO_MAC_GOOD);
    EXPECT_EQ(area->g_crypt_auth, CRYPT_AUTH_GOOD);
    // Decrypting writes neither of these: they still tell of the encryption.
    EXPECT_EQ(area->g_crypt_pad_len, 20);
    EXPECT_EQ(area->g_crypt_type, 3);
}

// Each block goes through Rijndael-256/256 under key characters 0..31, then under 32..63, bytes
// loaded column by column; the last block is the rest of the text and '0' pad characters.
TEST_F(Zuvi512Crypt, EncryptsEachBlockUnderTheFirstKeyHalfThenTheSecond) {
    const std::string key = "0123456789abcdefghijklmnopqrstuvWXYZ!#$%&()*+-./:;<=>?@[]^_{|}~";
    ASSERT_EQ(key.size(), 63u);  // completed with one '0'
    const bytes clear = random_bytes(44, 7);
    const bytes envelope = encrypt(clear, key);
    const std::size_t h = std::strlen(area->g_crypt_header);
    const std::string key64 = key + "0";
    EXPECT_STREQ(area->g_crypt_key64, key64.c_str());

    round_key_schedule first;
    round_key_schedule second;
    rijndael_key_matrix matrix;
    for (int n = 0; n < 32; ++n) matrix[n % 4][n / 4] = static_cast<unsigned char>(key64[n]);
    ASSERT_EQ(rijndael_key_setup(matrix, 256, 256, first), 0);
    for (int n = 0; n < 32; ++n) matrix[n % 4][n / 4] = static_cast<unsigned char>(key64[32 + n]);
    ASSERT_EQ(rijndael_key_setup(matrix, 256, 256, second), 0);
    bytes padded = clear;
    padded.resize(64, '0');
    for (std::size_t block = 0; block < 2; ++block) {
        rijndael_state state;
        for (int n = 0; n < 32; ++n) state[n % 4][n / 4] = padded[32 * block + n];
        rijndael_encrypt_block(state, 256, 256, first);
        rijndael_encrypt_block(state, 256, 256, second);
        for (int n = 0; n < 32; ++n) EXPECT_EQ(envelope[h + 32 * block + n], state[n % 4][n / 4]) << block << ":" << n;
    }
}

TEST_F(Zuvi512Crypt, OnlyTheFirst64KeyCharactersCountAndShortKeysAreCompletedWithZeros) {
    const bytes clear = text_bytes("a text of forty bytes, more or less....");
    auto blocks_for = [&](const std::string& key) {
        const bytes envelope = encrypt(clear, key);
        return bytes(envelope.begin() + static_cast<long>(std::strlen(area->g_crypt_header)), envelope.end());
    };
    const std::string key64(std::string("k3y-") + std::string(60, 'q'));
    EXPECT_EQ(blocks_for(key64), blocks_for(key64 + "these characters are ignored"));
    EXPECT_EQ(blocks_for("short"), blocks_for("short" + std::string(59, '0')));
    EXPECT_EQ(blocks_for(""), blocks_for(std::string(64, '0')));
    EXPECT_NE(blocks_for("short"), blocks_for("shorT"));
    // Each key half matters.
    EXPECT_NE(blocks_for(key64), blocks_for(key64.substr(0, 63) + "r"));
    EXPECT_NE(blocks_for(key64), blocks_for("K" + key64.substr(1)));
}

TEST_F(Zuvi512Crypt, BlocksAreIndependentAndRepeatable) {
    bytes clear = random_bytes(32, 11);
    clear.insert(clear.end(), clear.begin(), clear.end());  // two equal 32-byte pieces
    const bytes tail = text_bytes("tail");
    clear.insert(clear.end(), tail.begin(), tail.end());
    const bytes first = encrypt(clear, "repeat");
    const std::size_t h = std::strlen(area->g_crypt_header);
    EXPECT_TRUE(std::equal(first.begin() + static_cast<long>(h), first.begin() + static_cast<long>(h) + 32,
                           first.begin() + static_cast<long>(h) + 32));
    const bytes second = encrypt(clear, "repeat");
    EXPECT_TRUE(std::equal(first.begin() + static_cast<long>(h), first.end(), second.begin() + static_cast<long>(h)));
}

TEST_F(Zuvi512Crypt, DecryptsClearTextEndingInPadCharactersWhole) {
    for (const std::string& text : {std::string("ends in zeros 000"), std::string(32, '0'), std::string(40, '0'), std::string("0")}) {
        const bytes clear = text_bytes(text);
        encrypt(clear, "zeros");
        EXPECT_EQ(decrypt(area->g_crypt_b16_out, "zeros"), clear) << text;
    }
}

TEST_F(Zuvi512Crypt, IgnoresEnvelopeBytesAfterTheLastWholeBlock) {
    const bytes clear = text_bytes("bytes after the last block");
    encrypt(clear, "key");
    const std::string b16 = area->g_crypt_b16_out;
    for (const std::string extra : {"00", "0102030405", "f", "00000000000000000000000000000000000000000000000000000000000000"}) {
        EXPECT_EQ(decrypt(b16 + extra, "key"), clear) << extra;
    }
}

TEST_F(Zuvi512Crypt, AnyDirectionButOneDecrypts) {
    const bytes clear = text_bytes("direction");
    encrypt(clear, "key");
    EXPECT_EQ(decrypt(area->g_crypt_b16_out, "key", 7), clear);
    EXPECT_EQ(area->g_crypt_direction, 7);
}

TEST_F(Zuvi512Crypt, WrongKeyFailsTheCheckAndWithoutAMacGivesOtherBytesOfTheSameLength) {
    const bytes clear = random_bytes(100, 3);
    encrypt(clear, "right key");
    EXPECT_EQ(decrypt(area->g_crypt_b16_out, "wrong key"), bytes{});
    EXPECT_EQ(area->g_crypt_auth, CRYPT_AUTH_FAILED);
    EXPECT_STREQ(area->g_crypt_info, CRYPT_INFO_MAC_FAILED);
    // What the wrong key made of the blocks is wiped, not left for a careless caller.
    EXPECT_EQ(bytes(area->g_crypt_out, area->g_crypt_out + 128), bytes(128, 0));

    // An envelope without a MAC cannot tell: as before, meaningless bytes of the right length.
    const bytes wrong = decrypt(WORKED_EXAMPLE, "1234");
    EXPECT_EQ(area->g_crypt_auth, CRYPT_AUTH_ABSENT);
    EXPECT_EQ(wrong.size(), 44u);
    EXPECT_NE(wrong, text_bytes(WORKED_EXAMPLE_TEXT));
}

TEST_F(Zuvi512Crypt, RoundTripsTheLargestClearTextAndRefusesALargerOne) {
    const bytes clear = random_bytes(CRYPT_IN_CAPACITY, 5);
    const bytes envelope = encrypt(clear, "large");
    EXPECT_EQ(envelope.size(), std::strlen(area->g_crypt_header) + CRYPT_IN_CAPACITY);
    EXPECT_EQ(decrypt(area->g_crypt_b16_out, "large"), clear);

    area->g_crypt_in_len = CRYPT_IN_CAPACITY + 1;
    std::strcpy(area->g_crypt_key, "large");
    EXPECT_EQ(zuvi512_crypt_area(*area, CRYPT_ENCRYPT), 1);
    EXPECT_EQ(area->g_crypt_out_len, 0);
    EXPECT_EQ(area->g_crypt_b16_out_len, 0);
    EXPECT_STREQ(area->g_crypt_b16_out, "");
}

// The first worked example of docs/envelope-format.md: an envelope of a writer from before the
// MAC, as another implementation would send it.
TEST_F(Zuvi512Crypt, DecryptsTheDocumentedWorkedExampleAndMarksItNotChecked) {
    ASSERT_EQ(std::strlen(WORKED_EXAMPLE), 562u);
    EXPECT_EQ(decrypt(WORKED_EXAMPLE, "4321"), text_bytes(WORKED_EXAMPLE_TEXT));
    EXPECT_EQ(area->g_crypt_auth, CRYPT_AUTH_ABSENT);
    EXPECT_STREQ(area->g_crypt_info, CRYPT_INFO_MAC_ABSENT);
    // Decrypting leaves the header unscrambled.
    const std::string header = area->g_crypt_header;
    EXPECT_EQ(header.substr(0, 25), "header_length=0000000217,");
    EXPECT_NE(header.find(",user_data=userdata,enc_date=2020-01-02,enc_time=03:04:05,enc_zone=zone,"), std::string::npos);

    // The same key and text encrypt to the same cipher blocks today, behind the longer header.
    encrypt(text_bytes(WORKED_EXAMPLE_TEXT), "4321");
    const std::string example = WORKED_EXAMPLE;
    EXPECT_EQ(std::string(area->g_crypt_b16_out).substr(2 * std::strlen(area->g_crypt_header)), example.substr(2 * 217));
}

// The second worked example: the same text, key, date and time with the MAC, which the document
// computes by its own rule; the check passing shows the code and the document agree.
TEST_F(Zuvi512Crypt, DecryptsTheDocumentedWorkedExampleWithItsMacAndChecksIt) {
    ASSERT_EQ(std::strlen(WORKED_EXAMPLE_WITH_MAC), 684u);
    EXPECT_EQ(decrypt(WORKED_EXAMPLE_WITH_MAC, "4321"), text_bytes(WORKED_EXAMPLE_TEXT));
    EXPECT_EQ(area->g_crypt_auth, CRYPT_AUTH_GOOD);
    EXPECT_NE(std::string(area->g_crypt_header)
                  .find(",user_data=mac1-f193550dd53c71ea6339cbdbfe29bb8feec2675cf4a9802d63b24b0d7399300a,"),
              std::string::npos);
    // Its blocks are those of the first example: the MAC changes the header only.
    EXPECT_EQ(std::string(WORKED_EXAMPLE_WITH_MAC).substr(2 * 278), std::string(WORKED_EXAMPLE).substr(2 * 217));
}

// An envelope from a clear header text (scrambled here) and block bytes.
std::string hand_made_envelope(const std::string& header, std::size_t block_bytes) {
    std::string scrambled = header;
    scramble_header(scrambled.data());
    bytes envelope(scrambled.begin(), scrambled.end());
    const bytes blocks = random_bytes(block_bytes, 9);
    envelope.insert(envelope.end(), blocks.begin(), blocks.end());
    return to_b16(envelope);
}

std::string header_with(const std::string& length_digits, const std::string& pad) {
    return "header_length=" + length_digits + ",crc=777,zuvi_ver=9,zuvi_type=512,pad_length=" + pad +
           ",nickname=,orig_file_name=,";
}


// A header whose length field tells its true length, plus extra.
std::string header_of_length(const std::string& pad, std::size_t extra = 0) {
    return header_with(ten_digits(header_with("0000000000", pad).size() + extra), pad);
}

TEST_F(Zuvi512Crypt, DamagedEnvelopesDecryptToNothing) {
    // A consistent hand-made envelope first: the builder below makes what the reader accepts.
    decrypt(hand_made_envelope(header_of_length("20"), 64), "key");
    EXPECT_EQ(area->g_crypt_out_len, 44);

    const bytes clear = text_bytes("Here is 44 chars texts ending with a period.");
    encrypt(clear, "key");
    const std::string valid = area->g_crypt_b16_out;
    struct damaged_case {
        const char* what;
        std::string b16;
    };
    const damaged_case cases[] = {
        {"header longer than the envelope", valid.substr(0, 300)},
        {"header longer than the envelope by one byte", hand_made_envelope(header_of_length("0", 1), 0)},
        {"no digits in the length field", hand_made_envelope(header_with("abcdefghij", "20"), 64)},
        {"zero header length", hand_made_envelope(header_with("0000000000", "20"), 64)},
        {"negative header length", hand_made_envelope(header_with("-000000050", "20"), 64)},
        {"huge header length", hand_made_envelope(header_with("9999999999", "20"), 64)},
        {"pad longer than the blocks", hand_made_envelope(header_of_length("20"), 16)},
        {"pad of 33 for one block", hand_made_envelope(header_of_length("33"), 32)},
        {"pad of 40, more than a block, for two blocks", hand_made_envelope(header_of_length("40"), 64)},
        {"header shorter than its own length field", hand_made_envelope(header_with("0000000020", "20"), 64)},
        {"huge pad", hand_made_envelope(header_of_length("99999999999999999999"), 64)},
        {"negative pad", hand_made_envelope(header_of_length("-5"), 64)},
        {"header and no block", hand_made_envelope(header_of_length("20"), 0)},
        {"not b16 at all", "this is not an envelope"},
        {"empty text", ""},
    };
    for (const auto& c : cases) {
        area->g_crypt_out_len = 12345;
        decrypt(c.b16, "key");
        EXPECT_EQ(area->g_crypt_out_len, 0) << c.what;
        EXPECT_EQ(area->g_crypt_in_len, (c.b16.size() + 1) / 2) << c.what;
        // The info text says so, and what is wrong, where a sound envelope leaves it as on entry.
        EXPECT_EQ(std::string(area->g_crypt_info).rfind("Damaged envelope: ", 0), 0u) << c.what << ": " << area->g_crypt_info;
    }
    decrypt(valid, "key");
    EXPECT_EQ(area->g_crypt_out_len, 44);
    EXPECT_STREQ(area->g_crypt_info, CRYPT_INFO_MAC_GOOD);
    // The envelope of an empty text is sound: it decrypts to nothing without a complaint.
    decrypt(to_b16(encrypt({}, "key")), "key");
    EXPECT_EQ(area->g_crypt_out_len, 0);
    EXPECT_STREQ(area->g_crypt_info, CRYPT_INFO_MAC_GOOD);
    EXPECT_EQ(area->g_crypt_auth, CRYPT_AUTH_GOOD);
}

TEST_F(Zuvi512Crypt, RefusesAB16TextWithoutTerminatorInsideItsBuffer) {
    std::memset(area->g_crypt_b16_in, 'a', sizeof area->g_crypt_b16_in);
    std::strcpy(area->g_crypt_key, "key");
    area->g_crypt_out_len = 12345;
    area->g_crypt_in_len = 12345;
    EXPECT_EQ(zuvi512_crypt_area(*area, CRYPT_DECRYPT), 1);
    EXPECT_EQ(area->g_crypt_out_len, 0);
    EXPECT_EQ(area->g_crypt_in_len, 0u);
}

// What a decryption reads from someone else's header (their nickname and file name land in the
// work area, as the reading rule says) is emptied before the user's own next envelope is made.
TEST_F(Zuvi512Crypt, AnIncomingNicknameAndFileNameNeverReachTheNextEnvelope) {
    // The incoming envelope, made by another client's work area with both fields filled.
    auto other = std::make_unique<crypt_work_area>();
    const std::string key = "shared key of the two correspondents";
    std::strcpy(reinterpret_cast<char*>(other->g_crypt_in), "incoming");
    other->g_crypt_in_len = 8;
    std::strcpy(other->g_crypt_key, key.c_str());
    std::strcpy(other->g_crypt_nickname, "mallory");
    std::strcpy(other->g_crypt_file_name, "evil.exe");
    zuvi512_crypt(other->g_crypt_in, other->g_crypt_out, &other->g_crypt_in_len, &other->g_crypt_out_len,
                  other->g_crypt_key, other->g_crypt_key64, &other->g_crypt_pad_len, other->g_crypt_info,
                  CRYPT_TEXT_CAPACITY, CRYPT_ENCRYPT, other->g_crypt_b16_in, other->g_crypt_b16_out,
                  &other->g_crypt_b16_out_len, other->g_crypt_version, other->g_crypt_nickname,
                  other->g_crypt_file_name, other->g_crypt_header, CRYPT_TEXT_CAPACITY, &other->g_crypt_type,
                  CRYPT_TEXT_CAPACITY, &other->g_crypt_auth);

    EXPECT_EQ(decrypt(other->g_crypt_b16_out, key), text_bytes("incoming"));
    ASSERT_STREQ(area->g_crypt_nickname, "mallory");
    ASSERT_STREQ(area->g_crypt_file_name, "evil.exe");

    const bytes envelope = encrypt(text_bytes("hi"), key);
    EXPECT_STREQ(area->g_crypt_nickname, "");
    EXPECT_STREQ(area->g_crypt_file_name, "");
    const std::string header = clear_header();
    EXPECT_NE(header.find(",pad_length=30,nickname=,orig_file_name=,orig_file_length=2,"), std::string::npos) << header;
    EXPECT_EQ(header.find("mallory"), std::string::npos);
    EXPECT_EQ(decrypt(to_b16(envelope), key), text_bytes("hi"));
}

// Every path makes the same cipher blocks, and reads what any other made.
TEST_F(Zuvi512Crypt, EnvelopesMadeOnOnePathReadTheSameOnEveryOther) {
    std::vector<rijndael_path> paths;
    for (rijndael_path path : {rijndael_path::reference, rijndael_path::aesni, rijndael_path::vaes})
        if (rijndael_path_supported(path)) paths.push_back(path);
    if (paths.size() < 2) GTEST_SKIP() << "this processor has no AES-NI: the reference is the only path";
    const rijndael_path before = rijndael_path_in_use();
    const std::string key = "a key text of sixty-two characters like the generated ones are";
    for (std::size_t length : {0, 31, 33, 64, 300, 20'000}) {
        const bytes clear = random_bytes(length, static_cast<unsigned>(length) + 7);
        std::vector<std::string> made;
        std::vector<std::string> blocks;
        for (rijndael_path path : paths) {
            ASSERT_TRUE(rijndael_use_path(path));
            encrypt(clear, key);
            made.push_back(area->g_crypt_b16_out);
            blocks.push_back(made.back().substr(2 * std::strlen(area->g_crypt_header)));
        }
        for (std::size_t maker = 0; maker < paths.size(); ++maker) {
            EXPECT_EQ(blocks[maker], blocks[0]) << "length " << length << " on " << rijndael_path_name(paths[maker]);
            for (rijndael_path reader : paths) {
                ASSERT_TRUE(rijndael_use_path(reader));
                EXPECT_EQ(decrypt(made[maker], key), clear) << "length " << length << " made on "
                                                             << rijndael_path_name(paths[maker]) << ", read on "
                                                             << rijndael_path_name(reader);
                EXPECT_EQ(area->g_crypt_auth, CRYPT_AUTH_GOOD);
            }
        }
    }
    rijndael_use_path(before);
}

}  // namespace
