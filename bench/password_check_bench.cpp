// Argon2id checks a second in one process, by threads checking at once: libsodium's check at its
// interactive cost (64 MiB, 2 passes: the server's hashes before), libsodium's at the server's
// cost now (19 MiB, 2 passes), and the server's own check at that cost in each thread's kept work
// area. Each thread checks one stored hash over and over for the given seconds.
//
// Usage: bench_password_checks [SECONDS_PER_RUN] [THREADS,THREADS,...]   (default 3 and 1,4,8,15)
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "server/argon2id.h"

namespace {

struct way {
    const char* name;
    unsigned long long passes;
    std::size_t memory_kib;
    bool ours;
};

// Checks a second by threads threads for seconds, each checking hash with password.
double checks_per_second(const way& w, const std::string& hash, int threads, double seconds) {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                const bool ok = w.ours ? argon2id_verify(hash, "bench-pw")
                                       : crypto_pwhash_str_verify(hash.c_str(), "bench-pw", 8) == 0;
                if (!ok) std::abort();
                done.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& t : workers) t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(done.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    std::vector<int> thread_counts = {1, 4, 8, 15};
    if (argc > 2) {
        thread_counts.clear();
        for (const char* p = argv[2]; *p != '\0';) {
            thread_counts.push_back(std::atoi(p));
            while (*p != '\0' && *p != ',') ++p;
            if (*p == ',') ++p;
        }
    }
    if (seconds <= 0 || seconds > 600) return 2;
    const way ways[] = {
        {"libsodium, 64 MiB, t=2 (before)", 2, 64 * 1024, false},
        {"libsodium, 19 MiB, t=2", 2, 19 * 1024, false},
        {"kept work area, 19 MiB, t=2 (now)", 2, 19 * 1024, true},
    };
    std::printf("| check | threads | checks/s | ms per check per thread |\n|---|---:|---:|---:|\n");
    for (const way& w : ways) {
        char hash[crypto_pwhash_STRBYTES];
        if (crypto_pwhash_str(hash, "bench-pw", 8, w.passes, w.memory_kib * 1024) != 0) return 1;
        for (int threads : thread_counts) {
            if (threads <= 0 || threads > 256) return 2;
            const double rate = checks_per_second(w, hash, threads, seconds);
            std::printf("| %s | %d | %.1f | %.1f |\n", w.name, threads, rate, 1000.0 * threads / rate);
            std::fflush(stdout);
        }
    }
    return 0;
}
