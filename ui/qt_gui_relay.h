// The relay that lets any thread run a piece of window code on the GUI thread and wait for it.
//
// A worker's call is queued and the GUI thread is woken to run it; the worker waits until the
// call has run. Once the dialog has ended (relay_mark_ended) no call runs any more: callers
// that have not started return at once, so no worker can hang on a window that is going away.
// A call already running on the GUI thread always finishes (the GUI thread runs it to its end).
// The queue and its wait are plain std::mutex and std::condition_variable, so ThreadSanitizer
// sees every hand-over.
#pragma once

#include <functional>

class QObject;

// GUI thread: starts a new dialog whose calls are woken through context (an object living on
// the GUI thread). Calls left from an earlier dialog never run in this one.
void relay_start(QObject* context);

// Runs body on the GUI thread (directly when called there) and returns when it has run. Gives
// false without running it when the dialog has ended or was never started.
bool relay_run(const std::function<void()>& body);

// GUI thread: marks the dialog ended and releases every waiting caller. Gives true the first time.
bool relay_mark_ended();
bool relay_ended();

// GUI thread: no wake-up is posted to the context from now on (call before deleting it).
void relay_stop();
