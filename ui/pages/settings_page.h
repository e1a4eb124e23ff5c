// The Settings page's command (the settings files themselves are store/settings_files.h).
#pragma once

// The command of button 4012: reads the Settings page's controls and writes the six files.
void save_settings();
