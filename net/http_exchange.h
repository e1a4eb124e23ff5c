// One exchange with the chat server: an HTTP/1.0 POST over a fresh TCP connection, reported in
// numbered step lines, the reply read until the server closes, split into head and body and
// kept in copy files; and Step 8, which the caller completes once it has read the status.
#pragma once

#include <cstddef>

enum class exchange_result {
    done,     // steps 1 to 7 succeeded; the channel's buffers hold the reply
    failed,   // a step failed; its line is in g_sock_stat, buffers and copy files untouched
    refused,  // the reply was larger than its buffer; buffers emptied, status line says so
};

// What begins the step line of a server refused at step 5 for its certificate (or its TLS),
// followed by the reason and the label.
inline constexpr const char* TLS_REFUSAL_TEXT = "Step 5 Connect to remote socket call failed: ";

// Splits a server entry "host[:PORT]" or "https://host[:PORT]" into the name to resolve and the
// port (80 without one, 443 for https). false for an empty name or a port outside 1..65535.
bool split_host_port(const char* entry, char* host, std::size_t capacity, int* port);

// Steps 1 to 7 on channel CHANNEL_TSK01 (the server-list request) or CHANNEL_TSK02
// (g_net.g_task_request), to the host in g_app.g_req_host; in TLS for an https:// entry, where
// a server that cannot be verified fails step 5 with the reason in its line, shown in the
// status line. The status line marks an unencrypted exchange with another machine.
exchange_result http_exchange(int channel);

// Step 8: "Step 8 Complete" with the label and the status text, appended to g_sock_stat, the
// whole of which goes to the socket log; shown in the status line.
void complete_step8(int channel);

// Takes CR and LF characters off the front and the end of text, in place.
void strip_breaks(char* text);
