// Who was heard from lately (see presence.h).
#include "server/presence.h"

// Two time maps behind one mutex: hearing a user overwrites the time that the online check
// compares with the window, while the other map decides when that time is due for the shared
// database.
void presence_heard(presence_table* p, const std::string& name, std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(p->mutex);
    p->last_seen[name] = now;
}

bool presence_recent(presence_table* p, const std::string& name, std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(p->mutex);
    auto it = p->last_seen.find(name);
    return it != p->last_seen.end() && now - it->second <= ONLINE_WINDOW;
}

bool presence_share_due(presence_table* p, const std::string& name, std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(p->mutex);
    auto it = p->last_shared.find(name);
    if (it != p->last_shared.end() && now - it->second < PRESENCE_SHARE_EVERY) return false;
    // Recorded before the caller writes, so of two requests at the same moment just one gets true;
    // a failed write takes the entry out again.
    p->last_shared[name] = now;
    return true;
}

void presence_share_failed(presence_table* p, const std::string& name) {
    std::lock_guard<std::mutex> lock(p->mutex);
    p->last_shared.erase(name);
}
