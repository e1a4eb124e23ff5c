// b16: the encoding, the tolerant decoding of damaged text, and round trips.
#include "cipher/b16.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> decode(const std::string& text, std::size_t* count) {
    std::vector<unsigned char> bytes((text.size() + 1) / 2 + 1, 0xee);
    *count = b16_decode(bytes.data(), text.c_str());
    bytes.resize(*count);
    return bytes;
}

// The decoding rule read plainly, one pair at a time, to hold the fast decoder against.
std::vector<unsigned char> decode_by_the_rule(const std::string& text) {
    auto value = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    std::vector<unsigned char> bytes;
    int high = 0;
    int low = 0;
    for (std::size_t p = 0; p < text.size(); p += 2) {
        if (value(text[p]) >= 0) high = value(text[p]);
        if (p + 1 < text.size() && value(text[p + 1]) >= 0) low = value(text[p + 1]);
        bytes.push_back(static_cast<unsigned char>(16 * high + low));
    }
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

// Long texts go through whole groups of digits at once: one character that is not a digit, at
// any place of a group (first, last, between groups), in an odd-length tail, or in a text of
// every other kind of damage, must give what the pairwise rule gives.
TEST(B16, DecodesDamagedLongTextsAsThePairwiseRule) {
    std::mt19937 random(16);
    const std::string digits = "0123456789abcdef";
    std::string clean(301, '0');
    for (auto& c : clean) c = digits[random() % 16];
    const char damage[] = {'g', 'A', 'F', '/', ':', '`', ' ', '\x80', '\xff', 'z'};
    for (std::size_t length : {64u, 65u, 127u, 128u, 192u, 301u}) {
        const std::string base = clean.substr(0, length);
        for (std::size_t at = 0; at < length; ++at) {
            std::string text = base;
            text[at] = damage[at % sizeof damage];
            std::size_t count = 0;
            ASSERT_EQ(decode(text, &count), decode_by_the_rule(text)) << "length " << length << ", damage at " << at;
            EXPECT_EQ(count, (length + 1) / 2);
        }
    }
    // Many damaged characters at once, runs of them included.
    for (int trial = 0; trial < 200; ++trial) {
        std::string text = clean.substr(0, 1 + random() % 300);
        for (auto& c : text)
            if (random() % 4 == 0) c = static_cast<char>(1 + random() % 255);
        std::size_t count = 0;
        ASSERT_EQ(decode(text, &count), decode_by_the_rule(text)) << text;
    }
}

// Whole groups of bytes at once too, from any starting address of the text (the encoder lines
// its stores up first).
TEST(B16, EncodesLongRunsFromAnyAlignment) {
    std::vector<unsigned char> bytes(200);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 97 + 13);
    std::string expected;
    for (unsigned char b : bytes) {
        expected += "0123456789abcdef"[b >> 4];
        expected += "0123456789abcdef"[b & 15];
    }
    std::vector<char> text(2 * bytes.size() + 64);
    for (std::size_t offset = 0; offset < 40; ++offset) {
        for (std::size_t count : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 200u}) {
            std::fill(text.begin(), text.end(), 'x');
            b16_encode(bytes.data(), count, text.data() + offset);
            EXPECT_EQ(std::string(text.data() + offset), expected.substr(0, 2 * count)) << offset << " " << count;
            EXPECT_EQ(text[offset + 2 * count + 1], 'x') << "nothing written past the terminator";
        }
    }
}

}  // namespace
