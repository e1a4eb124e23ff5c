// The real chat server as a child process, and a partner's fetch of her messages.
#include "tests/net/real_chat_server.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "cipher/envelope_header.h"
#include "platform/sockets.h"
#include "tests/net/net_crypt_helpers.h"
#include "tests/net/server_process.h"
#include "tests/store/temp_work_folder.h"

namespace {

// posix_spawn does not search PATH, so the macro has to hold a usable path to the program.
const char* const SERVER_PROGRAM = ZUVICHAT_SERVER_BIN;

// Runs the server program with arguments, stdin from input, stderr into log; gives its pid.
pid_t spawn(const std::vector<std::string>& arguments, const std::string& input_file, const std::string& log) {
    return server_process_start(SERVER_PROGRAM, arguments, input_file, log);
}

// Waits (bounded) for pid to end; gives its exit code, or -1.
int wait_for(pid_t pid, int limit_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    int code = -1;
    while (std::chrono::steady_clock::now() < until) {
        if (server_process_ended(pid, &code)) return code;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server_process_signal(pid, true);
    for (int i = 0; i < 2'000 && !server_process_ended(pid, &code); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

int run_command(const std::string& folder, const std::vector<std::string>& arguments, const std::string& input) {
    const std::string input_file = folder + "/command.in";
    write_file(input_file, input);
    const pid_t pid = spawn(arguments, input_file, folder + "/commands.log");
    return pid < 0 ? -1 : wait_for(pid, 60'000);
}

// One POST to host; gives the whole reply ("" when none).
std::string post(const std::string& host, const std::string& body) {
    const std::string request = "POST /chat/chatserv.php HTTP/1.0\r\nHost: " + host +
                                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n\r\n";
    const int port = std::atoi(host.substr(host.rfind(':') + 1).c_str());
    std::uint32_t loopback = 0;
    sock_resolve_ipv4("127.0.0.1", &loopback);
    const int fd = sock_open_tcp();
    std::string reply;
    if (fd >= 0 && sock_connect(fd, loopback, port, 5'000) && sock_send_all(fd, request.data(), request.size(), 5'000)) {
        static char chunk[1 << 16];
        // Reads until sock_receive gives 0 or less, so the reply's own Content-Length is not
        // consulted.
        for (long got; (got = sock_receive(fd, chunk, sizeof chunk, 10'000)) > 0;) reply.append(chunk, static_cast<std::size_t>(got));
    }
    sock_close(fd);
    return reply;
}

}  // namespace

bool real_chat_server::start(int on_port) {
    const std::string log = folder + "/server.log";
    std::remove(log.c_str());
    std::vector<std::string> arguments{"serve", "--db", db, "--listen", "127.0.0.1:" + std::to_string(on_port)};
    arguments.insert(arguments.end(), serve_options.begin(), serve_options.end());
    // Run as root (as CI runs), serve refuses root unless told to keep it on purpose.
    if (::geteuid() == 0) arguments.insert(arguments.end(), {"--user", "root"});
    pid = spawn(arguments, "", log);
    if (pid < 0) return false;
    // "serving on 127.0.0.1:PORT", or "serving on https://127.0.0.1:PORT" with a certificate.
    const std::string marker = "127.0.0.1:";
    for (int i = 0; i < 3'000; ++i) {
        const std::string text = file_text(log);
        std::size_t at = text.find("serving on ");
        if (at != std::string::npos) at = text.find(marker, at);
        if (at != std::string::npos) {
            port = std::atoi(text.c_str() + at + marker.size());
            return port > 0;
        }
        int code = 0;
        if (server_process_ended(pid, &code)) {
            pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void real_chat_server::stop() {
    if (pid < 0) return;
    server_process_signal(pid, false);
    wait_for(pid, 30'000);
    pid = -1;
}

bool real_chat_server::add_user(const std::string& name, const std::string& password, const std::string& acct,
                                int balance) const {
    // The password goes in on standard input, the rest as arguments.
    return run_command(folder, {"add-user", "--db", db, name, acct, std::to_string(balance)},
                       password + "\n") == 0;
}

bool real_chat_server::set_balance(const std::string& name, int balance) const {
    return run_command(folder, {"set-balance", "--db", db, name, std::to_string(balance)}, "") == 0;
}

std::vector<std::string> fetch_messages(const std::string& host, const std::string& name, const std::string& pw,
                                        const std::string& acct, const std::string& from, const std::string& key,
                                        int at_most) {
    std::vector<std::string> texts;
    // %3D and %2C are an encoded "=" and ",", so regdata decodes to one field, "name=bob,pw=...".
    // The values go in as given, without encoding.
    const std::string body = "a=retrievingchattext&regdata=name%3D" + name + "%2Cpw%3D" + pw + "%2Cacct%3D" + acct +
                             "%2Cchatwith%3D" + from;
    for (int i = 0; i < at_most; ++i) {
        const std::string reply = post(host, body);
        const std::size_t yes = reply.find("[[http_status=YES]]");
        // Ends the loop when nothing waits, and also when post() got no reply at all.
        if (yes == std::string::npos) break;
        const std::size_t marker = reply.find(ENVELOPE_MARKER, yes);
        if (marker == std::string::npos) {
            texts.push_back("<not readable>");
            continue;
        }
        // The envelope runs to the end of the reply, so the line breaks after it are cut off
        // before decrypting.
        std::string envelope = reply.substr(marker);
        while (!envelope.empty() && (envelope.back() == '\r' || envelope.back() == '\n')) envelope.pop_back();
        texts.push_back(decrypt_for_test(envelope, key));
    }
    return texts;
}

int server_log_lines_with(const real_chat_server& server, const std::vector<std::string>& parts) {
    std::ifstream log(server.folder + "/server.log");
    int count = 0;
    for (std::string line; std::getline(log, line);) {
        bool all = true;
        // Plain substring tests in any order; an empty parts counts each line, and a log that
        // cannot be opened gives 0.
        for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
        if (all) ++count;
    }
    return count;
}

std::string queue_message_as(const std::string& host, const std::string& name, const std::string& pw,
                             const std::string& acct, const std::string& to, const std::string& envelope_b16) {
    const std::string reply = post(host, "a=sendingchattext&regdata=name%3D" + name + "%2Cpw%3D" + pw + "%2Cacct%3D" +
                                             acct + "%2Cchatwith%3D" + to + "&chatmsg=" + envelope_b16);
    const std::size_t at = reply.find("[[http_status=");
    return at == std::string::npos ? "" : reply.substr(at + 14, reply.find("]]", at) - at - 14);
}
