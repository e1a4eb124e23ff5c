// Sound playback through the desktop's sound service.
#pragma once

// Plays the sound file (a path relative to the current folder, or absolute) and returns when it
// has finished. When the file cannot be played (missing, or a format the service cannot read)
// the desktop's default event sound is played instead. Where there is no sound service or
// output device, returns at once. Never reports an error.
void play_sound_file(const char* file_name);
