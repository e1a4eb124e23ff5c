// Slowing down password guessing per account name and client address (see failure_throttle.h).
#include "server/failure_throttle.h"

namespace {

std::string pair_key(const std::string& name, const std::string& address) { return name + '\n' + address; }

// Drops the pairs that have been quiet long enough; if that is not enough, all of them.
void prune(failure_throttle* t, steady_time now) {
    for (auto it = t->entries.begin(); it != t->entries.end();) {
        if (now - it->second.last_failure > THROTTLE_FORGET_AFTER && now >= it->second.blocked_until) {
            it = t->entries.erase(it);
        } else {
            ++it;
        }
    }
    if (t->entries.size() >= THROTTLE_MAX_ENTRIES) t->entries.clear();
}

}  // namespace

bool throttle_allows(failure_throttle* t, const std::string& name, const std::string& address, steady_time now) {
    std::lock_guard<std::mutex> lock(t->mutex);
    auto it = t->entries.find(pair_key(name, address));
    return it == t->entries.end() || now >= it->second.blocked_until;
}

void throttle_record_failure(failure_throttle* t, const std::string& name, const std::string& address,
                             steady_time now) {
    std::lock_guard<std::mutex> lock(t->mutex);
    if (t->entries.size() >= THROTTLE_MAX_ENTRIES) prune(t, now);
    throttle_entry& e = t->entries[pair_key(name, address)];
    if (now - e.last_failure > THROTTLE_FORGET_AFTER) e.failures = 0;
    e.failures += 1;
    e.last_failure = now;
    if (e.failures >= THROTTLE_FREE_FAILURES) {
        int doublings = e.failures - THROTTLE_FREE_FAILURES;
        std::chrono::seconds block = doublings >= 9 ? THROTTLE_MAX_BLOCK : std::chrono::seconds(1LL << doublings);
        if (block > THROTTLE_MAX_BLOCK) block = THROTTLE_MAX_BLOCK;
        e.blocked_until = now + block;
    }
}

void throttle_record_success(failure_throttle* t, const std::string& name, const std::string& address) {
    std::lock_guard<std::mutex> lock(t->mutex);
    t->entries.erase(pair_key(name, address));
}
