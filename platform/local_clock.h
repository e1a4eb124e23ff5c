// The local date and time of the machine, as the envelope header and the request stamps show it.
#pragma once

// A moment of the local clock, split into calendar fields: month 1 to 12, day 1 to 31,
// hour 0 to 23, minute and second 0 to 59 (60 on a leap second).
struct local_time_parts {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
};

// The local date and time now, in the machine's time zone. Falls back to the epoch's fields
// (1970-01-01 00:00:00) when the clock cannot be read or converted; never fails.
local_time_parts local_time_now();
