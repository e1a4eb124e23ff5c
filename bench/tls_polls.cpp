// TLS polls through the client's own transport (platform/tls_socket): threads that each open a
// connection per poll, send it, and read the reply to the server's close, as the ZuviChat client
// does every few seconds. With --full every session is forgotten before each connection, so
// each poll pays a full handshake; without it the kept session of the server is resumed. Prints
// the polls answered, the handshakes of each kind and the client's time per poll; the server's
// CPU per poll is measured around it by bench/server/tls_handshake.sh.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/sockets.h"
#include "platform/tls_socket.h"

namespace {

std::atomic<bool> g_told{false};  // the first failure is told, not the thousands after it

struct poll_config {
    int port = 0;
    int polls = 1000;  // per thread
    int threads = 4;
    bool full = false;
    std::string body;
    const char* pin = "";
};

// One poll; true when a whole HTTP reply and the server's close_notify came back.
bool one_poll(const poll_config& config, std::uint32_t address) {
    const int fd = sock_open_tcp();
    if (fd < 0) return false;
    if (!sock_connect(fd, address, config.port, 5'000)) {
        sock_close(fd);
        return false;
    }
    char why[300];
    tls_socket* tls = tls_connect(fd, "127.0.0.1", config.pin, 5'000, nullptr, why, sizeof why);
    if (tls == nullptr) {
        if (!g_told.exchange(true)) std::fprintf(stderr, "bench_tls_polls: %s\n", why);
        sock_close(fd);
        return false;
    }
    const std::string request = "POST /chat/chatserv.php HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(config.port) +
                                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(config.body.size()) + "\r\n\r\n" + config.body;
    bool ok = tls_send_all(tls, request.data(), request.size(), 5'000, nullptr);
    std::string reply;
    char chunk[4096];
    long n = 1;
    for (int i = 0; ok && i < 1000 && n > 0; ++i) {
        n = tls_receive(tls, chunk, sizeof chunk, 5'000, nullptr);
        if (n > 0) reply.append(chunk, static_cast<std::size_t>(n));
    }
    ok = ok && n == 0 && reply.rfind("HTTP/1.1 200", 0) == 0;
    tls_close(tls);
    sock_close(fd);
    return ok;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "Usage: bench_tls_polls --port P --body TEXT [--pin HEX] [--polls N per thread] [--threads N] "
                 "[--full]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    poll_config config;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--full") {
            config.full = true;
            continue;
        }
        if (i + 1 >= argc) usage();
        const char* value = argv[++i];
        if (arg == "--port") {
            config.port = std::atoi(value);
        } else if (arg == "--polls") {
            config.polls = std::atoi(value);
        } else if (arg == "--threads") {
            config.threads = std::atoi(value);
        } else if (arg == "--body") {
            config.body = value;
        } else if (arg == "--pin") {
            config.pin = value;
        } else {
            usage();
        }
    }
    if (config.port <= 0 || config.port > 65535 || config.polls <= 0 || config.polls > 10'000'000 ||
        config.threads <= 0 || config.threads > 256 || config.body.empty()) {
        usage();
    }
    std::uint32_t address = 0;
    sock_resolve_ipv4("127.0.0.1", &address);
    std::vector<int> answered(static_cast<std::size_t>(config.threads), 0);
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < config.threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < config.polls; ++i) {
                if (config.full) tls_forget_sessions();
                if (one_poll(config, address)) ++answered[static_cast<std::size_t>(t)];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int total = 0;
    for (int a : answered) total += a;
    const tls_handshake_counts counts = tls_handshakes();
    const int asked = config.polls * config.threads;
    std::printf("polls %d answered %d full %lu resumed %lu seconds %.2f client_ms_per_poll %.3f\n", asked, total,
                counts.full, counts.resumed, seconds, seconds * 1000.0 * config.threads / asked);
    return total == asked ? 0 : 1;
}
