// What the service manager is told (systemd's notify protocol, through libsystemd): ready once
// the server listens, reloading and ready again around a SIGHUP, stopping, and a watchdog beat
// while the store answers. Outside a notify service every call is a no-op.
#pragma once

#include <functional>

void notify_ready();
void notify_reloading();
void notify_stopping();

struct service_watchdog;

// When the service manager asks for a watchdog (WatchdogSec=), beats it at half its interval,
// each time only after healthy() has said yes, so that a server whose store stopped answering
// is restarted. nullptr when none is asked for.
service_watchdog* start_service_watchdog(std::function<bool()> healthy);

// Stops the beats (nullptr: nothing to stop).
void stop_service_watchdog(service_watchdog* watchdog);
