// PlaySoundW with SND_FILENAME, synchronous, as the client's sound playback on Windows: the
// system itself plays its default sound when the file cannot be played.
#include "platform/sound.h"

#include <windows.h>
#include <mmsystem.h>

#include "platform/win32/wide_text.h"

void play_sound_file(const char* file_name) {
    if (file_name == nullptr) return;
    PlaySoundW(wide_from_utf8(file_name).c_str(), nullptr, SND_FILENAME | SND_SYNC);
}
