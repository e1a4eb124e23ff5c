// Synchronous sound playback with libcanberra: a play request with a completion callback, and
// a wait for that callback (bounded, so that a service that never answers cannot hold the
// caller for ever).
#include "platform/sound.h"

#include <canberra.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <climits>
#include <mutex>
#include <string>

namespace {

// Longest wait for one sound to finish; a WAV chime is a few seconds.
constexpr auto LONGEST_SOUND = std::chrono::seconds(60);
constexpr const char* DEFAULT_EVENT_SOUND = "bell-window-system";

struct playback {
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    int error = CA_SUCCESS;
};

void on_finished(ca_context*, uint32_t, int error, void* user_data) {
    auto* wait = static_cast<playback*>(user_data);
    {
        std::lock_guard lock(wait->mutex);
        wait->finished = true;
        wait->error = error;
    }
    wait->finished_cv.notify_all();
}

// Plays one sound described by a property and its value; gives true when it played to its end.
bool play_to_end(ca_context* context, const char* property, const char* value) {
    ca_proplist* properties = nullptr;
    if (ca_proplist_create(&properties) != CA_SUCCESS) return false;
    ca_proplist_sets(properties, property, value);
    ca_proplist_sets(properties, CA_PROP_CANBERRA_CACHE_CONTROL, "never");
    auto* wait = new playback;
    const int started = ca_context_play_full(context, 1, properties, on_finished, wait);
    ca_proplist_destroy(properties);
    if (started != CA_SUCCESS) {
        delete wait;
        return false;
    }
    std::unique_lock lock(wait->mutex);
    if (!wait->finished_cv.wait_for(lock, LONGEST_SOUND, [&] { return wait->finished; })) {
        lock.unlock();
        ca_context_cancel(context, 1);
        lock.lock();
        // A cancelled sound still reports. If even that never comes, the record is left to the
        // callback rather than freed under it.
        if (!wait->finished_cv.wait_for(lock, std::chrono::seconds(5), [&] { return wait->finished; })) return false;
        lock.unlock();
        delete wait;
        return false;
    }
    const bool played = wait->error == CA_SUCCESS;
    lock.unlock();
    delete wait;
    return played;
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
