// The chat server's log line of one connection: time, address, HTTP status, action, user,
// outcome, the server's own work (request whole to reply written), how the connection ended
// and how long after the reply. "-" for what a connection did not come to.
#pragma once

#include <chrono>
#include <string>

struct log_entry {
    std::string address;
    int http_status = 0;
    std::string action = "-", user = "-", outcome = "-";
    double work_ms = -1;
    const char* end = "-";
    double after_ms = -1;
};

// The line, without a line end, stamped with the current time in UTC.
std::string log_line(const log_entry& e);

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b);
