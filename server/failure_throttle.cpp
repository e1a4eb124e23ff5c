// Slowing down password guessing per name and address, per address and per account name (see
// failure_throttle.h).
#include "server/failure_throttle.h"

namespace {

using entry_map = std::unordered_map<std::string, throttle_entry>;

// Without the line break between them, name "ab" with address "c" and name "a" with address "bc"
// would share one count.
std::string pair_key(const std::string& name, const std::string& address) { return name + '\n' + address; }

// Drops the entries that have been quiet long enough; if that is not enough, all of them.
void prune(entry_map* entries, steady_time now) {
    for (auto it = entries->begin(); it != entries->end();) {
        if (now - it->second.last_failure > THROTTLE_FORGET_AFTER && now >= it->second.blocked_until &&
            it->second.in_flight == 0) {
            it = entries->erase(it);
        } else {
            ++it;
        }
    }
    if (entries->size() >= THROTTLE_MAX_ENTRIES) {
        // Only the quiet ones: a check under way keeps its entry to end on.
        for (auto it = entries->begin(); it != entries->end();) {
            it = it->second.in_flight == 0 ? entries->erase(it) : std::next(it);
        }
    }
}

// Whether one more check of an account may start: none while it is blocked; below the free
// failures as many as stay below them counting those under way; after them one at a time.
bool account_check_allowed(const throttle_entry& e, int free_failures, steady_time now) {
    if (now < e.blocked_until) return false;
    if (now - e.last_failure > THROTTLE_FORGET_AFTER) return e.in_flight < free_failures;
    return e.failures + e.in_flight < free_failures || (e.failures >= free_failures && e.in_flight == 0);
}

// Looks up with find, so that asking about an unknown key adds no entry.
bool allows(const entry_map& entries, const std::string& key, steady_time now) {
    auto it = entries.find(key);
    return it == entries.end() || now >= it->second.blocked_until;
}

// One more failure; from the free_failures-th on, a block of 1 s doubling up to the most.
void count_failure(entry_map* entries, const std::string& key, int free_failures, steady_time now) {
    // Pruning comes before the reference is taken, since it may erase the very entry e would refer
    // to.
    if (entries->size() >= THROTTLE_MAX_ENTRIES) prune(entries, now);
    throttle_entry& e = (*entries)[key];
    // A failure 61 minutes after the last one starts again at 1.
    if (now - e.last_failure > THROTTLE_FORGET_AFTER) e.failures = 0;
    e.failures += 1;
    e.last_failure = now;
    if (e.failures >= free_failures) e.blocked_until = now + throttle_block(e.failures, free_failures);
}

}  // namespace

std::chrono::seconds throttle_block(int failures, int free_failures) {
    if (failures < free_failures) return std::chrono::seconds(0);
    int doublings = failures - free_failures;
    // With 5 free failures the 5th gives 1 s, the 13th 256 s, and the 14th, at 9 doublings, the
    // cap of 300 s. Testing first also keeps the shift small however high the count goes.
    std::chrono::seconds block = doublings >= 9 ? THROTTLE_MAX_BLOCK : std::chrono::seconds(1LL << doublings);
    return block > THROTTLE_MAX_BLOCK ? THROTTLE_MAX_BLOCK : block;
}

std::string throttle_pair_key(const std::string& name, const std::string& address) {
    // The prefix keeps pairs and addresses apart where both kinds of key share one store; the maps
    // here are separate and do without it.
    return "pair " + pair_key(name, address);
}

std::string throttle_address_key(const std::string& address) { return "address " + address; }

std::string throttle_account_key(const std::string& name) { return "account " + name; }

bool throttle_allows_account(failure_throttle* t, const std::string& name, steady_time now) {
    std::lock_guard<std::mutex> lock(t->mutex);
    auto it = t->accounts.find(name);
    return it == t->accounts.end() || account_check_allowed(it->second, t->account_free_failures, now);
}

bool throttle_begin_account_check(failure_throttle* t, const std::string& name, steady_time now) {
    std::lock_guard<std::mutex> lock(t->mutex);
    if (t->accounts.size() >= THROTTLE_MAX_ENTRIES) prune(&t->accounts, now);
    throttle_entry& e = t->accounts[name];
    if (!account_check_allowed(e, t->account_free_failures, now)) return false;
    e.in_flight += 1;
    return true;
}

void throttle_end_account_check(failure_throttle* t, const std::string& name, bool failed, steady_time now) {
    std::lock_guard<std::mutex> lock(t->mutex);
    auto it = t->accounts.find(name);
    if (it == t->accounts.end()) return;  // cannot happen: an entry with a check under way stays
    if (it->second.in_flight > 0) it->second.in_flight -= 1;
    if (failed) count_failure(&t->accounts, name, t->account_free_failures, now);
}

bool throttle_allows(failure_throttle* t, const std::string& name, const std::string& address, steady_time now) {
    std::lock_guard<std::mutex> lock(t->mutex);
    return allows(t->entries, pair_key(name, address), now);
}

bool throttle_allows_hash(failure_throttle* t, const std::string& address, steady_time now) {
    std::lock_guard<std::mutex> lock(t->mutex);
    return allows(t->addresses, address, now);
}

void throttle_record_failure(failure_throttle* t, const std::string& name, const std::string& address,
                             steady_time now) {
    // One lock covers both counts. The helpers take none themselves, so their callers must hold
    // it.
    std::lock_guard<std::mutex> lock(t->mutex);
    count_failure(&t->entries, pair_key(name, address), THROTTLE_FREE_FAILURES, now);
    count_failure(&t->addresses, address, t->address_free_failures, now);
}

void throttle_record_success(failure_throttle* t, const std::string& name, const std::string& address) {
    std::lock_guard<std::mutex> lock(t->mutex);
    t->entries.erase(pair_key(name, address));
}
