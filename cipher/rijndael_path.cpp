// The choice of Rijndael-256 path: processor detection, the environment variable that forces
// the reference, and the switch that tests and benchmarks use.
#include "cipher/rijndael_path.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && !defined(ZUVICHAT_CIPHER_REFERENCE_ONLY)
#include <cpuid.h>
#define ZUVICHAT_HAVE_AESNI_PATH 1
#endif

namespace {

constexpr char FORCE_VARIABLE[] = "ZUVICHAT_CIPHER";
constexpr int UNCHOSEN = -1;

bool processor_has_aesni() {
#if defined(ZUVICHAT_HAVE_AESNI_PATH)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool aes = (ecx & bit_AES) != 0;
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    return aes && ssse3 && sse41;
#else
    return false;
#endif
}

rijndael_path first_choice() {
    const char* forced = std::getenv(FORCE_VARIABLE);
    if (forced != nullptr && std::strcmp(forced, "reference") == 0) return rijndael_path::reference;
    return rijndael_aesni_supported() ? rijndael_path::aesni : rijndael_path::reference;
}

std::atomic<int> g_path_in_use{UNCHOSEN};

}  // namespace

bool rijndael_aesni_supported() {
    static const bool supported = processor_has_aesni();
    return supported;
}

rijndael_path rijndael_path_in_use() {
    int path = g_path_in_use.load(std::memory_order_relaxed);
    if (path == UNCHOSEN) {
        // Two threads racing here make the same choice; either store is right.
        path = static_cast<int>(first_choice());
        int expected = UNCHOSEN;
        if (!g_path_in_use.compare_exchange_strong(expected, path)) path = expected;
    }
    return static_cast<rijndael_path>(path);
}

bool rijndael_use_path(rijndael_path path) {
    if (path == rijndael_path::aesni && !rijndael_aesni_supported()) return false;
    g_path_in_use.store(static_cast<int>(path));
    return true;
}

const char* rijndael_path_name(rijndael_path path) {
    return path == rijndael_path::aesni ? "aesni" : "reference";
}
