// Fuzz target: the two files the client keeps per partner, read back from any bytes: the kept
// conversation (keys/history/NAME.txt, whole records newest first with their states) and what
// the client has learnt of the partner (keys/partners/NAME.txt). The envelope buffer is exactly
// its capacity, so AddressSanitizer catches a write past it; every envelope handed out must be
// b16 that stands in the file, and every state a state word.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "store/history_file.h"
#include "store/partner_record.h"

namespace {

constexpr std::size_t ENVELOPE_CAPACITY = 256;

struct reading {
    const std::string* file;
};

bool is_state(const char* state) {
    for (const char* fixed : {HISTORY_STATE_WAITING, HISTORY_STATE_SENT, HISTORY_STATE_DELIVERED}) {
        if (std::strcmp(state, fixed) == 0) return true;
    }
    return std::strncmp(state, HISTORY_STATE_REFUSED, std::strlen(HISTORY_STATE_REFUSED)) == 0;
}

bool take(char kind, const char* envelope, const char* state, void* context) {
    const auto* r = static_cast<reading*>(context);
    if (kind != HISTORY_OWN && kind != HISTORY_PARTNER) std::abort();
    if (std::strlen(envelope) > ENVELOPE_CAPACITY || r->file->find(envelope) == std::string::npos) std::abort();
    if (state != nullptr && !is_state(state)) std::abort();
    return true;
}

// The target's own folder, removed at exit (kept apart from the strings, which are gone by then).
char g_root[64];

// A folder of the target's own, made once: keys/history/ and keys/partners/ inside it.
const std::string& keys_folder() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/zuvichat-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        const std::string keys = std::string(pattern) + "/keys/";
        ::mkdir(keys.c_str(), 0700);
        ::mkdir((keys + "history").c_str(), 0700);
        ::mkdir((keys + "partners").c_str(), 0700);
        std::snprintf(g_root, sizeof g_root, "%s", pattern);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(g_root, ignored);
        });
        return keys;
    }();
    return folder;
}

void write_file(const std::string& path, const std::string& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string& keys = keys_folder();
    write_file(keys + "history/bob.txt", bytes);
    write_file(keys + "partners/bob.txt", bytes);
    auto buffer = std::make_unique<char[]>(ENVELOPE_CAPACITY + HISTORY_RECORD_OVERHEAD + 1);
    reading r{&bytes};
    history_read_newest_first((keys + "history/bob.txt").c_str(), buffer.get(), ENVELOPE_CAPACITY, take, &r);
    partner_facts_of(keys.c_str(), "bob", "0123456789abcdef0123456789abcdef");
    return 0;
}
