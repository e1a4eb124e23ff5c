// Random keys: the unbiased draw of one symbol, and a whole key drawn from a scripted source:
// its symbols, the call after each one, and no key at all (and nothing left of it) when the
// source fails part way.
#include "cipher/random_key.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/secure_random.h"

namespace {

std::deque<std::uint32_t> g_script;

bool scripted_source(std::uint32_t* value) {
    if (g_script.empty()) return false;
    *value = g_script.front();
    g_script.pop_front();
    return true;
}

bool stuck_source(std::uint32_t* value) {
    *value = 0xFFFFFFFFu;
    return true;
}

bool os_source(std::uint32_t* value) { return secure_random_fill(value, sizeof *value); }

TEST(UniformDraw, RejectsTheIncompleteTopRange) {
    // 2^32 = 62 * 69273666 + 4: the four highest raw values would favour 0..3.
    constexpr std::uint32_t LIMIT = 62u * 69'273'666u;
    g_script = {0xFFFFFFFFu, LIMIT, LIMIT - 1};
    EXPECT_EQ(uniform_draw(62, scripted_source), 61);
    EXPECT_TRUE(g_script.empty()) << "two draws rejected, the third taken";
    g_script = {0, 61, 62, 123};
    EXPECT_EQ(uniform_draw(62, scripted_source), 0);
    EXPECT_EQ(uniform_draw(62, scripted_source), 61);
    EXPECT_EQ(uniform_draw(62, scripted_source), 0);
    EXPECT_EQ(uniform_draw(62, scripted_source), 61);
}

TEST(UniformDraw, FailingOrStuckSourceGivesNoValue) {
    g_script.clear();
    EXPECT_EQ(uniform_draw(62, scripted_source), -1);
    EXPECT_EQ(uniform_draw(62, stuck_source), -1);
    EXPECT_EQ(uniform_draw(0, os_source), -1);
}

TEST(UniformDraw, EverySymbolComesUpAboutEquallyOften) {
    constexpr int PER_SYMBOL = 2'000;
    std::array<int, 62> seen{};
    for (int i = 0; i < 62 * PER_SYMBOL; ++i) {
        const int value = uniform_draw(62, os_source);
        ASSERT_GE(value, 0);
        ASSERT_LT(value, 62);
        ++seen[static_cast<std::size_t>(value)];
    }
    // The standard deviation per symbol is about 44; 600 off would be 13 of them.
    for (int count : seen) {
        EXPECT_GT(count, PER_SYMBOL - 600);
        EXPECT_LT(count, PER_SYMBOL + 600);
    }
}

std::vector<int> g_placed;
void note_placed(int position) { g_placed.push_back(position); }

TEST(RandomKey, DrawsEachSymbolInOrderAndTellsEveryPositionOrWipesAFailedKey) {
    struct key_case {
        const char* what;
        std::deque<std::uint32_t> script;
        bool made;
        std::string key;     // expected when made
        int placed_count;    // positions 0.. told before the end or the failure
    };
    std::deque<std::uint32_t> whole;
    std::string whole_key;
    for (int p = 0; p < KEY_LENGTH; ++p) {
        // Value p, and for odd positions first a raw draw in the rejected top range.
        if (p % 2 == 1) whole.push_back(0xFFFFFFFFu);
        whole.push_back(static_cast<std::uint32_t>(p + 62 * p));
        whole_key += KEY_ALPHABET[p];
    }
    std::deque<std::uint32_t> cut(whole.begin(), whole.begin() + 30);  // 20 symbols, then nothing
    const std::vector<key_case> cases = {
        {"every symbol, rejected draws skipped", whole, true, whole_key, KEY_LENGTH},
        {"the source fails after 20 symbols", cut, false, "", 20},
        {"the source fails at once", {}, false, "", 0},
    };
    for (const key_case& c : cases) {
        g_script = c.script;
        g_placed.clear();
        char key[KEY_LENGTH + 1];
        std::memset(key, 'x', sizeof key);
        EXPECT_EQ(draw_random_key(key, scripted_source, note_placed), c.made) << c.what;
        std::vector<int> expected_positions;
        for (int p = 0; p < c.placed_count; ++p) expected_positions.push_back(p);
        EXPECT_EQ(g_placed, expected_positions) << c.what;
        if (c.made) {
            EXPECT_EQ(std::string(key), c.key) << c.what;
        } else {
            for (char ch : key) EXPECT_EQ(ch, '\0') << c.what << ": a failed key is wiped whole";
        }
    }
    // Without a callback the key is drawn all the same.
    char key[KEY_LENGTH + 1];
    EXPECT_TRUE(draw_random_key(key, secure_random_source, nullptr));
    EXPECT_EQ(std::strlen(key), static_cast<std::size_t>(KEY_LENGTH));
    EXPECT_EQ(std::strspn(key, KEY_ALPHABET), static_cast<std::size_t>(KEY_LENGTH));
}

}  // namespace
