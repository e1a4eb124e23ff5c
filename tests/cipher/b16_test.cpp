// b16: the encoding, the tolerant decoding of damaged text, and round trips.
#include "cipher/b16.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> decode(const std::string& text, std::size_t* count) {
    std::vector<unsigned char> bytes((text.size() + 1) / 2 + 1, 0xee);
    *count = b16_decode(bytes.data(), text.c_str());
    bytes.resize(*count);
    return bytes;
}

TEST(B16, EncodesLowercaseHighHalfFirst) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    char text[9];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(b16_encode(bytes, 4, text), 1);
    EXPECT_STREQ(text, "000fa0ff");
}

TEST(B16, EncodingNothingLeavesTheTextAsItWas) {
    char text[] = "kept";
    EXPECT_EQ(b16_encode(nullptr, 0, text), 1);
    EXPECT_STREQ(text, "kept");
}

TEST(B16, DecodesAndCarriesHalvesOverCharactersThatAreNotDigits) {
    struct decode_case {
        const char* text;
        std::vector<unsigned char> bytes;
    };
    const decode_case cases[] = {
        {"000fa0ff", {0x00, 0x0f, 0xa0, 0xff}},
        {"abc", {0xab, 0xcb}},    // the terminator stands in the last low half, which keeps its b
        {"zz41", {0x00, 0x41}},   // the first pair keeps the starting halves
        {"41zz", {0x41, 0x41}},   // the second pair repeats the first pair's halves
        {"4A", {0x40}},           // upper case is not a digit here
        {"f", {0xf0}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::size_t count = 99;
        EXPECT_EQ(decode(c.text, &count), c.bytes) << c.text;
        EXPECT_EQ(count, c.bytes.size()) << c.text;
    }
}

TEST(B16, DecodingTheEmptyTextSetsTheFirstByteToZero) {
    unsigned char byte = 0x77;
    EXPECT_EQ(b16_decode(&byte, ""), 0u);
    EXPECT_EQ(byte, 0);
}

TEST(B16, RoundTripsEveryByteValue) {
    for (std::size_t length : {1u, 2u, 255u, 256u, 1000u}) {
        std::vector<unsigned char> bytes(length);
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>((i * 7 + length) & 0xff);
        std::string text(2 * length + 1, '?');
        ASSERT_EQ(b16_encode(bytes.data(), length, text.data()), 1);
        EXPECT_EQ(std::strlen(text.c_str()), 2 * length);
        std::size_t count = 0;
        EXPECT_EQ(decode(text.c_str(), &count), bytes);
        EXPECT_EQ(count, length);
    }
}

}  // namespace
