// zuvichat-server: the chat server (serve) and its administration commands on one binary.
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string_view>

#include "server/admin_commands.h"
#include "server/chat_actions.h"
#include "server/command_line.h"
#include "server/http_listener.h"
#include "server/monitor_listener.h"
#include "server/service_notify.h"
#include "server/service_user.h"
#include "server/store_health.h"
#include "server/store_open.h"
#include "server/stop_signals.h"
#include "server/tls_context.h"
#include "server/verified_cache_file.h"

namespace {

// Counts accepted hosts, not lines of the file: read_server_list compares it with the size of the
// host vector, so blank lines use up none of it.
constexpr std::size_t SERVER_LIST_MAX_LINES = 100;

constexpr std::string_view TLS_SCHEME = "https://";

// HOST[:PORT], or https://HOST[:PORT] for a server that clients reach in TLS.
bool is_host_text(const std::string& text) {
    std::string_view h = text;
    if (h.substr(0, TLS_SCHEME.size()) == TLS_SCHEME) h.remove_prefix(TLS_SCHEME.size());
    if (h.empty() || h.size() > 255) return false;
    for (char c : h) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                  c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
        if (!ok) return false;
    }
    return true;
}

// Reads the host lines of a server-list file. Gives false with the reason in error.
bool read_server_list(const std::string& path, std::vector<std::string>* hosts, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read the server list " + path;
        return false;
    }
    std::string line;
    int number = 0;
    // Reads to the end or to the first bad line. On a failure the hosts read so far stay in the
    // vector, so a caller must not use it after false.
    while (std::getline(in, line)) {
        ++number;
        // The "\r" takes care of files with CR LF line ends, where getline leaves it at the end of
        // the line; otherwise is_host_text would refuse the host.
        std::size_t a = line.find_first_not_of(" \t\r");
        // A blank line is skipped but has already been counted, so the line number in an error
        // still matches what an editor shows.
        if (a == std::string::npos) continue;
        std::size_t b = line.find_last_not_of(" \t\r");
        std::string host = line.substr(a, b - a + 1);
        if (!is_host_text(host)) {
            *error = path + " line " + std::to_string(number) + ": \"" + host + "\" is not HOST[:PORT]";
            return false;
        }
        // Tested before the push: with 100 hosts stored the next one fails the whole file, while
        // blank lines after the hundredth do no harm.
        if (hosts->size() >= SERVER_LIST_MAX_LINES) {
            *error = path + " names more than " + std::to_string(SERVER_LIST_MAX_LINES) + " servers";
            return false;
        }
        // Hosts keep the order of the file, and a host named twice is kept twice.
        hosts->push_back(host);
    }
    if (hosts->empty()) {
        *error = "the server list " + path + " names no server";
        return false;
    }
    return true;
}

// The hosts the server list names, from --server-list or --public-host, and where they come
// from (for the start line). Leaves hosts empty when neither is given: the list then names the
// address the server is bound to. Gives false with the reason in error for a bad list or host,
// for both options at once, and for a wildcard --listen with neither, before anything is opened.
bool choose_server_list(const command_line& cl, const std::string& listen_text, const std::string& listen_host,
                        int listen_port, std::vector<std::string>* hosts, std::string* origin, std::string* error) {
    bool has_list = cl.options.count("server-list") != 0, has_public = cl.options.count("public-host") != 0;
    if (has_list && has_public) {
        *error = "give --public-host or --server-list, not both";
        return false;
    }
    if (has_list) {
        *origin = "from " + cl.options.at("server-list");
        return read_server_list(cl.options.at("server-list"), hosts, error);
    }
    if (has_public) {
        std::string public_host = cl.options.at("public-host");
        std::string host;
        int port = 0;
        const std::string bare = public_host.rfind(TLS_SCHEME, 0) == 0 ? public_host.substr(TLS_SCHEME.size()) : public_host;
        // A server that serves TLS is named in TLS.
        if (cl.options.count("tls-cert") != 0 && bare == public_host) public_host = std::string(TLS_SCHEME) + bare;
        // Port 0 has to be refused separately because the parser accepts it for --listen, where it
        // asks for a free port; a client cannot connect to it.
        if (!is_host_text(public_host) || !parse_listen_address(bare, &host, &port) || port == 0 ||
            is_wildcard_host(host)) {
            *error = "--public-host \"" + public_host +
                     "\" is not the HOST:PORT clients connect to (a name or address and a port from 1 to 65535)";
            return false;
        }
        hosts->push_back(public_host);
        *origin = "from --public-host";
        return true;
    }
    // Told "0.0.0.0:8080", a client would connect to itself.
    if (is_wildcard_host(listen_host)) {
        *error = "--listen " + listen_text +
                 " accepts connections on every address of this machine, but clients need one they can reach: "
                 "add --public-host HOST:PORT (e.g. --public-host chat.example.org:" +
                 std::to_string(listen_port == 0 ? 8080 : listen_port) + ") or --server-list FILE";
        return false;
    }
    *origin = "the --listen address";
    // Success with hosts still empty is the signal to run_serve to fill in the bound address,
    // which is not known before the listener runs.
    return true;
}

// The server list for the start line: its first hosts and where it comes from.
std::string server_list_summary(const std::vector<std::string>& hosts, const std::string& origin) {
    constexpr std::size_t SHOWN = 3;
    std::string text;
    for (std::size_t i = 0; i < hosts.size() && i < SHOWN; ++i) text += (i == 0 ? "" : " ") + hosts[i];
    // With five hosts a to e this gives "a b c and 2 more", followed by the origin in parentheses.
    if (hosts.size() > SHOWN) text += " and " + std::to_string(hosts.size() - SHOWN) + " more";
    return text + " (" + origin + ")";
}

// Taken for lines longer than PIPE_BUF, which the system may split over several writes; it keeps
// two long lines from mixing with each other.
std::mutex g_long_log_mutex;

void write_all_to_stderr(const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        // A write may take just part of the text, so the next one starts where this one ended.
        const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            // Interrupted before a byte was written, so the same piece is tried again from the
            // same offset.
            continue;
        } else {
            return;  // nowhere to log to: the server goes on without its log
        }
    }
}

// Every connection logs a line, from many threads at once. A line of up to PIPE_BUF bytes goes
// out in one write without a lock (a pipe, as to journald, never interleaves such writes, and a
// file's offset moves by whole writes); a lock around the system call had the I/O threads
// queueing behind each other's writes under load. Longer lines take turns.
void log_to_stderr(const std::string& line) {
    // The line end is joined on before the size is tested, so that text and newline count together
    // against PIPE_BUF and leave in the same write.
    const std::string out = line + "\n";
    if (out.size() <= PIPE_BUF) {
        write_all_to_stderr(out);
        return;
    }
    std::lock_guard<std::mutex> lock(g_long_log_mutex);
    write_all_to_stderr(out);
}

// Returns the exit code, so a caller can report and leave in one statement.
int bad_input(const std::string& message) {
    std::cerr << "zuvichat-server: " << message << "\n";
    return EXIT_BAD_INPUT;
}

// Where a graceful stop keeps the verified credentials for the next start: --verified-cache,
// beside the database by default; empty when "none".
std::string verified_cache_path(const command_line& cl) {
    auto it = cl.options.find("verified-cache");
    // A database "chat.db" gives "chat.db-verified". A PostgreSQL database is not a file with a
    // place beside it, so the default there is to keep nothing; naming --verified-cache still
    // turns it on.
    if (it == cl.options.end()) return is_postgres_database(database_path(cl)) ? "" : database_path(cl) + "-verified";
    return it->second == "none" ? std::string() : it->second;
}

// --tls-cert and --tls-key (both or neither) and --listen-plain into options. Gives false with
// the reason in error; a key file that others may read is refused here, before anything opens.
bool serve_tls_options(const command_line& cl, http_listener_options* options, std::string* error) {
    const bool cert = cl.options.count("tls-cert") != 0, key = cl.options.count("tls-key") != 0;
    if (cert != key) {
        *error = "give --tls-cert and --tls-key together";
        return false;
    }
    if (cert) {
        options->tls_cert = cl.options.at("tls-cert");
        options->tls_key = cl.options.at("tls-key");
        if (!tls_key_file_private(options->tls_key, error)) return false;
    }
    if (cl.options.count("listen-plain") != 0) {
        const std::string& text = cl.options.at("listen-plain");
        if (!cert) {
            *error = "--listen-plain serves plain HTTP beside TLS: it needs --tls-cert and --tls-key";
            return false;
        }
        // Writes straight into options. Without --listen-plain, plain_port keeps its default of
        // -1, which run_serve later reads as no plain address.
        if (!parse_listen_address(text, &options->plain_host, &options->plain_port)) {
            *error = "--listen-plain \"" + text + "\" is not HOST:PORT with a port from 0 to 65535";
            return false;
        }
    }
    return true;
}

// How long /healthz and the watchdog wait for the store's trivial read.
constexpr std::chrono::seconds HEALTH_TIMEOUT{1};

// --user: as root it is needed, and found here before anything is opened; otherwise it may
// only name the user the server runs as already. Gives false with the reason in error.
bool choose_service_user(const command_line& cl, service_user* user, bool* change, std::string* error) {
    *change = false;
    const bool given = cl.options.count("user") != 0;
    if (!running_as_root()) {
        if (!given) return true;
        const std::string& name = cl.options.at("user");
        std::string ignored;
        if (name != "root" && find_service_user(name, user, &ignored) && user->uid == ::geteuid()) return true;
        *error = "--user " + name + ": serve runs as user id " + std::to_string(::geteuid()) +
                 " already, and only root may become another user";
        return false;
    }
    if (!given) {
        *error = "serve does not run as root by accident: give --user NAME, the user to serve as once the addresses "
                 "are bound (e.g. --user zuvichat-server), or start it as that user (--user root keeps root, "
                 "on purpose)";
        return false;
    }
    if (cl.options.at("user") == "root") {
        user->name = "root";
        return true;
    }
    *change = true;
    return find_service_user(cl.options.at("user"), user, error);
}

// The monitoring address of --metrics-listen, or none (false with error empty) without it.
bool metrics_address(const command_line& cl, std::string* host, int* port, std::string* error) {
    if (cl.options.count("metrics-listen") == 0) return false;
    const std::string& text = cl.options.at("metrics-listen");
    if (!parse_listen_address(text, host, port)) {
        *error = "--metrics-listen \"" + text + "\" is not HOST:PORT with a port from 0 to 65535";
        return false;
    }
    return true;
}

int run_serve(const command_line& cl) {
    if (!cl.operands.empty()) return bad_input("serve takes no operands: \"" + cl.operands[0] + "\"");
    http_listener_options options;
    options.log = log_to_stderr;
    std::string listen_text = "127.0.0.1:8080";
    if (cl.options.count("listen") != 0) listen_text = cl.options.at("listen");
    if (!parse_listen_address(listen_text, &options.host, &options.port)) {
        return bad_input("--listen \"" + listen_text + "\" is not HOST:PORT with a port from 0 to 65535");
    }
    struct count_option {
        const char* name;
        long long max;
        int* into;
    } counts[] = {
        {"threads", 1024, &options.threads},
        {"max-connections", 1'000'000, &options.max_connections},
        {"max-connections-per-address", 1'000'000, &options.max_connections_per_address},
        {"max-held-waits-per-address", 1'000'000, &options.max_held_waits_per_address},
    };
    for (const count_option& c : counts) {
        if (cl.options.count(c.name) == 0) continue;
        const std::string& text = cl.options.at(c.name);
        long long value = 0;
        if (!parse_count(text, c.max, &value) || value < 1) {
            return bad_input(std::string("--") + c.name + " \"" + text + "\" is not a number from 1 to " +
                             std::to_string(c.max));
        }
        *c.into = static_cast<int>(value);
    }
    if (cl.options.count("memory-budget") != 0) {
        const std::string& text = cl.options.at("memory-budget");
        long long mib = 0;
        if (!parse_count(text, 1'048'576, &mib) || mib < 16) {
            return bad_input("--memory-budget \"" + text + "\" is not a number of MiB from 16 to 1048576");
        }
        options.memory_budget = static_cast<std::size_t>(mib) * 1024 * 1024;
    }
    std::string error;
    if (!serve_tls_options(cl, &options, &error)) return bad_input(error);
    std::vector<std::string> hosts;
    std::string list_origin;
    if (!choose_server_list(cl, listen_text, options.host, options.port, &hosts, &list_origin, &error)) {
        return bad_input(error);
    }
    std::string metrics_host;
    int metrics_port = -1;
    if (!metrics_address(cl, &metrics_host, &metrics_port, &error) && !error.empty()) return bad_input(error);
    service_user user;
    bool change_user = false;
    if (!choose_service_user(cl, &user, &change_user, &error)) return bad_input(error);
    // From here on nothing is opened as root: the database, the cache file and the TLS key are
    // the service user's, and only binding the addresses keeps a right of root's, until done.
    if (change_user && !become_service_user(user, &error)) {
        std::cerr << "zuvichat-server: " << error << "\n";
        return EXIT_FAILED;
    }

    auto* state = new server_state;
    state->log = log_to_stderr;
    if (!init_password_cache(&state->passwords)) {
        delete state;
        std::cerr << "zuvichat-server: libsodium cannot start\n";
        return EXIT_FAILED;
    }
    if (!open_chat_store(database_path(cl), &state->store, &error)) {
        delete state;
        return bad_input("cannot open the database " + database_label(database_path(cl)) + ": " + error);
    }
    const std::string cache_path = verified_cache_path(cl);
    std::size_t kept = 0;
    if (!cache_path.empty()) {
        if (load_verified_cache(&state->passwords, cache_path, &kept, &error)) {
            if (kept > 0) {
                log_to_stderr("zuvichat-server: " + std::to_string(kept) + " verified credentials taken from " +
                              cache_path);
            }
        } else {
            log_to_stderr("zuvichat-server: " + error);
        }
    }
    // Servers sharing the database wake each other's waits through it.
    queue_watch* watch = nullptr;
    if (state->store.ops->watch_queued != nullptr) {
        wait_registry* waits = &state->waits;
        watch = state->store.ops->watch_queued(
            state->store.backend,
            [waits](const std::string& recipient, const std::string& sender) { waits->wake(recipient, sender); },
            [waits] { waits->wake_all(); }, &error);
        if (watch == nullptr) {
            close_chat_store(&state->store);
            delete state;
            std::cerr << "zuvichat-server: cannot watch the database for queued messages: " << error << "\n";
            return EXIT_FAILED;
        }
    }
    block_stop_signals();
    auto* health = new store_health;
    start_store_health(health, &state->store);
    auto healthy = [health](std::string* cause) { return check_store_health(health, HEALTH_TIMEOUT, cause); };
    monitor_listener* monitor = nullptr;
    http_listener* listener = nullptr;
    if (metrics_port >= 0) {
        monitor_answers answers{[state] { return metrics_exposition(state->metrics); }, healthy};
        monitor = start_monitor_listener(metrics_host, metrics_port, std::move(answers), &error);
    }
    if (metrics_port < 0 || monitor != nullptr) listener = start_http_listener(state, options, &error);
    // Bound: the right to bind low ports goes too (kept by --user root, which keeps root whole).
    if (listener != nullptr && user.name != "root" && !drop_all_capabilities(&error)) {
        stop_http_listener(listener);
        listener = nullptr;
    }
    if (listener == nullptr) {
        if (watch != nullptr) state->store.ops->unwatch_queued(watch);
        std::string ignored;
        if (kept > 0) save_verified_cache(&state->passwords, cache_path, &kept, &ignored);  // for the next try
        if (monitor != nullptr) stop_monitor_listener(monitor);
        stop_store_health(health);
        delete health;
        close_chat_store(&state->store);
        delete state;
        std::cerr << "zuvichat-server: " << error << "\n";
        return EXIT_FAILED;
    }
    std::string bound = options.host + ":" + std::to_string(http_listener_port(listener));
    if (options.host.find(':') != std::string::npos) {
        bound = "[" + options.host + "]:" + std::to_string(http_listener_port(listener));
    }
    if (hosts.empty()) hosts.push_back((options.tls_cert.empty() ? "" : std::string(TLS_SCHEME)) + bound);
    set_server_list(state, server_list_body(hosts));
    std::string served = options.tls_cert.empty() ? bound : std::string(TLS_SCHEME) + bound;
    if (options.plain_port >= 0) {
        served += " and plain HTTP on " + options.plain_host + ":" + std::to_string(http_listener_plain_port(listener));
    }
    log_to_stderr("zuvichat-server: serving on " + served + " with the database " + database_label(database_path(cl)) +
                  " and the server list " + server_list_summary(hosts, list_origin));
    int room = http_listener_max_connections(listener);
    if (room < options.max_connections) {
        log_to_stderr("zuvichat-server: the open-file limit leaves room for " + std::to_string(room) + " of the " +
                      std::to_string(options.max_connections) + " connections of --max-connections");
    }
    if (monitor != nullptr) {
        log_to_stderr("zuvichat-server: metrics on http://" + metrics_host + ":" +
                      std::to_string(monitor_listener_port(monitor)) + "/metrics and health on /healthz");
    }
    if (change_user) log_to_stderr("zuvichat-server: serving as the user " + user.name);
    if (user.name == "root") log_to_stderr("zuvichat-server: serving as root, as --user root asks");
    notify_ready();
    service_watchdog* watchdog = start_service_watchdog([healthy] {
        std::string ignored;
        return healthy(&ignored);
    });

    int signal_number = 0;
    while ((signal_number = wait_for_stop_signal()) == SIGHUP) {
        notify_reloading();
        struct ready_again {
            ~ready_again() { notify_ready(); }
        } after_reload;
        if (reload_http_listener_tls(listener, &error)) {
            log_to_stderr("zuvichat-server: new connections get the TLS pair read again from " + options.tls_cert +
                          " and " + options.tls_key);
        } else {
            log_to_stderr("zuvichat-server: SIGHUP: the TLS pair stays as it was: " + error);
        }
    }
    log_to_stderr("zuvichat-server: stopping on signal " + std::to_string(signal_number));
    notify_stopping();
    stop_service_watchdog(watchdog);
    stop_http_listener(listener);
    if (watch != nullptr) state->store.ops->unwatch_queued(watch);
    if (monitor != nullptr) stop_monitor_listener(monitor);
    stop_store_health(health);
    delete health;
    if (!cache_path.empty()) {
        if (save_verified_cache(&state->passwords, cache_path, &kept, &error)) {
            log_to_stderr("zuvichat-server: " + std::to_string(kept) + " verified credentials kept in " + cache_path);
        } else {
            log_to_stderr("zuvichat-server: " + error);
        }
    }
    std::uint64_t checks = password_hash_checks();
    close_chat_store(&state->store);
    delete state;
    log_to_stderr("zuvichat-server: stopped (" + std::to_string(checks) + " password hash checks)");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(usage_text(), stdout);
        return 0;
    }
    std::vector<std::string> allowed;
    if (command == "serve") {
        allowed = {"db",          "listen",      "listen-plain", "max-connections", "max-connections-per-address",
                   "max-held-waits-per-address", "memory-budget", "metrics-listen", "public-host", "server-list",
                   "threads", "tls-cert", "tls-key", "user", "verified-cache"};
    } else if (command == "add-user" || command == "set-balance") {
        allowed = {"db"};
    } else if (command == "publish") {
        allowed = {"db", "key"};
    } else if (command == "keygen") {
        allowed = {};
    } else if (command == "migrate") {
        allowed = {"db"};
    } else if (command == "copy-db") {
        allowed = {"from", "to", "force!"};
    } else {
        std::fputs(usage_text(), stderr);
        return bad_input(command.empty() ? "no command given" : "unknown command \"" + command + "\"");
    }
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--help") {
            std::fputs(usage_text(), stdout);
            return 0;
        }
    }
    command_line cl;
    std::string error;
    if (!parse_command_line(argc, argv, allowed, &cl, &error)) return bad_input(error + " (see --help)");
    if (command == "serve") return run_serve(cl);
    if (command == "add-user") return run_add_user(cl, std::cin);
    if (command == "set-balance") return run_set_balance(cl);
    if (command == "keygen") return run_keygen(cl);
    if (command == "migrate") return run_migrate(cl);
    if (command == "copy-db") return run_copy_db(cl);
    return run_publish(cl);
}
