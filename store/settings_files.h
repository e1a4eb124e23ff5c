// The user's settings files in settings/: loaded at start-up, written when the Settings page
// saves (its controls are read by ui/pages/settings_page.h).
#pragma once

// Loads the three texts (under g_app.settings_mutex; "No data on disk" for a file that is
// missing or unreadable) and the three "Use Server" flags (0 when missing).
void load_settings();
// Writes the six files: the three "Use Server" flags as g_app holds them, then the user name,
// password and account number given. A file whose path would not fit is left as it was.
void write_settings_files(const char* user_name, const char* user_pw, const char* acct_num);
