// getrandom(2) as the secure random source of the client.
#include "platform/secure_random.h"

#include <cerrno>
#include <sys/random.h>

bool secure_random_fill(void* buffer, std::size_t count) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    // Bounded: a kernel that keeps failing (no getrandom) gives up instead of spinning.
    for (int attempt = 0; done < count && attempt < 1'000; ++attempt) {
        const ssize_t n = ::getrandom(out + done, count - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return done == count;
}
