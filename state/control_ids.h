// The numeric ids of the controls of the main dialog, named after their roles: the names by
// which net/ and ui/ address the window through the dialog operations (state/dialog_ops.h).
#pragma once

inline constexpr int ID_OK_CLOSE = 1;               // "Close ZuviChat", never shown; Enter's id
inline constexpr int ID_PAGE_ADDRESS_BOOK = 4001;   // "Address Book"
inline constexpr int ID_PAGE_SETTINGS = 4002;       // "Setings"
inline constexpr int ID_PAGE_CHAT = 4003;           // "Chat"
inline constexpr int ID_ADDR_HEADING = 4004;
inline constexpr int ID_ADDR_NAME_LABEL = 4005;
inline constexpr int ID_ADDR_NAME = 4006;           // user name of an entry
inline constexpr int ID_ADDR_KEY_LABEL = 4007;
inline constexpr int ID_ADDR_KEY = 4008;            // key of an entry; receives generated keys
inline constexpr int ID_ADDR_LIST_LABEL = 4009;
inline constexpr int ID_ADDR_SEPARATOR = 4010;
inline constexpr int ID_CLEAR_UNUSED = 4011;        // "Clear", never shown
inline constexpr int ID_SAVE_SETTINGS = 4012;
inline constexpr int ID_SAVE_ADDR_ENTRY = 4013;
inline constexpr int ID_KEY_WORKER_TICK = 4014;     // never shown
inline constexpr int ID_ADDR_LIST = 4015;
inline constexpr int ID_ADDR_LIST_HELP = 4016;
inline constexpr int ID_I_AM_ONLINE = 4017;
inline constexpr int ID_STATUS_LABEL = 4018;
inline constexpr int ID_CHECK_ONLINE = 4019;
inline constexpr int ID_MY_USER_NAME = 4020;
inline constexpr int ID_MY_USER_NAME_LABEL = 4021;
inline constexpr int ID_MY_ACCT_NUM = 4022;
inline constexpr int ID_MY_ACCT_NUM_LABEL = 4023;
inline constexpr int ID_USE_SERVER_1 = 4024;
inline constexpr int ID_USE_SERVER_2 = 4025;
inline constexpr int ID_GET_LIST = 4026;            // "GetList", never shown
inline constexpr int ID_STATUS_LINE = 4027;
inline constexpr int ID_CONVERSATION = 4028;
inline constexpr int ID_TYPING = 4029;
inline constexpr int ID_ENGINE_PASS = 4030;         // never shown
inline constexpr int ID_MY_PW_LABEL = 4031;
inline constexpr int ID_MY_PW = 4032;               // masked
inline constexpr int ID_CHAT_WITH_USER = 4033;      // "I Want To Chat With Above User"
inline constexpr int ID_REGISTER_HIDDEN = 4034;     // "Reg.", never shown
inline constexpr int ID_SEND = 4035;
inline constexpr int ID_CHAT_NAME = 4036;
inline constexpr int ID_CHAT_KEY = 4037;
inline constexpr int ID_TYPING_LABEL = 4038;
inline constexpr int ID_CHAT_STATUS = 4039;
inline constexpr int ID_GENERATE_KEY = 4040;
inline constexpr int ID_ACTIVITY_MARKER = 4041;
inline constexpr int ID_CURRENT_TASK = 4042;        // never shown
inline constexpr int ID_CLEAR_CHAT_USER = 4043;
inline constexpr int ID_BALANCE = 4045;
inline constexpr int ID_VERSION = 4046;
inline constexpr int ID_CLEAR_CONVERSATION = 4047;  // "<- Clear Text"
inline constexpr int ID_QUIT = 4048;
inline constexpr int ID_SELF_TEST = 4049;           // "Test3", never shown
inline constexpr int ID_DOWNLOAD_NOW = 4050;        // "Test4"
inline constexpr int ID_USE_SERVER_3 = 4051;
inline constexpr int ID_CHECK_UPDATES = 4052;
inline constexpr int ID_APPLY_UPDATES = 4053;

// Beyond the first template (ui/dialog_template.cpp).
inline constexpr int ID_WELCOME = 4060;           // start page: what to fill in first
inline constexpr int ID_REVEAL_CHAT_KEY = 4061;   // "Show": the partner's key unmasked
inline constexpr int ID_COPY_CHAT_KEY = 4062;     // "Copy Key": the partner's key to the clipboard
inline constexpr int ID_REVEAL_LIST_KEYS = 4063;  // "Show keys": the address list unmasked
inline constexpr int ID_COPY_ENTRY_KEY = 4064;    // "Copy Key": the key box's key to the clipboard
