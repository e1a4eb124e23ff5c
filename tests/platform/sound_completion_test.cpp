// A sound's completion between the waiting thread and the sound service's callback thread: the
// report arrives whatever the order, and neither side touches the record after the other has let
// go of it, whether the callback comes first, while the waiter wakes, or after it gave up. The
// sanitizer builds (AddressSanitizer, ThreadSanitizer) catch any such touch.
#include "platform/sound_completion.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using std::chrono::milliseconds;

TEST(SoundCompletion, TheReportReachesTheWaiterWhicheverThreadIsFirst) {
    // The callback on another thread, racing the waiter: before it waits, while it waits, or as
    // it wakes. Many rounds make each interleaving come up.
    for (int round = 0; round < 2'000; ++round) {
        void* share = nullptr;
        std::shared_ptr<sound_completion> completion = sound_completion_start(&share);
        const int reported = round % 3;
        std::thread callback([share, reported] { sound_completion_report(share, reported); });
        int error = -1;
        EXPECT_TRUE(sound_completion_wait(*completion, milliseconds(10'000), &error));
        EXPECT_EQ(error, reported);
        completion.reset();  // the waiter lets go at once, as the player does
        callback.join();
    }
}

TEST(SoundCompletion, ACallbackAfterTheWaiterGaveUpIsHarmless) {
    void* share = nullptr;
    std::shared_ptr<sound_completion> completion = sound_completion_start(&share);
    int error = -1;
    EXPECT_FALSE(sound_completion_wait(*completion, milliseconds(1), &error));
    EXPECT_EQ(error, -1);
    completion.reset();
    std::thread late([share] { sound_completion_report(share, 7); });
    late.join();
}

TEST(SoundCompletion, AShareWhoseCallbackNeverComesIsLetGo) {
    void* share = nullptr;
    std::weak_ptr<sound_completion> watched = sound_completion_start(&share);
    EXPECT_FALSE(watched.expired());
    sound_completion_abandon(share);
    EXPECT_TRUE(watched.expired());
}

}  // namespace
