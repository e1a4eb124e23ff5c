// Queue of window calls from worker threads, served on the GUI thread.
#include "ui/qt_gui_relay.h"

#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

struct queued_call {
    const std::function<void()>* body;
    unsigned dialog;  // the dialog it was made for
    bool started = false;
    bool done = false;
};

struct relay_state {
    std::mutex mutex;
    std::condition_variable finished;
    std::deque<queued_call*> queue;
    QObject* context = nullptr;
    std::thread::id gui_thread;
    unsigned dialog = 0;  // counts the dialogs started
    bool ended = true;
};

relay_state g_relay;

// GUI thread, woken once per queued call: runs every call queued so far. Re-entrant: a call
// that opens a message box runs a nested event loop, in which later calls are served.
void run_queued_calls() {
    for (;;) {
        queued_call* call = nullptr;
        {
            std::lock_guard lock(g_relay.mutex);
            if (g_relay.queue.empty()) return;
            call = g_relay.queue.front();
            g_relay.queue.pop_front();
            // A caller released by the end (or by a newer dialog) no longer waits for its call.
            if (g_relay.ended || call->dialog != g_relay.dialog) continue;
            call->started = true;
        }
        (*call->body)();
        {
            std::lock_guard lock(g_relay.mutex);
            call->done = true;
        }
        g_relay.finished.notify_all();
    }
}

}  // namespace

void relay_start(QObject* context) {
    std::lock_guard lock(g_relay.mutex);
    g_relay.context = context;
    g_relay.gui_thread = std::this_thread::get_id();
    ++g_relay.dialog;
    g_relay.ended = false;
}

bool relay_run(const std::function<void()>& body) {
    std::unique_lock lock(g_relay.mutex);
    if (g_relay.ended || g_relay.context == nullptr) return false;
    if (std::this_thread::get_id() == g_relay.gui_thread) {
        lock.unlock();
        body();
        return true;
    }
    queued_call call{&body, g_relay.dialog};
    g_relay.queue.push_back(&call);
    // Posted under the lock: relay_stop takes it too, so the context cannot be deleted meanwhile.
    QMetaObject::invokeMethod(g_relay.context, run_queued_calls, Qt::QueuedConnection);
    g_relay.finished.wait(lock, [&] {
        return call.done || (!call.started && (g_relay.ended || call.dialog != g_relay.dialog));
    });
    if (!call.done) {
        // Not taken up: make sure the GUI thread never sees this call (it lives on our stack).
        auto at = std::find(g_relay.queue.begin(), g_relay.queue.end(), &call);
        if (at != g_relay.queue.end()) g_relay.queue.erase(at);
        return false;
    }
    return true;
}

bool relay_mark_ended() {
    {
        std::lock_guard lock(g_relay.mutex);
        if (g_relay.ended) return false;
        g_relay.ended = true;
    }
    g_relay.finished.notify_all();
    return true;
}

bool relay_ended() {
    std::lock_guard lock(g_relay.mutex);
    return g_relay.ended;
}

void relay_stop() {
    {
        std::lock_guard lock(g_relay.mutex);
        g_relay.ended = true;
        g_relay.context = nullptr;
    }
    g_relay.finished.notify_all();
}
