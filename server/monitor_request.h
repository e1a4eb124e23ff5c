// What a request to the monitoring address asks for, read from its head alone: GET /metrics,
// GET /healthz, or something this small listener does not serve.
#pragma once

#include <cstddef>
#include <string_view>

// The most of a request head the monitoring listener reads; a longer one is refused.
inline constexpr std::size_t MONITOR_HEAD_MAX = 8 * 1024;

enum class monitor_target { metrics, health, not_found, method_not_allowed, bad_request };

// Reads the request line of head (the bytes up to the blank line, or all that came): "GET PATH
// HTTP/1.x" (HEAD too) for /metrics or /healthz, a query after "?" ignored. Any other path is
// not_found, another method method_not_allowed, and a line that is not a request line
// bad_request. Never reads past head.
monitor_target read_monitor_request(std::string_view head);

// Where the head ends in data (just past its blank line), or 0 while it has not ended.
std::size_t monitor_head_end(std::string_view data);
