// Speed of zuvi512_crypt in both directions for a chat line, a long message and the largest
// clear text. Throughput is counted in clear bytes per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>

#include "cipher/crypt_work_area.h"
#include "cipher/zuvi512_crypt.h"

namespace {

// One work area for the whole run, on the heap (about 15 MB).
crypt_work_area& work_area() {
    static const std::unique_ptr<crypt_work_area> area = std::make_unique<crypt_work_area>();
    return *area;
}

void fill_clear_text(crypt_work_area& area, std::size_t length) {
    std::mt19937 random(42);
    for (std::size_t i = 0; i < length; ++i) area.g_crypt_in[i] = static_cast<unsigned char>(random());
    area.g_crypt_in_len = static_cast<unsigned>(length);
    std::strcpy(area.g_crypt_key, "bench key text of sixty-two characters, as generated keys are");
}

void bm_encrypt(benchmark::State& state) {
    crypt_work_area& area = work_area();
    const auto length = static_cast<std::size_t>(state.range(0));
    fill_clear_text(area, length);
    for (auto _ : state) {
        area.g_crypt_in_len = static_cast<unsigned>(length);
        zuvi512_crypt_area(area, CRYPT_ENCRYPT);
        benchmark::DoNotOptimize(area.g_crypt_b16_out_len);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void bm_decrypt(benchmark::State& state) {
    crypt_work_area& area = work_area();
    const auto length = static_cast<std::size_t>(state.range(0));
    fill_clear_text(area, length);
    zuvi512_crypt_area(area, CRYPT_ENCRYPT);
    std::memcpy(area.g_crypt_b16_in, area.g_crypt_b16_out, static_cast<std::size_t>(area.g_crypt_b16_out_len) + 1);
    for (auto _ : state) {
        zuvi512_crypt_area(area, CRYPT_DECRYPT);
        benchmark::DoNotOptimize(area.g_crypt_out_len);
    }
    if (area.g_crypt_out_len != static_cast<int>(length)) state.SkipWithError("round trip lost bytes");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(bm_encrypt)->Arg(44)->Arg(20'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_decrypt)->Arg(44)->Arg(20'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
