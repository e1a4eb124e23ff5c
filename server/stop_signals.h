// The clean stop of the serving process on SIGINT and SIGTERM, and its reload of the TLS pair
// on SIGHUP: the signals are blocked in every thread and taken by one waiting call, so that
// stopping and reloading run as ordinary code rather than inside a signal handler.
#pragma once

// Blocks SIGINT, SIGTERM and SIGHUP for the calling thread and every thread it starts afterwards.
// Call before starting any thread.
void block_stop_signals();

// Waits until SIGINT, SIGTERM or SIGHUP arrives and gives its number.
int wait_for_stop_signal();
