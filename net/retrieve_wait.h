// The retrieve's two ways: the waiting retrieve of a server that has it, held open until a
// message comes and asked again at once, or today's poll every 4 seconds. Which one the chat
// server in use takes is learned from its answers, never assumed: its register reply offers the
// wait, and an unknown action (400) or a "NO" that comes well before the wait asked for puts the
// client back on the poll for that server. A server that never offered it is polled exactly
// as before.
// Task engine only, except wait_gives_way (also the socket calls' cut check, on that thread).
#pragma once

#include <chrono>

// How the server answered a waiting retrieve.
enum class wait_answer {
    messages,   // "Messages count=N"
    no,         // "NO"
    unknown,    // "FailBadRequest": a server without the action
    other,      // a refusal or a failing server: learns nothing
};

// The seconds a wait asks for: well inside the exchange's limits (the receive's idle limit and
// the whole exchange's deadline), so that the client never gives up on a wait the server holds.
int wait_seconds_to_ask();

// The register reply's body after its markup: a server that holds waits says so there.
void note_register_reply(const char* host, const char* after_markup);

// Whether the next retrieve to host is a waiting one: once host offered it, until it answers a
// wait as a server without it does (until its next register reply offers it again).
bool retrieve_by_wait(const char* host);

// What the waiting retrieve to host answered, after elapsed, for a wait of asked_seconds;
// stopping: the answer was the "NO" of a server that stops, which is asked again.
// Gives true when the server has the wait (the next retrieve is asked for at once).
bool note_wait_answer(const char* host, wait_answer answer, std::chrono::milliseconds elapsed, int asked_seconds,
                      bool stopping);

// The retrieve being served is a wait (set by its builder, cleared by its reaction or a failure).
void mark_retrieve_waiting(bool waiting);
bool retrieve_is_waiting();

// True while a waiting retrieve is held and another task the user asked for (a send above all)
// should go first: the exchange is then cut, and the wait asked again after that task.
bool wait_gives_way();

// Whether a task other than the retrieve is asked for: a wait is then not begun before it.
bool another_task_asked();

// Delivery is at least once: a message given again (its reply's close never reached the server)
// is shown once. True the first time the id is met from host (ids belong to its database);
// the newest few hundred are kept, and a change of server forgets them.
bool first_showing(const char* host, long long id);

// Forgets what was learned (a new start; tests).
void reset_retrieve_wait();
