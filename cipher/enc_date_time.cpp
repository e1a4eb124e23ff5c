// The envelope's date and time stamps; each formatter reads the clock by itself.
#include "cipher/enc_date_time.h"

#include <cstdio>

#include "platform/local_clock.h"

int format_enc_date(char* buffer) {
    const local_time_parts now = local_time_now();
    std::snprintf(buffer, ENC_STAMP_CAPACITY + 1, "%d-%02d-%02d", now.year, now.month, now.day);
    return 1;
}

int format_enc_time(char* buffer) {
    const local_time_parts now = local_time_now();
    std::snprintf(buffer, ENC_STAMP_CAPACITY + 1, "%02d:%02d:%02d", now.hour, now.minute, now.second);
    return 1;
}
