// The envelope header: its exact fields and length, the scramble and the marker it yields,
// skipped pieces, and reading the length back from an envelope.
#include "cipher/envelope_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cipher/b16.h"
#include "cipher/enc_date_time.h"

namespace {

// Builds envelope headers in memory and checks both their clear and their scrambled text. Each
// header test that needs a full header goes through build(), which requires the builder to return
// 0 and hands back the scrambled text, an unscrambled copy and what was left in the scratch
// buffer. From there the tests check exact fields, the marker, skipped pieces and the length read
// back from raw bytes. The date and time stamps are tested apart, by shape and range, because they
// come from the clock.
constexpr std::size_t CAPACITY = 20'000;

const char HEADER_44[] =
    "header_length=0000000217,crc=777,zuvi_ver=9,zuvi_type=512,pad_length=20,nickname=,orig_file_name=,"
    "orig_file_length=44,user_name=user,org_name=org,user_data=userdata,enc_date=2020-01-02,"
    "enc_time=03:04:05,enc_zone=zone,";

struct built_header {
    std::string scrambled;
    std::string clear;
    std::string scratch;
};

built_header build(const std::string& nickname, const std::string& file_name, int pad, long length,
                   std::size_t capacity = CAPACITY, std::size_t scratch_capacity = CAPACITY) {
    // The fill leaves no zero byte in either buffer, so the strings made from them below end only
    // where the builder put a terminator.
    std::vector<char> header(capacity + 1, 'x');
    std::vector<char> scratch(scratch_capacity + 1, 'x');
    EXPECT_EQ(build_envelope_header(header.data(), "777", "9", 512, pad, nickname.c_str(), file_name.c_str(), length,
                                    "user", "org", "userdata", "2020-01-02", "03:04:05", "zone", capacity,
                                    scratch.data(), scratch_capacity),
              0);
    // Both header strings are copied while the text is still scrambled; only the second copy is
    // then unscrambled in place.
    built_header result{header.data(), header.data(), scratch.data()};
    unscramble_header(result.clear.data());
    return result;
}

TEST(EnvelopeHeader, HoldsTheFourteenFieldsAndItsOwnLength) {
    const built_header h = build("", "", 20, 44);
    EXPECT_EQ(h.clear, HEADER_44);
    // The 217 characters include the final comma but not the terminator, and the length field
    // counts itself.
    EXPECT_EQ(h.clear.size(), 217u);
    EXPECT_EQ(h.scratch, "217");
    EXPECT_EQ(h.scrambled.size(), 217u);
    EXPECT_NE(h.scrambled, h.clear);
}

TEST(EnvelopeHeader, RightAlignsLongerLengthsInTheTenDigitField) {
    // 783 nickname characters make the 217-character header 1000 long.
    const built_header h = build(std::string(783, 'n'), "", 20, 44);
    EXPECT_EQ(h.clear.size(), 1000u);
    // The key with its equals sign takes 14 characters, the padded number 10 and the comma 1, so
    // the first piece is 25 characters whatever the length.
    EXPECT_EQ(h.clear.substr(0, 25), "header_length=0000001000,");
    EXPECT_EQ(h.scratch, "1000");
}

TEST(EnvelopeHeader, ScrambledHeaderIsPrintableAndBeginsWithTheMarker) {
    const built_header h = build("", "", 20, 44);
    for (std::size_t i = 0; i < h.scrambled.size(); ++i) {
        const auto c = static_cast<unsigned char>(h.scrambled[i]);
        EXPECT_TRUE(c >= '!' && c <= '~') << "position " << i;
        // Scrambling adds a value chosen by position modulo 4. The subtraction is done in int, so
        // a character that had wrapped past 255 would show up as a negative difference.
        EXPECT_EQ(c - static_cast<unsigned char>(h.clear[i]), HEADER_SCRAMBLE_CYCLE[i % 4]) << "position " << i;
    }
    // Two bytes give four digits and a terminator. The marker depends only on the first two header
    // characters, "he", and the first two cycle values, so field contents cannot change it.
    char text[5];
    b16_encode(reinterpret_cast<const unsigned char*>(h.scrambled.data()), 2, text);
    EXPECT_STREQ(text, ENVELOPE_MARKER);
}

TEST(EnvelopeHeader, UnscramblingRestoresTheWholeHeaderOrItsFirst25Characters) {
    const built_header h = build("some nick", "letter.txt", 7, 12345);
    // The cycle starts at position 0, so a prefix can be unscrambled without the rest. 25
    // characters are just enough to hold the whole length field.
    std::string start = h.scrambled.substr(0, 25);
    unscramble_header(start.data());
    EXPECT_EQ(start, h.clear.substr(0, 25));
    std::string again = h.clear;
    scramble_header(again.data());
    EXPECT_EQ(again, h.scrambled);
}

TEST(EnvelopeHeader, SkipsWholePiecesThatDoNotFit) {
    // The nickname piece does not fit the header; the file name does not fit, but its key and
    // comma do. header_length counts what is there.
    const built_header h = build(std::string(300, 'n'), std::string(400, 'f'), 20, 44, 400, 250);
    EXPECT_EQ(h.clear.find("nickname="), std::string::npos);
    EXPECT_NE(h.clear.find(",orig_file_name=,orig_file_length=44,"), std::string::npos);
    // Seven zeros fill the ten-digit field only for a three-digit size. Here the ten characters of
    // an empty nickname piece are gone from the 217, which leaves 207.
    EXPECT_EQ(h.clear.substr(0, 25), "header_length=0000000" + std::to_string(h.clear.size()) + ",");

    // Too small even for the length field: no length is filled in and nothing is overrun.
    const built_header tiny = build("", "", 20, 44, 10, 10);
    EXPECT_LE(tiny.clear.size(), 10u);
    // The 25-character length piece cannot fit in 10, but the 8 characters of the crc piece can,
    // so the header starts with the crc.
    EXPECT_EQ(tiny.clear.rfind("crc=777,", 0), 0u);
}

TEST(EnvelopeHeader, ReadsTheLengthBackFromTheEnvelopeStart) {
    const built_header h = build("", "", 20, 44);
    std::vector<unsigned char> envelope(h.scrambled.begin(), h.scrambled.end());
    envelope.insert(envelope.end(), 32, 0x99);
    // The buffer holds 249 bytes, so a result of 217 must come from the digits and not from the
    // size passed in.
    EXPECT_EQ(read_header_length(envelope.data(), envelope.size()), 217);

    struct damaged_case {
        std::string clear_start;
        long length;
    };
    // Zero stands for a missing field as well as for one without a number. A minus sign is
    // accepted as one of the ten characters, so callers can receive a negative length, and the
    // comma after the number is not required.
    const damaged_case cases[] = {
        {"header_length=abcdefghij,", 0},
        {"header_length=,", 0},
        {"header_length", 0},
        {"nothing", 0},
        {"header_length=-000000001,", -1},
        {"header_length=0000000031x", 31},
        {"", 0},
    };
    for (const auto& c : cases) {
        std::string scrambled = c.clear_start;
        scramble_header(scrambled.data());
        EXPECT_EQ(read_header_length(reinterpret_cast<const unsigned char*>(scrambled.data()), scrambled.size()),
                  c.length)
            << c.clear_start;
    }
}

// Every 'd' of shape stands for a decimal digit; other characters stand for themselves.
bool has_shape(const std::string& text, const std::string& shape) {
    // Equal sizes keep the index below within both strings.
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
    }
    return true;
}

TEST(EnvelopeHeader, StampsHaveTheirFixedShapes) {
    char date[ENC_STAMP_CAPACITY + 1];
    char time[ENC_STAMP_CAPACITY + 1];
    EXPECT_EQ(format_enc_date(date), 1);
    EXPECT_EQ(format_enc_time(time), 1);
    // The shape must hold before the numbers are read: the fixed offsets below depend on it, and
    // std::stoi throws on text without digits.
    ASSERT_TRUE(has_shape(date, "dddd-dd-dd")) << date;
    ASSERT_TRUE(has_shape(time, "dd:dd:dd")) << time;
    const int month = std::stoi(std::string(date + 5, 2));
    const int day = std::stoi(std::string(date + 8, 2));
    EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31) << date;
    EXPECT_TRUE(std::stoi(std::string(time, 2)) <= 23 && std::stoi(std::string(time + 3, 2)) <= 59) << time;
}

}  // namespace
