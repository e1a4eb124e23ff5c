// The HTTP exchange of the client over the sockets of platform/ (in TLS for an https:// entry,
// through net/exchange_link): step lines, pacing, copy files, receiving with an idle limit and a size limit, the deadline of the whole exchange and
// its cut by the sign-off, and the split into head and body.
#include "net/http_exchange.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "net/exchange_link.h"
#include "net/net_pacing.h"
#include "net/net_state.h"
#include "net/retrieve_wait.h"
#include "net/sign_off.h"
#include "platform/file_system.h"
#include "platform/sockets.h"
#include "state/app_state.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "state/text_utils.h"
#include "store/capped_files.h"
#include "store/debug_log.h"

namespace {

constexpr int CONNECT_RETRIES = 10;
constexpr int DEFAULT_PORT = 80;
constexpr int ONLINE_TASK = 3;
constexpr int RETRIEVE_TASK = 5;
constexpr int DOWNLOAD_TASK = 6;
constexpr int LIST_TASK = 7;
constexpr int DELIVERED_TASK = 8;
constexpr int SIGN_OFF_TASK = 22;
constexpr const char* MARKUP_OPENING = "[[http_status=";

using exchange_clock = std::chrono::steady_clock;

// The running exchange's deadline and what ended it; only the engine's thread runs exchanges,
// the atomics let the cut check be asked from the socket calls' slices.
std::atomic<long long> g_deadline_ms{0};
exchange_failure g_last_failure = exchange_failure::none;

long long clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(exchange_clock::now().time_since_epoch()).count();
}

bool past_deadline() { return clock_ms() >= g_deadline_ms.load(); }

bool sign_off_cuts() {
    return network_workers_stopping() || (sign_off_asked() && g_net.g_current_task.load() != SIGN_OFF_TASK);
}

// Set once the reply's first bytes are in: a wait no longer gives way then, since its messages
// may be on their way and the server counts them delivered once the whole reply was read.
std::atomic<bool> g_reply_arriving{false};

bool wait_cut() { return !g_reply_arriving.load() && wait_gives_way(); }

bool exchange_cut() { return sign_off_cuts() || past_deadline() || wait_cut(); }

// A wait's own limit, shortened to what is left of the deadline (at least 1 ms).
int within_deadline(int limit_ms) {
    const long long left = g_deadline_ms.load() - clock_ms();
    if (left <= 1) return 1;
    return left < limit_ms ? static_cast<int>(left) : limit_ms;
}

// A pause that ends early when the exchange is cut.
void exchange_pause(int ms) {
    const long long until = clock_ms() + ms;
    while (!exchange_cut()) {
        const long long left = until - clock_ms();
        if (left <= 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(left < SOCK_WAIT_SLICE_MS ? left : SOCK_WAIT_SLICE_MS));
    }
}

struct exchange_context {
    int channel;
    const char* request;       // what goes on the wire
    const char* request_copy;  // what the copy file gets
    const char* request_copy_path;
    const char* head_body_copy_path;
    const char* body_copy_path;
    channel_buffers* buffers;
};

exchange_context context_of(int channel) {
    if (channel == CHANNEL_TSK01) {
        return {channel,
                g_app.g_server_list_request,
                g_app.g_server_list_request,
                g_app.g_file_names.http_total_post_str_tsk01,
                g_app.g_file_names.http_recv_msg_tsk01_head_body,
                g_app.g_file_names.http_recv_msg_tsk01_body,
                &g_net.tsk01};
    }
    return {channel,
            g_net.g_task_request,
            g_net.task_request_copy,
            g_app.g_file_names.http_total_post_str_tsk02,
            g_app.g_file_names.http_recv_msg_tsk02_head_body,
            g_app.g_file_names.http_recv_msg_tsk02_body,
            &g_net.tsk02};
}

// Formats a line into g_step_line (cut at its capacity) and appends it to g_sock_stat.
__attribute__((format(printf, 1, 2))) void step_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(g_net.g_step_line, STEP_LINE_CAPACITY + 1, format, args);
    va_end(args);
    append_bounded(g_net.g_sock_stat, g_net.g_step_line, SOCK_STAT_CAPACITY);
}

// The status line, marked when the exchange goes unencrypted to another machine.
void show_status(const char* text) {
    if (!entry_unencrypted_remote(g_app.g_req_host)) {
        dlg_set_text(ID_STATUS_LINE, text);
        return;
    }
    static char marked[STEP_LINE_CAPACITY + 32];
    std::snprintf(marked, sizeof marked, "[unencrypted] %s", text);
    dlg_set_text(ID_STATUS_LINE, marked);
}

// A good step: its line is shown as the channel allows, then the pause follows either way.
void step_good(const exchange_context& ctx, bool show) {
    if (ctx.channel == CHANNEL_TSK01 || show) show_status(g_net.g_step_line);
    exchange_pause(g_network_pacing.step_delay_ms);
}

bool quiet_steps_shown(const exchange_context& ctx) {
    return ctx.channel == CHANNEL_TSK01 || g_net.g_show_steps.load() == 1;
}

// Replaces the copy file at path by text, or by as much of it as a reader needs; gives the
// bytes written or -1, -2.
int replace_file(const char* path, const char* text) { return write_capped_copy(path, text, COPY_FILE_CAP); }

// The password's value never reaches a file: the copy of a tsk02 request is built without it.
void step6_copy_message(const exchange_context& ctx, char* message, std::size_t capacity) {
    const int written = replace_file(ctx.request_copy_path, ctx.request_copy);
    if (written == 0) {
        std::snprintf(message, capacity, "Success Write tot post. %s", g_net.g_task_label);
    } else if (written == -1) {
        std::snprintf(message, capacity, "Cant Write tot post, file or dir not exist. %s", g_net.g_task_label);
    } else if (written < 0) {
        std::snprintf(message, capacity, "Problem Write tot post. %s", g_net.g_task_label);
    } else {
        std::snprintf(message, capacity, "Success. %d bytes written. %s", written, g_net.g_task_label);
    }
}

enum class receive_outcome { complete, too_large, idle, reset, cut, slow };

// Reads until the server closes; what arrived is the reply. The idle limit, an error, a cut
// and a reply that comes too slowly (less than slow_reply_least_bytes in a window of
// slow_reply_window_ms) end it without a reply. A zero byte ends what is taken from its chunk,
// as the reply is handled as text.
receive_outcome receive_reply(exchange_link* link, channel_buffers& buffers, std::size_t* length) {
    buffers.head_body[0] = '\0';
    buffers.body[0] = '\0';
    std::size_t have = 0;
    g_reply_arriving = false;
    const long long window_ms = g_network_pacing.slow_reply_window_ms.load();
    const std::size_t least_bytes = static_cast<std::size_t>(g_network_pacing.slow_reply_least_bytes.load());
    // A held wait brings nothing until a message comes or its time is up: its first window
    // begins then.
    long long window_end = clock_ms() + window_ms + (retrieve_is_waiting() ? wait_seconds_to_ask() * 1'000LL : 0);
    std::size_t window_bytes = 0;
    for (;;) {
        const int idle_ms = g_network_pacing.receive_idle_timeout_ms.load();
        const int wait_ms = within_deadline(idle_ms);
        const long long window_left = window_end - clock_ms();
        const int slice_ms = window_left < wait_ms ? static_cast<int>(window_left < 1 ? 1 : window_left) : wait_ms;
        const long got = link_receive(link, g_net.recv_chunk, RECV_CHUNK_SIZE, slice_ms, exchange_cut);
        if (got > 0) window_bytes += static_cast<std::size_t>(got);
        if (got > 0 || got == SOCK_RECEIVE_IDLE) {
            if (clock_ms() >= window_end) {
                if (window_bytes < least_bytes) {
                    buffers.head_body[0] = '\0';
                    *length = have + (got > 0 ? static_cast<std::size_t>(got) : 0);
                    return receive_outcome::slow;
                }
                window_end = clock_ms() + window_ms;
                window_bytes = 0;
            }
            if (got == SOCK_RECEIVE_IDLE && slice_ms < wait_ms) continue;  // only the window's slice ran out
        }
        if (got <= 0) {
            *length = have;
            if (got == 0) break;
            buffers.head_body[0] = '\0';
            if (got == SOCK_RECEIVE_CUT || (got == SOCK_RECEIVE_IDLE && wait_ms < idle_ms)) return receive_outcome::cut;
            return got == SOCK_RECEIVE_IDLE ? receive_outcome::idle : receive_outcome::reset;
        }
        g_net.recv_chunk[got] = '\0';
        const std::size_t take = std::strlen(g_net.recv_chunk);
        if (have + take > REPLY_CAPACITY) {
            buffers.head_body[0] = '\0';
            *length = have + take;
            return receive_outcome::too_large;
        }
        std::memcpy(buffers.head_body + have, g_net.recv_chunk, take + 1);
        have += take;
        g_reply_arriving = true;
    }
    *length = have;
    return receive_outcome::complete;
}

// The body runs from the final LF of the first empty line to the end, so it normally begins
// with that LF; without an empty line it is the whole reply.
void split_reply(channel_buffers& buffers) {
    int first = 0;
    int last = 0;
    find_text(buffers.head_body, "\r\n\r\n", &first, &last);
    buffers.body[0] = '\0';
    copy_tail(buffers.head_body, buffers.body, REPLY_CAPACITY, last);
}

void after_receive_hooks(const exchange_context& ctx, std::size_t reply_length) {
    if (ctx.channel != CHANNEL_TSK02) return;
    const int task = g_net.g_current_task.load();
    const int body_length = static_cast<int>(std::strlen(ctx.buffers->body));
    if (task == DOWNLOAD_TASK) {
        strip_breaks(ctx.buffers->body);
        debug_log_level2("Task2: Download File, g_recv_msg_tsk02_head_body follows (leng in bytes=%d): \r\n",
                         static_cast<int>(reply_length));
        debug_log_level2("\r\nTask2: Download File, g_recv_msg_tsk02_body follows (leng in bytes=%d): \r\n",
                         static_cast<int>(std::strlen(ctx.buffers->body)));
    } else if (task == LIST_TASK) {
        debug_log_level2(
            "Task2: Download List of ZuviChat.exe files, g_recv_msg_tsk02_head_body follows (leng in bytes=%d): \r\n",
            static_cast<int>(reply_length));
        debug_log_level2(
            "\r\nTask2: Download List of ZuviChat.exe files, g_recv_msg_tsk02_body follows (leng in bytes=%d): \r\n",
            body_length);
        debug_log_level2("\r\n%s\r\n", g_net.g_step_line);
    }
}

// Connects fd (replaced by a fresh socket after each failed attempt) with 1 + CONNECT_RETRIES
// attempts in all, without a pause between them.
bool connect_with_retries(int* fd, std::uint32_t address, int port) {
    for (int attempt = 0; attempt <= CONNECT_RETRIES; ++attempt) {
        if (attempt > 0) {
            sock_close(*fd);
            *fd = sock_open_tcp();
            if (*fd < 0) return false;
        }
        ++g_net.connect_attempts;
        if (sock_connect(*fd, address, port, within_deadline(g_network_pacing.connect_timeout_ms), exchange_cut)) {
            return true;
        }
        if (exchange_cut()) return false;
    }
    return false;
}

// "60 s", or "150 ms" for a limit that is not whole seconds (tests).
const char* duration_text(int ms) {
    static char text[32];
    if (ms % 1000 == 0) {
        std::snprintf(text, sizeof text, "%d s", ms / 1000);
    } else {
        std::snprintf(text, sizeof text, "%d ms", ms);
    }
    return text;
}

// A failure of the exchange: its line into g_sock_stat and, when shown, the status line.
exchange_result fail(exchange_failure failure, bool show) {
    g_last_failure = failure;
    if (show) dlg_set_text(ID_STATUS_LINE, g_net.g_step_line);
    return exchange_result::failed;
}

// The whole exchange's limit: the sign-off's, a transfer's (update list, download), a poll's
// (which the heartbeat asks for again soon), or the one of every other exchange.
int deadline_of(int channel) {
    if (channel == CHANNEL_TSK01) return g_network_pacing.exchange_deadline_ms.load();
    switch (g_net.g_current_task.load()) {
        case SIGN_OFF_TASK: return g_network_pacing.sign_off_exchange_ms.load();
        case DOWNLOAD_TASK:
        case LIST_TASK: return g_network_pacing.transfer_deadline_ms.load();
        case RETRIEVE_TASK:
            // A held wait's deadline exceeds the wait by a poll's.
            if (retrieve_is_waiting()) return wait_seconds_to_ask() * 1'000 + g_network_pacing.poll_deadline_ms.load();
            return g_network_pacing.poll_deadline_ms.load();
        case ONLINE_TASK:
        case DELIVERED_TASK: return g_network_pacing.poll_deadline_ms.load();
        default: return g_network_pacing.exchange_deadline_ms.load();
    }
}

// The step line of an exchange ended by its deadline or by the sign-off; gives true when it
// was one of these (the line is then in place).
bool ended_by_limit(int channel, exchange_failure* failure, const char* label, bool waited_to_deadline = false) {
    if (sign_off_cuts()) {
        step_line("Exchange cut: ZuviChat is signing off. %s\r\n", label);
        *failure = exchange_failure::cut;
        return true;
    }
    if (wait_cut()) {
        // Not a failure of the server: the wait is asked again once that task is served.
        step_line("Wait ended early: another task goes first. %s\r\n", label);
        *failure = exchange_failure::cut;
        return true;
    }
    if (past_deadline() || waited_to_deadline) {
        const int deadline_ms = deadline_of(channel);
        step_line("Exchange given up: no complete answer from %s within its deadline of %s. %s\r\n",
                  g_app.g_req_host, duration_text(deadline_ms), label);
        *failure = exchange_failure::deadline;
        return true;
    }
    return false;
}

// The account and chat tasks react to the status and nothing else; the update tasks read their
// lists and files from the body as it comes.
bool needs_markup(const exchange_context& ctx) {
    const int task = g_net.g_current_task.load();
    return ctx.channel == CHANNEL_TSK02 && task != DOWNLOAD_TASK && task != LIST_TASK;
}

}  // namespace

bool split_host_port(const char* entry, char* host, std::size_t capacity, int* port) {
    *port = entry_is_tls(entry) ? TLS_DEFAULT_PORT : DEFAULT_PORT;
    const char* text = entry_without_scheme(entry);
    host[0] = '\0';
    const char* colon = std::strrchr(text, ':');
    std::size_t name_length = std::strlen(text);
    if (colon != nullptr) {
        const char* digits = colon + 1;
        long value = 0;
        int count = 0;
        for (const char* at = digits; *at != '\0'; ++at, ++count) {
            if (*at < '0' || *at > '9' || count >= 5) return false;
            value = value * 10 + (*at - '0');
        }
        if (count == 0 || value < 1 || value > 65535) return false;
        *port = static_cast<int>(value);
        name_length = static_cast<std::size_t>(colon - text);
    }
    if (name_length == 0 || name_length > capacity) return false;
    std::memcpy(host, text, name_length);
    host[name_length] = '\0';
    return true;
}

void strip_breaks(char* text) {
    std::size_t begin = 0;
    std::size_t length = std::strlen(text);
    while (begin < length && (text[begin] == '\r' || text[begin] == '\n')) ++begin;
    while (length > begin && (text[length - 1] == '\r' || text[length - 1] == '\n')) --length;
    std::memmove(text, text + begin, length - begin);
    text[length - begin] = '\0';
}

exchange_failure last_exchange_failure() { return g_last_failure; }

const char* exchange_failure_words(exchange_failure failure) {
    switch (failure) {
        case exchange_failure::none: return "no failure";
        case exchange_failure::resolve: return "the server's name is not known";
        case exchange_failure::socket: return "no network connection could be made";
        case exchange_failure::connect: return "cannot reach the server";
        case exchange_failure::send: return "the connection broke while sending";
        case exchange_failure::idle: return "no answer from the server";
        case exchange_failure::slow: return "the server answered too slowly";
        case exchange_failure::reset: return "the connection broke";
        case exchange_failure::empty: return "the server gave an empty answer";
        case exchange_failure::no_markup: return "the server's answer could not be understood";
        case exchange_failure::deadline: return "the server took too long";
        case exchange_failure::cut: return "cut short by signing off";
        case exchange_failure::untrusted: return "the server's certificate is not trusted";
    }
    return "unknown failure";
}

exchange_result http_exchange(int channel) {
    const exchange_context ctx = context_of(channel);
    const char* label = g_net.g_task_label;
    const bool tsk01 = channel == CHANNEL_TSK01;
    g_net.connect_attempts = 0;
    g_last_failure = exchange_failure::none;
    g_reply_arriving = false;
    g_deadline_ms = clock_ms() + deadline_of(channel);
    exchange_failure limit = exchange_failure::none;

    std::snprintf(g_net.g_sock_stat, SOCK_STAT_CAPACITY + 1, "Socket Status Follows. %s\r\n", g_net.g_task_time);

    // There is no socket library to start on POSIX: steps 1 and 2 always succeed.
    step_line("Step 1 WSAStartup good. %s\r\n", label);
    step_good(ctx, quiet_steps_shown(ctx));
    if (tsk01) {
        step_line("Step 2 WSAStartup version good. %s\r\n", label);
    } else {
        step_line("Step 2 WSAStartup Registering version good. %s\r\n", label);
    }
    step_good(ctx, quiet_steps_shown(ctx));

    char host[PATH_CAP + 1];
    int port = DEFAULT_PORT;
    std::uint32_t address = 0;
    if (ended_by_limit(channel, &limit, label)) return fail(limit, true);
    if (!split_host_port(g_app.g_req_host, host, PATH_CAP, &port) || !sock_resolve_ipv4(host, &address)) {
        step_line("Step 3 WSAStartup gethostbyname failed: %s %s\r\n", g_app.g_req_host, label);
        return fail(exchange_failure::resolve, false);
    }
    step_line("Step 3 WSAStartup gethostbyname good: %s %s\r\n", g_app.g_req_host, label);
    step_good(ctx, quiet_steps_shown(ctx));

    int fd = sock_open_tcp();
    if (fd < 0) {
        step_line("Step 4 socket creation call failed. %s\r\n", label);
        return fail(exchange_failure::socket, false);
    }
    step_line("Step 4 socket creation call good. %s\r\n", label);
    step_good(ctx, quiet_steps_shown(ctx));

    if (tsk01) debug_log("Get Server List. Step 5 Connect to remote socket call good. %s\r\n", label);
    if (!connect_with_retries(&fd, address, port)) {
        sock_close(fd);
        step_line("Step 5 Connect to remote socket call failed. %s\r\n", label);
        if (ended_by_limit(channel, &limit, label)) return fail(limit, true);
        return fail(exchange_failure::connect, false);
    }
    exchange_link link;
    link.fd = fd;
    char why[STEP_LINE_CAPACITY / 2];
    if (!link_secure(&link, g_app.g_req_host, host, g_app.g_settings_dir,
                     within_deadline(g_network_pacing.connect_timeout_ms), exchange_cut, why, sizeof why)) {
        sock_close(fd);
        if (ended_by_limit(channel, &limit, label)) return fail(limit, true);
        step_line("%s%s. %s\r\n", TLS_REFUSAL_TEXT, why, label);
        // Whichever server it is (master, chat or update), the log says what the status line says.
        debug_log("%s", g_net.g_step_line);
        return fail(exchange_failure::untrusted, true);
    }
    step_line("Step 5 Connect to remote socket call good. %s\r\n", label);
    step_good(ctx, quiet_steps_shown(ctx));

    char message[STEP_LINE_CAPACITY + 1];
    step6_copy_message(ctx, message, sizeof message);
    if (!link_send_all(&link, ctx.request, std::strlen(ctx.request),
                       within_deadline(g_network_pacing.receive_idle_timeout_ms), exchange_cut)) {
        link_close(&link);
        if (tsk01) {
            step_line("Step 6 send call failed. %s\r\n", label);
        } else {
            step_line("Step 6 send call failed - Registering. %s\r\n", label);
        }
        if (ended_by_limit(channel, &limit, label)) return fail(limit, true);
        return fail(exchange_failure::send, false);
    }
    step_line("Step 6 send call good. %s\r\n", message);
    step_good(ctx, quiet_steps_shown(ctx));

    std::size_t reply_length = 0;
    const receive_outcome outcome = receive_reply(&link, *ctx.buffers, &reply_length);
    link_close(&link);
    switch (outcome) {
        case receive_outcome::cut:
            ended_by_limit(channel, &limit, label, true);
            return fail(limit, true);
        case receive_outcome::idle:
            step_line("Step 7 rec=failed: nothing arrived for %s after %d bytes. %s\r\n",
                      duration_text(g_network_pacing.receive_idle_timeout_ms.load()), static_cast<int>(reply_length),
                      label);
            return fail(exchange_failure::idle, true);
        case receive_outcome::slow:
            step_line("Step 7 rec=failed: less than %d bytes came in %s (%d bytes in all): the answer is too slow. %s\r\n",
                      g_network_pacing.slow_reply_least_bytes.load(),
                      duration_text(g_network_pacing.slow_reply_window_ms.load()), static_cast<int>(reply_length),
                      label);
            return fail(exchange_failure::slow, true);
        case receive_outcome::reset:
            step_line("Step 7 rec=failed: the connection broke after %d bytes. %s\r\n", static_cast<int>(reply_length),
                      label);
            return fail(exchange_failure::reset, true);
        case receive_outcome::complete:
            if (reply_length == 0) {
                step_line("Step 7 rec=failed: the server closed the connection without an answer. %s\r\n", label);
                return fail(exchange_failure::empty, true);
            }
            if (needs_markup(ctx) && std::strstr(ctx.buffers->head_body, MARKUP_OPENING) == nullptr) {
                ctx.buffers->head_body[0] = '\0';
                step_line("Step 7 rec=failed: the answer of %d bytes carries no status. %s\r\n",
                          static_cast<int>(reply_length), label);
                return fail(exchange_failure::no_markup, true);
            }
            break;
        case receive_outcome::too_large: break;
    }
    if (outcome == receive_outcome::too_large) {
        step_line("Step 7 rec=refused. msg leng(bytes) over %d %s\r\n", static_cast<int>(REPLY_CAPACITY), label);
        char status[STEP_LINE_CAPACITY + 1];
        std::snprintf(status, sizeof status, "Refused the reply of %s to %s: it is larger than %d bytes.",
                      g_app.g_req_host, label, static_cast<int>(REPLY_CAPACITY));
        dlg_set_text(ID_STATUS_LINE, status);
        return exchange_result::refused;
    }
    replace_file(ctx.head_body_copy_path, ctx.buffers->head_body);
    split_reply(*ctx.buffers);
    replace_file(ctx.body_copy_path, ctx.buffers->body);
    after_receive_hooks(ctx, reply_length);

    step_line("Step 7 rec=good. msg leng(bytes): %d %s\r\n", static_cast<int>(reply_length), label);
    const bool download = !tsk01 && g_net.g_current_task.load() == DOWNLOAD_TASK;
    step_good(ctx, quiet_steps_shown(ctx) || download);
    if (download) exchange_pause(g_network_pacing.download_delay_ms);
    return exchange_result::done;
}

void complete_step8(int channel) {
    // The status text can be as long as a reply; the line keeps what fits its buffer.
    const int room = static_cast<int>(STEP_LINE_CAPACITY - TASK_LABEL_CAPACITY - 32);
    std::snprintf(g_net.g_step_line, STEP_LINE_CAPACITY + 1, "Step 8 Complete %s %.*s\r\n\r\n\r\n", g_net.g_task_label,
                  room, g_net.gbuf7);
    append_bounded(g_net.g_sock_stat, g_net.g_step_line, SOCK_STAT_CAPACITY);
    append_to_capped_log(g_app.g_sock_stat_2_log, g_net.g_sock_stat, LOG_FILE_CAP);
    if (channel == CHANNEL_TSK02) g_net.g_show_steps = 1;
    show_status(g_net.g_step_line);
}
