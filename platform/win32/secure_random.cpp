// BCryptGenRandom (the system's preferred generator) as the secure random source on Windows.
#include "platform/secure_random.h"

#include <windows.h>
#include <bcrypt.h>

bool secure_random_fill(void* buffer, std::size_t count) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t left = count - done;
        const ULONG chunk = left > 0x10000000u ? 0x10000000u : static_cast<ULONG>(left);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        done += chunk;
    }
    return true;
}
