// The paced load engine: N simulated chat clients, each on the real client's rhythm, plus
// sockets that idle or drip, on Boost.Asio event loops. The only file of the generator that
// knows Asio.
//
// One exchange is what the client does with one request: connect, pause, send the whole
// request, pause, read until the server closes, close. The engine reads from the moment the
// connection stands, so it sees the server's close when it happens, but it closes no sooner
// than the client would (after its second pause): on the wire the two cannot be told apart.
#pragma once

#include <string>
#include <vector>

#include "bench/paced/load_figures.h"

// One chat server of the run.
struct paced_target {
    std::string address;    // numeric IPv4
    int port = 0;
    std::string host_text;  // what the Host line of its requests says
};

struct paced_config {
    // The servers. User i keeps to server i mod their count, as a client keeps to the one it
    // was given, so with an even count each pair's two users are on different servers.
    std::vector<paced_target> targets;
    bool tls = false;                  // each exchange in TLS (the certificate is not checked: the
                                       // cost is measured)
    bool tls_resume = true;            // resuming the newest session of its server, as the client
                                       // does; false: a full handshake each time
    std::vector<std::string> sources;  // local IPv4 addresses to spread the connections over
    int clients = 1;
    int users = 1;
    std::string user_prefix = "lu";
    std::string password = "paced-pw";
    double seconds = 20;           // how long requests are started
    int retrieve_every_ms = 4'000;
    int online_every_ms = 7'000;
    int send_one_in = 50;          // one due request in this many also sends a message first
    int pause_ms = 200;            // after connecting and after sending
    int connect_timeout_ms = 5'000;
    int reply_timeout_ms = 10'000;  // no byte and no close for this long ends the exchange
    int idle_sockets = 0;          // connect, send nothing; reopened when the server closes them
    int drip_sockets = 0;          // send a request head one byte at a time, for ever
    int drip_every_ms = 1'000;
    int reopen_after_ms = 1'000;   // a held socket the server closed is opened again this much later
    int threads = 4;               // event loops
    bool warm_up = true;           // one retrieve per user before the run, unmeasured
    int warm_up_parallel = 32;
    unsigned long long seed = 1;
    std::vector<int> watch_pids;   // the server's processes, sampled for memory and threads
    int sample_every_ms = 250;
};

struct paced_result {
    load_tally tally;
    double warm_up_seconds = 0;
    long long warm_up_errors = 0;
    double expected_per_second = 0;
    long long rss_start_kb = -1;    // -1: not sampled
    long long rss_max_kb = -1;
    long long threads_max = -1;
    long long held_reopened = 0;    // idle or dripping sockets closed by the server and reopened
    long long held_open_at_end = 0;
    long long tls_full = 0;         // handshakes of the exchanges answered, by kind
    long long tls_resumed = 0;
};

// Runs the warm-up, then the paced clients and held sockets for config.seconds, then waits up
// to reply_timeout_ms for the exchanges under way (the rest count as unfinished). Never
// throws for network errors: each exchange's end is counted in the result.
paced_result run_paced_load(const paced_config& config);
