// Fuzz target: any bytes a server can put after the markup of a waiting retrieve's reply, read
// as a batch of every count the markup could name. A batch that is taken must lie within the
// bytes, its records in order, one after another, each preamble ending in CR LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/wait_batch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    std::vector<wait_batch_message> batch;
    for (long count : {-1L, 0L, 1L, 2L, 3L, 50L, static_cast<long>(WAIT_BATCH_MAX) + 1}) {
        if (!read_wait_batch(bytes, size, count, &batch)) {
            if (!batch.empty()) std::abort();
            continue;
        }
        if (batch.size() != static_cast<std::size_t>(count)) std::abort();
        std::size_t at = 0;
        for (const wait_batch_message& m : batch) {
            if (m.id <= 0 || m.preamble_at <= at || m.preamble_length < 2) std::abort();
            if (m.envelope_at != m.preamble_at + m.preamble_length) std::abort();
            if (m.envelope_at + m.envelope_length + 2 > size) std::abort();
            if (std::memcmp(bytes + m.envelope_at - 2, "\r\n", 2) != 0) std::abort();
            at = m.envelope_at + m.envelope_length + 2;
        }
        if (at != size) std::abort();
    }
    // The status text beside it: only "Messages count=" and digits give a count.
    std::vector<char> status(bytes, bytes + size);
    status.push_back('\0');
    const long n = wait_batch_count(status.data());
    if (n < -1) std::abort();
    return 0;
}
