// What a download of a published program file costs the store, read whole (its text made at
// once, as a listener without pieces needs it) and in pieces of several sizes, on SQLite and on
// a PostgreSQL of the bench's own (tests/server/postgres_test_cluster.h; left out, saying why,
// where none can start). The pieces' sizes weigh the work of each read transaction against the
// text one connection holds at a time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../tests/server/postgres_test_cluster.h"
#include "server/chat_actions.h"
#include "server/hex_text.h"
#include "server/store_open.h"
#include "server/store_transaction.h"

namespace {

// The size of the file the attack benchmarks publish, about that of a real program file.
constexpr std::size_t FILE_BYTES = 990'000;
const std::string FILE_NAME = "ZuviChat.000018.exe";

// A store holding the file, and its stream record as dlfile gives it.
struct bench_store {
    std::string backend;
    server_state state;
    program_file_stream stream;
};

bool publish(bench_store* b, std::string* error) {
    program_file_row f{FILE_NAME, 18, std::string(FILE_BYTES, '\0'), std::string(64, '\x5a')};
    for (std::size_t i = 0; i < f.content.size(); ++i) f.content[i] = static_cast<char>((i * 131 + (i >> 9)) & 0xff);
    const chat_store& st = b->state.store;
    program_file_info info;
    if (run_in_transaction(st, true, [&](store_session* s) { return st.ops->put_program_file(s, f); }, error) !=
            STORE_OK ||
        run_in_transaction(st, false, [&](store_session* s) { return st.ops->find_program_file(s, FILE_NAME, &info); },
                           error) != STORE_OK) {
        return false;
    }
    b->stream = program_file_stream{FILE_NAME, info.stamp, info.content_size};
    return true;
}

void BM_whole(benchmark::State& state, bench_store* b) {
    const chat_store& st = b->state.store;
    for (auto _ : state) {
        program_file_row f;
        std::string error;
        if (run_in_transaction(st, false, [&](store_session* s) { return st.ops->read_program_file(s, FILE_NAME, &f); },
                               &error) != STORE_OK) {
            state.SkipWithError(error.c_str());
            break;
        }
        const std::string text = b16_text(f.content);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_BYTES));
    state.counters["text_held_KiB"] = 2.0 * FILE_BYTES / 1024;
}

// The pieces as read_program_file_piece reads each (a read transaction of its own, the store's
// slice, its b16 text), here without its cut at PROGRAM_FILE_PIECE_BYTES, so that larger pieces
// can be weighed too.
void BM_pieces(benchmark::State& state, bench_store* b) {
    const auto piece_bytes = static_cast<std::uint64_t>(state.range(0));
    const chat_store& st = b->state.store;
    std::string bytes, text;
    for (auto _ : state) {
        for (std::uint64_t offset = 0; offset < b->stream.content_size; offset += bytes.size()) {
            std::string error;
            const int rc = run_in_transaction(st, false, [&](store_session* s) {
                return st.ops->read_program_file_piece(s, FILE_NAME, b->stream.stamp, offset, piece_bytes, &bytes);
            }, &error);
            if (rc != STORE_OK || bytes.empty()) {
                state.SkipWithError("a piece was not read");
                return;
            }
            b16_text_into(bytes, &text);
            benchmark::DoNotOptimize(text.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_BYTES));
    state.counters["text_held_KiB"] = 2.0 * static_cast<double>(piece_bytes) / 1024;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zuvichat-pieces-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<std::unique_ptr<bench_store>> stores;
    std::vector<std::pair<std::string, std::string>> databases = {{"sqlite", (dir / "chat.db").string()}};
    if (test_postgres().running) {
        std::string why;
        const std::string uri = new_test_database("bench_pieces", &why);
        if (!uri.empty()) databases.emplace_back("postgresql", uri);
        else std::fprintf(stderr, "no PostgreSQL database: %s\n", why.c_str());
    } else {
        std::fprintf(stderr, "no PostgreSQL: %s\n", test_postgres().why_not.c_str());
    }
    for (const auto& [backend, db] : databases) {
        auto b = std::make_unique<bench_store>();
        b->backend = backend;
        std::string error;
        if (!open_chat_store(db, &b->state.store, &error) || !publish(b.get(), &error)) {
            std::fprintf(stderr, "%s: %s\n", backend.c_str(), error.c_str());
            return 1;
        }
        bench_store* p = b.get();
        benchmark::RegisterBenchmark(("whole/" + backend).c_str(), BM_whole, p)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("pieces/" + backend).c_str(), BM_pieces, p)
            ->Arg(4 * 1024)
            ->Arg(16 * 1024)
            ->Arg(64 * 1024)
            ->Arg(256 * 1024)
            ->Unit(benchmark::kMillisecond);
        stores.push_back(std::move(b));
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto& b : stores) close_chat_store(&b->state.store);
    std::filesystem::remove_all(dir);
    return 0;
}
