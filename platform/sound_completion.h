// The completion of one sound, as the thread that waits for it and the sound service's callback
// share it. The record belongs to both: whichever lets go last frees it, so a callback that
// comes late (after the waiter gave up) or that is still notifying when the waiter wakes never
// touches freed memory.
#pragma once

#include <chrono>
#include <memory>

struct sound_completion;

// A new completion. *callback_share is set to the callback's share, to be passed as the user
// data of the play request and handed back to exactly one of sound_completion_report or
// sound_completion_abandon. The result is the waiter's share.
std::shared_ptr<sound_completion> sound_completion_start(void** callback_share);

// The callback's side: records the sound's result, wakes the waiter and lets go of the share.
// Safe from any thread, at any time, also after the waiter has given up.
void sound_completion_report(void* callback_share, int error);

// Lets go of a callback share whose callback will never come (the play request failed).
void sound_completion_abandon(void* callback_share);

// Waits at most limit for the report; gives true and sets *error when it came.
bool sound_completion_wait(sound_completion& completion, std::chrono::milliseconds limit, int* error);
