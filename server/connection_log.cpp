// The chat server's log line of one connection (see connection_log.h).
#include "server/connection_log.h"

#include <cstdio>
#include <ctime>

std::string log_line(const log_entry& e) {
    char when[32];
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    char status[8] = "-", work[32] = "-", after[32] = "-";
    if (e.http_status != 0) std::snprintf(status, sizeof status, "%d", e.http_status);
    if (e.work_ms >= 0) std::snprintf(work, sizeof work, "%.2fms", e.work_ms);
    if (e.after_ms >= 0) std::snprintf(after, sizeof after, "%.2fms", e.after_ms);
    char line[512];
    std::snprintf(line, sizeof line, "%s %s %s %s %s %s %s %s %s", when, e.address.c_str(), status, e.action.c_str(),
                  e.user.c_str(), e.outcome.c_str(), work, e.end, after);
    return line;
}

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}
