// What the envelope tests share (zuvi512_crypt_test.cpp, envelope_mac_test.cpp): the fixture
// with its own work area and its encrypt and decrypt steps, byte and b16 helpers, and the worked
// examples of docs/envelope-format.md.
#pragma once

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

namespace zuvi512_testing {

using bytes = std::vector<unsigned char>;

inline std::string to_b16(const bytes& data) {
    std::string text(2 * data.size() + 1, '\0');
    b16_encode(data.data(), data.size(), text.data());
    text.resize(2 * data.size());
    return text;
}

inline bytes random_bytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    bytes data(count);
    for (auto& b : data) b = static_cast<unsigned char>(random());
    return data;
}

inline bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

inline constexpr const char* WORKED_EXAMPLE_TEXT = "Here is 44 chars texts ending with a period.";
// The worked examples of docs/envelope-format.md under the key text "4321": without and with
// the MAC (written on 2020-01-02 at 03:04:05).
inline constexpr const char* WORKED_EXAMPLE =
    "6b6665666873636e686f6b766b3e343233313432333335392f64766540383b392f7b79786c607a67753e3d2e7d767a6b6275"
    "7d72683e3933352d7463676070677168786a4033342e716a676d71627167402d73746c6863686c6d696171627167402d7374"
    "6c6863686c6d69616f66726977694136372d797568736370646e693f787469742f707669626f656f683e73746a2d79756873"
    "63666475653f78746974676278632f66726562656576683e363235313132342e34342f66726562756d6f683e34353d31383c"
    "333630677164637c726f693f7d7072672fdafe2b98ea96c5e86a833694d2a1bec23029a471b8f01e391d35036a4008181832"
    "b0daa48ab808efdefd9f2e2b7a6ffe49bbfc3f1352ff0d453a63cc3e159c06";
inline constexpr const char* WORKED_EXAMPLE_WITH_MAC =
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

inline std::string ten_digits(std::size_t value) {
    const std::string digits = std::to_string(value);
    return std::string(10 - digits.size(), '0') + digits;
}

}  // namespace zuvi512_testing
