// The date and time stamps of the envelope header, read from the local clock.
#pragma once

#include <cstddef>

// Both stamps fit this many characters (a buffer of ENC_STAMP_CAPACITY + 1 bytes).
inline constexpr std::size_t ENC_STAMP_CAPACITY = 31;

// Writes the local date as year-month-day, "%d-%02d-%02d" (2020-01-02). Gives 1.
int format_enc_date(char* buffer);

// Writes the local time on the 24-hour clock, "%02d:%02d:%02d" (03:04:05). Gives 1.
int format_enc_time(char* buffer);
