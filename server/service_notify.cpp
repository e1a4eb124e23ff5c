// The notify protocol of the service manager, through libsystemd (see service_notify.h).
#include "server/service_notify.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

struct service_watchdog {
    std::chrono::microseconds every{0};
    std::function<bool()> healthy;
    std::mutex mutex;
    std::condition_variable stop_asked;
    bool stopping = false;
    std::thread thread;
};

void notify_ready() { sd_notify(0, "READY=1"); }

void notify_reloading() { sd_notify(0, "RELOADING=1"); }

void notify_stopping() { sd_notify(0, "STOPPING=1"); }

service_watchdog* start_service_watchdog(std::function<bool()> healthy) {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return nullptr;
    auto* w = new service_watchdog;
    w->every = std::chrono::microseconds(usec / 2);
    w->healthy = std::move(healthy);
    w->thread = std::thread([w] {
        std::unique_lock<std::mutex> lock(w->mutex);
        while (!w->stop_asked.wait_for(lock, w->every, [w] { return w->stopping; })) {
            lock.unlock();
            const bool ok = w->healthy();
            if (ok) sd_notify(0, "WATCHDOG=1");
            lock.lock();
        }
    });
    return w;
}

void stop_service_watchdog(service_watchdog* watchdog) {
    if (watchdog == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(watchdog->mutex);
        watchdog->stopping = true;
    }
    watchdog->stop_asked.notify_all();
    watchdog->thread.join();
    delete watchdog;
}
