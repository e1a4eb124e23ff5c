// The tasks the engine serves: each has a builder that prepares its request on channel tsk02
// (and sets g_current_task) and a reaction that reads the reply and clears its slot and
// g_current_task. The server list runs whole on channel tsk01.
#pragma once

inline constexpr int TASK_REGISTER = 1;
inline constexpr int TASK_UNREGISTER = 2;
inline constexpr int TASK_UNREGISTER_AND_END = 22;
inline constexpr int TASK_ONLINE = 3;
inline constexpr int TASK_SEND = 4;
inline constexpr int TASK_RETRIEVE = 5;
inline constexpr int TASK_DOWNLOAD = 6;
inline constexpr int TASK_LIST = 7;
inline constexpr int TASK_DELIVERED = 8;

// The whole server-list task: exchange, status, list, choice of chat server, captions, Step 8.
void run_server_list_task();
// Why the last fetch of the list was refused for the master's certificate or TLS ("certificate
// not trusted for HOST (...)"), or "" when it was not.
const char* server_list_refusal();

void build_register();
void react_register();
void build_unregister(int slot_value);
void react_unregister();
void react_unregister_and_end();
void build_online_check();
void react_online_check();

void build_send_chat();
void react_send_chat();
void build_retrieve_chat();
void react_retrieve_chat();

// Asks the server which of the user's sent messages to one partner were delivered (see
// net/awaiting_delivery.h), and marks those; asked for with the online check while any waits.
// A builder with nothing to ask clears its slot without a request.
void build_delivered_check();
void react_delivered_check();

// The download builder refuses a file name that is not a plain one, and refuses to run at all
// without a publisher key; either way no request is made and its slot is cleared.
void build_download();
void react_download();
void build_list();
void react_list();

// A plain file name: letters, digits, '.', '_' and '-' only, 1 to 200 characters, not made of
// dots alone. Gives 1 when name is one.
int is_plain_update_file_name(const char* name);
