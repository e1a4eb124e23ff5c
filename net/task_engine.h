// The two network worker threads: the task engine serves the task slots one exchange at a time,
// the heartbeat asks for online checks and retrievals on its one-second tick.
#pragma once

// Thread body: passes until the unregister-and-end task has ended the dialog.
void task_engine();
// Thread body: ticks until the process ends (or stop_network_workers in tests).
void heartbeat();
