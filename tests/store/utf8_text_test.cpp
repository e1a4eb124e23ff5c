// The cleaning of chat text: what a person types passes untouched, line breaks become CR LF,
// and only stray control characters and ill-formed UTF-8 are replaced, each by one U+FFFD.
#include "store/utf8_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string R = UTF8_REPLACEMENT;

// The buffer starts full of '#', so the zero found at out[written] must have been put there by the
// call. The extra byte is for that zero, which the capacity leaves out.
std::string cleaned(const std::string& in, std::size_t capacity) {
    std::vector<char> out(capacity + 1, '#');
    const std::size_t written = clean_utf8_text(in.data(), in.size(), out.data(), capacity);
    EXPECT_EQ(out[written], '\0');
    return std::string(out.data(), written);
}

// Cleaning can lengthen a text, since a one-byte control character becomes the three bytes of
// U+FFFD, so the capacity has to grow with the input.
std::string cleaned(const std::string& in) { return cleaned(in, CLEAN_TEXT_GROWTH * in.size()); }

TEST(CleanUtf8Text, KeepsWhatPeopleTypeAndReplacesOnlyWhatNobodyTypes) {
    struct clean_case {
        const char* what;
        std::string in;
        std::string out;
    };
    // A sequence that began correctly and was cut short goes as one replacement: E2 82 gives one.
    // Where the second byte may not follow the lead, each byte is replaced by itself: the
    // surrogate ED A0 80 gives three.
    const clean_case cases[] = {
        {"letters of several scripts, symbols and an emoji",
         "Grüße aus Köln, 5 € — привет, こんにちは, مرحبا 😀", "Grüße aus Köln, 5 € — привет, こんにちは, مرحبا 😀"},
        {"tab stays", "a\tb", "a\tb"},
        {"CR LF stays one break", "a\r\nb", "a\r\nb"},
        {"lone LF and lone CR become CR LF", "a\nb\rc", "a\r\nb\r\nc"},
        {"CR CR LF is two breaks", "a\r\r\nb", "a\r\n\r\nb"},
        {"NEL, line and paragraph separators are breaks", "a\xC2\x85" "b\u2028c\u2029d", "a\r\nb\r\nc\r\nd"},
        {"C0 controls, DEL and C1 controls", std::string("a\0b\x01\x1b[31m\x7f\xC2\x80\xC2\x9F", 13),
         "a" + R + "b" + R + R + "[31m" + R + R + R},
        {"last character before the controls stays", "\xC2\xA0\xC2\xA0", "\xC2\xA0\xC2\xA0"},
        {"a byte that is no lead", "a\x80z\xBFz", "a" + R + "z" + R + "z"},
        {"bytes never used in UTF-8", "\xC0\xAF\xF5\x80\xFF", R + R + R + R + R},
        {"overlong forms", "\xE0\x80\xAF\xF0\x80\x80\xAF", R + R + R + R + R + R + R},
        {"surrogates", "\xED\xA0\x80", R + R + R},
        {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"highest code point and last BMP character", "\xF4\x8F\xBF\xBF\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF\xEF\xBF\xBF"},
        {"a cut sequence goes as one", "a\xE2\x82z\xF0\x9F\x98", "a" + R + "z" + R},
        {"Latin-1 from another program", "Gr\xFC\xDF" "e", "Gr" + R + R + "e"},
        {"empty", "", ""},
    };
    for (const clean_case& c : cases) {
        EXPECT_EQ(cleaned(c.in), c.out) << c.what;
        EXPECT_TRUE(utf8_text_is_clean(c.out.data(), c.out.size())) << c.what;
        // Text may pass through the cleaning more than once, so CR LF and U+FFFD must themselves
        // count as clean.
        EXPECT_EQ(cleaned(c.out), c.out) << c.what << ": cleaning twice changes nothing more";
    }
}

TEST(CleanUtf8Text, StopsBeforeACharacterThatDoesNotFitWhole) {
    const std::string text = "ab€😀\r\n";
    struct fit_case {
        std::size_t capacity;
        std::string out;
    };
    // The pieces end at 2, 5, 9 and 11 bytes. At capacity 10 there is room for the CR but not for
    // the LF, so neither is written.
    const fit_case cases[] = {{0, ""}, {2, "ab"}, {4, "ab"}, {5, "ab€"}, {8, "ab€"}, {9, "ab€😀"}, {10, "ab€😀"},
                              {11, "ab€😀\r\n"}};
    for (const fit_case& c : cases) EXPECT_EQ(cleaned(text, c.capacity), c.out) << c.capacity;
    // Four controls would need 12 bytes. Six hold exactly two replacements.
    EXPECT_EQ(cleaned(std::string(4, '\x01'), 6), R + R) << "a replacement that does not fit is left off whole";
}

TEST(Utf8TextIsClean, RefusesIllFormedBytesAndStrayControls) {
    EXPECT_TRUE(utf8_text_is_clean("Grüße\r\n\t😀", std::strlen("Grüße\r\n\t😀")));
    EXPECT_TRUE(utf8_text_is_clean("", 0));
    // The first string is built with its length, because otherwise it would end at the zero byte
    // it is meant to carry.
    for (const std::string& bad : {std::string("a\0b", 3), std::string("\x1b"), std::string("\x7f"),
                                  std::string("\xC2\x90"), std::string("\xC3"), std::string("\xED\xBF\xBF")}) {
        EXPECT_FALSE(utf8_text_is_clean(bad.data(), bad.size())) << bad;
    }
}

TEST(Utf8CharStart, NeverCutsACharacter) {
    const std::string text = "a€😀";  // 1 + 3 + 4 bytes
    // Positions 1 to 3 lie in the euro sign and go back to 1, positions 4 to 7 go back to 4.
    // Position 9 is past the end and gives the text's size, 8.
    const std::size_t expected[] = {0, 1, 1, 1, 4, 4, 4, 4, 8, 8};
    for (std::size_t position = 0; position < std::size(expected); ++position) {
        EXPECT_EQ(utf8_char_start(text.data(), text.size(), position), expected[position]) << position;
    }
}

}  // namespace
