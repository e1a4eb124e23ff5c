// Durable sends per second through the chat server's actions, with 1, 8 and 64 senders at once:
// every send is a "sendingchattext" request that is answered only once its transaction is on
// disk. Run with the writes grouped (the server's way: one transaction and one sync for all the
// sends that meet) and, for comparison, with one transaction and sync per send.
//
//   bench_group_commit [--seconds N] [--dir FOLDER]
//
// Each case gets a fresh database in FOLDER (default: the system's temporary folder; give a
// folder on the disk the server would use). Prints one table row per case.
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/chat_actions.h"
#include "server/request_parse.h"
#include "server/sqlite_store.h"
#include "server/store_transaction.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct case_result {
    std::size_t sends = 0;
    std::size_t failures = 0;
    double seconds = 0;
    double p50_ms = 0, p99_ms = 0, max_ms = 0;
    std::uint64_t transactions = 0;
};

std::string cheap_hash(const std::string& password) {
    // The cheapest Argon2id: this measures the writes, not the one password check per sender.
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_MIN,
                          crypto_pwhash_MEMLIMIT_MIN) != 0) {
        return "";
    }
    return out;
}

bool add_account(server_state* state, const std::string& name, const std::string& password) {
    account_row a;
    a.name = name;
    a.acct = "1";
    a.pw_hash = cheap_hash(password);
    a.has_balance = true;
    a.balance = 1'000'000'000;
    std::string error;
    return run_in_transaction(state->store, true, [&](store_session* s) { return state->store.ops->create_account(s, a); },
                              &error) == STORE_OK;
}

case_result run_case(const std::string& folder, int senders, std::size_t max_batch, double seconds) {
    case_result result;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directories(folder);
    auto* state = new server_state;
    std::string error;
    if (!init_password_cache(&state->passwords) || !open_sqlite_store(folder + "/bench.db", &state->store, &error)) {
        std::fprintf(stderr, "bench_group_commit: cannot open %s/bench.db: %s\n", folder.c_str(), error.c_str());
        std::exit(1);
    }
    state->passwords.hash_params = argon2_params{8, 1, 1};  // the accounts' own (below): no rehash at login
    state->writes.max_batch = max_batch;
    if (!add_account(state, "alice", "alice-pw") || !add_account(state, "bob", "bob-pw")) std::exit(1);
    // A two-block envelope of a short chat line, as the client sends it.
    const std::string chatmsg = "6b66" + std::string(558, 'a');
    const std::string body = "a=sendingchattext&regdata=name%3Dalice%2Cpw%3Dalice-pw%2Cacct%3D1%2Cchatwith%3Dbob"
                             "&chatmsg=" + chatmsg;
    handle_chat_request(state, body, "127.0.0.1", clock_type::now());  // the one password check

    std::atomic<bool> go{false};
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(senders));
    std::atomic<std::size_t> failures{0};
    const auto start = clock_type::now();
    const auto end = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            std::vector<double>& mine = latencies[static_cast<std::size_t>(t)];
            for (;;) {
                auto before = clock_type::now();
                if (before >= end) break;
                action_outcome out = handle_chat_request(state, body, "127.0.0.1", before);
                auto after = clock_type::now();
                if (out.status_word != "Sent") ++failures;
                mine.push_back(std::chrono::duration<double, std::milli>(after - before).count());
            }
        });
    }
    std::uint64_t batches_before = 0;
    {
        std::lock_guard<std::mutex> lock(state->writes.mutex);
        batches_before = state->writes.batches;
    }
    go = true;
    for (std::thread& th : threads) th.join();
    result.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    {
        std::lock_guard<std::mutex> lock(state->writes.mutex);
        result.transactions = state->writes.batches - batches_before;
    }
    std::vector<double> all;
    for (const auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    result.sends = all.size();
    result.failures = failures;
    if (!all.empty()) {
        result.p50_ms = all[all.size() / 2];
        result.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
        result.max_ms = all.back();
    }
    close_chat_store(&state->store);
    delete state;
    std::filesystem::remove_all(folder, ignored);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    std::string dir = std::filesystem::temp_directory_path().string();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (option == "--dir") {
            dir = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: bench_group_commit [--seconds N] [--dir FOLDER]\n");
            return 2;
        }
    }
    if (sodium_init() < 0) return 1;
    const std::string folder = dir + "/zuvichat-group-commit-bench-" + std::to_string(::getpid());
    std::printf("| writes | senders | sends/s | p50 (ms) | p99 (ms) | max (ms) | sends per transaction | failed |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
    for (std::size_t max_batch : {WRITE_BATCH_MAX, std::size_t{1}}) {
        for (int senders : {1, 8, 64}) {
            case_result r = run_case(folder, senders, max_batch, seconds);
            std::printf("| %s | %d | %.0f | %.2f | %.2f | %.1f | %.1f | %zu |\n",
                        max_batch == 1 ? "one sync per send" : "grouped", senders, r.sends / r.seconds, r.p50_ms,
                        r.p99_ms, r.max_ms, r.transactions > 0 ? static_cast<double>(r.sends) / r.transactions : 0.0,
                        r.failures);
            std::fflush(stdout);
        }
    }
    return 0;
}
