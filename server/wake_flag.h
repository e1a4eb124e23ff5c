// One thread sleeps on it, another wakes it: the hand of a job to a sleeping worker.
//
// std::binary_semaphore would do, but libstdc++'s wait spins and calls sched_yield a few times
// before it sleeps, and under load that spinning was a tenth of the server's CPU for no gain:
// a worker with no job has nothing to spin for. This one goes straight to the futex.
#pragma once

#include <atomic>
#include <cstdint>

class wake_flag {
public:
    // Blocks until wake() was called (once since the last wait), and takes that wake.
    void wait();
    void wake();

private:
    std::atomic<std::uint32_t> raised_{0};
};
