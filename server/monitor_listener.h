// The monitoring address (--metrics-listen): a small plain-HTTP listener of its own, apart from
// the chat listener and sharing none of its code, answering GET /metrics with the text of
// metrics_text.h and GET /healthz with 200 or 503 and the cause. It is meant for a loopback or
// private address that a scraper and a load balancer reach: one thread serves one connection at
// a time, each held at most MONITOR_REQUEST_TIMEOUT for its request head.
#pragma once

#include <chrono>
#include <functional>
#include <string>

inline constexpr std::chrono::milliseconds MONITOR_REQUEST_TIMEOUT{2'000};

struct monitor_answers {
    std::function<std::string()> metrics;           // the whole text of /metrics
    std::function<bool(std::string* cause)> healthy;  // false with the cause for /healthz's 503
};

struct monitor_listener;

// Binds host:port (port 0: any free) and serves on a thread of its own. Gives nullptr with the
// reason in error when the address cannot be bound.
monitor_listener* start_monitor_listener(const std::string& host, int port, monitor_answers answers,
                                         std::string* error);

// The port bound.
int monitor_listener_port(const monitor_listener* listener);

// Stops serving (after the connection under way, if any), closes the address and frees it.
void stop_monitor_listener(monitor_listener* listener);
