// The choice of Rijndael-256 path: processor detection, the environment variable that forces
// a path, and the switch that tests and benchmarks use.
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
// Lies outside the enumerators' values 0 to 2, so the atomic below can tell "not chosen yet" from
// every path.
constexpr int UNCHOSEN = -1;

struct processor_support {
    bool aesni = false;
    bool vaes = false;
};

processor_support detect() {
    processor_support found;
#if defined(ZUVICHAT_HAVE_AESNI_PATH)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Zero means the processor has no such leaf; both flags are still false then, which leaves the
    // reference path.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return found;
    found.aesni = (ecx & bit_AES) != 0 && (ecx & bit_SSSE3) != 0 && (ecx & bit_SSE4_1) != 0;
    // xgetbv below is itself an illegal instruction unless OSXSAVE is set, so this test has to
    // come before it.
    const bool avx = (ecx & bit_AVX) != 0 && (ecx & bit_OSXSAVE) != 0;
    if (!found.aesni || !avx) return found;
    // The operating system saves the SSE and AVX register state (XCR0 bits 1 and 2).
    unsigned xcr0_low = 0, xcr0_high = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    // An XCR0 of 7 gives 6 and goes on; 3 gives 2, so the AVX state is not saved and only aesni
    // stays set.
    if ((xcr0_low & 0x6) != 0x6) return found;
    // This call overwrites ebx and ecx, so the leaf 1 flags have to be read before it.
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return found;
    found.vaes = (ebx & bit_AVX2) != 0 && (ecx & bit_VAES) != 0;
#endif
    return found;
}

const processor_support& support() {
    // The static is initialised once, even when several threads arrive together, so later calls
    // run no cpuid.
    static const processor_support found = detect();
    return found;
}

std::atomic<int> g_path_in_use{UNCHOSEN};

}  // namespace

bool rijndael_path_supported(rijndael_path path) {
    switch (path) {
    case rijndael_path::reference: return true;
    case rijndael_path::aesni: return support().aesni;
    case rijndael_path::vaes: return support().vaes;
    }
    return false;
}

rijndael_path rijndael_path_in_use() {
    int path = g_path_in_use.load(std::memory_order_relaxed);
    if (path == UNCHOSEN) {
        // Two threads racing here make the same choice; either store is right.
        path = static_cast<int>(choose_rijndael_path(std::getenv(FORCE_VARIABLE), support().aesni, support().vaes));
        int expected = UNCHOSEN;
        // On failure expected holds what another thread stored first, perhaps through
        // rijndael_use_path, and that value is returned instead of being overwritten.
        if (!g_path_in_use.compare_exchange_strong(expected, path)) path = expected;
    }
    return static_cast<rijndael_path>(path);
}

bool rijndael_use_path(rijndael_path path) {
    if (!rijndael_path_supported(path)) return false;
    g_path_in_use.store(static_cast<int>(path));
    return true;
}

rijndael_path choose_rijndael_path(const char* setting, bool aesni_supported, bool vaes_supported) {
    if (setting != nullptr && std::strcmp(setting, "reference") == 0) return rijndael_path::reference;
    if (setting != nullptr && std::strcmp(setting, "aesni") == 0 && aesni_supported) return rijndael_path::aesni;
    // detect() sets vaes only when aesni is set too, so testing the wider path first loses
    // nothing.
    if (vaes_supported) return rijndael_path::vaes;
    return aesni_supported ? rijndael_path::aesni : rijndael_path::reference;
}

const char* rijndael_path_name(rijndael_path path) {
    switch (path) {
    case rijndael_path::aesni: return "aesni";
    case rijndael_path::vaes: return "vaes";
    case rijndael_path::reference: break;
    }
    return "reference";
}
