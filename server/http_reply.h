// The text of the chat server's HTTP replies: the status line and headers around a body, and
// the listener's own refusals ("[[http_status=FailTooLarge]]" and the like).
#pragma once

#include <cstddef>
#include <string>

// A whole reply: status line, plain-text headers with the body's length, "Connection: close"
// (and "Allow: POST" for 405), the empty line and the body.
std::string reply_text(int status, const std::string& body);

// The reply_text of a body of body_length bytes, up to and with the empty line: what goes out
// before a body that is written in pieces.
std::string reply_head(int status, std::size_t body_length);

// The reply the listener gives on its own for status, with its status word as the body.
std::string refusal_reply(int status);
