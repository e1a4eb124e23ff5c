// Signing off: "Quit ZuviChat" and the close box both unregister and end the program, ahead of
// every task that waits, and within a time limit whatever the network does.
//
// begin_sign_off records the dialog's result and the moment, and asks for the
// unregister-and-end task. From then on every exchange but the sign-off's own is cut at once,
// the sign-off's exchange has its own short deadline, and the heartbeat ends the dialog when
// the limit (sign_off_limit_ms) has passed and nothing else has.
#pragma once

// Asks for the sign-off; dialog_result is what the dialog ends with (1 for "Quit ZuviChat", 0
// for the close box). A second call keeps the first one's result and moment.
void begin_sign_off(int dialog_result);

// true once begin_sign_off has been called (and until reset_sign_off).
bool sign_off_asked();

// The result to end the dialog with: the one begin_sign_off was given, 1 without one.
int sign_off_result();

// true when the sign-off was asked more than sign_off_limit_ms ago.
bool sign_off_overdue();

// The engine tells when it enters (running) and leaves its loop.
void sign_off_note_engine(bool running);

// After the dialog has ended: when a sign-off was asked, waits until the engine has ended or the
// sign-off's limit has passed, whichever comes first; returns at once otherwise.
void finish_sign_off();

// Back to the state at program start (tests). Must not run while a worker is alive.
void reset_sign_off();
