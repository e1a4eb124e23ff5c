// The server's Argon2id against libsodium's, both ways, over parameters from the smallest to the
// server's own; strings it does not take; and the thread's work area kept between checks.
#include "server/argon2id.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <thread>

namespace {

std::string sodium_hash(const std::string& password, unsigned long long passes, std::size_t memory_kib) {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), passes, memory_kib * 1024) != 0) return "";
    return out;
}

TEST(Argon2id, AgreesWithLibsodiumBothWays) {
    ASSERT_GE(sodium_init(), 0);
    struct params_case {
        std::uint32_t memory_kib;  // libsodium's smallest is 8; not always a multiple of 4
        std::uint32_t passes;
        std::string password;
    } cases[] = {
        {8, 1, "pass word"},          {8, 2, ""},
        {33, 4, "ünïcödé \xF0\x9F\x94\x92"}, {64, 3, std::string(1'000, 'x')},
        {1'024, 1, "a"},              {19 * 1'024, 2, "the server's own"},
        {19 * 1'024 + 5, 3, "odd memory"},
    };
    for (const params_case& c : cases) {
        const std::string theirs = sodium_hash(c.password, c.passes, c.memory_kib);
        ASSERT_FALSE(theirs.empty());
        EXPECT_TRUE(argon2id_verify(theirs, c.password)) << theirs;
        EXPECT_FALSE(argon2id_verify(theirs, c.password + "!")) << theirs;
        const std::string ours = argon2id_hash(c.password, argon2_params{c.memory_kib, c.passes, 1});
        EXPECT_EQ(crypto_pwhash_str_verify(ours.c_str(), c.password.data(), c.password.size()), 0) << ours;
        argon2_params read;
        ASSERT_TRUE(argon2id_params_of(ours, &read)) << ours;
        EXPECT_EQ(read.memory_kib, c.memory_kib);
        EXPECT_EQ(read.passes, c.passes);
        EXPECT_EQ(read.lanes, 1u);
    }
}

TEST(Argon2id, StringsItDoesNotTakeMatchNothingOrGoToLibsodium) {
    const std::string good = sodium_hash("pw", 1, 8);
    const std::string tail = good.substr(good.find("$", 20));  // "$salt$tag"
    const std::string rejected[] = {
        "",
        "$argon2id$v=19$m=8,t=1,p=1$",
        "$argon2id$v=19$m=08,t=1,p=1" + tail,          // a leading zero
        "$argon2id$v=19$m=8,t=1,p=1$$",
        "$argon2id$v=19$m=8,t=1,p=1" + tail + "AAAA",  // a tag of another length
        "$argon2id$v=16$m=8,t=1,p=1" + tail,
        "$argon2i$v=19$m=8,t=1,p=1" + tail,
        "$argon2id$v=19$m=99999999999,t=1,p=1" + tail,
        "$argon2id$v=19$m=8,t=0,p=1" + tail,
        "$argon2id$v=19$m=8,t=1,p=1$!!!!$????",
    };
    for (const std::string& s : rejected) EXPECT_FALSE(argon2id_verify(s, "pw")) << s;
    EXPECT_TRUE(argon2id_verify(good, "pw"));
    // More memory than a work area takes: still verified, by libsodium.
    const std::string large = sodium_hash("pw", 1, ARGON2_AREA_MAX_KIB + 1'024);
    EXPECT_TRUE(argon2id_verify(large, "pw"));
    EXPECT_FALSE(argon2id_verify(large, "px"));
}

TEST(Argon2id, AThreadKeepsItsWorkAreaAcrossChecks) {
    const std::string server = sodium_hash("pw", 2, 19 * 1'024);
    const std::string older = sodium_hash("pw", 2, 64 * 1'024);  // beyond what a thread keeps
    const std::string small = sodium_hash("pw", 1, 8);
    struct step {
        const std::string* hash;
        std::size_t area_after;
    } steps[] = {
        {&small, 8 * 1'024},
        {&server, 19 * 1'024 * 1'024},  // grown once
        {&server, 19 * 1'024 * 1'024},
        {&small, 19 * 1'024 * 1'024},   // a smaller check uses the same area
        {&older, 19 * 1'024 * 1'024},   // the larger one takes memory of its own for its check
    };
    // On a thread of its own, which has no area before its first check.
    std::thread checker([&] {
        argon2id_keep_area(true);
        EXPECT_EQ(argon2id_area_bytes(), 0u);
        for (const step& s : steps) {
            EXPECT_TRUE(argon2id_verify(*s.hash, "pw"));
            EXPECT_EQ(argon2id_area_bytes(), s.area_after) << *s.hash;
        }
        const unsigned long released = argon2id_areas_released();
        argon2id_release_area();
        EXPECT_EQ(argon2id_area_bytes(), 0u);
        EXPECT_EQ(argon2id_areas_released(), released + 1);
    });
    checker.join();
    // A thread that keeps none checks in memory of the check's own.
    EXPECT_TRUE(argon2id_verify(server, "pw"));
    EXPECT_EQ(argon2id_area_bytes(), 0u);
}

}  // namespace
