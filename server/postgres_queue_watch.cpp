// The queue watch on PostgreSQL's LISTEN/NOTIFY (see postgres_queue_watch.h). The thread sleeps
// in poll on the connection's socket and a pipe of its own, which stop writes to; a connection
// that breaks is made again every RECONNECT_EVERY until it works or the watch stops.
#include "server/postgres_queue_watch.h"

#include <libpq-fe.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server/request_parse.h"

namespace {

constexpr const char* LISTEN_SQL = "LISTEN zuvichat_queued";
constexpr auto RECONNECT_EVERY = std::chrono::milliseconds(500);

}  // namespace

struct queue_watch {
    std::string conninfo;
    std::function<void(const std::string&, const std::string&)> on_queued;
    std::function<void()> on_missed;
    PGconn* conn = nullptr;
    int stop_pipe[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::thread thread;
};

namespace {

PGconn* connect_and_listen(const std::string& conninfo, std::string* error) {
    PGconn* conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        if (error != nullptr) *error = PQerrorMessage(conn);
        PQfinish(conn);
        return nullptr;
    }
    PGresult* r = PQexec(conn, LISTEN_SQL);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok && error != nullptr) *error = PQresultErrorMessage(r);
    PQclear(r);
    if (!ok || PQsetnonblocking(conn, 1) != 0) {
        PQfinish(conn);
        return nullptr;
    }
    return conn;
}

// Waits until the connection's socket (fd, or none when -1) has input, the pipe says stop, or
// timeout_ms pass (-1: no timeout). Gives false once the watch stops.
bool await_input(queue_watch* w, int fd, int timeout_ms) {
    pollfd fds[2] = {{w->stop_pipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
    ::poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
    return !w->stopping.load();
}

// Delivers every announcement the connection holds; false when the connection broke.
bool take_announcements(queue_watch* w) {
    if (PQconsumeInput(w->conn) == 0) return false;
    while (PGnotify* n = PQnotifies(w->conn)) {
        std::string recipient, sender;
        if (read_queued_announcement(n->extra != nullptr ? n->extra : "", &recipient, &sender)) {
            w->on_queued(recipient, sender);
        }
        PQfreemem(n);
    }
    return PQstatus(w->conn) == CONNECTION_OK;
}

void run_watch(queue_watch* w) {
    while (!w->stopping.load()) {
        if (w->conn == nullptr) {
            w->conn = connect_and_listen(w->conninfo, nullptr);
            if (w->conn == nullptr) {
                await_input(w, -1, static_cast<int>(RECONNECT_EVERY.count()));
                continue;
            }
            w->on_missed();  // what was announced while no connection listened
        }
        if (!await_input(w, PQsocket(w->conn), -1)) break;
        if (!take_announcements(w)) {
            PQfinish(w->conn);
            w->conn = nullptr;
        }
    }
}

}  // namespace

std::string queued_announcement(const std::string& recipient, const std::string& sender) {
    return recipient + " " + sender;
}

bool read_queued_announcement(const std::string& payload, std::string* recipient, std::string* sender) {
    const std::size_t blank = payload.find(' ');
    if (blank == std::string::npos) return false;
    *recipient = payload.substr(0, blank);
    *sender = payload.substr(blank + 1);
    return is_valid_user_name(*recipient) && is_valid_user_name(*sender);
}

queue_watch* start_queue_watch(const std::string& conninfo,
                               std::function<void(const std::string&, const std::string&)> on_queued,
                               std::function<void()> on_missed, std::string* error) {
    auto* w = new queue_watch;
    w->conninfo = conninfo;
    w->on_queued = std::move(on_queued);
    w->on_missed = std::move(on_missed);
    w->conn = connect_and_listen(conninfo, error);
    if (w->conn == nullptr || ::pipe2(w->stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (w->conn != nullptr) {
            *error = "no pipe for the queue watch";
            PQfinish(w->conn);
        }
        delete w;
        return nullptr;
    }
    w->thread = std::thread([w] {
        ::pthread_setname_np(::pthread_self(), "zuvi-watch");
        run_watch(w);
    });
    return w;
}

void stop_queue_watch(queue_watch* watch) {
    if (watch == nullptr) return;
    watch->stopping = true;
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(watch->stop_pipe[1], &byte, 1);
    watch->thread.join();
    if (watch->conn != nullptr) PQfinish(watch->conn);
    ::close(watch->stop_pipe[0]);
    ::close(watch->stop_pipe[1]);
    delete watch;
}
