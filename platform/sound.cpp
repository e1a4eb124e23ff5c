// Synchronous sound playback with libcanberra: a play request with a completion callback, and
// a wait for that callback (bounded, so that a service that never answers cannot hold the
// caller for ever).
#include "platform/sound.h"

#include <canberra.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>

#include "platform/sound_completion.h"

namespace {

// Longest wait for one sound to finish; a WAV chime is a few seconds.
constexpr auto LONGEST_SOUND = std::chrono::seconds(60);
constexpr const char* DEFAULT_EVENT_SOUND = "bell-window-system";

void on_finished(ca_context*, uint32_t, int error, void* user_data) { sound_completion_report(user_data, error); }

// Plays one sound described by a property and its value; gives true when it played to its end.
bool play_to_end(ca_context* context, const char* property, const char* value) {
    ca_proplist* properties = nullptr;
    if (ca_proplist_create(&properties) != CA_SUCCESS) return false;
    ca_proplist_sets(properties, property, value);
    ca_proplist_sets(properties, CA_PROP_CANBERRA_CACHE_CONTROL, "never");
    void* callback_share = nullptr;
    const std::shared_ptr<sound_completion> completion = sound_completion_start(&callback_share);
    const int started = ca_context_play_full(context, 1, properties, on_finished, callback_share);
    ca_proplist_destroy(properties);
    if (started != CA_SUCCESS) {
        sound_completion_abandon(callback_share);
        return false;
    }
    int error = CA_SUCCESS;
    if (sound_completion_wait(*completion, LONGEST_SOUND, &error)) return error == CA_SUCCESS;
    // A cancelled sound still reports; if even that never comes, the callback keeps its share.
    ca_context_cancel(context, 1);
    sound_completion_wait(*completion, std::chrono::seconds(5), &error);
    return false;
}

std::string absolute_path(const char* file_name) {
    if (file_name[0] == '/') return file_name;
    char folder[PATH_MAX];
    if (getcwd(folder, sizeof folder) == nullptr) return file_name;
    return std::string(folder) + "/" + file_name;
}

}  // namespace

void play_sound_file(const char* file_name) {
    if (file_name == nullptr) return;
    ca_context* context = nullptr;
    if (ca_context_create(&context) != CA_SUCCESS) return;
    ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "ZuviChat", nullptr);
    if (ca_context_open(context) == CA_SUCCESS) {
        const std::string path = absolute_path(file_name);
        const bool file_exists = access(path.c_str(), R_OK) == 0;
        if (!file_exists || !play_to_end(context, CA_PROP_MEDIA_FILENAME, path.c_str())) {
            play_to_end(context, CA_PROP_EVENT_ID, DEFAULT_EVENT_SOUND);
        }
    }
    ca_context_destroy(context);
}
