// Preparing a request on channel tsk02: the task's time and label, the request parts, the
// regdata field with its readable log copy, the body, Content-Length and the request text.
#pragma once

#include <cstddef>

// Which name the task lower-cases in place before regdata is built.
enum class lower_case_name { user, partner };

// Formats the local time ("%Y:%m:%d %H:%M:%S") into g_net.g_task_time.
void take_task_time();
void set_task_label(const char* label);

// The request parts again: the chosen chat server into g_req_host, and the constant path,
// method and content type.
void set_request_parts();

// Replaces A..Z by a..z in place.
void lower_case_in_place(char* text);

// Lower-cases the named field of app_state, then builds g_regdata, its copy without the
// password and g_regdata_log. partner_key ("namechat", "chatwith") adds the partner's name;
// nullptr adds nothing.
void build_regdata(lower_case_name which, const char* partner_key);

// As build_regdata for a task whose partner was taken earlier (a retrieve's, or a message's in
// the outgoing queue): partner is lower-cased in a copy; app_state's partner is neither read nor
// changed.
void build_regdata_with_partner(const char* partner_key, const char* partner);

// Body = prefix, g_regdata, suffix; then Content-Length, the request text and the copy of it
// that leaves the password out. Gives 1, or 0 (request untouched) when it does not fit.
int compose_task_request(const char* prefix, const char* suffix);

// The request text from the parts and a body, in the wire format; gives its length, or -1
// when it does not fit capacity characters.
int format_request_text(char* out, std::size_t capacity, const char* host, const char* body);
