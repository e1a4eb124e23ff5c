// Who was heard from lately: the time of each user's last authenticated request, in memory
// only. A user counts as online when registered (kept in the store) and heard from within
// ONLINE_WINDOW; after a restart everyone is quiet until their next request.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

inline constexpr std::chrono::seconds ONLINE_WINDOW{60};

struct presence_table {
    std::mutex mutex;  // guards last_seen
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_seen;
};

void presence_heard(presence_table* p, const std::string& name, std::chrono::steady_clock::time_point now);

// True when the user was heard from within ONLINE_WINDOW before now.
bool presence_recent(presence_table* p, const std::string& name, std::chrono::steady_clock::time_point now);
