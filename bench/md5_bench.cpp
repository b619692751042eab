// MD5 of a 64 MiB file through MD5Generator (run scripts/bench-md5 to see it
// next to md5sum of the same file).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "model/MD5Generator.h"

namespace {

std::filesystem::path benchFile() {
    if (const char* f = std::getenv("QN_BENCH_FILE")) return f;
    auto path = std::filesystem::temp_directory_path() / "qn-md5-bench-64m.bin";
    if (!std::filesystem::exists(path) || std::filesystem::file_size(path) != (64u << 20)) {
        std::mt19937_64 rng(7);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        std::string block(1 << 20, '\0');
        for (int i = 0; i < 64; ++i) {
            for (std::size_t j = 0; j < block.size(); j += 8) {
                std::uint64_t v = rng();
                std::memcpy(block.data() + j, &v, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    return path;
}

void BM_GenerateMD5OfFile64MiB(benchmark::State& state) {
    auto file = benchFile();
    for (auto _ : state) {
        auto md5 = quillon::MD5Generator::generateMD5OfFile(file);
        benchmark::DoNotOptimize(md5);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(std::filesystem::file_size(file)));
}
BENCHMARK(BM_GenerateMD5OfFile64MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
