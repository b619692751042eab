#pragma once
// A minimal upload owner for the engine's tests: it records every callback,
// makes crawl records for files (whole, or split into numbered parts in a
// part folder that it registers as in flight and stages in the budget), and
// runs the engine the way the backup pipeline and the sync upload worker do.

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "backup/upload/CleanupInterface.h"
#include "backup/upload/TokenBucketRateLimiter.h"
#include "backup/upload/UploadEngine.h"
#include "model/InFlightArtefacts.h"
#include "model/MD5Generator.h"
#include "model/fs/PartFolder.h"
#include "support/TempDir.h"

namespace quillon::testing {

struct SkipEvent {
    std::string path;
    std::string reason;
};
struct FailEvent {
    int status;
    int failCode;
};

class TestOwner : public CleanupInterface {
  public:
    // Callbacks (any upload thread).
    void runCleanup(const FileTO& file, int status) override {
        std::lock_guard lock(mutex_);
        cleaned_.push_back(file.fileName.value_or("") + ":" + std::to_string(status));
        ++cleanedCount_;
        changed_.notify_all();
    }
    void updateTooltipNotification(int) override {}
    void updateUIWrapper(const FileTO& file, int count, std::int64_t total) override {
        std::lock_guard lock(mutex_);
        progress_.push_back({file.fileName.value_or(""), count, total});
    }
    void entrySkipped(const BackupTO& record, SkipReason reason) override {
        std::lock_guard lock(mutex_);
        skipped_.push_back({record.clientData.value_or(""), std::string(skipReasonText(reason))});
    }
    void batchFailed(int status, int failCode) override {
        std::lock_guard lock(mutex_);
        failures_.push_back({status, failCode});
    }
    void updateActivityTotals() override { ++batchesDone_; }

    struct Progress {
        std::string name;
        int count;
        std::int64_t total;
    };
    std::vector<std::string> cleaned() const {
        std::lock_guard lock(mutex_);
        return cleaned_;
    }
    std::vector<Progress> progress() const {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    std::vector<SkipEvent> skipped() const {
        std::lock_guard lock(mutex_);
        return skipped_;
    }
    std::vector<FailEvent> failures() const {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    int batchesDone() const { return batchesDone_.load(); }
    // Waits until `n` files were cleaned up or `bound` passed; true when they were.
    bool waitForCleaned(std::size_t n, std::chrono::milliseconds bound) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return cleaned_.size() >= n; });
    }

    // Runs one engine over the records the way an owner does: starts it,
    // queues every record (split ones through the size-bounded queue),
    // finishes production and waits. Returns whether the engine raised its
    // interrupted flag.
    bool run(const UploadOwnerConfig& config, const std::vector<BackupTO>& records, std::stop_token stop = {}) {
        UploadEngine engine(config, *this, stop);
        engine.start();
        queueAll(engine, records);
        engine.finishProduction();
        engine.join();
        return engine.interrupted();
    }

    static void queueAll(UploadEngine& engine, const std::vector<BackupTO>& records) {
        try {
            for (const auto& r : records) {
                if (r.chunkFileList.empty())
                    engine.queueWhole(r);
                else
                    engine.queueSplit(r);
            }
        } catch (const InterruptedException&) {
            // The engine stopped: an owner stops producing.
        }
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> cleaned_;
    std::vector<Progress> progress_;
    std::vector<SkipEvent> skipped_;
    std::vector<FailEvent> failures_;
    std::atomic<int> batchesDone_{0};
    int cleanedCount_ = 0;
};

inline std::int64_t mtimeMs(const std::filesystem::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// The crawl record of a file sent whole, with its digest's size and time.
inline BackupTO wholeRecord(const std::filesystem::path& file) {
    BackupTO r;
    r.fileName = file.filename().string();
    r.abstractFilePath = file.parent_path().string();
    r.clientData = file.string();
    std::error_code ec;
    r.fileSize = static_cast<std::int64_t>(std::filesystem::file_size(file, ec));
    if (ec) r.fileSize = 0;
    r.lastModifiedTimestamp = mtimeMs(file);
    r.md5checksum = MD5Generator::generateMD5OfFile(file.string());
    r.digestFileSize = r.fileSize;
    r.digestModifiedTime = r.lastModifiedTimestamp;
    r.restartId = 7;
    r.backupId = "bk-prev";
    return r;
}

inline std::string gzipBytes(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Splits the file into parts of `partSize` bytes (gzip-compressed each when
// `compress`) in the part folder "cvchnkz<tag>" beside it, named
// "part000000001.<md5>"..., registers the folder as in flight and stages its
// bytes, and returns the record with its parts in `order` (indexes into the
// parts, default: part order).
inline BackupTO splitRecord(const std::filesystem::path& file, std::size_t partSize, bool compress,
                            StagingBudget* budget, const std::string& tag, std::vector<std::size_t> order = {}) {
    BackupTO r = wholeRecord(file);
    const std::string content = readFile(file);
    const std::filesystem::path folder = file.parent_path() / ("cvchnkz" + tag);
    std::filesystem::create_directories(folder);
    std::vector<ChunkFileTO> parts;
    std::vector<std::string> names;
    std::int64_t staged = 0;
    for (std::size_t at = 0, n = 1; at < content.size() || n == 1; at += partSize, ++n) {
        std::string piece = content.substr(at, partSize);
        if (compress) piece = gzipBytes(piece);
        const std::string md5 = MD5Generator::generateMD5OfString(piece);
        char name[64];
        std::snprintf(name, sizeof name, "part%09zu.%s", n, md5.c_str());
        writeFile(folder / name, piece);
        staged += static_cast<std::int64_t>(piece.size());
        ChunkFileTO part;
        part.fileName = std::string(name);
        part.filePath = folder.string();
        part.md5Checksum = md5;
        parts.push_back(part);
        names.push_back(name);
        if (at + partSize >= content.size()) break;
    }
    if (order.empty())
        for (std::size_t i = 0; i < parts.size(); ++i) order.push_back(i);
    std::vector<std::string> orderedNames;
    for (std::size_t i : order) {
        r.chunkFileList.push_back(parts[i]);
        orderedNames.push_back(names[i]);
    }
    for (auto& p : r.chunkFileList) p.chunkFileNames = orderedNames;
    r.partFolder = fs::PartFolder::open(folder.string());
    InFlightArtefacts::instance().add(folder.string());
    if (budget != nullptr) budget->stage(folder.string(), staged);
    return r;
}

}  // namespace quillon::testing
