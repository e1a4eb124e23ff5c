// The text utilities: search, value and field cutting, and the rule that a copy which does not
// fit is skipped whole, leaving the destination exactly as it was.
#include "state/text_utils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FindText, GivesTheFirstOccurrenceOrZeroWithBothPositionsZero) {
    struct find_case {
        const char* text;
        const char* pattern;
        int result;
        int start;
        int end;
    };
    const find_case cases[] = {
        {"", "a", 0, 0, 0},         {"abc", "", 0, 0, 0},      {"", "", 0, 0, 0},
        {"x]]", "]]", 1, 1, 2},     {"aaab", "aab", 1, 1, 3},  {"x]]]]", "]]", 1, 1, 2},
        {"abc", "abc", 1, 0, 2},    {"abc", "c", 1, 2, 2},     {"abc", "abcd", 0, 0, 0},
        {"abc", "x", 0, 0, 0},
    };
    for (const auto& c : cases) {
        int start = 99;
        int end = 99;
        EXPECT_EQ(find_text(c.text, c.pattern, &start, &end), c.result) << c.text << " / " << c.pattern;
        EXPECT_EQ(start, c.start) << c.text << " / " << c.pattern;
        EXPECT_EQ(end, c.end) << c.text << " / " << c.pattern;
    }
}

TEST(ValueAfterKey, CopiesOnlyAWholeNonEmptyValueAndSaysWhatItFound) {
    const char* header = "zuvi_ver=9,nickname=,pad_length=20,";
    struct value_case {
        const char* text;
        std::string key;
        std::size_t capacity;
        int result;
        const char* value;
    };
    const value_case cases[] = {
        {header, "pad_length=", 100, 1, "20"},
        {header, "zuvi_ver=", 100, 1, "9"},
        {header, "nickname=", 100, 1, "default"},    // empty value: buffer kept
        {header, "pad_length=", 1, 1, "default"},    // longer than the capacity: kept
        {header, "pad_length=", 2, 1, "20"},         // exactly the capacity
        {header, "enc_zone=", 100, 0, "0"},          // key absent
        {"pad_length=20", "pad_length=", 100, 0, "0"},  // no stop character after the key
        {"x,a=1", "a=", 100, 0, "0"},                // the only stop character is before the key
        {header, "", 100, 0, "0"},
        {header, std::string(200, 'k'), 100, 0, "0"},
        {header, std::string(201, 'k'), 100, -1, "default"},
    };
    for (const auto& c : cases) {
        char value[101] = "default";
        EXPECT_EQ(value_after_key(c.text, c.key.c_str(), ',', value, c.capacity), c.result) << c.key;
        EXPECT_STREQ(value, c.value) << c.key;
    }
}

TEST(CopyRange, RefusesRangesTooLongOrAsLongAsTheSource) {
    struct range_case {
        const char* source;
        std::size_t capacity;
        int first;
        int last;
        int result;
        const char* destination;
    };
    const range_case cases[] = {
        {"abcdef", 10, 1, 3, 1, "bcd"},
        {"abcdef", 3, 1, 3, 1, "bcd"},
        {"abcdef", 2, 1, 3, 0, "kept"},
        {"abcdef", 10, 0, 5, 0, "kept"},   // the whole source
        {"abcdef", 10, 0, 4, 1, "abcde"},
        {"abcdef", 10, 3, 2, 1, "kept"},   // empty range
        {"", 10, 3, 2, 0, "kept"},
        {"abcdef", 10, 4, 9, 0, "kept"},   // past the end of the source
        {"abcdef", 10, -1, 2, 0, "kept"},
    };
    for (const auto& c : cases) {
        char destination[11] = "kept";
        EXPECT_EQ(copy_range(c.source, destination, c.capacity, c.first, c.last), c.result)
            << c.source << " " << c.first << ".." << c.last;
        EXPECT_STREQ(destination, c.destination) << c.source << " " << c.first << ".." << c.last;
    }
}

TEST(CopyTail, CopiesFromThePositionToTheEndWhenItFits) {
    struct tail_case {
        std::size_t capacity;
        int first;
        int result;
        const char* destination;
    };
    const tail_case cases[] = {
        {10, 2, 1, "cdef"}, {4, 2, 1, "cdef"}, {3, 2, 0, "kept"}, {10, 0, 1, "abcdef"},
        {10, 5, 1, "f"},    {10, 6, 0, "kept"}, {10, -1, 0, "kept"},
    };
    for (const auto& c : cases) {
        char destination[11] = "kept";
        EXPECT_EQ(copy_tail("abcdef", destination, c.capacity, c.first), c.result) << c.first << " cap " << c.capacity;
        EXPECT_STREQ(destination, c.destination) << c.first << " cap " << c.capacity;
    }
}

TEST(BoundedCopies, CopyOrAppendWholeOrNotAtAll) {
    char destination[21] = "kept";
    EXPECT_EQ(copy_bounded(destination, "0123456789", 9), destination);
    EXPECT_STREQ(destination, "kept");
    copy_bounded(destination, "0123456789", 10);
    EXPECT_STREQ(destination, "0123456789");

    char text[21] = "abc";
    EXPECT_EQ(append_bounded(text, "defg", 6), text);
    EXPECT_STREQ(text, "abc");
    append_bounded(text, "defg", 7);
    EXPECT_STREQ(text, "abcdefg");
    append_bounded(text, "", 7);
    EXPECT_STREQ(text, "abcdefg");
}

TEST(NthField, CutsFieldsCountedFromOne) {
    struct field_case {
        const char* source;
        int n;
        char delimiter;
        std::size_t capacity;
        const char* field;
    };
    const field_case cases[] = {
        {"a.txt,b.txt,c.txt", 1, ',', 100, "a.txt"},
        {"a.txt,b.txt,c.txt", 2, ',', 100, "b.txt"},
        {"a.txt,b.txt,c.txt", 3, ',', 100, "c.txt"},
        {"a.txt,b.txt,c.txt", 4, ',', 100, ""},
        {",x", 1, ',', 100, ""},
        {",x", 2, ',', 100, "x"},
        {"abc", 1, ',', 100, "abc"},
        {"a,,b", 2, ',', 100, ""},
        {"a,,b", 3, ',', 100, "b"},
        {"abc", 0, ',', 100, ""},
        {"", 1, ',', 100, ""},
        {"abcdef,x", 1, ',', 6, "abcdef"},
        {"abcdef,x", 1, ',', 5, ""},   // too long for the destination: the empty text, never a cut one
    };
    for (const auto& c : cases) {
        char destination[101] = "old";
        EXPECT_EQ(nth_field(destination, c.source, c.n, c.delimiter, c.capacity), destination);
        EXPECT_STREQ(destination, c.field) << c.source << " #" << c.n;
    }
}

TEST(NthFieldTrimmed, TrimsEveryFieldButTheFirst) {
    const char* book = "bob,K1;\r\nann,K2;\r\n";
    struct trimmed_case {
        const char* source;
        int n;
        const char* field;
    };
    const trimmed_case cases[] = {
        {book, 1, "bob,K1"}, {book, 2, "ann,K2"}, {book, 3, ""},
        {"  a ;  b  ;c", 1, "  a "}, {"  a ;  b  ;c", 2, "b"},
        {"x;\x7f\x80y z\xff\t", 2, "y z"},   // codes 127 and up count as blanks at the ends
        {"x; \r\n ", 2, ""},
    };
    for (const auto& c : cases) {
        char destination[101] = "old";
        nth_field_trimmed(destination, c.source, c.n, ';', 100);
        EXPECT_STREQ(destination, c.field) << "#" << c.n;
    }
}

TEST(CharacterTools, CountAndMask) {
    EXPECT_EQ(count_char("a,b,,c,", ','), 4);
    EXPECT_EQ(count_char("", ','), 0);
    EXPECT_EQ(count_char("abc", 'x'), 0);

    char text[] = "a\tb\x7f\x80 ~\r\n";
    EXPECT_EQ(mask_unprintable(text), 1);
    EXPECT_STREQ(text, "a.b.. ~..");
}

}  // namespace
