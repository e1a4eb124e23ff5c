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

namespace {

using bytes = std::vector<unsigned char>;

std::string to_b16(const bytes& data) {
    std::string text(2 * data.size() + 1, '\0');
    b16_encode(data.data(), data.size(), text.data());
    text.resize(2 * data.size());
    return text;
}

bytes random_bytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    bytes data(count);
    for (auto& b : data) b = static_cast<unsigned char>(random());
    return data;
}

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

constexpr const char* WORKED_EXAMPLE_TEXT = "Here is 44 chars texts ending with a period.";
// The worked examples of docs/envelope-format.md under the key text "4321": without and with
// the MAC (written on 2020-01-02 at 03:04:05).
constexpr const char* WORKED_EXAMPLE =
    "6b6665666873636e686f6b766b3e343233313432333335392f64766540383b392f7b79786c607a67753e3d2e7d767a6b6275"
    "7d72683e3933352d7463676070677168786a4033342e716a676d71627167402d73746c6863686c6d696171627167402d7374"
    "6c6863686c6d69616f66726977694136372d797568736370646e693f787469742f707669626f656f683e73746a2d79756873"
    "63666475653f78746974676278632f66726562656576683e363235313132342e34342f66726562756d6f683e34353d31383c"
    "333630677164637c726f693f7d7072672fdafe2b98ea96c5e86a833694d2a1bec23029a471b8f01e391d35036a4008181832"
    "b0daa48ab808efdefd9f2e2b7a6ffe49bbfc3f1352ff0d453a63cc3e159c06";
constexpr const char* WORKED_EXAMPLE_WITH_MAC =
    "6b6665666873636e686f6b766b3e34323331343233333b3a2f64766540383b392f7b79786c607a67753e3d2e7d767a6b6275"
    "7d72683e3933352d7463676070677168786a4033342e716a676d71627167402d73746c6863686c6d696171627167402d7374"
    "6c6863686c6d69616f66726977694136372d797568736370646e693f787469742f707669626f656f683e73746a2d79756873"
    "63666475653f706267333067353b363639326765393566383567643737353c646666656769343c63663a6966696535373b37"
    "666738633c39343467373764353566326738373b3c343432642d697066606863776641343333342f33323132352d69706660"
    "786b70664132363b34363d31392e686f67617d707267407b7370682ddafe2b98ea96c5e86a833694d2a1bec23029a471b8f0"
    "1e391d35036a4008181832b0daa48ab808efdefd9f2e2b7a6ffe49bbfc3f1352ff0d453a63cc3e159c06";

class Zuvi512Crypt : public ::testing::Test {
protected:
    // The work area is about 15 MB: never on the stack.
    std::unique_ptr<crypt_work_area> area = std::make_unique<crypt_work_area>();

    // Encrypts clear under key; gives the envelope bytes.
    bytes encrypt(const bytes& clear, const std::string& key) {
        if (!clear.empty()) std::memcpy(area->g_crypt_in, clear.data(), clear.size());
        area->g_crypt_in_len = static_cast<unsigned>(clear.size());
        std::strcpy(area->g_crypt_key, key.c_str());
        EXPECT_EQ(zuvi512_crypt_area(*area, CRYPT_ENCRYPT), 1);
        return bytes(area->g_crypt_out, area->g_crypt_out + area->g_crypt_out_len);
    }

    // Decrypts b16 text under key; gives the result length's worth of clear bytes.
    bytes decrypt(const std::string& b16, const std::string& key, int direction = CRYPT_DECRYPT) {
        std::strcpy(area->g_crypt_b16_in, b16.c_str());
        std::strcpy(area->g_crypt_key, key.c_str());
        EXPECT_EQ(zuvi512_crypt_area(*area, direction), 1);
        EXPECT_GE(area->g_crypt_out_len, 0);
        return bytes(area->g_crypt_out, area->g_crypt_out + area->g_crypt_out_len);
    }

    std::string clear_header() const {
        std::string header = area->g_crypt_header;
        unscramble_header(header.data());
        return header;
    }
};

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

std::string ten_digits(std::size_t value) {
    const std::string digits = std::to_string(value);
    return std::string(10 - digits.size(), '0') + digits;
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

std::string b16_of(const bytes& data) { return to_b16(data); }

bytes bytes_of(const std::string& b16) {
    bytes data(b16.size() / 2 + 1);
    data.resize(b16_decode(data.data(), b16.c_str()));
    return data;
}

// The envelope b16 with one bit of byte at flipped, as a line or a disk might do it.
std::string with_bit_flipped(const std::string& b16, std::size_t at, int bit) {
    bytes data = bytes_of(b16);
    data.at(at) = static_cast<unsigned char>(data.at(at) ^ (1 << bit));
    return b16_of(data);
}

// The envelope b16 with its clear header edited (the first from replaced by to) and its length
// field written anew, so that it stays consistent; the blocks stay as they were.
std::string with_header_edit(const std::string& b16, const std::string& from, const std::string& to) {
    const bytes data = bytes_of(b16);
    const std::size_t h = static_cast<std::size_t>(read_header_length(data.data(), data.size()));
    std::string header(data.begin(), data.begin() + static_cast<long>(h));
    unscramble_header(header.data());
    const std::size_t at = header.find(from);
    if (at == std::string::npos) return "";
    header.replace(at, from.size(), to);
    header.replace(14, 10, ten_digits(header.size()));
    scramble_header(header.data());
    bytes edited(header.begin(), header.end());
    edited.insert(edited.end(), data.begin() + static_cast<long>(h), data.end());
    return b16_of(edited);
}

// What a reader from before the MAC does, by hand on the reference cipher: the header length
// from the first 25 characters, the pad length from the header, the blocks after the header
// under the two key halves. Nothing else of the header is read.
bytes read_as_before_the_mac(const std::string& b16, const std::string& key) {
    const bytes data = bytes_of(b16);
    const std::size_t h = static_cast<std::size_t>(read_header_length(data.data(), data.size()));
    std::string header(data.begin(), data.begin() + static_cast<long>(h));
    unscramble_header(header.data());
    const std::size_t pad_at = header.find(",pad_length=") + std::strlen(",pad_length=");
    const std::size_t pad = std::stoul(header.substr(pad_at, header.find(',', pad_at) - pad_at));
    std::string key64 = key.substr(0, 64);
    key64.resize(64, '0');
    round_key_schedule schedules[2];
    for (int half = 0; half < 2; ++half) {
        rijndael_key_matrix matrix;
        for (int n = 0; n < 32; ++n) matrix[n % 4][n / 4] = static_cast<unsigned char>(key64[32 * half + n]);
        rijndael_key_setup(matrix, 256, 256, schedules[half]);
    }
    bytes clear;
    for (std::size_t at = h; at + 32 <= data.size(); at += 32) {
        rijndael_state state;
        for (int n = 0; n < 32; ++n) state[n % 4][n / 4] = data[at + n];
        rijndael_decrypt_block(state, 256, 256, schedules[1]);
        rijndael_decrypt_block(state, 256, 256, schedules[0]);
        for (int n = 0; n < 32; ++n) clear.push_back(state[n % 4][n / 4]);
    }
    clear.resize(clear.size() - pad);
    return clear;
}

std::vector<rijndael_path> supported_paths() {
    std::vector<rijndael_path> paths;
    for (rijndael_path path : {rijndael_path::reference, rijndael_path::aesni, rijndael_path::vaes})
        if (rijndael_path_supported(path)) paths.push_back(path);
    return paths;
}

// One bit changed anywhere that matters (a cipher block, a header field, the MAC itself) fails
// the check, on every Rijndael path; nothing of what the blocks decrypted to is handed out.
TEST_F(Zuvi512Crypt, OneFlippedBitInABlockAHeaderFieldOrTheMacFailsTheCheckOnEveryPath) {
    const rijndael_path before = rijndael_path_in_use();
    const std::string key = "a key text of sixty-two characters like the generated ones are";
    const bytes clear = text_bytes(WORKED_EXAMPLE_TEXT);  // two blocks, pad 20
    for (rijndael_path path : supported_paths()) {
        SCOPED_TRACE(rijndael_path_name(path));
        ASSERT_TRUE(rijndael_use_path(path));
        const std::string b16 = to_b16(encrypt(clear, key));
        const std::string header = clear_header();
        const std::size_t h = header.size();
        const std::size_t mac_at = header.find(",user_data=mac1-") + std::strlen(",user_data=mac1-");
        auto value_at = [&](const char* field) { return header.find(field) + std::strlen(field); };
        struct flip_case {
            const char* what;
            std::size_t at;
            int bit;
        };
        const flip_case cases[] = {
            {"first cipher block, first byte", h, 0},
            {"first cipher block, a middle byte", h + 17, 3},
            {"last cipher block, last byte (in the pad)", h + 63, 7},
            {"last cipher block, a byte of text", h + 40, 1},
            {"pad_length", value_at(",pad_length="), 0},
            {"orig_file_length", value_at(",orig_file_length="), 1},
            {"header_length, last digit", 23, 0},
            {"zuvi_ver", value_at(",zuvi_ver="), 2},
            {"enc_time", value_at(",enc_time=") + 7, 0},
            {"nickname's key", value_at(",nickname") - 2, 1},
            {"the MAC, first digit", mac_at, 0},
            {"the MAC, last digit", mac_at + 63, 6},
            {"the MAC's prefix", mac_at - 3, 0},
        };
        ASSERT_EQ(decrypt(b16, key), clear);
        ASSERT_EQ(area->g_crypt_auth, CRYPT_AUTH_GOOD);
        for (const flip_case& c : cases) {
            std::memset(area->g_crypt_out, 0xaa, 64);
            EXPECT_EQ(decrypt(with_bit_flipped(b16, c.at, c.bit), key), bytes{}) << c.what;
            EXPECT_EQ(area->g_crypt_auth, CRYPT_AUTH_FAILED) << c.what;
            // Every block decrypted was wiped after the failed check (a change that makes the
            // envelope damaged decrypts none): what the result holds is zeros or what it held.
            EXPECT_TRUE(std::all_of(area->g_crypt_out, area->g_crypt_out + 64,
                                    [](unsigned char b) { return b == 0 || b == 0xaa; }))
                << c.what;
            const std::string info = area->g_crypt_info;
            EXPECT_TRUE(info == CRYPT_INFO_MAC_FAILED || info.rfind("Damaged envelope: ", 0) == 0) << c.what << ": " << info;
        }
        // The one block of an empty text holds nothing but pad, and is covered all the same.
        const std::string empty = to_b16(encrypt({}, key));
        const std::size_t empty_h = std::strlen(area->g_crypt_header);
        for (std::size_t at : {empty_h, empty_h + 31}) {
            EXPECT_EQ(decrypt(with_bit_flipped(empty, at, 4), key), bytes{});
            EXPECT_EQ(area->g_crypt_auth, CRYPT_AUTH_FAILED) << "empty text, block byte " << at - empty_h;
        }
    }
    rijndael_use_path(before);
}

// What older writers make, or an envelope whose field says it carries no MAC, is read as before
// and marked as not checked; a user_data value that is neither that nor a MAC's form fails.
TEST_F(Zuvi512Crypt, AnEnvelopeWithoutAMacIsReadAndMarkedAndABadMacFieldFails) {
    const std::string key = "shared";
    const bytes clear = text_bytes(WORKED_EXAMPLE_TEXT);
    const std::string b16 = to_b16(encrypt(clear, key));
    const std::string header = clear_header();
    const std::size_t mac_at = header.find("user_data=mac1-");
    const std::string field = header.substr(mac_at, header.find(',', mac_at) - mac_at);
    const std::string digits = field.substr(std::strlen("user_data=mac1-"));
    std::string upper = digits;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct field_case {
        const char* what;
        std::string to;
        int auth;
    };
    const field_case cases[] = {
        {"the value older writers wrote", "user_data=userdata", CRYPT_AUTH_ABSENT},
        {"no user_data field at all", "user_name=again", CRYPT_AUTH_ABSENT},
        {"the MAC itself", field, CRYPT_AUTH_GOOD},
        {"an empty value", "user_data=", CRYPT_AUTH_FAILED},
        {"a digit short", "user_data=mac1-" + digits.substr(1), CRYPT_AUTH_FAILED},
        {"a digit more", "user_data=mac1-" + digits + "0", CRYPT_AUTH_FAILED},
        {"upper-case digits", "user_data=mac1-" + upper, CRYPT_AUTH_FAILED},
        {"another rule's prefix", "user_data=mac2-" + digits, CRYPT_AUTH_FAILED},
        {"all zeros, as the place is held while writing", "user_data=mac1-" + std::string(64, '0'), CRYPT_AUTH_FAILED},
        {"something else", "user_data=UserData", CRYPT_AUTH_FAILED},
    };
    for (const field_case& c : cases) {
        const std::string edited = with_header_edit(b16, field, c.to);
        ASSERT_FALSE(edited.empty()) << c.what;
        const bytes got = decrypt(edited, key);
        EXPECT_EQ(area->g_crypt_auth, c.auth) << c.what;
        EXPECT_EQ(got, c.auth == CRYPT_AUTH_FAILED ? bytes{} : clear) << c.what;
        EXPECT_STREQ(area->g_crypt_info, c.auth == CRYPT_AUTH_GOOD     ? CRYPT_INFO_MAC_GOOD
                                         : c.auth == CRYPT_AUTH_ABSENT ? CRYPT_INFO_MAC_ABSENT
                                                                       : CRYPT_INFO_MAC_FAILED)
            << c.what;
    }
    // A MAC moved into another envelope of the same key does not fit its text.
    const std::string other = to_b16(encrypt(text_bytes("Here is 44 chars texts ending with a period!"), key));
    const std::string other_field = clear_header().substr(mac_at, field.size());
    EXPECT_EQ(decrypt(with_header_edit(other, other_field, field), key), bytes{});
    EXPECT_EQ(area->g_crypt_auth, CRYPT_AUTH_FAILED);
}

// The MAC's field is one readers before it never read: such a reader gets the clear text of a
// new envelope as it did of the old ones, on every length.
TEST_F(Zuvi512Crypt, AReaderFromBeforeTheMacReadsTheNewEnvelopesAsBefore) {
    const std::string key = "a key text of sixty-two characters like the generated ones are";
    for (std::size_t length : {0, 1, 31, 32, 33, 64, 1000}) {
        const bytes clear = random_bytes(length, static_cast<unsigned>(length) + 21);
        EXPECT_EQ(read_as_before_the_mac(to_b16(encrypt(clear, key)), key), clear) << length;
    }
    EXPECT_EQ(read_as_before_the_mac(WORKED_EXAMPLE_WITH_MAC, "4321"), text_bytes(WORKED_EXAMPLE_TEXT));
}

// Keys the cipher treats as one are one for the MAC too: the MAC key comes from the 64
// characters the cipher uses, not from the key text as typed.
TEST_F(Zuvi512Crypt, KeyTextsTheCipherTreatsAsOnePassTheCheckForEachOther) {
    const bytes clear = text_bytes("same key, other spelling");
    const std::string b16 = to_b16(encrypt(clear, "short"));
    for (const std::string& same : {"short" + std::string(59, '0'), "short" + std::string(59, '0') + "ignored"}) {
        EXPECT_EQ(decrypt(b16, same), clear) << same;
        EXPECT_EQ(area->g_crypt_auth, CRYPT_AUTH_GOOD) << same;
    }
    decrypt(b16, "shorT");
    EXPECT_EQ(area->g_crypt_auth, CRYPT_AUTH_FAILED);
}

}  // namespace
