// The causes of store errors and their rate-limited log lines (see store_fault.h).
#include "server/store_fault.h"

#include <array>
#include <cctype>

#include "server/server_metrics.h"

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool has_any(const std::string& text, std::initializer_list<const char*> words) {
    for (const char* w : words) {
        if (text.find(w) != std::string::npos) return true;
    }
    return false;
}

std::size_t cause_index(std::string_view name) {
    for (std::size_t i = 0; i < STORE_FAULT_CAUSES.size(); ++i) {
        if (name == STORE_FAULT_CAUSES[i]) return i;
    }
    return STORE_FAULT_CAUSES.size() - 1;
}

}  // namespace

store_fault describe_store_fault(std::string_view error, std::string_view backend_name) {
    const std::string text = lower(error);
    const bool postgres = backend_name == "postgresql";
    store_fault f;
    f.line = "store: " + std::string(error.empty() ? std::string_view("failed without saying why") : error);
    if (has_any(text, {"database or disk is full", "no space left on device", "disk quota exceeded"})) {
        f.cause = cause_index("disk_full");
    } else if (has_any(text, {"disk i/o error", "input/output error", "unable to open database file"})) {
        f.cause = cause_index("io_error");
    } else if (has_any(text, {"database is locked", "database table is locked"})) {
        f.cause = cause_index("database_busy");
    } else if (has_any(text, {"every database session is in use"})) {
        f.cause = cause_index("sessions_in_use");
    } else if (postgres && has_any(text, {"server closed the connection", "no connection to the server",
                                          "connection to server", "could not connect", "terminating connection",
                                          "could not receive data", "could not send data", "connection refused",
                                          "ssl syscall error", "the database system is shutting down",
                                          "the database system is starting up"})) {
        f.cause = cause_index("connection_lost");
        f.line = "store: connection to PostgreSQL lost: " + std::string(error);
    } else {
        f.cause = cause_index("other");
    }
    return f;
}

bool store_fault_due(store_fault_log* log, const std::string& line, std::chrono::steady_clock::time_point now,
                     std::string* text) {
    constexpr std::chrono::seconds EVERY{1};
    std::lock_guard<std::mutex> lock(log->mutex);
    store_fault_log::entry* free_entry = nullptr;
    for (store_fault_log::entry& e : log->entries) {
        if (!e.line.empty() && e.line == line) {
            if (now - e.logged < EVERY) {
                ++e.held_back;
                return false;
            }
            *text = e.held_back == 0 ? line
                                     : line + " (and " + std::to_string(e.held_back) + " more since it was last logged)";
            e.logged = now;
            e.held_back = 0;
            return true;
        }
        if (free_entry == nullptr && (e.line.empty() || now - e.logged >= EVERY)) free_entry = &e;
    }
    // A line a second old may make room: one that comes back is logged again as new (the metrics
    // still count every error).
    if (free_entry == nullptr) return false;
    *text = line;
    *free_entry = store_fault_log::entry{line, now, 0};
    return true;
}
