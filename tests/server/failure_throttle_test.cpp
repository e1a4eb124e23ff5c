// The account throttle's reservations: checks already under way count against the free
// failures, so that guesses arriving all at once cannot overshoot them, and after the block
// only one check of the account runs at a time.
#include <gtest/gtest.h>

#include "server/failure_throttle.h"

namespace {

using std::chrono::milliseconds;

TEST(FailureThrottle, ChecksUnderWayCountAgainstTheAccountsFreeFailures) {
    failure_throttle t;
    const steady_time t0 = std::chrono::steady_clock::now();
    int granted = 0;
    for (int i = 0; i < 3 * THROTTLE_ACCOUNT_FREE_FAILURES; ++i) granted += throttle_begin_account_check(&t, "bob", t0);
    EXPECT_EQ(granted, THROTTLE_ACCOUNT_FREE_FAILURES);
    EXPECT_FALSE(throttle_allows_account(&t, "bob", t0));
    EXPECT_TRUE(throttle_begin_account_check(&t, "ann", t0));  // another account is not affected
    throttle_end_account_check(&t, "ann", false, t0);

    // A success gives its place back; the failures block for a second after the tenth.
    throttle_end_account_check(&t, "bob", false, t0);
    EXPECT_TRUE(throttle_begin_account_check(&t, "bob", t0));
    for (int i = 0; i < THROTTLE_ACCOUNT_FREE_FAILURES; ++i) throttle_end_account_check(&t, "bob", true, t0);
    struct step {
        milliseconds at;
        bool begin;  // whether a check may start
    } steps[] = {{milliseconds(500), false}, {milliseconds(1'001), true}, {milliseconds(1'002), false}};
    for (const step& s : steps) EXPECT_EQ(throttle_begin_account_check(&t, "bob", t0 + s.at), s.begin) << s.at.count();
    // That one check fails: the next block is two seconds.
    throttle_end_account_check(&t, "bob", true, t0 + milliseconds(1'002));
    EXPECT_FALSE(throttle_allows_account(&t, "bob", t0 + milliseconds(2'900)));
    EXPECT_TRUE(throttle_allows_account(&t, "bob", t0 + milliseconds(3'100)));
}

}  // namespace
