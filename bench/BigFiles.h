#pragma once
// Large files for the hashing benchmarks: $QN_BENCH_BIG_FILES files (default
// 20) of $QN_BENCH_BIG_MIB MiB (default 512) in a folder, generated once
// (each a different slice pattern of one random pool) and kept, and the
// baseline: one `md5sum` process reading them all on one core.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "CrawlTree.h"

namespace qnbench {

struct BigFiles {
    std::filesystem::path folder;
    std::vector<std::filesystem::path> files;
    std::uint64_t bytes = 0;
};

inline int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::max(1, std::atoi(v)) : fallback;
}

// The files below `folder` (made when missing or of another size).
inline BigFiles bigFiles(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    const int count = envInt("QN_BENCH_BIG_FILES", 20);
    const std::uint64_t size = static_cast<std::uint64_t>(envInt("QN_BENCH_BIG_MIB", 512)) << 20;
    BigFiles out;
    out.folder = folder;
    fs::create_directories(folder);
    std::mt19937_64 rng(quillon::crawltree::kSeed);
    std::string pool;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "big%02d.bin", i);
        const fs::path file = folder / name;
        std::error_code ec;
        if (fs::file_size(file, ec) != size || ec) {
            if (pool.empty()) {
                std::printf("generating %d files of %llu MiB under %s ...\n", count,
                            static_cast<unsigned long long>(size >> 20), folder.c_str());
                std::fflush(stdout);
                pool = quillon::crawltree::randomPool(64u << 20, rng);
            }
            std::ofstream outFile(file, std::ios::binary | std::ios::trunc);
            for (std::uint64_t written = 0; written < size;) {
                const std::uint64_t n = std::min<std::uint64_t>(pool.size(), size - written);
                // A different pattern for every file and every block.
                pool[written / pool.size() % pool.size()] = static_cast<char>(i);
                outFile.write(pool.data(), static_cast<std::streamsize>(n));
                written += n;
            }
            if (!outFile) throw std::runtime_error("cannot write " + file.string());
        }
        out.files.push_back(file);
        out.bytes += size;
    }
    return out;
}

// The command reading every file once: `cat` (to warm the page cache) or
// `md5sum` (the baseline: one process, one core).
inline std::string overFiles(const char* program, const BigFiles& big) {
    std::string command = program;
    for (const auto& f : big.files) command += " '" + f.string() + "'";
    return command + " > /dev/null";
}

}  // namespace qnbench
