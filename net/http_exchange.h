// One exchange with the chat server: an HTTP/1.0 POST over a fresh TCP connection, reported in
// numbered step lines, the reply read until the server closes, split into head and body and
// kept in copy files; and Step 8, which the caller completes once it has read the status.
#pragma once

#include <cstddef>

enum class exchange_result {
    done,     // steps 1 to 7 succeeded; the channel's buffers hold the reply
    failed,   // a step failed (last_exchange_failure says which way); its line is in g_sock_stat
    refused,  // the reply was larger than its buffer; buffers emptied, status line says so
};

// How the last failed exchange failed.
enum class exchange_failure {
    none,
    resolve,    // step 3: the host name does not resolve
    socket,     // step 4
    connect,    // step 5: every connect attempt failed
    send,       // step 6
    idle,       // step 7: nothing arrived for receive_idle_timeout_ms
    slow,       // step 7: the reply came slower than slow_reply_least_bytes a slow_reply_window_ms
    reset,      // step 7: the connection broke before the server closed it
    empty,      // step 7: the server closed without a byte
    no_markup,  // step 7: a reply that should carry the status markup does not
    deadline,   // the whole exchange took longer than its deadline
    cut,        // cut short by the sign-off (or a stop request)
    untrusted,  // step 5: an https:// server whose certificate could not be verified (or no TLS)
};

exchange_failure last_exchange_failure();

// The failure in words a user understands, e.g. "cannot reach the server".
const char* exchange_failure_words(exchange_failure failure);

// What begins the step line of a server refused at step 5 for its certificate (or its TLS),
// followed by the reason and the label.
inline constexpr const char* TLS_REFUSAL_TEXT = "Step 5 Connect to remote socket call failed: ";

// Splits a server entry "host[:PORT]" or "https://host[:PORT]" into the name to resolve and the
// port (80 without one, 443 for https). false for an empty name or a port outside 1..65535.
bool split_host_port(const char* entry, char* host, std::size_t capacity, int* port);

// Steps 1 to 7 on channel CHANNEL_TSK01 (the server-list request) or CHANNEL_TSK02
// (g_net.g_task_request), to the host in g_app.g_req_host. The whole exchange, connect attempts
// and pauses included, ends by its deadline (exchange_deadline_ms; sign_off_exchange_ms for the
// sign-off's unregister, poll_deadline_ms for a retrieve, online or delivered check,
// transfer_deadline_ms for the update list and a download), and at once when the sign-off cuts
// it. A receive that ends on the idle limit, on a reply slower than slow_reply_least_bytes in a
// window of slow_reply_window_ms, or on a broken connection, an empty reply, and a reply to an account or chat task without
// the status markup fail at step 7 and leave the buffers empty. The
// lines of these failures and of a hit deadline are shown in the status line; the earlier
// steps' failure lines stay in g_sock_stat only. An https:// entry runs in TLS: a server that
// cannot be verified fails step 5 with the reason in its line, shown in the status line, and is
// never asked in plain HTTP instead. The status line marks an unencrypted exchange with another
// machine.
exchange_result http_exchange(int channel);

// Step 8: "Step 8 Complete" with the label and the status text, appended to g_sock_stat, the
// whole of which goes to the socket log; shown in the status line.
void complete_step8(int channel);

// Takes CR and LF characters off the front and the end of text, in place.
void strip_breaks(char* text);
