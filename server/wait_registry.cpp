// The held waits, their pairs and deadlines (see wait_registry.h). One thread of its own ends the
// waits whose time is up; wakes come from the threads that queue messages.
#include "server/wait_registry.h"

#include <pthread.h>

#include <algorithm>

namespace {

std::string pair_key(const std::string& recipient, const std::string& sender) { return recipient + '\n' + sender; }

}  // namespace

wait_registry::~wait_registry() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quitting_ = true;
    }
    changed_.notify_all();
    if (deadline_thread_.joinable()) deadline_thread_.join();
}

std::uint64_t wait_registry::enlist(const std::string& recipient, const std::string& sender,
                                    std::chrono::steady_clock::time_point until) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    entry& e = entries_[ticket];
    e.key = pair_key(recipient, sender);
    e.until = until;
    if (stopped_) {
        e.ended = true;
        e.why = wait_end::stopped;
        return ticket;
    }
    by_pair_[e.key].push_back(ticket);
    const bool soonest = deadlines_.empty() || until < deadlines_.begin()->first;
    deadlines_.emplace(until, ticket);
    if (!deadline_thread_.joinable()) {
        deadline_thread_ = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "zuvi-waits");
            run_deadlines();
        });
    } else if (soonest) {
        changed_.notify_all();
    }
    return ticket;
}

void wait_registry::arm(std::uint64_t ticket, std::function<void(wait_end)> resume) {
    wait_end why = wait_end::woken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(ticket);
        if (it == entries_.end()) return;
        if (!it->second.ended) {
            it->second.resume = std::move(resume);
            return;
        }
        why = it->second.why;
        entries_.erase(it);
    }
    resume(why);
}

void wait_registry::withdraw(std::uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    forget_locked(ticket);
}

void wait_registry::wake(const std::string& recipient, const std::string& sender) {
    std::vector<resumption> calls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = by_pair_.find(pair_key(recipient, sender));
        if (it == by_pair_.end()) return;
        const std::vector<std::uint64_t> tickets = it->second;
        for (std::uint64_t t : tickets) end_locked(t, wait_end::woken, &calls);
    }
    for (auto& [resume, why] : calls) resume(why);
}

void wait_registry::cancel(std::uint64_t ticket) {
    std::vector<resumption> calls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        end_locked(ticket, wait_end::gone, &calls);
    }
    for (auto& [resume, why] : calls) resume(why);
}

void wait_registry::wake_all() {
    std::vector<resumption> calls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::uint64_t> tickets;
        for (const auto& [ticket, e] : entries_) {
            if (!e.ended) tickets.push_back(ticket);
        }
        for (std::uint64_t t : tickets) end_locked(t, wait_end::woken, &calls);
    }
    for (auto& [resume, why] : calls) resume(why);
}

void wait_registry::stop() {
    std::vector<resumption> calls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        std::vector<std::uint64_t> tickets;
        for (const auto& [ticket, e] : entries_) {
            if (!e.ended) tickets.push_back(ticket);
        }
        for (std::uint64_t t : tickets) end_locked(t, wait_end::stopped, &calls);
    }
    for (auto& [resume, why] : calls) resume(why);
}

void wait_registry::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = false;
}

std::size_t wait_registry::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void wait_registry::end_locked(std::uint64_t ticket, wait_end why, std::vector<resumption>* calls) {
    auto it = entries_.find(ticket);
    if (it == entries_.end() || it->second.ended) return;
    entry& e = it->second;
    if (!e.resume) {
        // Not armed yet: the arming resumes it. Its pair and deadline are done with already.
        std::string key = e.key;
        const auto until = e.until;
        forget_locked(ticket);
        entry& kept = entries_[ticket];
        kept.key = std::move(key);
        kept.until = until;
        kept.ended = true;
        kept.why = why;
        return;
    }
    calls->emplace_back(std::move(e.resume), why);
    forget_locked(ticket);
}

void wait_registry::forget_locked(std::uint64_t ticket) {
    auto it = entries_.find(ticket);
    if (it == entries_.end()) return;
    const entry& e = it->second;
    if (!e.ended) {
        auto pair = by_pair_.find(e.key);
        if (pair != by_pair_.end()) {
            auto& tickets = pair->second;
            tickets.erase(std::remove(tickets.begin(), tickets.end(), ticket), tickets.end());
            if (tickets.empty()) by_pair_.erase(pair);
        }
        auto [first, last] = deadlines_.equal_range(e.until);
        for (auto d = first; d != last; ++d) {
            if (d->second == ticket) {
                deadlines_.erase(d);
                break;
            }
        }
    }
    entries_.erase(it);
}

void wait_registry::run_deadlines() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quitting_) {
        if (deadlines_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto soonest = deadlines_.begin()->first;
        if (std::chrono::steady_clock::now() < soonest) {
            changed_.wait_until(lock, soonest);
            continue;
        }
        std::vector<resumption> calls;
        const auto now = std::chrono::steady_clock::now();
        while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
            end_locked(deadlines_.begin()->second, wait_end::timed_out, &calls);
        }
        lock.unlock();
        for (auto& [resume, why] : calls) resume(why);
        lock.lock();
    }
}
