// The memory the connections may hold at once (see memory_budget.h).
#include "server/memory_budget.h"

#include <unistd.h>

#include <algorithm>

bool memory_budget::try_take(std::size_t n) {
    const std::size_t ceiling = n <= SMALL_CHARGE ? limit_ : limit_ - limit_ / 8;
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
        if (n > ceiling || used > ceiling - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (used + n > peak && !peak_.compare_exchange_weak(peak, used + n, std::memory_order_relaxed)) {
    }
    return true;
}

bool memory_budget::would_fit(std::size_t n) const {
    const std::size_t ceiling = n <= SMALL_CHARGE ? limit_ : limit_ - limit_ / 8;
    return n <= ceiling && in_use() <= ceiling - n;
}

std::size_t default_memory_budget() {
    constexpr std::size_t MIB = 1024 * 1024;
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 256 * MIB;
    const std::size_t physical = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
    return std::clamp(physical / 16, 64 * MIB, 256 * MIB);
}
