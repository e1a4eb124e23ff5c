// Who was heard from lately: the time of each user's last authenticated request, in memory. A
// user counts as online when registered (kept in the store) and heard from within ONLINE_WINDOW;
// after a restart everyone is quiet until their next request. Servers that share a database
// also share the times through it, each writing a user's time at most every PRESENCE_SHARE_EVERY
// so that polls do not each cost a write (the window is four times as long).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

inline constexpr std::chrono::seconds ONLINE_WINDOW{60};
inline constexpr std::chrono::seconds PRESENCE_SHARE_EVERY{15};

struct presence_table {
    std::mutex mutex;  // guards the maps
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_seen;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_shared;
};

void presence_heard(presence_table* p, const std::string& name, std::chrono::steady_clock::time_point now);

// True when the user was heard from within ONLINE_WINDOW before now.
bool presence_recent(presence_table* p, const std::string& name, std::chrono::steady_clock::time_point now);

// True, once per PRESENCE_SHARE_EVERY for each user, when the user's time is due to be written
// to the shared database; the caller then writes it.
bool presence_share_due(presence_table* p, const std::string& name, std::chrono::steady_clock::time_point now);

// Forgets that the user's time was written, so that the next request writes it again (a write
// that failed).
void presence_share_failed(presence_table* p, const std::string& name);
