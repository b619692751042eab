#pragma once
// The data of the database benchmarks: a file tree made from a fixed seed, so
// every run and every benchmark sees the same names, folders, digests, sizes
// and times. Only the raw output of std::mt19937_64 is used (its sequence is
// fixed by the standard; the distributions are not).

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "model/TransferObjects.h"

namespace quillon::bench {

inline constexpr std::uint64_t kSeed = 20240611;

class BenchData {
  public:
    explicit BenchData(std::uint64_t seed = kSeed) : rng_(seed) {}

    // A folder of a tree 3 levels deep with 20 x 20 x 25 folders.
    std::string folder() {
        return "/home/alice/data/d" + std::to_string(rng_() % 20) + "/e" + std::to_string(rng_() % 20) + "/f" +
               std::to_string(rng_() % 25);
    }
    // A file name unique within the run (the counter) with a random part.
    std::string fileName() { return "file" + std::to_string(counter_++) + "_" + hex(4) + ".dat"; }
    std::string md5() { return hex(16); }
    std::int64_t size() { return static_cast<std::int64_t>(rng_() % (64ULL << 20)); }
    std::int64_t time() { return 1'600'000'000'000 + static_cast<std::int64_t>(rng_() % 100'000'000'000ULL); }
    // True with the given probability (in millionths).
    bool chance(std::uint64_t perMillion) { return rng_() % 1'000'000 < perMillion; }

    BackupTO backupFile() {
        BackupTO f;
        f.abstractFilePath = folder();
        f.fileName = fileName();
        f.md5checksum = md5();
        f.fileSize = size();
        f.lastModifiedTimestamp = time();
        return f;
    }

    FileTO syncFile(const std::string& miniCloudId) {
        FileTO f;
        f.abstractFilePath = folder().substr(17);  // relative to the sync folder
        f.fileName = fileName();
        f.miniCloudId = miniCloudId;
        f.md5checksum = md5();
        f.metaData = "";
        f.lastModifiedTimestamp = time();
        f.isExists = true;
        return f;
    }

    std::vector<BackupTO> backupFiles(std::size_t n) {
        std::vector<BackupTO> files;
        files.reserve(n);
        for (std::size_t i = 0; i < n; ++i) files.push_back(backupFile());
        return files;
    }

    std::vector<FileTO> syncFiles(std::size_t n, const std::string& miniCloudId = "mc1") {
        std::vector<FileTO> files;
        files.reserve(n);
        for (std::size_t i = 0; i < n; ++i) files.push_back(syncFile(miniCloudId));
        return files;
    }

    // The next crawl of the same tree: about `perMillion` of the entries gone,
    // as many new ones, and as many with new content.
    template <class T, class Make>
    std::vector<T> churn(const std::vector<T>& previous, std::uint64_t perMillion, Make&& makeNew) {
        std::vector<T> next;
        next.reserve(previous.size());
        for (const T& f : previous) {
            if (chance(perMillion)) {
                next.push_back(makeNew());  // this one is gone, a new one came
                continue;
            }
            next.push_back(f);
            if (chance(perMillion)) next.back().md5checksum = md5();
        }
        return next;
    }

  private:
    std::string hex(int bytes) {
        std::string out;
        char buf[3];
        for (int i = 0; i < bytes; ++i) {
            std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(rng_() & 0xff));
            out += buf;
        }
        return out;
    }

    std::mt19937_64 rng_;
    std::uint64_t counter_ = 0;
};

}  // namespace quillon::bench
