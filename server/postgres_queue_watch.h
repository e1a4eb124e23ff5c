// The queue watch of servers sharing one PostgreSQL: a connection of its own that LISTENs for
// the announcement each send makes as it commits, so that a waiting retrieve held by one server
// wakes when the message is queued through another. Owns that connection and its thread.
#pragma once

#include <functional>
#include <string>

struct queue_watch;

// The payload of a send's announcement: "RECIPIENT SENDER" (user names hold no blank).
std::string queued_announcement(const std::string& recipient, const std::string& sender);

// Reads an announcement's payload; false for anything but two user names.
bool read_queued_announcement(const std::string& payload, std::string* recipient, std::string* sender);

// Connects and LISTENs, then serves on a thread of its own: on_queued for each announcement, and
// on_missed once the connection came back after a loss (announcements made meanwhile were not
// heard). Gives nullptr with the reason in error when the first connection fails.
queue_watch* start_queue_watch(const std::string& conninfo,
                               std::function<void(const std::string&, const std::string&)> on_queued,
                               std::function<void()> on_missed, std::string* error);

// Stops the thread and closes the connection; nullptr is ignored.
void stop_queue_watch(queue_watch* watch);
