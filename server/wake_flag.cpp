// The futex under wake_flag (see wake_flag.h).
#include "server/wake_flag.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

void futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

}  // namespace

void wake_flag::wait() {
    // A wake that came first is taken at once; otherwise sleep while the word is still 0 (the
    // kernel checks that under its own lock, so a wake between the exchange and the sleep is
    // not missed). Spurious returns just loop.
    while (raised_.exchange(0, std::memory_order_acquire) == 0) futex(raised_, FUTEX_WAIT, 0);
}

void wake_flag::wake() {
    raised_.store(1, std::memory_order_release);
    futex(raised_, FUTEX_WAKE, 1);
}
