// Fuzz target: the monitoring listener's reading of a request head (monitor_head_end, then
// read_monitor_request on the head it finds) on any bytes. The input sits in a buffer of its
// exact size, so AddressSanitizer catches a read past it; the end found is checked against the
// data and the answer against the request line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "server/monitor_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
    for (std::size_t i = 0; i < size; ++i) copy[i] = static_cast<char>(data[i]);
    const std::string_view bytes(copy.get(), size);
    const std::size_t end = monitor_head_end(bytes);
    if (end > size) std::abort();
    if (end != 0 && bytes.substr(end - 2, 2) != "\n\n" && bytes.substr(end - 2, 2) != "\r\n") std::abort();
    const std::string_view head = end == 0 ? bytes : bytes.substr(0, end);
    const monitor_target t = read_monitor_request(head);
    // Only a GET or HEAD line can be served.
    if ((t == monitor_target::metrics || t == monitor_target::health) && head.substr(0, 4) != "GET " &&
        head.substr(0, 5) != "HEAD ") {
        std::abort();
    }
    return 0;
}
