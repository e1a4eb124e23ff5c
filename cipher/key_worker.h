// The key worker thread: a pass counter, and new random 62-character keys on request.
//
// Every 700 ms one pass: the counter 1..9 goes into the hidden box 4014, and when
// g_key_request is 1 a new key is drawn from the operating system's secure random source,
// its progress shown in the status line and the key put into the key box 4008.
#pragma once

#include <cstdint>

inline constexpr int KEY_LENGTH = 62;
// The key symbols by value 0..61.
inline constexpr const char* KEY_ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Thread body: passes every 700 ms until stop_key_worker().
void key_worker();
// Asks a running key_worker to end after its current pass (at once when it is sleeping). The
// request is used up when that worker returns, so a later key_worker() runs again.
void stop_key_worker();
// One pass of the worker, without the pause: what key_worker does every 700 ms.
void key_worker_pass();

// A raw 32-bit draw; false when the source has failed.
using random_source = bool (*)(std::uint32_t* value);
// A value uniform in 0..bound-1 (bound 1..2^31): raw draws at or above the largest whole
// multiple of bound are drawn again, so no value is favoured. -1 when the source fails (or
// keeps giving rejected draws, which a working source does not).
int uniform_draw(int bound, random_source source);
