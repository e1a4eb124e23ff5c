// Whether the program goes back online by itself at start: the user's last choice of "I AM
// Online" (settings/online.txt, "1" while online, "0" once the user went offline or the server
// refused the account), and the setting settings/online_at_start.txt, which holding 0 turns
// going back online off (on without the file, or with anything else in it).
#pragma once

inline constexpr const char* ONLINE_STATE_FILE = "online.txt";
inline constexpr const char* ONLINE_AT_START_SETTING_FILE = "online_at_start.txt";

// Keeps the user's choice (1 online, 0 offline) in settings_folder (a path ending in '/'),
// replacing the file whole. Gives 1 when written; 0, writing nothing, for an empty folder path.
int remember_online(const char* settings_folder, int online);

// True when the setting is on and the user was online when the program last ended or crashed.
bool online_at_start(const char* settings_folder);
