// zuvichat-server: the chat server (serve) and its administration commands on one binary.
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>

#include "server/admin_commands.h"
#include "server/chat_actions.h"
#include "server/command_line.h"
#include "server/http_listener.h"
#include "server/store_open.h"
#include "server/stop_signals.h"
#include "server/verified_cache_file.h"

namespace {

constexpr std::size_t SERVER_LIST_MAX_LINES = 100;

bool is_host_text(const std::string& h) {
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
    while (std::getline(in, line)) {
        ++number;
        std::size_t a = line.find_first_not_of(" \t\r");
        if (a == std::string::npos) continue;
        std::size_t b = line.find_last_not_of(" \t\r");
        std::string host = line.substr(a, b - a + 1);
        if (!is_host_text(host)) {
            *error = path + " line " + std::to_string(number) + ": \"" + host + "\" is not HOST[:PORT]";
            return false;
        }
        if (hosts->size() >= SERVER_LIST_MAX_LINES) {
            *error = path + " names more than " + std::to_string(SERVER_LIST_MAX_LINES) + " servers";
            return false;
        }
        hosts->push_back(host);
    }
    if (hosts->empty()) {
        *error = "the server list " + path + " names no server";
        return false;
    }
    return true;
}

std::mutex g_log_mutex;

void log_to_stderr(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
}

int bad_input(const std::string& message) {
    std::cerr << "zuvichat-server: " << message << "\n";
    return EXIT_BAD_INPUT;
}

// Where a graceful stop keeps the verified credentials for the next start: --verified-cache,
// beside the database by default; empty when "none".
std::string verified_cache_path(const command_line& cl) {
    auto it = cl.options.find("verified-cache");
    if (it == cl.options.end()) return is_postgres_database(database_path(cl)) ? "" : database_path(cl) + "-verified";
    return it->second == "none" ? std::string() : it->second;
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
    if (cl.options.count("threads") != 0) {
        long long threads = 0;
        if (!parse_count(cl.options.at("threads"), 1024, &threads) || threads < 1) {
            return bad_input("--threads \"" + cl.options.at("threads") + "\" is not a number from 1 to 1024");
        }
        options.threads = static_cast<int>(threads);
    }
    std::vector<std::string> hosts;
    std::string error;
    if (cl.options.count("server-list") != 0 && !read_server_list(cl.options.at("server-list"), &hosts, &error)) {
        return bad_input(error);
    }

    auto* state = new server_state;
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
    block_stop_signals();
    http_listener* listener = start_http_listener(state, options, &error);
    if (listener == nullptr) {
        std::string ignored;
        if (kept > 0) save_verified_cache(&state->passwords, cache_path, &kept, &ignored);  // for the next try
        close_chat_store(&state->store);
        delete state;
        std::cerr << "zuvichat-server: " << error << "\n";
        return EXIT_FAILED;
    }
    std::string bound = options.host + ":" + std::to_string(http_listener_port(listener));
    if (options.host.find(':') != std::string::npos) {
        bound = "[" + options.host + "]:" + std::to_string(http_listener_port(listener));
    }
    if (hosts.empty()) hosts.push_back(bound);
    state->server_list_body = server_list_body(hosts);
    log_to_stderr("zuvichat-server: serving on " + bound + " (database " + database_label(database_path(cl)) + ")");

    int signal_number = wait_for_stop_signal();
    log_to_stderr("zuvichat-server: stopping on signal " + std::to_string(signal_number));
    stop_http_listener(listener);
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
        allowed = {"db", "listen", "server-list", "threads", "verified-cache"};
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
