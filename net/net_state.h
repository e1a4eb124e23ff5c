// The state of the server client that only the network workers use: the buffers of the two
// exchange channels, the status text, the chat and update scratch texts, and the engine's own
// counters. Like app_state it is one static record of fixed-capacity texts (capacity + 1 for
// the terminator), never allocated at run time.
//
// The capacities are chosen so that the longest text the typing box takes (TYPED_TEXT_CAPACITY
// characters, TYPED_TEXT_BYTES as UTF-8) fits every stage on its way out (envelope, b16 text,
// body, request) and back (reply, incoming text, preamble, clear text, the conversation's
// block); a reply too large for a buffer is refused, never cut into. For 20,000 characters of
// four bytes: 80,000 clear bytes, an envelope of about 80,281 bytes, 160,562 b16 digits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

#include "state/app_state.h"
#include "state/crypt_work_area.h"
#include "store/utf8_text.h"

inline constexpr std::size_t RECV_CHUNK_SIZE = 2'000'000;
inline constexpr std::size_t REPLY_CAPACITY = 2'000'000;       // whole reply and body, per channel
inline constexpr std::size_t STATUS_TEXT_CAPACITY = 2'000'000;  // gbuf7
inline constexpr std::size_t BALANCE_CAPACITY = 8'000;          // gbuf9
inline constexpr std::size_t TASK_LABEL_CAPACITY = 200;
inline constexpr std::size_t TASK_TIME_CAPACITY = 26;
inline constexpr std::size_t SOCK_STAT_CAPACITY = 50'000;
inline constexpr std::size_t STEP_LINE_CAPACITY = 10'000;
inline constexpr std::size_t SERVER_LIST_CAPACITY = 8'000;
inline constexpr std::size_t CHAT_SERVER_CAPACITY = 8'000;
inline constexpr std::size_t CAPTION_FIELD_CAPACITY = 3'000;

// "name%3D" user "%2Cpw%3D" password "%2Cacct%3D" account "%2Cnamechat%3D" partner: four
// settings texts and 39 characters of keys and separators.
inline constexpr std::size_t REGDATA_CAPACITY = 4 * SETTINGS_TEXT_CAP + 100;
// The b16 text of the envelope of the longest typed text: two digits for each byte of a header
// (at most CRYPT_TEXT_CAPACITY) and of the padded text (at most 32 more bytes): 200,064.
inline constexpr std::size_t CHATMSG_CAPACITY = 2 * (CRYPT_TEXT_CAPACITY + TYPED_TEXT_BYTES + 32);
inline constexpr std::size_t REQ_BODY_CAPACITY = 100 + REGDATA_CAPACITY + CHATMSG_CAPACITY;
// Request line, Host, Content-Type and Content-Length lines at their capacities, and the body.
inline constexpr std::size_t TASK_REQUEST_CAPACITY =
    2 * REQUEST_PART_CAP + 3 * PATH_CAP + REQ_BODY_CAPACITY + 100;
// What follows the markup of a retrieve reply: the preamble and one envelope's b16 text
// (220,064).
inline constexpr std::size_t INCOMING_TEXT_CAPACITY = CHATMSG_CAPACITY + 20'000;
// The clear text of the largest envelope that fits, once cleaned (each byte at most three).
inline constexpr std::size_t INCOMING_CLEAN_CAPACITY = CLEAN_TEXT_GROWTH * (INCOMING_TEXT_CAPACITY / 2);

inline constexpr std::size_t UPDATE_NAME_CAPACITY = 3'000;
inline constexpr std::size_t UPDATE_LIST_CAPACITY = 2'000'000;
inline constexpr std::size_t DOWNLOAD_CAPACITY = REPLY_CAPACITY / 2;  // b16 halves the body
inline constexpr std::size_t UPDATE_SIGNATURE_BYTES = 64;

inline constexpr int CHANNEL_TSK01 = 1;
inline constexpr int CHANNEL_TSK02 = 2;

struct channel_buffers {
    char head_body[REPLY_CAPACITY + 1];
    char body[REPLY_CAPACITY + 1];
};

struct net_state {
    // Engine and heartbeat (atomics: tests and the heartbeat read some of them meanwhile).
    std::atomic<int> g_current_task{0};
    std::atomic<int> g_show_steps{1};
    std::atomic<int> g_engine_pass{0};
    std::atomic<int> g_blink_count{0};
    std::atomic<int> g_retrieve_wanted{0};
    int g_online_mark;
    int failed_attempts;   // failed exchanges of the task in g_current_task
    int connect_attempts;  // connect calls of the last exchange
    bool server_list_fetched_once;
    std::chrono::steady_clock::time_point last_server_list_fetch;

    // One exchange.
    char g_task_label[TASK_LABEL_CAPACITY + 1];
    char g_task_time[TASK_TIME_CAPACITY + 1];
    char g_sock_stat[SOCK_STAT_CAPACITY + 1];
    char g_step_line[STEP_LINE_CAPACITY + 1];
    char recv_chunk[RECV_CHUNK_SIZE + 1];
    char g_task_request[TASK_REQUEST_CAPACITY + 1];
    char task_request_copy[TASK_REQUEST_CAPACITY + 1];  // what the copy file gets: no password
    char g_req_body[REQ_BODY_CAPACITY + 1];
    char body_scratch[REQ_BODY_CAPACITY + 1];
    char g_regdata[REGDATA_CAPACITY + 1];
    char regdata_without_pw[REGDATA_CAPACITY + 1];
    char g_regdata_log[REGDATA_CAPACITY + 1];
    channel_buffers tsk01;
    channel_buffers tsk02;

    // Status markup and balance.
    char gbuf7[STATUS_TEXT_CAPACITY + 1];
    int status_end;  // y of the last read_status_markup
    char gbuf9[BALANCE_CAPACITY + 1];
    int balance_start;
    int balance_end;

    // Server list.
    char g_server_list[SERVER_LIST_CAPACITY + 1];
    char g_chat_server[CHAT_SERVER_CAPACITY + 1];
    char caption_field[CAPTION_FIELD_CAPACITY + 1];

    // Chat.
    char g_chatmsg[CHATMSG_CAPACITY + 1];
    char gbuf8[INCOMING_TEXT_CAPACITY + 1];
    char g_preamble[INCOMING_TEXT_CAPACITY + 1];
    // The partner a retrieve asked about, name and key taken together when it was built: the
    // message it brings is theirs, whoever the user has chosen since.
    char retrieve_partner_name[SETTINGS_TEXT_CAP + 1];
    char retrieve_partner_key[SETTINGS_TEXT_CAP + 1];
    char incoming_clean[INCOMING_CLEAN_CAPACITY + 1];
    char incoming_block[CHAT_LOG_CAPACITY + 1];  // what the conversation gets

    // Updates.
    char g_update_file_name[UPDATE_NAME_CAPACITY + 1];
    char update_list_text[UPDATE_LIST_CAPACITY + 1];
    char version_field[UPDATE_NAME_CAPACITY + 1];
    unsigned char g_download_bytes[DOWNLOAD_CAPACITY + 1];
    std::size_t download_size;
};

extern net_state g_net;

// Puts every member back to its value at program start, the outgoing queue (in memory) and
// the sign-off request with them. Must not run while a worker is alive.
void reset_net_state();
