// What the listener asks of a connected TCP socket outside Asio: a write of what the socket
// takes at once, and the state of the client's side as the kernel sees it.
#pragma once

#include <cstddef>
#include <string>

// Sends what the socket takes of text at once; gives how many bytes that was (the rest, and an
// error, are left to a write of the home thread).
std::size_t send_now(int fd, const std::string& text);

// Whether the client has neither closed nor reset its side yet.
bool still_open(int fd);

// Whether the client closed only after its system had taken the whole reply and our close:
// its FIN acknowledged ours, which takes our side from FIN_WAIT2 through TIME_WAIT to CLOSE,
// and no reset followed. A client that closed before the reply reached it leaves CLOSING or
// LAST_ACK here (its FIN crossed ours), or a reset once the reply found its socket gone.
bool closed_after_reply(int fd);

// The bytes sent on the socket that the client's side has acknowledged, 0 when unknown.
std::size_t bytes_acknowledged(int fd);
