// The waiting retrieves held open until a message for them is queued, their time is up, or the
// server stops: which waits there are, for which pair of recipient and sender, and their
// deadlines. Knows nothing of sockets or the database; whoever holds a wait says how it resumes.
//
// A wait is enlisted before its last look at the queue and armed after it, so a message queued
// between the look and the arming is never missed: its wake marks the enlisted wait, and the
// arming then resumes it at once. A wake or the deadline ends the wait once; a woken wait that
// finds nothing enlists again for the time it has left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// Why a held wait resumes.
// refused: the listener would not hold it (its address's allowance is used up); gone: its
// client closed or reset the connection meanwhile.
enum class wait_end { woken, timed_out, stopped, refused, gone };

// What the listener keeps of a wait it holds, to resume it (see chat_actions.h).
struct held_wait {
    std::uint64_t ticket = 0;
    std::string recipient;
    std::string sender;
    std::chrono::steady_clock::time_point until;
};

class wait_registry {
public:
    wait_registry() = default;
    ~wait_registry();
    wait_registry(const wait_registry&) = delete;
    wait_registry& operator=(const wait_registry&) = delete;

    // A new wait of recipient for messages from sender, ending at until; nothing resumes it
    // before arm. Gives its ticket.
    std::uint64_t enlist(const std::string& recipient, const std::string& sender,
                         std::chrono::steady_clock::time_point until);

    // resume is called once, from any thread and never under the registry's lock, when the wait
    // is woken, its time is up or the registry stops: at once when one of those came already.
    void arm(std::uint64_t ticket, std::function<void(wait_end)> resume);

    // Forgets a wait that will not be resumed (its look found messages). An ended ticket is ignored.
    void withdraw(std::uint64_t ticket);

    // A message from sender to recipient is queued: every wait of that pair resumes.
    void wake(const std::string& recipient, const std::string& sender);

    // The wait's client went away: it resumes as gone (an ended ticket is ignored).
    void cancel(std::uint64_t ticket);

    // Every wait resumes as woken, to look again: wakes may have been lost.
    void wake_all();

    // Every wait resumes now as stopped, and those enlisted until start ends at once.
    void stop();
    void start();

    std::size_t held() const;

private:
    struct entry {
        std::string key;
        std::chrono::steady_clock::time_point until;
        std::function<void(wait_end)> resume;  // empty until armed
        bool ended = false;
        wait_end why = wait_end::woken;
    };
    using resumption = std::pair<std::function<void(wait_end)>, wait_end>;

    // Ends the entry; gives what to call once the lock is let go (nothing until it is armed).
    void end_locked(std::uint64_t ticket, wait_end why, std::vector<resumption>* calls);
    void forget_locked(std::uint64_t ticket);
    void run_deadlines();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_ticket_ = 1;
    bool stopped_ = false;
    bool quitting_ = false;
    std::unordered_map<std::uint64_t, entry> entries_;
    std::unordered_map<std::string, std::vector<std::uint64_t>> by_pair_;
    std::multimap<std::chrono::steady_clock::time_point, std::uint64_t> deadlines_;
    std::thread deadline_thread_;  // started with the first wait
};
