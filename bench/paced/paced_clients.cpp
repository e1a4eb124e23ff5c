// bench_paced_clients: plays N chat clients against a server with the client's exact bytes and
// rhythm, and reports the requests per second achieved against those expected, the
// server-caused delay, the errors by kind and the server's memory and threads.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "bench/paced/paced_engine.h"

namespace {

constexpr const char* USAGE =
    "Usage: bench_paced_clients --host HOST:PORT[,HOST:PORT...] [options]\n"
    "\n"
    "Plays chat clients the way the ZuviChat client talks: per request connect, 200 ms, send the\n"
    "request, 200 ms, read until the server closes, close; per client a retrieve every 4 s and an\n"
    "online check every 7 s from random phases, and a send before one due request in 50. User i\n"
    "(of --users) is PREFIXi with account number 1000000+i; client c plays user c mod users.\n"
    "With several servers user i keeps to server i mod their count, as a client keeps to the one\n"
    "it was given: with an even count the two users of each pair are on different servers.\n"
    "\n"
    "  --host HOST:PORT,... the servers (numeric IPv4), each also the Host line of its requests\n"
    "  --clients N          simulated clients (default 100)\n"
    "  --users N            accounts they play (default: as many as clients)\n"
    "  --user-prefix TEXT   (default lu)   --password TEXT (default paced-pw)\n"
    "  --seconds S          how long requests are started (default 20)\n"
    "  --idle N             sockets that connect and send nothing, held open (default 0)\n"
    "  --drip N             sockets that send a request head one byte a second (default 0)\n"
    "  --source A,B,...     local IPv4 addresses to spread connections over\n"
    "  --pid P,Q,...        the server's processes: memory and threads are sampled\n"
    "  --threads N          event loops (default 4)\n"
    "  --send-one-in N      one due request in N sends a message first (default 50; 0: none)\n"
    "  --pause-ms N         the client's pauses (default 200)\n"
    "  --reopen-ms N        a held socket the server closed is reopened N ms later (default 1000)\n"
    "  --reply-timeout-ms N (default 10000)   --seed N   --no-warm-up   --label TEXT\n"
    "  --tls                every exchange in TLS, resuming the server's newest session as the client\n"
    "                       does (the certificate unchecked)\n"
    "  --tls-full           every exchange in TLS with a full handshake\n"
    "  --warm-up-parallel N warm-up retrieves under way at once (default 32)\n"
    "\n"
    "Before the run each user sends one retrieve (unmeasured), so the server's one password\n"
    "check per user is not in the figures. The last line, RESULT ..., is for scripts.\n";

[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "bench_paced_clients: %s (see --help)\n", message.c_str());
    std::exit(2);
}

long long number_of(const std::string& name, const std::string& text, long long low, long long high) {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
        usage_error("--" + name + " \"" + text + "\" is not a number from " + std::to_string(low) + " to " +
                    std::to_string(high));
    }
    return value;
}

std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

double ms(std::uint32_t us) { return us / 1000.0; }

// The file-descriptor limit as high as this process may set it.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
    paced_config config;
    bool users_given = false;
    bool seed_given = false;
    std::string label = "-";
    std::string host;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (arg == "--tls") {
            config.tls = true;
            continue;
        }
        if (arg == "--tls-full") {
            config.tls = true;
            config.tls_resume = false;
            continue;
        }
        if (arg == "--no-warm-up") {
            config.warm_up = false;
            continue;
        }
        if (arg.rfind("--", 0) != 0 || i + 1 >= argc) usage_error("unexpected \"" + arg + "\"");
        const std::string name = arg.substr(2);
        const std::string value = argv[++i];
        if (name == "host") {
            host = value;
        } else if (name == "clients") {
            config.clients = static_cast<int>(number_of(name, value, 0, 1'000'000));
        } else if (name == "users") {
            config.users = static_cast<int>(number_of(name, value, 1, 1'000'000));
            users_given = true;
        } else if (name == "user-prefix") {
            config.user_prefix = value;
        } else if (name == "password") {
            config.password = value;
        } else if (name == "seconds") {
            config.seconds = static_cast<double>(number_of(name, value, 1, 3'600));
        } else if (name == "idle") {
            config.idle_sockets = static_cast<int>(number_of(name, value, 0, 1'000'000));
        } else if (name == "drip") {
            config.drip_sockets = static_cast<int>(number_of(name, value, 0, 1'000'000));
        } else if (name == "source") {
            config.sources = split_commas(value);
        } else if (name == "pid") {
            for (const std::string& p : split_commas(value)) {
                config.watch_pids.push_back(static_cast<int>(number_of(name, p, 1, 1 << 30)));
            }
        } else if (name == "threads") {
            config.threads = static_cast<int>(number_of(name, value, 1, 256));
        } else if (name == "warm-up-parallel") {
            config.warm_up_parallel = static_cast<int>(number_of(name, value, 1, 100'000));
        } else if (name == "reopen-ms") {
            config.reopen_after_ms = static_cast<int>(number_of(name, value, 0, 600'000));
        } else if (name == "send-one-in") {
            config.send_one_in = static_cast<int>(number_of(name, value, 0, 1'000'000));
        } else if (name == "pause-ms") {
            config.pause_ms = static_cast<int>(number_of(name, value, 0, 60'000));
        } else if (name == "reply-timeout-ms") {
            config.reply_timeout_ms = static_cast<int>(number_of(name, value, 1, 600'000));
        } else if (name == "seed") {
            config.seed = static_cast<unsigned long long>(number_of(name, value, 0, 1LL << 62));
            seed_given = true;
        } else if (name == "label") {
            label = value;
        } else {
            usage_error("unknown option \"" + arg + "\"");
        }
    }
    for (const std::string& one : split_commas(host)) {
        const std::size_t colon = one.rfind(':');
        if (colon == std::string::npos) usage_error("--host \"" + one + "\" is not HOST:PORT");
        paced_target target;
        target.address = one.substr(0, colon);
        target.port = static_cast<int>(number_of("host", one.substr(colon + 1), 1, 65535));
        target.host_text = one;
        config.targets.push_back(target);
    }
    if (config.targets.empty()) usage_error("--host HOST:PORT is needed");
    if (!users_given) config.users = std::max(1, config.clients);
    if (!seed_given) config.seed = std::random_device{}();
    raise_descriptor_limit();

    paced_result r;
    try {
        r = run_paced_load(config);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_paced_clients: %s\n", e.what());
        return 1;
    }

    load_tally& t = r.tally;
    const long long ok = t.outcomes[static_cast<int>(outcome::ok)];
    const double achieved = ok / config.seconds;
    const std::uint32_t p50 = percentile(t.delay_us, 0.50);
    const std::uint32_t p99 = percentile(t.delay_us, 0.99);
    const std::uint32_t top = largest(t.delay_us);
    const std::uint32_t c99 = percentile(t.connect_us, 0.99);
    const std::uint32_t ctop = largest(t.connect_us);
    std::string kinds;
    for (int k = 1; k < OUTCOME_COUNT; ++k) {
        if (t.outcomes[k] == 0) continue;
        if (!kinds.empty()) kinds += ",";
        kinds += std::string(outcome_name(static_cast<outcome>(k))) + ":" + std::to_string(t.outcomes[k]);
    }
    if (kinds.empty()) kinds = "none";
    std::string by_server;
    for (std::size_t i = 0; i < config.targets.size(); ++i) {
        by_server += (i > 0 ? "," : "") + std::to_string(i < t.ok_by_server.size() ? t.ok_by_server[i] : 0);
    }

    std::printf("%d clients (%d users) against %s for %.0f s; %d idle and %d dripping sockets held\n", config.clients,
                config.users, host.c_str(), config.seconds, config.idle_sockets, config.drip_sockets);
    if (config.warm_up) {
        std::printf("warm-up: one retrieve per user in %.1f s, %lld errors\n", r.warm_up_seconds, r.warm_up_errors);
    }
    std::printf("requests: expected %.0f/s, achieved %.0f/s (%lld answered, %lld errors)\n", r.expected_per_second,
                achieved, ok, t.errors());
    std::printf("server-caused delay (request sent to the server's close): p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                ms(p50), ms(p99), ms(top));
    std::printf("connect: p99 %.1f ms, max %.1f ms\n", ms(c99), ms(ctop));
    std::printf("errors by kind: %s\n", kinds.c_str());
    if (config.targets.size() > 1) std::printf("answered by each server, in --host order: %s\n", by_server.c_str());
    std::printf("sends acknowledged %lld, retrieves that carried a message %lld\n", t.sends_acknowledged, t.delivered);
    if (config.idle_sockets + config.drip_sockets > 0) {
        std::printf("held sockets: %lld open at the end of the window, %lld closed by the server and reopened\n",
                    r.held_open_at_end, r.held_reopened);
    }
    if (config.tls) std::printf("TLS handshakes: %lld full, %lld resumed\n", r.tls_full, r.tls_resumed);
    if (r.rss_max_kb >= 0) {
        std::printf("server: RSS %.1f MB at the start, %.1f MB at most; %lld threads at most\n", r.rss_start_kb / 1024.0,
                    r.rss_max_kb / 1024.0, r.threads_max);
    }
    std::printf(
        "RESULT label=%s clients=%d users=%d idle=%d drip=%d expected_rps=%.0f achieved_rps=%.0f ok=%lld errors=%lld "
        "p50_ms=%.1f p99_ms=%.1f max_ms=%.1f connect_p99_ms=%.1f connect_max_ms=%.1f error_kinds=%s rss_mb=%.1f "
        "threads=%lld held_open=%lld held_reopened=%lld ok_by_server=%s\n",
        label.c_str(), config.clients, config.users, config.idle_sockets, config.drip_sockets, r.expected_per_second,
        achieved, ok, t.errors(), ms(p50), ms(p99), ms(top), ms(c99), ms(ctop), kinds.c_str(),
        r.rss_max_kb >= 0 ? r.rss_max_kb / 1024.0 : -1.0, r.threads_max, r.held_open_at_end, r.held_reopened,
        by_server.c_str());
    return 0;
}
