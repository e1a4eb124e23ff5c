// The two network worker threads: the task engine serves the task slots one exchange at a time,
// the heartbeat asks for online checks and retrievals on its one-second tick. Their pacing and
// a stop request for tests are in net/net_pacing.h.
#pragma once

// Thread body: passes until the unregister-and-end task has ended the dialog (or a stop request).
void task_engine();
// Thread body: ticks until the process ends (or a stop request).
void heartbeat();

// One pass of the engine without its closing pause. Gives false when the engine is to end:
// the unregister-and-end task has ended the dialog.
bool task_engine_pass();

// The heartbeat's own counters: k for the 7-second online check, t the poll tick 1..12.
struct heartbeat_counters {
    int k = 0;
    int t = 0;
    bool ended_overdue_sign_off = false;
};

// Whether a chat partner is set (not the "not set" name), under the chat lock.
bool partner_chosen();

// One tick of the heartbeat without its pause.
void heartbeat_tick(heartbeat_counters& counters);

// How many failed exchanges a task gets before it is dropped.
inline constexpr int TASK_ATTEMPTS = 3;
