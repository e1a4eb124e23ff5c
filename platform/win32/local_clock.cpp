// GetLocalTime as the local clock on Windows: the time zone and daylight saving are the system's.
#include "platform/local_clock.h"

#include <windows.h>

local_time_parts local_time_now() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    if (now.wYear == 0) return local_time_parts{1970, 1, 1, 0, 0, 0};
    return local_time_parts{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}
