// POSIX realisation of the local clock.
#include "platform/local_clock.h"

#include <ctime>

// Takes the system time through localtime_r into a local tm, then shifts its offsets to calendar
// numbers: tm_year counts from 1900, and tm_mon 0 becomes month 1.
local_time_parts local_time_now() {
    local_time_parts parts{1970, 1, 1, 0, 0, 0};
    const std::time_t now = std::time(nullptr);
    std::tm fields{};
    if (now == static_cast<std::time_t>(-1) || ::localtime_r(&now, &fields) == nullptr) return parts;
    parts.year = fields.tm_year + 1900;
    parts.month = fields.tm_mon + 1;
    parts.day = fields.tm_mday;
    parts.hour = fields.tm_hour;
    parts.minute = fields.tm_min;
    parts.second = fields.tm_sec;
    return parts;
}
