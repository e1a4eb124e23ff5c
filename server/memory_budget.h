// The memory the chat server's connections may hold at once: request bodies being received and
// replies being written count against it. A charge that does not fit is refused, and the
// listener answers that request 503 instead of holding it. Plain C++, shared by every thread.
//
// A slice of the budget is kept for small charges (a poll's body or reply), so that large
// bodies and replies held by slow or silent clients, which can fill the rest, never keep a
// real poll out.
#pragma once

#include <atomic>
#include <cstddef>

class memory_budget {
public:
    // Charges up to SMALL_CHARGE bytes may use the whole limit; larger ones only what is left
    // of it beyond the small charges' slice (an eighth of the limit).
    static constexpr std::size_t SMALL_CHARGE = 16 * 1024;

    explicit memory_budget(std::size_t limit) : limit_(limit) {}

    // Takes n bytes when they fit; false and nothing taken otherwise.
    bool try_take(std::size_t n);
    // Whether n bytes would fit now (nothing taken).
    bool would_fit(std::size_t n) const;
    void give_back(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

    std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }
    // The most in use since the last call, which starts the next period.
    std::size_t take_peak() { return peak_.exchange(in_use(), std::memory_order_relaxed); }
    std::size_t limit() const { return limit_; }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
    std::atomic<std::size_t> peak_{0};
};

// The default budget: a sixteenth of the machine's physical memory, at least 64 MiB and at
// most 256 MiB.
std::size_t default_memory_budget();
