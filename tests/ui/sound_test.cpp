// Sound playback where there may be no sound output at all (as on a build machine): a WAV
// file, a file the service cannot read and a missing file each return without an error.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/sound.h"

namespace {

// A short mono 8 kHz 16-bit WAV of silence.
void write_silent_wav(const std::string& path) {
    const std::uint32_t samples = 800;
    const std::uint32_t data_bytes = samples * 2;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(8000);
    u32(16000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    const std::vector<char> silence(data_bytes, 0);
    out.write(silence.data(), static_cast<std::streamsize>(silence.size()));
}

TEST(sound, every_kind_of_file_returns_without_audio_output) {
    char folder[] = "/tmp/zuvichat-sound-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string wav = std::string(folder) + "/chime.wav";
    const std::string mp3 = std::string(folder) + "/chime.mp3";
    write_silent_wav(wav);
    std::ofstream(mp3, std::ios::binary) << "ID3 not really";
    play_sound_file(wav.c_str());
    play_sound_file(mp3.c_str());
    play_sound_file((std::string(folder) + "/missing.wav").c_str());
    play_sound_file("relative-and-missing.wav");
    std::remove(wav.c_str());
    std::remove(mp3.c_str());
    rmdir(folder);
}

}  // namespace
