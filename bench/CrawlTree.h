/*
 * Builds reproducible directory trees on disk for benchmarks to read. The three generators share
 * one shape: delete the target folder, recreate its subfolders, and hand each file to writeBytes.
 * The two that write content seed a fresh generator with kSeed, fill one in-memory pool and cut
 * files out of it, which costs far less than drawing random bytes per file. None of them checks
 * for an existing tree, so a caller wanting to keep one must test for it first.
 */
#pragma once
// The seeded file trees of the crawl benchmarks: 100 000 files of 1-64 KiB in
// 1 000 folders and five files of 10-100 MiB, and a tree of empty files.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace quillon::crawltree {

namespace fs = std::filesystem;

// Also seeds the pools of bigFiles and backup_bench's generateLarge. Those callers judge kept
// files by presence or size, so a new seed alone does not regenerate them.
inline constexpr std::uint64_t kSeed = 20240501;
inline constexpr int kFolders = 1000;
inline constexpr int kFilesPerFolder = 100;
inline constexpr int kLargeFiles = 5;

// Where the tree is generated and kept: $QN_BENCH_DIR, default
// /tmp/qn-crawl-bench.
inline fs::path benchDir() {
    const char* d = std::getenv("QN_BENCH_DIR");
    return d ? fs::path(d) : fs::path("/tmp/qn-crawl-bench");
}

// Creates or truncates the file; with size 0 the loop is skipped and an empty file remains.
inline void writeBytes(const fs::path& file, const char* data, std::size_t size) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + file.string());
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0) throw std::runtime_error("cannot write " + file.string());
        // write may accept fewer bytes than asked, so the loop continues from where it stopped.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// A pool of random bytes; each file is a slice of it with its own index in
// front, so no two files are alike.
inline std::string randomPool(std::size_t size, std::mt19937_64& rng) {
    std::string pool(size, '\0');
    // Fills whole 8-byte words only; a size that is not a multiple of 8 leaves its last bytes
    // zero.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t v = rng();
        std::memcpy(pool.data() + i, &v, 8);
    }
    return pool;
}

inline void generateTree(const fs::path& tree) {
    std::printf("generating %d files in %d folders under %s ...\n", kFolders * kFilesPerFolder, kFolders, tree.c_str());
    std::fflush(stdout);
    fs::remove_all(tree);
    std::mt19937_64 rng(kSeed);
    std::string pool = randomPool(8u << 20, rng);
    std::uniform_int_distribution<std::size_t> small(1024, 64 * 1024);
    // Keeps the longest slice inside the pool: the highest start is 8388608 - 65536 - 8 = 8323064,
    // so 65536 bytes end at 8388600.
    std::uniform_int_distribution<std::size_t> offset(0, pool.size() - 64 * 1024 - 8);
    std::uint64_t index = 0;
    for (int d = 0; d < kFolders; ++d) {
        char name[32];
        std::snprintf(name, sizeof name, "d%02d/s%03d", d / 100, d % 100);
        fs::path folder = tree / name;
        fs::create_directories(folder);
        for (int f = 0; f < kFilesPerFolder; ++f) {
            // Size and offset come from the same generator, so swapping or adding draws changes
            // every later file.
            std::size_t size = small(rng);
            std::size_t at = offset(rng);
            // The stamp stays in the pool, so later overlapping slices can contain it and a file's
            // content depends on those written before it.
            std::memcpy(pool.data() + at, &++index, 8);
            char file[32];
            std::snprintf(file, sizeof file, "file%03d.dat", f);
            writeBytes(folder / file, pool.data() + at, size);
        }
    }
    std::uniform_int_distribution<std::size_t> large(10, 100);
    // Picks among folders the loop above has already created, since writeBytes makes no
    // directories.
    std::uniform_int_distribution<int> where(0, kFolders - 1);
    for (int i = 0; i < kLargeFiles; ++i) {
        std::size_t mib = large(rng);
        int d = where(rng);
        char name[48];
        std::snprintf(name, sizeof name, "d%02d/s%03d/large%d.bin", d / 100, d % 100, i);
        std::string bytes;
        bytes.reserve(mib << 20);
        while (bytes.size() < (mib << 20)) {
            // Restamping before each append makes the repeated blocks differ: a 10 MiB file is one
            // 8 MiB block and 2 MiB of the next.
            std::memcpy(pool.data(), &++index, 8);
            bytes.append(pool, 0, std::min(pool.size(), (mib << 20) - bytes.size()));
        }
        writeBytes(tree / name, bytes.data(), bytes.size());
    }
}

inline void generateEmptyTree(const fs::path& tree, int folders, int filesPerFolder) {
    std::printf("generating %d empty files in %d folders under %s ...\n", folders * filesPerFolder, folders,
                tree.c_str());
    std::fflush(stdout);
    fs::remove_all(tree);
    for (int d = 0; d < folders; ++d) {
        fs::path folder = tree / ("d" + std::to_string(d));
        fs::create_directories(folder);
        for (int f = 0; f < filesPerFolder; ++f) writeBytes(folder / ("f" + std::to_string(f)), "", 0);
    }
}

// FOLDERS folders "dNNN/sNNN" of PER_FOLDER files "fileNNN.dat", sizes drawn
// between MIN_SIZE and MAX_SIZE: slices of one random pool, each with its own
// index in front so no two files are alike.
inline void generateSized(const fs::path& tree, int folders, int perFolder, std::size_t minSize, std::size_t maxSize) {
    std::printf("generating %d files of %zu-%zu bytes in %d folders under %s ...\n", folders * perFolder, minSize,
                maxSize, folders, tree.c_str());
    std::fflush(stdout);
    fs::remove_all(tree);
    std::mt19937_64 rng(kSeed);
    std::string pool = randomPool(8u << 20, rng);
    std::uniform_int_distribution<std::size_t> size(minSize, maxSize);
    std::uniform_int_distribution<std::size_t> offset(0, pool.size() - maxSize - 8);
    std::uint64_t index = 0;
    for (int d = 0; d < folders; ++d) {
        char name[32];
        // Folder 999 becomes d009/s099. backup_bench looks for the last file of the last folder to
        // decide whether a tree exists, so naming and order must match there.
        std::snprintf(name, sizeof name, "d%03d/s%03d", d / 100, d % 100);
        const fs::path folder = tree / name;
        fs::create_directories(folder);
        for (int f = 0; f < perFolder; ++f) {
            const std::size_t n = size(rng);
            const std::size_t at = offset(rng);
            ++index;
            // A file shorter than 8 bytes gets just the first n bytes of the index, an empty one
            // none.
            std::memcpy(pool.data() + at, &index, std::min<std::size_t>(8, n));
            char file[32];
            std::snprintf(file, sizeof file, "file%03d.dat", f);
            writeBytes(folder / file, pool.data() + at, n);
        }
    }
}

}  // namespace quillon::crawltree
