// The user's settings files in settings/: loaded at start-up, saved by "Save All Settings On
// This Page".
#pragma once

void load_settings();
// The command of button 4012: reads the Settings page's controls and writes the six files.
void save_settings();
