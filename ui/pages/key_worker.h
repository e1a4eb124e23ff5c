// The key worker thread: a pass counter, and new random 62-character keys on request.
//
// Every 700 ms one pass: the counter 1..9 goes into the hidden box 4014, and when
// g_key_request is 1 a new key is drawn (cipher/random_key.h) from the operating system's
// secure random source, its progress shown in the status line and the key put into the key
// box 4008.
#pragma once

#include "cipher/random_key.h"

// Thread body: passes every 700 ms until stop_key_worker().
void key_worker();
// Asks a running key_worker to end after its current pass (at once when it is sleeping). The
// request is used up when that worker returns, so a later key_worker() runs again.
void stop_key_worker();
// One pass of the worker, without the pause: what key_worker does every 700 ms.
void key_worker_pass();
