// A sound's completion shared between its waiter and its callback.
#include "platform/sound_completion.h"

#include <condition_variable>
#include <mutex>

struct sound_completion {
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    int error = 0;
};

std::shared_ptr<sound_completion> sound_completion_start(void** callback_share) {
    auto completion = std::make_shared<sound_completion>();
    *callback_share = new std::shared_ptr<sound_completion>(completion);
    return completion;
}

void sound_completion_report(void* callback_share, int error) {
    auto* share = static_cast<std::shared_ptr<sound_completion>*>(callback_share);
    {
        sound_completion& completion = **share;
        std::lock_guard lock(completion.mutex);
        completion.finished = true;
        completion.error = error;
        // Under the lock: the waiter cannot see the flag and leave before the notify is done.
        completion.finished_cv.notify_all();
    }
    delete share;
}

void sound_completion_abandon(void* callback_share) { delete static_cast<std::shared_ptr<sound_completion>*>(callback_share); }

bool sound_completion_wait(sound_completion& completion, std::chrono::milliseconds limit, int* error) {
    std::unique_lock lock(completion.mutex);
    if (!completion.finished_cv.wait_for(lock, limit, [&] { return completion.finished; })) return false;
    *error = completion.error;
    return true;
}
