// MD5 of a 64 MiB file through MD5Generator next to md5sum of the same file
// (warm page cache), the two in turns: md5_bench [RUNS] (default 10).
// $QN_BENCH_FILE names the file (default a generated one in /tmp). Seconds.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "BenchTiming.h"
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

}  // namespace

int main(int argc, char** argv) {
    if (qnbench::answersHelp(argc, argv,
                             "usage: md5_bench [RUNS]\n"
                             "MD5 of a 64 MiB file next to md5sum, RUNS pairs (default 10).\n"
                             "  QN_BENCH_FILE  the file (default a generated one in the temporary folder)\n"))
        return 0;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const auto file = benchFile();
    const std::string md5sum = "md5sum '" + file.string() + "' > /dev/null";
    (void)quillon::MD5Generator::generateMD5OfFile(file);  // warms the page cache
    auto pairs = qnbench::alternate(
        runs, [&] { (void)quillon::MD5Generator::generateMD5OfFile(file); },
        [&] {
            if (std::system(md5sum.c_str()) != 0) std::fprintf(stderr, "md5sum failed\n");
        });
    qnbench::report("MD5 of " + std::to_string(std::filesystem::file_size(file) >> 20) + " MiB", "md5sum", pairs);
    return 0;
}
