// The envelope's MAC: one flipped bit anywhere that matters fails the check on every Rijndael
// path, envelopes without a MAC are read and marked, a reader from before the MAC still reads
// the new envelopes, and key texts the cipher treats as one pass each other's check.
#include "cipher/zuvi512_crypt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cipher/b16.h"
#include "cipher/envelope_header.h"
#include "cipher/rijndael.h"
#include "cipher/rijndael_path.h"
#include "tests/cipher/zuvi512_crypt_fixture.h"

using namespace zuvi512_testing;

namespace {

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
