// Speed of zuvi512_crypt in both directions on both Rijndael paths (the byte-oriented reference
// and AES-NI), beside OpenSSL's AES-256-ECB making the same two passes over the same bytes as
// the hardware's own pace, for a chat line, a long message and the largest clear text. At the
// end, one table of the ratios for docs/performance.md. Throughput is counted in clear bytes.
//
// OpenSSL is here only as a yardstick: nothing in ZuviChat links it for the cipher.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "cipher/b16.h"
#include "cipher/rijndael_path.h"
#include "cipher/zuvi512_crypt.h"
#include "state/crypt_work_area.h"

namespace {

constexpr long SIZES[] = {44, 20'000, 1'000'000};
constexpr char KEY_TEXT[] = "bench key text of sixty-two characters, as generated keys are";

// One work area for the whole run, on the heap (about 15 MB).
crypt_work_area& work_area() {
    static const std::unique_ptr<crypt_work_area> area = std::make_unique<crypt_work_area>();
    return *area;
}

void fill_clear_text(crypt_work_area& area, std::size_t length) {
    std::mt19937 random(42);
    for (std::size_t i = 0; i < length; ++i) area.g_crypt_in[i] = static_cast<unsigned char>(random());
    area.g_crypt_in_len = static_cast<unsigned>(length);
    std::strcpy(area.g_crypt_key, KEY_TEXT);
}

bool use_path(benchmark::State& state, rijndael_path path) {
    if (rijndael_use_path(path)) return true;
    state.SkipWithError("this processor lacks the instructions of this path");
    return false;
}

void bm_encrypt(benchmark::State& state, rijndael_path path) {
    if (!use_path(state, path)) return;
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

void bm_decrypt(benchmark::State& state, rijndael_path path) {
    if (!use_path(state, path)) return;
    crypt_work_area& area = work_area();
    const auto length = static_cast<std::size_t>(state.range(0));
    fill_clear_text(area, length);
    const std::vector<unsigned char> clear(area.g_crypt_in, area.g_crypt_in + length);
    zuvi512_crypt_area(area, CRYPT_ENCRYPT);
    std::memcpy(area.g_crypt_b16_in, area.g_crypt_b16_out, static_cast<std::size_t>(area.g_crypt_b16_out_len) + 1);
    for (auto _ : state) {
        zuvi512_crypt_area(area, CRYPT_DECRYPT);
        benchmark::DoNotOptimize(area.g_crypt_out_len);
    }
    if (area.g_crypt_out_len != static_cast<int>(length) || std::memcmp(area.g_crypt_out, clear.data(), length) != 0)
        state.SkipWithError("round trip lost bytes");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// b16 alone over the bytes of an envelope-sized run, counted in bytes (two digits each).
void bm_b16(benchmark::State& state, bool encode) {
    const auto length = static_cast<std::size_t>(state.range(0));
    crypt_work_area& area = work_area();
    fill_clear_text(area, length);
    b16_encode(area.g_crypt_in, length, area.g_crypt_b16_out);
    for (auto _ : state) {
        if (encode) b16_encode(area.g_crypt_in, length, area.g_crypt_b16_out);
        else b16_decode(area.g_crypt_out, area.g_crypt_b16_out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// AES-256-ECB through EVP, no padding, under two keys one after the other (decrypting: the
// second key first). A size that is not a multiple of 16 is rounded up to whole AES blocks.
void bm_openssl(benchmark::State& state, bool encrypt) {
    const auto length = static_cast<std::size_t>(state.range(0));
    const std::size_t whole = (length + 15) / 16 * 16;
    std::vector<unsigned char> in(whole), middle(whole + 16), out(whole + 16);
    std::mt19937 random(42);
    for (auto& b : in) b = static_cast<unsigned char>(random());
    // The same two keys as zuvi512 cuts from the key text, completed with '0' characters.
    unsigned char keys[2][32];
    std::memset(keys, '0', sizeof keys);
    std::memcpy(keys, KEY_TEXT, sizeof KEY_TEXT - 1);
    EVP_CIPHER_CTX* passes[2] = {EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_new()};
    for (int p = 0; p < 2; ++p) {
        const unsigned char* key = keys[encrypt ? p : 1 - p];
        const int ok = encrypt ? EVP_EncryptInit_ex(passes[p], EVP_aes_256_ecb(), nullptr, key, nullptr)
                               : EVP_DecryptInit_ex(passes[p], EVP_aes_256_ecb(), nullptr, key, nullptr);
        if (ok != 1) state.SkipWithError("EVP init failed");
        EVP_CIPHER_CTX_set_padding(passes[p], 0);
    }
    for (auto _ : state) {
        int written = 0;
        const int n = static_cast<int>(whole);
        if (encrypt) {
            EVP_EncryptUpdate(passes[0], middle.data(), &written, in.data(), n);
            EVP_EncryptUpdate(passes[1], out.data(), &written, middle.data(), n);
        } else {
            EVP_DecryptUpdate(passes[0], middle.data(), &written, in.data(), n);
            EVP_DecryptUpdate(passes[1], out.data(), &written, middle.data(), n);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    for (auto* ctx : passes) EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Keeps the best clear-bytes-per-second of every benchmark (the machine is shared: other work
// only ever slows a repetition down) while printing as usual.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> best;

    // Plain text, no colours: the output is read into documents.
    ratio_reporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const auto found = run.counters.find("bytes_per_second");
            if (found == run.counters.end()) continue;
            double& kept = best[run.run_name.function_name + "/" + run.run_name.args];
            if (found->second.value > kept) kept = found->second.value;
        }
    }
};

std::string key(const char* what, long size) { return std::string(what) + "/" + std::to_string(size); }

// The figures of docs/performance.md's cipher table, MB being 2^20 bytes; the ratios compare
// each AES path with the reference and with OpenSSL.
void print_ratio_table(const ratio_reporter& reporter) {
    auto rate = [&](const std::string& name, long size) {
        const auto found = reporter.best.find(key(name.c_str(), size));
        return found == reporter.best.end() ? 0.0 : found->second / (1024.0 * 1024.0);
    };
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\n| direction | clear bytes | reference MB/s | aesni MB/s | vaes MB/s | OpenSSL MB/s |"
                " aesni / reference | vaes / reference | aesni / OpenSSL | vaes / OpenSSL |\n"
                "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const std::string direction : {"encrypt", "decrypt"}) {
        for (long size : SIZES) {
            const double reference = rate(direction + "_reference", size);
            const double aesni = rate(direction + "_aesni", size);
            const double vaes = rate(direction + "_vaes", size);
            const double openssl = rate("openssl_aes256_ecb_two_passes_" + direction, size);
            std::printf("| %s | %ld | %.2f | %.0f | %.0f | %.0f | %.0f | %.0f | %.2f | %.2f |\n", direction.c_str(), size,
                        reference, aesni, vaes, openssl, ratio(aesni, reference), ratio(vaes, reference),
                        ratio(aesni, openssl), ratio(vaes, openssl));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (const char* direction : {"encrypt", "decrypt"}) {
        const bool encrypt = std::strcmp(direction, "encrypt") == 0;
        for (rijndael_path path : {rijndael_path::reference, rijndael_path::aesni, rijndael_path::vaes}) {
            const std::string name = std::string(direction) + "_" + rijndael_path_name(path);
            auto* bench = encrypt ? benchmark::RegisterBenchmark(name.c_str(), bm_encrypt, path)
                                  : benchmark::RegisterBenchmark(name.c_str(), bm_decrypt, path);
            for (long size : SIZES) bench->Arg(size);
            bench->Unit(benchmark::kMicrosecond);
        }
        auto* bench = benchmark::RegisterBenchmark(
            (std::string("openssl_aes256_ecb_two_passes_") + direction).c_str(), bm_openssl, encrypt);
        for (long size : SIZES) bench->Arg(size);
        bench->Unit(benchmark::kMicrosecond);
    }
    for (const bool encode : {true, false})
        benchmark::RegisterBenchmark(encode ? "b16_encode" : "b16_decode", bm_b16, encode)
            ->Arg(1'000'000)
            ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_ratio_table(reporter);
    return 0;
}
